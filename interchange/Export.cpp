#include "Export.h"

#include "AnalyzeFileIO.h"
#include "Affine.h"
#include "OutputNames.h"
#include "NiftiFiles.h"
#include "NiftiSubjects.h"
#include "PrepareRecord.h"
#include "Sampling.h"
#include "SourceImage.h"
#include "StagedRun.h"
#include "common.h"
#include "errors.h"
#include "mvcd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string SizeText(const std::array<int, 3> &n)
{
    return std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" + std::to_string(n[2]);
}

void RequireBytes(const std::string &path, unsigned long long want, const std::string &what)
{
    std::error_code ec;
    const auto have = fs::file_size(path, ec);
    if (ec)
        throw std::runtime_error(path + ": " + what + " missing (" + ec.message() + ")");
    if (have != want)
        throw std::runtime_error(path + ": " + what + " of " + std::to_string(have) + " bytes, the grid needs " +
                                 std::to_string(want));
}

// The affine alignment of a subject with linear pre-registration: prepared
// voxel (i, j, k) of the subject -> voxel of the aligned image. The matrix
// file works in the engines' axis order (x along the header's second
// dimension, y along the first), so its first two axes are exchanged here.
Affine ReadLinearAlignment(const std::string &path)
{
    unsigned char raw[96];
    {
        FileHandle f(path.c_str(), "rb");
        f.readExactly(raw, sizeof raw);
    }
    double linv[9];
    float c1[3], c2[3];
    std::memcpy(linv, raw, 72);
    std::memcpy(c1, raw + 72, 12);
    std::memcpy(c2, raw + 84, 12);
    // Aligned voxel q -> subject voxel: Linv (q - c2) + c1, engine axes.
    Affine back;
    for (int r = 0; r < 3; ++r) {
        double t = c1[r];
        for (int c = 0; c < 3; ++c) {
            back.m[r][c] = linv[3 * r + c];
            t -= linv[3 * r + c] * c2[c];
        }
        back.m[r][3] = t;
    }
    Affine swap; // exchanges the first two axes; its own inverse
    swap.m[0][0] = swap.m[1][1] = 0;
    swap.m[0][1] = swap.m[1][0] = 1;
    try {
        return (swap * back * swap).inverse();
    } catch (const std::invalid_argument &) {
        throw std::runtime_error(path + ": the linear alignment matrix is singular");
    }
}

struct Subject {
    int number = 0;
    std::string stem;                      // names of the exported files
    std::optional<PrepareRecordSubject> record;
    std::optional<Affine> alignment;       // subject voxel -> aligned voxel
};

// Raw field as (i, j, k) displacements per voxel, file order.
std::vector<Vec3> ReadFieldIjk(const std::string &path, const std::array<int, 3> &n)
{
    // Square slices: the engines' X (rows) and Y (innermost) are n[1] and n[0].
    FieldVolume f(Fvector3dalloc3d(n[1], n[0], n[2]), n[2], n[1]);
    ReadDeformationField(path.c_str(), f.get(), n[1], n[0], n[2], false);
    std::vector<Vec3> out(static_cast<size_t>(n[0]) * n[1] * n[2]);
    size_t v = 0;
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i, ++v) {
                const Fvector3d &r = f.get()[k][j][i];
                out[v] = {{r.y, r.x, r.z}};
            }
    return out;
}

// Trilinear sample of a field at a continuous voxel position, clamped to the grid.
Vec3 SampleField(const std::vector<Vec3> &f, const std::array<int, 3> &n, const Vec3 &p)
{
    TrilinearWeights w;
    TrilinearAt(n, p, Beyond::Clamp, &w);
    Vec3 s{{0, 0, 0}};
    for (int c = 0; c < 8; ++c)
        for (int q = 0; q < 3; ++q)
            s[q] += w.weight[c] * f[w.index[c]][q];
    return s;
}

// Millimetre displacements in ITK's physical axes (LPS), interleaved, for a
// field whose voxel p maps to the point `target(p)` (voxel units of the same
// placement `toWorld`).
template <typename Target>
std::vector<float> PhysicalField(const std::array<int, 3> &n, const Affine &toWorld, Target target)
{
    std::vector<float> uvw(static_cast<size_t>(n[0]) * n[1] * n[2] * 3);
    ForEachVoxel(n, [&](size_t v, const Vec3 &p) {
        const Vec3 q = target(v, p);
        const Vec3 u = toWorld.applyLinear({{q[0] - p[0], q[1] - p[1], q[2] - p[2]}});
        uvw[3 * v + 0] = static_cast<float>(-u[0]);
        uvw[3 * v + 1] = static_cast<float>(-u[1]);
        uvw[3 * v + 2] = static_cast<float>(u[2]);
    });
    return uvw;
}

// The warped volume (common grid, placed by gridToWorld) resampled onto the
// source's grid: nearest neighbour for labels, trilinear for grey values.
std::vector<uint8_t> ToSourceGrid(const std::vector<uint8_t> &warped, const std::array<int, 3> &n,
                                  const PrepareRecordSubject &s)
{
    const Affine toGrid = s.gridToWorld.inverse() * s.sourceToWorld;
    const bool labels = s.kind == "labels";
    std::vector<uint8_t> out(static_cast<size_t>(s.sourceSize[0]) * s.sourceSize[1] * s.sourceSize[2], 0);
    ForEachVoxel(s.sourceSize, [&](size_t v, const Vec3 &o) {
        const Vec3 p = toGrid.apply(o);
        if (labels) {
            const long idx = NearestVoxel(n, p);
            if (idx >= 0)
                out[v] = warped[static_cast<size_t>(idx)];
            return;
        }
        TrilinearWeights w;
        if (!TrilinearAt(n, p, Beyond::Empty, &w))
            return;
        double sum = 0.0;
        for (int c = 0; c < 8; ++c)
            sum += w.weight[c] * warped[w.index[c]];
        out[v] = static_cast<uint8_t>(std::clamp(std::floor(sum + 0.5), 0.0, 255.0));
    });
    return out;
}

std::string FindRecord(const ExportSettings &s)
{
    if (s.prepareRecord) {
        fs::path p(*s.prepareRecord);
        if (fs::is_directory(p))
            p /= "prepare.json";
        if (!fs::is_regular_file(p))
            throw std::runtime_error(p.string() + ": no such prepare record");
        return p.string();
    }
    // prepare's own record, or the one of subjects prepared on the fly by the run.
    for (const fs::path &own : {fs::path(s.resultsDir) / "prepare.json",
                               fs::path(s.resultsDir) / kPreparedFolder / "prepare.json"})
        if (fs::is_regular_file(own))
            return own.string();
    return std::string();
}

} // namespace

std::vector<std::string> ExportResults(const ExportSettings &settings, const ExportLog &log)
{
    auto say = [&](const std::string &s) {
        if (log.info)
            log.info(s);
    };
    if (!fs::is_directory(settings.resultsDir))
        throw std::runtime_error(settings.resultsDir + ": no such results directory");
    const std::string dir = (fs::path(settings.resultsDir) / "").string();

    // The grid and the subjects: from prepare.json, else from the results.
    const std::string recordPath = FindRecord(settings);
    std::optional<PrepareRecord> record;
    std::array<int, 3> n{};
    std::array<double, 3> voxel{};
    if (!recordPath.empty()) {
        record = ReadPrepareRecord(recordPath);
        n = record->size;
        voxel = record->voxelSize;
    } else {
        const std::string hdr = dir + WarpedHeaderName(1);
        if (!fs::is_regular_file(hdr))
            throw std::runtime_error(settings.resultsDir + ": neither prepare.json nor " + WarpedHeaderName(1) +
                                     " tells the grid; is it a groupwise results directory?");
        const AnalyzeGrid g = ReadAnalyzeGrid(hdr);
        n = {g.x, g.y, g.z};
        voxel = {g.vx, g.vy, g.vz};
        for (int a = 0; a < 3; ++a)
            if (n[a] < 1 || !(voxel[a] > 0))
                throw std::runtime_error(hdr + ": no valid image size and voxel size");
    }
    if (n[0] != n[1])
        throw std::invalid_argument(settings.resultsDir + ": slices of " + SizeText(n) +
                                    " voxels are not square; only square slices are exported");

    int count = 0;
    if (record) {
        count = static_cast<int>(record->subjects.size());
        if (fs::exists(Common2SubjFieldName(dir, count + 1)))
            throw std::runtime_error(settings.resultsDir + ": holds results of more subjects than the " +
                                     std::to_string(count) + " of " + recordPath);
    } else {
        while (fs::exists(Common2SubjFieldName(dir, count + 1)))
            ++count;
        if (count == 0)
            throw std::runtime_error(settings.resultsDir + ": no " + Common2SubjFieldName("", 1) + " found");
    }

    const unsigned long long voxels = static_cast<unsigned long long>(n[0]) * n[1] * n[2];
    std::vector<Subject> subjects;
    for (int s = 1; s <= count; ++s) {
        RequireBytes(Subj2CommonFieldName(dir, s), 12ULL * voxels, "field");
        RequireBytes(Common2SubjFieldName(dir, s), 12ULL * voxels, "field");
        RequireBytes(dir + WarpedImageName(s), voxels, "warped volume");
        Subject sub;
        sub.number = s;
        if (record) {
            sub.record = record->subjects[static_cast<size_t>(s - 1)];
            sub.stem = ImageStem(sub.record->prepared);
        } else {
            sub.stem = NumberedName("", "na", s, "");
        }
        const std::string linear = dir + LinearMatName(s);
        if (fs::exists(linear))
            sub.alignment = ReadLinearAlignment(linear);
        else if (s > 1 && subjects.front().alignment)
            throw std::runtime_error(linear + ": missing, though " + LinearMatName(1) + " is there");
        subjects.push_back(std::move(sub));
    }

    // Every subject's files under names of their own, none of them replacing
    // a file the export reads or a device, pipe or folder.
    static const char *const kSuffixes[3] = {"_warped.nii.gz", "_common2subj.nii.gz", "_subj2common.nii.gz"};
    std::vector<std::string> outputs;
    for (size_t a = 0; a < subjects.size(); ++a) {
        for (size_t b = 0; b < a; ++b)
            if (subjects[a].stem == subjects[b].stem)
                throw std::runtime_error(recordPath + ": subjects " + std::to_string(b + 1) + " and " +
                                         std::to_string(a + 1) + " would both be exported as " + subjects[a].stem +
                                         "_*.nii.gz (their prepared headers have one name); give them "
                                         "different names");
        for (const char *suffix : kSuffixes)
            outputs.push_back(subjects[a].stem + suffix);
    }
    std::vector<std::string> inputs;
    if (!recordPath.empty())
        inputs.push_back(recordPath);
    for (const Subject &sub : subjects) {
        for (const std::string &f : {Subj2CommonFieldName(dir, sub.number), Common2SubjFieldName(dir, sub.number),
                                     dir + WarpedImageName(sub.number), dir + LinearMatName(sub.number)})
            inputs.push_back(f);
        if (sub.record) {
            inputs.push_back(sub.record->source);
            inputs.push_back(sub.record->prepared);
        }
    }
    RefuseSpecialOutputs(settings.outDir, outputs, "--out");
    RefuseInputsAmongOutputs(inputs, settings.outDir, outputs, "--out");

    // Written into a staging folder in the output directory and moved into
    // place once every file is complete: a failure (a full disk) leaves
    // nothing of this export and the earlier files as they were.
    StagedRunOptions stagedOptions;
    stagedOptions.replacesEarlierRun = false;
    stagedOptions.inputs = inputs;
    StagedRun staged(settings.outDir, stagedOptions);

    std::vector<std::string> written;
    try {
        for (const Subject &sub : subjects) {
            const Affine placement = sub.record ? sub.record->gridToWorld : WorkbenchAxes(voxel);
            const std::string base = (staged.staging() / sub.stem).string();
            const std::string finalBase = (fs::path(settings.outDir) / sub.stem).string();

            // Warped volume.
            std::vector<uint8_t> warped(voxels);
            {
                FileHandle f((dir + WarpedImageName(sub.number)).c_str(), "rb");
                f.readExactly(warped.data(), warped.size());
            }
            const std::string warpedPath = base + "_warped.nii.gz";
            if (sub.record) {
                WriteNiftiBytes(warpedPath, sub.record->sourceSize, sub.record->sourceToWorld,
                                ToSourceGrid(warped, n, *sub.record), sub.record->kind == "labels");
            } else {
                WriteNiftiBytes(warpedPath, n, placement, warped, false);
            }
            written.push_back(warpedPath);

            // Common space -> subject: common voxel p, aligned voxel p + d(p),
            // subject voxel through the inverse alignment.
            const std::vector<Vec3> c2s = ReadFieldIjk(Common2SubjFieldName(dir, sub.number), n);
            const std::optional<Affine> back =
                sub.alignment ? std::optional<Affine>(sub.alignment->inverse()) : std::nullopt;
            const std::string c2sPath = base + "_common2subj.nii.gz";
            WriteNiftiDisplacementField(c2sPath, n, placement,
                                        PhysicalField(n, placement, [&](size_t v, const Vec3 &p) {
                                            const Vec3 q{{p[0] + c2s[v][0], p[1] + c2s[v][1], p[2] + c2s[v][2]}};
                                            return back ? back->apply(q) : q;
                                        }));
            written.push_back(c2sPath);

            // Subject -> common space: subject voxel p, aligned voxel K(p), common
            // voxel K(p) + d(K(p)).
            const std::vector<Vec3> s2c = ReadFieldIjk(Subj2CommonFieldName(dir, sub.number), n);
            const std::string s2cPath = base + "_subj2common.nii.gz";
            WriteNiftiDisplacementField(s2cPath, n, placement,
                                        PhysicalField(n, placement, [&](size_t v, const Vec3 &p) {
                                            if (!sub.alignment)
                                                return Vec3{{p[0] + s2c[v][0], p[1] + s2c[v][1], p[2] + s2c[v][2]}};
                                            const Vec3 q = sub.alignment->apply(p);
                                            const Vec3 d = SampleField(s2c, n, q);
                                            return Vec3{{q[0] + d[0], q[1] + d[1], q[2] + d[2]}};
                                        }));
            written.push_back(s2cPath);
            say(NumberedName("", "na", sub.number, "") + " -> " + finalBase + kSuffixes[0] + ", " +
                fs::path(c2sPath).filename().string() + ", " + fs::path(s2cPath).filename().string() +
                (sub.alignment ? " (linear alignment folded in)" : ""));
        }
    } catch (const FileError &e) {
        // Named where the file was to appear, not in the staging folder.
        throw FileError(staged.placeOf(e.path()), e.systemText());
    }
    staged.commitFiles();
    for (std::string &w : written)
        w = (fs::path(settings.outDir) / fs::path(w).filename()).string();
    return written;
}
