#include "Export.h"

#include "LabelTables.h"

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

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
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
    // The error code keeps file_size from throwing its own exception, so a failure is reported
    // with the path and the role of the file.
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
    // The layout is fixed: nine doubles (72 bytes), then two float triples of 12 bytes each,
    // copied in the machine's own byte order.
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
        // Expands Linv (q - c2) + c1 into a matrix and one offset, c1 - Linv c2, so that the map
        // can be composed and inverted like any other.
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
        // Swapping on both sides changes input and output to file order; the inverse then turns
        // aligned-to-subject into subject-to-aligned. With an identity Linv, c1 = (10, 0, 0) and
        // c2 = 0, the result takes 10 off j, not i.
        return (swap * back * swap).inverse();
    } catch (const std::invalid_argument &) {
        throw std::runtime_error(path + ": the linear alignment matrix is singular");
    }
}

// One exported subject (or time point) of a run and where its results lie.
struct Subject {
    int number = 0;
    std::string id;                        // BIDS label: sub-<id>[_ses-<session>]
    std::string session;
    std::optional<PrepareRecordSubject> record;
    std::optional<Affine> alignment;       // subject voxel -> aligned voxel
    bool labels = true;                    // a label map (else grey values)
    std::string toSubject;                 // field common -> subject
    bool metaImage = false;                // toSubject is a MetaImage field (mm)
    std::string toCommon;                  // field subject -> common, when the run wrote one
    std::string warped;                    // the warped volume, when the run wrote one
    std::string bids() const { return "sub-" + id + (session.empty() ? "" : "_ses-" + session); }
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
                // The engines' y runs along i and their x along j, so a stored (x 2, y 5, z 1)
                // becomes (5, 2, 1).
                out[v] = {{r.y, r.x, r.z}};
            }
    return out;
}

// Trilinear sample of a field at a continuous voxel position, clamped to the grid.
Vec3 SampleField(const std::vector<Vec3> &f, const std::array<int, 3> &n, const Vec3 &p)
{
    TrilinearWeights w;
    // Clamping gives a position outside the grid the displacement at the border, so there is a
    // value for every aligned voxel.
    TrilinearAt(n, p, Beyond::Clamp, &w);
    Vec3 s{{0, 0, 0}};
    for (int c = 0; c < 8; ++c)
        for (int q = 0; q < 3; ++q)
            s[q] += w.weight[c] * f[w.index[c]][q];
    return s;
}

// A MetaImage displacement field as the demons program writes it (".mhd"
// text header, uncompressed little-endian floats beside it, three components
// per voxel in millimetres along the index axes), as (i, j, k) voxel
// displacements. Its own origin and direction are not used: it lies on the
// run's grid.
std::vector<Vec3> ReadMetaImageField(const std::string &path, const std::array<int, 3> &n)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": field missing");
    std::map<std::string, std::string> keys;
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto trim = [](std::string t) {
            t.erase(0, t.find_first_not_of(" \t\r"));
            t.erase(t.find_last_not_of(" \t\r") + 1);
            return t;
        };
        keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        if (trim(line.substr(0, eq)) == "ElementDataFile")
            break;
    }
    auto need = [&](const char *key, const std::string &want) {
        const auto it = keys.find(key);
        if (it == keys.end() || it->second != want)
            throw std::runtime_error(path + ": " + key + " is " +
                                     (it == keys.end() ? std::string("missing") : "'" + it->second + "'") +
                                     ", a displacement field of the run needs '" + want + "'");
    };
    need("NDims", "3");
    need("ElementNumberOfChannels", "3");
    need("ElementType", "MET_FLOAT");
    if (keys.count("CompressedData"))
        need("CompressedData", "False");
    if (keys.count("BinaryDataByteOrderMSB"))
        need("BinaryDataByteOrderMSB", "False");
    need("DimSize", std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]));
    std::array<double, 3> sp{};
    {
        std::istringstream v(keys["ElementSpacing"]);
        for (double &x : sp)
            if (!(v >> x) || !(x > 0))
                throw std::runtime_error(path + ": no usable ElementSpacing");
    }
    const std::string data = keys["ElementDataFile"];
    if (data.empty() || data == "LOCAL" || data == "LIST")
        throw std::runtime_error(path + ": ElementDataFile '" + data + "' is not a data file of its own");
    const std::string dataPath = fs::path(data).is_absolute() ? data : (fs::path(path).parent_path() / data).string();
    const size_t count = static_cast<size_t>(n[0]) * n[1] * n[2];
    RequireBytes(dataPath, 12ULL * count, "field data");
    std::vector<float> raw(3 * count);
    {
        FileHandle f(dataPath.c_str(), "rb");
        f.readExactly(raw.data(), raw.size() * sizeof(float));
    }
    std::vector<Vec3> out(count);
    for (size_t v = 0; v < count; ++v) {
        for (int a = 0; a < 3; ++a)
            out[v][a] = raw[3 * v + a] / sp[a];
        if (!std::isfinite(out[v][0]) || !std::isfinite(out[v][1]) || !std::isfinite(out[v][2]))
            throw std::runtime_error(dataPath + ": a field component is not finite");
    }
    return out;
}

// The inverse of the map p -> p + d(p) at every voxel x: the p with
// p + d(p) = x, by fixed-point iteration p <- x - d(p) (which converges where
// the field is smooth and does not fold). Returns p - x as displacements;
// *unsettled counts the voxels where p + d(p) still misses x by more than a
// tenth of a voxel (the inverse leaves the grid, or the map folds there).
std::vector<Vec3> InvertField(const std::vector<Vec3> &d, const std::array<int, 3> &n, size_t *unsettled)
{
    std::vector<Vec3> inv(d.size());
    size_t missed = 0;
#pragma omp parallel for schedule(static) reduction(+ : missed)
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                const Vec3 x{{double(i), double(j), double(k)}};
                Vec3 p = x;
                for (int it = 0; it < 50; ++it) {
                    const Vec3 u = SampleField(d, n, p);
                    for (int a = 0; a < 3; ++a)
                        p[a] = x[a] - u[a];
                }
                const Vec3 u = SampleField(d, n, p);
                double e = 0.0;
                for (int a = 0; a < 3; ++a)
                    e = std::max(e, std::fabs(p[a] + u[a] - x[a]));
                missed += e > 0.1;
                inv[GridIndex(n, i, j, k)] = {{p[0] - x[0], p[1] - x[1], p[2] - x[2]}};
            }
    *unsettled = missed;
    return inv;
}

// An ITK displacement field on a grid placed by `from` (voxel -> world):
// voxel p of it corresponds to the point to.apply(target[p]) of another
// space. Each vector is the difference of the two points in ITK's physical
// axes (LPS, millimetres), interleaved.
std::vector<float> PhysicalField(const std::array<int, 3> &n, const Affine &from, const Affine &to,
                                 const std::vector<Vec3> &target)
{
    std::vector<float> uvw(static_cast<size_t>(n[0]) * n[1] * n[2] * 3);
    ForEachVoxel(n, [&](size_t v, const Vec3 &p) {
        const Vec3 a = from.apply(p), b = to.apply(target[v]);
        uvw[3 * v + 0] = static_cast<float>(-(b[0] - a[0]));
        uvw[3 * v + 1] = static_cast<float>(-(b[1] - a[1]));
        uvw[3 * v + 2] = static_cast<float>(b[2] - a[2]);
    });
    return uvw;
}

// An image of a subject at the points q (voxels of the subject's prepared
// grid, placed in its world by `placement`): by nearest neighbour for labels,
// trilinear for grey values; 0 outside the image.
std::vector<float> PullImage(const SourceImage &img, const Affine &placement, const std::vector<Vec3> &q, bool labels)
{
    const Affine toImage = img.toWorld.inverse() * placement;
    std::vector<float> out(q.size(), 0.0f);
#pragma omp parallel for schedule(static)
    for (long v = 0; v < static_cast<long>(q.size()); ++v) {
        const Vec3 o = toImage.apply(q[static_cast<size_t>(v)]);
        if (labels) {
            const long idx = NearestVoxel(img.size, o);
            if (idx >= 0)
                out[static_cast<size_t>(v)] = img.values[static_cast<size_t>(idx)];
            continue;
        }
        TrilinearWeights w;
        if (!TrilinearAt(img.size, o, Beyond::Empty, &w))
            continue;
        double sum = 0.0;
        for (int c = 0; c < 8; ++c)
            sum += w.weight[c] * img.values[w.index[c]];
        out[static_cast<size_t>(v)] = static_cast<float>(sum);
    }
    return out;
}

// The determinant of the map's derivative (voxel units) at every voxel of
// the grid, by central differences (one-sided at the faces).
std::vector<float> JacobianDeterminants(const std::array<int, 3> &n, const std::vector<Vec3> &q, double scale)
{
    std::vector<float> out(q.size());
    ForEachVoxel(n, [&](size_t v, const Vec3 &p) {
        double d[3][3];
        const int at[3] = {static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2])};
        for (int a = 0; a < 3; ++a) {
            int lo[3] = {at[0], at[1], at[2]}, hi[3] = {at[0], at[1], at[2]};
            lo[a] = std::max(0, at[a] - 1);
            hi[a] = std::min(n[a] - 1, at[a] + 1);
            const double step = hi[a] - lo[a];
            const Vec3 &qa = q[GridIndex(n, lo[0], lo[1], lo[2])], &qb = q[GridIndex(n, hi[0], hi[1], hi[2])];
            for (int r = 0; r < 3; ++r)
                d[r][a] = step > 0 ? (qb[r] - qa[r]) / step : (r == a ? 1.0 : 0.0);
        }
        const double det = d[0][0] * (d[1][1] * d[2][2] - d[1][2] * d[2][1]) -
                           d[0][1] * (d[1][0] * d[2][2] - d[1][2] * d[2][0]) +
                           d[0][2] * (d[1][0] * d[2][1] - d[1][1] * d[2][0]);
        out[v] = static_cast<float>(det * scale);
    });
    return out;
}

std::string FindRecord(const ExportSettings &s, const fs::path &resultsDir)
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
    for (const fs::path &own : {resultsDir / "prepare.json", resultsDir / kPreparedFolder / "prepare.json"})
        if (fs::is_regular_file(own))
            return own.string();
    return std::string();
}

// The BIDS label of a subject named by its file stem: what follows "sub-" up
// to the next '_' ("sub-01_T1w" -> "01"), else the stem's letters and digits
// ("subject01_seg" -> "subject01seg").
std::string SubjectLabel(const std::string &stem)
{
    std::string s = stem;
    if (s.rfind("sub-", 0) == 0) {
        s = s.substr(4);
        s = s.substr(0, s.find('_'));
    }
    std::string out;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

struct Tissue {
    uint8_t code;
    const char *label;
    const char *name;
};
constexpr Tissue kTissues[] = {{250, "WM", "white matter"},
                               {150, "GM", "grey matter"},
                               {50, "VN", "ventricles"},
                               {10, "CSF", "cerebrospinal fluid"}};

// What a finished run recorded (run.json): its pipeline and, per subject in
// order, the input header and the outputs by role.
struct RunSubject {
    std::string header;
    std::map<std::string, std::string> outputs; // role -> path in the results directory
};
struct RunRecordRead {
    std::string path;
    std::string pipeline;
    bool linear = false;
    std::vector<int> timePoints; // longitudinal: time points per sequence
    std::vector<RunSubject> subjects;
};

RunRecordRead ReadRun(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(path + ": " + f.errorString().toStdString());
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    const QJsonObject root = doc.object();
    if (doc.isNull() || root.value("format").toString() != "orvane-run")
        throw std::runtime_error(path + ": not a run record of this program");
    if (root.value("status").toString() != "complete")
        throw std::runtime_error(path + ": the run did not finish (status '" +
                                 root.value("status").toString().toStdString() + "'); nothing to export");
    RunRecordRead r;
    r.path = path;
    r.pipeline = root.value("pipeline").toString().toStdString();
    const QJsonObject parameters = root.value("parameters").toObject();
    r.linear = parameters.value("linear").toBool(false);
    for (const QJsonValue &t : parameters.value("time_points").toArray())
        r.timePoints.push_back(t.toInt());
    for (const QJsonValue &v : root.value("subjects").toArray()) {
        const QJsonObject o = v.toObject();
        RunSubject s;
        s.header = o.value("header").toString().toStdString();
        const QJsonObject outputs = o.value("outputs").toObject();
        for (auto it = outputs.begin(); it != outputs.end(); ++it)
            s.outputs[it.key().toStdString()] = it.value().toString().toStdString();
        r.subjects.push_back(s);
    }
    if (r.subjects.empty())
        throw std::runtime_error(path + ": no subject");
    return r;
}

// The run record of a results directory (DIR/run.json), of a pairwise field
// (FIELD.run.json beside it) or the record itself; empty when there is none.
std::string FindRun(const std::string &results)
{
    const fs::path p(results);
    if (fs::is_directory(p))
        return fs::is_regular_file(p / "run.json") ? (p / "run.json").string() : std::string();
    const std::string name = p.filename().string();
    if (name.size() > 9 && name.compare(name.size() - 9, 9, ".run.json") == 0)
        return results;
    if (name == "run.json")
        return results;
    if (fs::is_regular_file(results + ".run.json"))
        return results + ".run.json";
    return std::string();
}

} // namespace

bool IsTemplateName(const std::string &name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::string> ExportResults(const ExportSettings &settings, const ExportLog &log)
{
    auto say = [&](const std::string &s) {
        if (log.info)
            log.info(s);
    };
    auto warn = [&](const std::string &s) {
        if (log.warning)
            log.warning(s);
        else
            say("warning: " + s);
    };
    if (!IsTemplateName(settings.templateName))
        throw std::invalid_argument("--template '" + settings.templateName +
                                    "': a template name is letters and digits only");
    const std::string runPath = FindRun(settings.resultsDir);
    if (runPath.empty() && !fs::is_directory(settings.resultsDir))
        throw std::runtime_error(settings.resultsDir + ": no such results directory (nor a pairwise field with its "
                                 "run record FIELD.run.json)");
    const fs::path resultsDir = runPath.empty() ? fs::path(settings.resultsDir) : fs::path(runPath).parent_path();
    const std::string dir = (resultsDir / "").string();
    const std::string &tpl = settings.templateName;
    std::optional<RunRecordRead> run;
    if (!runPath.empty())
        run = ReadRun(runPath);
    const std::string pipeline = run ? run->pipeline : "groupwise";
    if (pipeline != "groupwise" && pipeline != "pairwise" && pipeline != "longitudinal" && pipeline != "groupmean")
        throw std::invalid_argument(runPath + ": results of '" + pipeline + "' are not exported");
    if (run && run->linear && pipeline == "longitudinal")
        throw std::invalid_argument(runPath + ": a longitudinal run with --linear is not exported (its fields "
                                    "start from the aligned images)");

    if (pipeline == "groupmean" && fs::exists(dir + GroupMeanAlignedName(1)))
        throw std::invalid_argument(settings.resultsDir + ": a group-mean run with linear pre-registration (" +
                                    GroupMeanAlignedName(1) + ") is not exported: its fields start from the "
                                    "aligned images, whose alignment the run does not keep");

    // The grid and the subjects: from prepare.json, else from the results.
    const std::string recordPath = FindRecord(settings, resultsDir);
    std::optional<PrepareRecord> record;
    std::array<int, 3> n{};
    std::array<double, 3> voxel{};
    if (!recordPath.empty()) {
        record = ReadPrepareRecord(recordPath);
        n = record->size;
        voxel = record->voxelSize;
    } else {
        std::string hdr = dir + WarpedHeaderName(1);
        if (run)
            hdr = run->subjects.front().header;
        if (!fs::is_regular_file(hdr))
            throw std::runtime_error(settings.resultsDir + ": neither prepare.json nor " +
                                     (run ? hdr : WarpedHeaderName(1)) +
                                     " tells the grid; is it a results directory of this program?");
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
    const unsigned long long voxels = static_cast<unsigned long long>(n[0]) * n[1] * n[2];

    // The subjects of the run, each with its fields and warped volume.
    std::vector<Subject> subjects;
    // Subject number -> record entry: by the prepared header's path, else in order.
    auto recordOf = [&](int number, const std::string &header) -> std::optional<PrepareRecordSubject> {
        if (!record)
            return std::nullopt;
        for (const PrepareRecordSubject &r : record->subjects)
            if (!header.empty() && SamePath(r.prepared, header))
                return r;
        if (run)
            throw std::runtime_error(recordPath + ": does not list " + header + ", subject " +
                                     std::to_string(number) + " of " + runPath);
        return record->subjects[static_cast<size_t>(number - 1)];
    };
    auto output = [&](const RunSubject &s, const char *role) {
        const auto it = s.outputs.find(role);
        return it == s.outputs.end() || it->second.empty() ? std::string() : dir + it->second;
    };
    // The pairwise template is the common space itself.
    int templateNumber = 0;
    if (!run) {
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
        for (int s = 1; s <= count; ++s) {
            Subject sub;
            sub.number = s;
            sub.record = recordOf(s, std::string());
            sub.toSubject = Common2SubjFieldName(dir, s);
            sub.toCommon = Subj2CommonFieldName(dir, s);
            sub.warped = dir + WarpedImageName(s);
            subjects.push_back(sub);
        }
    } else {
        int sequence = 0, timePoint = 0;
        for (size_t a = 0; a < run->subjects.size(); ++a) {
            const RunSubject &rs = run->subjects[a];
            Subject sub;
            sub.number = static_cast<int>(a + 1);
            sub.record = recordOf(sub.number, rs.header);
            if (pipeline == "groupwise") {
                sub.toSubject = output(rs, "field_common_to_subject");
                sub.toCommon = output(rs, "field_subject_to_common");
            } else if (pipeline == "longitudinal") {
                sub.toSubject = output(rs, "field_common_to_time_point");
                // Sessions: the time points of each sequence from 1.
                if (sequence < static_cast<int>(run->timePoints.size())) {
                    sub.session = std::to_string(timePoint + 1);
                    if (++timePoint == run->timePoints[static_cast<size_t>(sequence)])
                        timePoint = 0, ++sequence;
                }
            } else if (pipeline == "pairwise") {
                sub.toSubject = output(rs, "field_template_to_subject");
                if (sub.toSubject.empty()) {
                    templateNumber = sub.number;
                    continue;
                }
            } else {
                sub.toSubject = output(rs, "field_metaimage");
                sub.metaImage = true;
            }
            sub.warped = output(rs, "warped_image");
            if (sub.toSubject.empty())
                throw std::runtime_error(runPath + ": subject " + std::to_string(sub.number) +
                                         " has no field common space -> subject");
            subjects.push_back(sub);
        }
    }
    // Longitudinal: every time point is a session of its sequence's baseline.
    if (pipeline == "longitudinal") {
        std::string baseline;
        for (Subject &sub : subjects) {
            const std::string own = sub.record ? SubjectLabel(ImageStem(sub.record->prepared))
                                               : SubjectLabel(ImageStem(run->subjects[sub.number - 1].header));
            if (sub.session == "1" || baseline.empty())
                baseline = own;
            sub.id = baseline;
        }
    }
    for (Subject &sub : subjects) {
        if (sub.id.empty()) {
            const std::string header = sub.record ? sub.record->prepared
                                       : run     ? run->subjects[static_cast<size_t>(sub.number - 1)].header
                                                 : std::string();
            sub.id = header.empty() ? std::string() : SubjectLabel(ImageStem(header));
            if (!run && !sub.record)
                sub.id.clear();
        }
        if (sub.id.empty())
            sub.id = NumberedName("", "na", sub.number, "");
        if (sub.record)
            sub.labels = sub.record->kind == "labels";
        if (!sub.metaImage)
            RequireBytes(sub.toSubject, 12ULL * voxels, "field");
        else if (!fs::is_regular_file(sub.toSubject))
            throw std::runtime_error(sub.toSubject + ": field missing");
        if (!sub.toCommon.empty())
            RequireBytes(sub.toCommon, 12ULL * voxels, "field");
        if (!sub.warped.empty())
            RequireBytes(sub.warped, voxels, "warped volume");
        // Linear pre-registration of groupwise and group-mean runs.
        const std::string linear = dir + LinearMatName(sub.number);
        if (pipeline == "groupwise" || pipeline == "groupmean") {
            if (fs::exists(linear))
                sub.alignment = ReadLinearAlignment(linear);
            else if (!subjects.empty() && &sub != &subjects.front() && subjects.front().alignment)
                throw std::runtime_error(linear + ": missing, though " + LinearMatName(1) + " is there");
        }
    }
    if (subjects.empty())
        throw std::runtime_error(runPath + ": no registered subject to export");
    const int count = static_cast<int>(run ? run->subjects.size() : subjects.size());
    if (settings.reference < 1 || settings.reference > count)
        throw std::invalid_argument("--reference " + std::to_string(settings.reference) + ": the run has " +
                                    std::to_string(count) + " subject" + (count == 1 ? "" : "s"));

    // Without a record the kind of the run is told by its warped volumes: a
    // label map holds tissue codes only.
    std::vector<std::vector<uint8_t>> warped(subjects.size());
    for (size_t a = 0; a < subjects.size(); ++a) {
        if (subjects[a].warped.empty())
            continue;
        warped[a].resize(voxels);
        FileHandle f(subjects[a].warped.c_str(), "rb");
        f.readExactly(warped[a].data(), warped[a].size());
    }
    if (!record) {
        bool codes = true;
        for (const auto &w : warped)
            codes = codes && std::all_of(w.begin(), w.end(), [](uint8_t v) { return IsTissueCode(v); });
        for (Subject &sub : subjects)
            sub.labels = codes;
    }
    const bool allWarped = std::none_of(warped.begin(), warped.end(), [](const auto &w) { return w.empty(); });
    const bool groupRun = pipeline == "groupwise" || pipeline == "groupmean";
    const bool labelRun = groupRun && allWarped &&
                          std::all_of(subjects.begin(), subjects.end(), [](const Subject &s) { return s.labels; });
    const bool greyRun = groupRun && allWarped &&
                         std::none_of(subjects.begin(), subjects.end(), [](const Subject &s) { return s.labels; });

    // The common space: the reference subject's prepared grid where it lies
    // in that subject's world (the pairwise template's by default); every
    // file in common space carries it.
    const int referenceNumber = settings.reference == 1 && templateNumber ? templateNumber : settings.reference;
    const std::optional<PrepareRecordSubject> referenceRecord =
        recordOf(referenceNumber, run ? run->subjects[static_cast<size_t>(referenceNumber - 1)].header : "");
    const Affine common = referenceRecord ? referenceRecord->gridToWorld : WorkbenchAxes(voxel);
    const std::string referenceName =
        referenceRecord ? ImageStem(referenceRecord->prepared)
        : run           ? ImageStem(run->subjects[static_cast<size_t>(referenceNumber - 1)].header)
                        : NumberedName("", "na", referenceNumber, "");

    auto subjectFile = [&](const Subject &s, const std::string &rest) { return s.bids() + "_" + rest; };
    auto inCommon = [&](const Subject &s, const std::string &rest) {
        return subjectFile(s, "space-" + tpl + "_" + rest);
    };
    struct Names {
        std::string warped, source, toCommon, toNative, jacobian, logJacobian;
    };
    std::vector<Names> names;
    std::vector<std::string> outputs;
    for (size_t a = 0; a < subjects.size(); ++a) {
        const Subject &s = subjects[a];
        for (size_t b = 0; b < a; ++b)
            if (s.bids() == subjects[b].bids())
                throw std::runtime_error((recordPath.empty() ? settings.resultsDir : recordPath) + ": subjects " +
                                         std::to_string(subjects[b].number) + " and " + std::to_string(s.number) +
                                         " would both be exported as " + s.bids() +
                                         "_* (their prepared headers have one name); give them different names");
        Names nm;
        if (!s.warped.empty())
            nm.warped = inCommon(s, s.labels ? "desc-tissue_dseg.nii.gz" : "desc-scaled_T1w.nii.gz");
        if (s.record)
            nm.source = inCommon(s, s.labels ? "dseg.nii.gz" : "T1w.nii.gz");
        nm.toCommon = subjectFile(s, "from-native_to-" + tpl + "_mode-image_xfm.nii.gz");
        nm.toNative = subjectFile(s, "from-" + tpl + "_to-native_mode-image_xfm.nii.gz");
        nm.jacobian = inCommon(s, "desc-jacobian_map.nii.gz");
        nm.logJacobian = inCommon(s, "desc-logjacobian_map.nii.gz");
        for (const std::string *f : {&nm.warped, &nm.source, &nm.toCommon, &nm.toNative, &nm.jacobian,
                                     &nm.logJacobian})
            if (!f->empty())
                outputs.push_back(*f);
        names.push_back(nm);
    }
    const std::string tplPrefix = "tpl-" + tpl + "_";
    const bool greyGiven = !settings.greyImages.empty();
    std::vector<std::string> greyNames;
    if (greyGiven) {
        if (settings.greyImages.size() != subjects.size())
            throw std::invalid_argument("--grey: " + std::to_string(settings.greyImages.size()) + " image" +
                                        (settings.greyImages.size() == 1 ? "" : "s") + " for the " +
                                        std::to_string(subjects.size()) + " exported subjects; give one per subject, "
                                        "in the run's order");
        for (size_t a = 0; a < subjects.size(); ++a) {
            if (!subjects[a].labels)
                throw std::invalid_argument("--grey: the subjects of " + settings.resultsDir +
                                            " are grey values already; their own images are exported anyway");
            greyNames.push_back(inCommon(subjects[a], "T1w.nii.gz"));
            outputs.push_back(greyNames.back());
        }
    }
    std::vector<const Tissue *> tissues;
    if (labelRun) {
        for (const Tissue &t : kTissues)
            if (std::any_of(warped.begin(), warped.end(), [&](const std::vector<uint8_t> &w) {
                    return std::find(w.begin(), w.end(), t.code) != w.end();
                }))
                tissues.push_back(&t);
        for (const Tissue *t : tissues)
            outputs.push_back(tplPrefix + "label-" + t->label + "_probseg.nii.gz");
        outputs.push_back(tplPrefix + "dseg.nii.gz");
        outputs.push_back(tplPrefix + "dseg.tsv");
    }
    // The group mean's own images: the final one, and the one of every round.
    std::vector<std::pair<std::string, std::string>> means; // output name, .img
    if (pipeline == "groupmean") {
        if (fs::exists(dir + kGroupMeanImageName))
            means.emplace_back(tplPrefix + "T1w.nii.gz", dir + kGroupMeanImageName);
        for (int r = 0; fs::exists(dir + RoundMeanImageName(r)); ++r)
            means.emplace_back(tplPrefix + "desc-round" + std::to_string(r) + "_T1w.nii.gz",
                               dir + RoundMeanImageName(r));
        for (const auto &[name, path] : means) {
            RequireBytes(path, voxels, "mean image");
            outputs.push_back(name);
        }
    } else if (greyRun || greyGiven) {
        outputs.push_back(tplPrefix + "T1w.nii.gz");
    }

    std::vector<std::string> inputs;
    if (!recordPath.empty())
        inputs.push_back(recordPath);
    if (run)
        inputs.push_back(runPath);
    for (const auto &m : means)
        inputs.push_back(m.second);
    for (const std::string &g : settings.greyImages)
        inputs.push_back(g);
    for (const Subject &sub : subjects) {
        for (const std::string &f : {sub.toSubject, sub.toCommon, sub.warped, dir + LinearMatName(sub.number)})
            if (!f.empty())
                inputs.push_back(f);
        if (sub.metaImage)
            inputs.push_back(fs::path(sub.toSubject).replace_extension(".raw").string());
        if (sub.record) {
            inputs.push_back(sub.record->source);
            inputs.push_back(sub.record->prepared);
        }
    }
    RefuseSpecialOutputs(settings.outDir, outputs, "--out");
    RefuseInputsAmongOutputs(inputs, settings.outDir, outputs, "--out");

    // The subjects' own images, read and checked before anything is written;
    // one that is gone or changed is left out with a warning.
    std::vector<std::optional<SourceImage>> sources(subjects.size());
    for (size_t a = 0; a < subjects.size(); ++a) {
        const Subject &s = subjects[a];
        if (!s.record)
            continue;
        try {
            SourceImage img = ReadSourceImage(s.record->source, true);
            if (img.size != s.record->sourceSize)
                throw InputError(s.record->source + ": its size is no longer the one prepare.json records");
            sources[a] = std::move(img);
        } catch (const InputError &e) {
            warn(std::string(e.what()) + "; " + names[a].source + " is not written");
            outputs.erase(std::find(outputs.begin(), outputs.end(), names[a].source));
            names[a].source.clear();
        }
    }
    // The grey images given for the subjects: read and checked now too (a bad
    // one ends the export before anything is written).
    std::vector<SourceImage> greys;
    for (const std::string &g : settings.greyImages)
        greys.push_back(ReadSourceImage(g, true));
    std::vector<float> greyMean(greyGiven ? voxels : 0, 0.0f);

    // Fields the run wrote as MetaImage files are read (and checked) now too.
    std::vector<std::vector<Vec3>> metaFields(subjects.size());
    for (size_t a = 0; a < subjects.size(); ++a)
        if (subjects[a].metaImage)
            metaFields[a] = ReadMetaImageField(subjects[a].toSubject, n);

    // Written into a staging folder in the output directory and moved into
    // place once every file is complete: a failure (a full disk) leaves
    // nothing of this export and the earlier files as they were.
    StagedRunOptions stagedOptions;
    stagedOptions.replacesEarlierRun = false;
    stagedOptions.inputs = inputs;
    StagedRun staged(settings.outDir, stagedOptions);
    const fs::path stage = staged.staging();

    std::vector<std::string> written;
    auto put = [&](const std::string &name) {
        written.push_back((stage / name).string());
        return written.back();
    };
    try {
        for (size_t a = 0; a < subjects.size(); ++a) {
            const Subject &sub = subjects[a];
            const Names &nm = names[a];
            const Affine placement = sub.record ? sub.record->gridToWorld : common;

            // The engines' warped volume, in common space.
            if (!nm.warped.empty())
                WriteNiftiBytes(put(nm.warped), n, common, warped[a], sub.labels);

            // Common space -> subject: common voxel p, aligned voxel p + d(p),
            // subject voxel through the inverse alignment.
            const std::vector<Vec3> c2s =
                sub.metaImage ? std::move(metaFields[a]) : ReadFieldIjk(sub.toSubject, n);
            const std::optional<Affine> back =
                sub.alignment ? std::optional<Affine>(sub.alignment->inverse()) : std::nullopt;
            std::vector<Vec3> q(c2s.size());
            ForEachVoxel(n, [&](size_t v, const Vec3 &p) {
                const Vec3 t{{p[0] + c2s[v][0], p[1] + c2s[v][1], p[2] + c2s[v][2]}};
                q[v] = back ? back->apply(t) : t;
            });
            WriteNiftiDisplacementField(put(nm.toCommon), n, common, PhysicalField(n, common, placement, q));

            // Subject -> common space: subject voxel p, aligned voxel K(p),
            // common voxel K(p) + d(K(p)); d is the run's own field, or the
            // inverse of the field common -> subject where the run wrote none.
            std::string inverted;
            {
                std::vector<Vec3> s2c;
                if (!sub.toCommon.empty()) {
                    s2c = ReadFieldIjk(sub.toCommon, n);
                } else {
                    size_t unsettled = 0;
                    s2c = InvertField(c2s, n, &unsettled);
                    inverted = ", the way back by inverting the field";
                    if (unsettled)
                        warn(sub.bids() + ": the inverted field misses by more than 0.1 voxel at " +
                             std::to_string(unsettled) + " of " + std::to_string(voxels) + " voxels (in " +
                             nm.toNative + ")");
                }
                std::vector<Vec3> r(s2c.size());
                ForEachVoxel(n, [&](size_t v, const Vec3 &p) {
                    if (!sub.alignment) {
                        r[v] = {{p[0] + s2c[v][0], p[1] + s2c[v][1], p[2] + s2c[v][2]}};
                        return;
                    }
                    const Vec3 k = sub.alignment->apply(p);
                    const Vec3 d = SampleField(s2c, n, k);
                    r[v] = {{k[0] + d[0], k[1] + d[1], k[2] + d[2]}};
                });
                WriteNiftiDisplacementField(put(nm.toNative), n, placement, PhysicalField(n, placement, common, r));
            }

            // The subject's own image pulled into common space through the
            // same map: labels by nearest neighbour (their own numbers), grey
            // values trilinear; and the grey image given for it.
            if (sources[a])
                WriteNiftiVolume(put(nm.source), n, common,
                                 PullImage(*sources[a], placement, q, sub.labels), sub.labels);
            if (greyGiven) {
                const std::vector<float> pulled = PullImage(greys[a], placement, q, false);
                WriteNiftiVolume(put(greyNames[a]), n, common, pulled, false);
                for (size_t v = 0; v < voxels; ++v)
                    greyMean[v] += pulled[v] / static_cast<float>(subjects.size());
            }

            // Volume change of the map from common space to the subject, in
            // millimetres: > 1 where the subject is larger than the template.
            const double scale = std::fabs(placement.determinant()) / std::fabs(common.determinant());
            std::vector<float> jac = JacobianDeterminants(n, q, scale);
            WriteNiftiVolume(put(nm.jacobian), n, common, jac, false);
            size_t folded = 0;
            for (float &j : jac) {
                if (j > 0) {
                    j = std::log(j);
                } else {
                    j = std::numeric_limits<float>::quiet_NaN();
                    ++folded;
                }
            }
            WriteNiftiVolume(put(nm.logJacobian), n, common, jac, false);
            int files = 4 + !nm.warped.empty() + !nm.source.empty() + greyGiven;
            say(NumberedName("", "na", sub.number, "") + " -> " + sub.bids() + " (" + std::to_string(files) +
                " files" + (sub.alignment ? ", linear alignment folded in" : "") + inverted + ")");
            if (folded)
                warn(sub.bids() + ": the map folds at " + std::to_string(folded) +
                     " voxels (Jacobian determinant <= 0; NaN in " + nm.logJacobian + ")");
        }

        // The template: tissue probabilities and the majority label map of
        // the warped label maps, the mean of the warped grey values or the
        // group mean's own images.
        if (labelRun) {
            std::vector<std::array<uint16_t, 5>> counts(voxels, std::array<uint16_t, 5>{});
            static const uint8_t codes[5] = {0, 10, 50, 150, 250};
            for (const auto &w : warped)
                for (size_t v = 0; v < voxels; ++v)
                    for (int c = 0; c < 5; ++c)
                        if (w[v] == codes[c])
                            ++counts[v][c];
            const float total = static_cast<float>(warped.size());
            for (const Tissue *t : tissues) {
                const int c = static_cast<int>(std::find(codes, codes + 5, t->code) - codes);
                std::vector<float> p(voxels);
                for (size_t v = 0; v < voxels; ++v)
                    p[v] = counts[v][c] / total;
                WriteNiftiVolume(put(tplPrefix + "label-" + t->label + "_probseg.nii.gz"), n, common, p, false);
            }
            // Majority; a tie goes to the tissue listed first (the lower code).
            std::vector<uint8_t> major(voxels);
            for (size_t v = 0; v < voxels; ++v) {
                int best = 0;
                for (int c = 1; c < 5; ++c)
                    if (counts[v][c] > counts[v][best])
                        best = c;
                major[v] = codes[best];
            }
            WriteNiftiBytes(put(tplPrefix + "dseg.nii.gz"), n, common, major, true);
            const std::string tsv = put(tplPrefix + "dseg.tsv");
            std::ofstream f(tsv, std::ios::binary);
            f << "index\tname\tabbreviation\n0\tbackground\tBG\n";
            for (auto it = std::rbegin(kTissues); it != std::rend(kTissues); ++it)
                f << static_cast<int>(it->code) << "\t" << it->name << "\t" << it->label << "\n";
            f.close();
            if (!f)
                throw FileError(tsv, "cannot be written");
        }
        for (const auto &[name, path] : means) {
            std::vector<uint8_t> bytes(voxels);
            FileHandle f(path.c_str(), "rb");
            f.readExactly(bytes.data(), bytes.size());
            WriteNiftiVolume(put(name), n, common, std::vector<float>(bytes.begin(), bytes.end()), false);
        }
        if (greyGiven && means.empty())
            WriteNiftiVolume(put(tplPrefix + "T1w.nii.gz"), n, common, greyMean, false);
        else if (greyRun && means.empty() && pipeline != "groupmean") {
            std::vector<float> mean(voxels, 0.0f);
            for (const auto &w : warped)
                for (size_t v = 0; v < voxels; ++v)
                    mean[v] += w[v];
            for (float &m : mean)
                m /= static_cast<float>(warped.size());
            WriteNiftiVolume(put(tplPrefix + "T1w.nii.gz"), n, common, mean, false);
        }
        say(std::string(groupRun ? "template" : "common space") + " tpl-" + tpl + ": the grid of " + referenceName +
            " (" + SizeText(n) + " voxels)");
    } catch (const FileError &e) {
        // Named where the file was to appear, not in the staging folder.
        throw FileError(staged.placeOf(e.path()), e.systemText());
    }
    staged.commitFiles();
    for (std::string &w : written)
        w = (fs::path(settings.outDir) / fs::path(w).filename()).string();
    return written;
}
