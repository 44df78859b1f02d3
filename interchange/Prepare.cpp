/*
 * Turns label maps or grey-value images into Analyze pairs of unsigned bytes on one common grid.
 * PrepareGroup first checks names, headers and voxel values, then runs PrepareSubjectFile on each
 * input, which reads the source, checks it, resamples it in PrepareImage and writes the pair.
 * Labels travel as vote slots 0 to 4 until ResampleLabels turns the winning slot back into a
 * tissue code; grey values are scaled against a high percentile. CheckSourceValues has to pass
 * before resampling, because the label casts and the grey scaling rely on what it rejects. Group
 * output goes to a staging folder and is committed as the last step.
 */
#include "Prepare.h"

#include "AnalyzeFileIO.h"
#include "PrepareRecord.h"
#include "FileReplace.h"
#include "Sampling.h"
#include "StagedRun.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Tissue codes by vote slot; slot 0 is background.
constexpr uint8_t kSlotCode[5] = {TissueLabel::Background, TissueLabel::CSF, TissueLabel::Ventricle,
                                   TissueLabel::GreyMatter, TissueLabel::WhiteMatter};
// The slot order carries meaning: PrepareImage tests slots >= kBrainSlot, so CSF in slot 1 stays
// outside the brain while slots 2 to 4 are inside. Reordering kSlotCode means changing this
// constant and SlotOf with it.
constexpr int kBrainSlot = 2; // ventricle, grey and white matter count as brain

// Inverse of kSlotCode: a code at index s there comes back as s. Codes outside the four tissues
// fall to slot 0, so they count as background.
int SlotOf(uint8_t code)
{
    switch (code) {
    case TissueLabel::CSF: return 1;
    case TissueLabel::Ventricle: return 2;
    case TissueLabel::GreyMatter: return 3;
    case TissueLabel::WhiteMatter: return 4;
    default: return 0;
    }
}

// The precision counts significant digits, not decimals: with 4, 123.456 prints as 123.5 and
// 0.9375 stays 0.9375.
std::string Num(double v, int precision = 6)
{
    std::ostringstream s;
    s.precision(precision);
    s << v;
    return s.str();
}

std::string SizeText(const std::array<int, 3> &n)
{
    return std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" + std::to_string(n[2]);
}

std::string MmText(const std::array<double, 3> &v)
{
    return Num(v[0], 4) + "x" + Num(v[1], 4) + "x" + Num(v[2], 4) + " mm";
}

// True for values that can be cast to int64_t without loss: 2.0 passes, 2.5, NaN and infinities do
// not. The magnitude limit keeps the later cast in TissueSlots within the integer's range.
bool IsWhole(float v)
{
    return std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15f;
}

// Tissue slot of every source voxel through the table; labels the table does
// not list become background and are counted.
std::vector<uint8_t> TissueSlots(const SourceImage &src, const LabelTable &table, std::map<int64_t, size_t> *unknown)
{
    std::vector<uint8_t> slots(src.count());
    // Label maps hold long runs of one value: remember the last lookup.
    bool haveLast = false;
    // The starting value 0 is itself a possible label, so haveLast, not last, decides whether a
    // lookup has been made yet.
    float last = 0.0f;
    uint8_t lastSlot = 0;
    bool lastKnown = true;
    for (size_t v = 0; v < slots.size(); ++v) {
        const float value = src.values[v];
        if (!haveLast || value != last) {
            uint8_t code = 0;
            lastKnown = table.lookup(static_cast<int64_t>(value), &code);
            lastSlot = static_cast<uint8_t>(SlotOf(code));
            last = value;
            haveLast = true;
        }
        slots[v] = lastSlot;
        // Counting stands outside the lookup branch so that every voxel of a run is counted: 500
        // neighbouring voxels of one unlisted label cost one lookup but add 500 to its entry.
        if (!lastKnown)
            ++(*unknown)[static_cast<int64_t>(value)];
    }
    return slots;
}

// The value at the given percentile of the image's positive finite values
// (0 when there is none).
double PositivePercentile(const std::vector<float> &values, double percent)
{
    std::vector<float> positive;
    positive.reserve(values.size() / 2);
    for (float v : values)
        if (std::isfinite(v) && v > 0.0f)
            positive.push_back(v);
    if (positive.empty())
        return 0.0;
    // The rank is rounded down, so no interpolation between neighbours takes place: with 11
    // positive values and 99.9 percent, 0.999 * 10 = 9.99 gives k = 9, the second largest value.
    // The result is therefore a value that occurs in the image.
    const size_t k = static_cast<size_t>(std::floor(percent / 100.0 * static_cast<double>(positive.size() - 1)));
    // A full sort is not needed: nth_element puts the right value at position k and leaves the
    // rest only partitioned around it.
    std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(k), positive.end());
    return positive[k];
}

// Starts inverted (lo above hi), so the first point added sets both corners. Because add updates
// all three axes together, testing axis 0 is enough to tell whether a point was ever added.
struct Box {
    Vec3 lo{{1e300, 1e300, 1e300}};
    Vec3 hi{{-1e300, -1e300, -1e300}};
    bool empty() const { return lo[0] > hi[0]; }
    void add(const Vec3 &p)
    {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
};

// World bounding box of the voxel centres that satisfy inBrain. Along a row
// the world position is linear in i, so the row's first and last member
// bound it.
template <typename Pred>
Box WorldBox(const SourceImage &src, Pred inBrain)
{
    Box box;
    const auto &n = src.size;
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j) {
            const size_t row = src.index(0, j, k);
            // -1 marks a row without a member; such a row adds nothing, and an image without any
            // leaves the box empty for the caller to handle.
            int first = -1, last = -1;
            for (int i = 0; i < n[0]; ++i)
                if (inBrain(row + static_cast<size_t>(i))) {
                    if (first < 0)
                        first = i;
                    last = i;
                }
            if (first < 0)
                continue;
            box.add(src.toWorld.apply({static_cast<double>(first), static_cast<double>(j), static_cast<double>(k)}));
            box.add(src.toWorld.apply({static_cast<double>(last), static_cast<double>(j), static_cast<double>(k)}));
        }
    return box;
}

// Sub-samples per prepared voxel along each axis, `perSourceVoxel` for every
// source voxel the prepared one spans (at least one).
std::array<int, 3> SubSamples(const SourceImage &src, const CommonGrid &grid, int perSourceVoxel)
{
    // The finest source axis sets the density for all three directions, since a prepared axis may
    // run along any source axis or obliquely between them.
    double finest = src.toWorld.voxelSize(0);
    for (int a = 1; a < 3; ++a)
        finest = std::min(finest, src.toWorld.voxelSize(a));
    std::array<int, 3> m{};
    // With 1 mm source voxels, 2 mm prepared voxels and perSourceVoxel 2, the quotient is 4 and so
    // is the count. Subtracting 1e-6 stops rounding noise such as 4.0000001 from being raised to
    // 5. The cap of 8 per axis limits the work to 512 sub-samples per prepared voxel.
    for (int a = 0; a < 3; ++a)
        m[a] = std::clamp(static_cast<int>(std::ceil(perSourceVoxel * grid.voxelSize[a] / finest - 1e-6)), 1, 8);
    return m;
}

// Sub-sample offsets in source voxel units, for a prepared voxel's centre.
std::vector<Vec3> SubSampleOffsets(const Affine &gridToSource, const std::array<int, 3> &m)
{
    std::vector<Vec3> offsets;
    for (int c = 0; c < m[2]; ++c)
        for (int b = 0; b < m[1]; ++b)
            for (int a = 0; a < m[0]; ++a) {
                // Sub-samples sit at the centres of m equal parts of the voxel: m = 1 gives offset
                // 0, m = 2 gives -0.25 and +0.25. Only the linear part of the transform is
                // applied, because these are displacements to be added to a transformed centre;
                // being the same for every voxel, they are computed once.
                const Vec3 d{{(a + 0.5) / m[0] - 0.5, (b + 0.5) / m[1] - 0.5, (c + 0.5) / m[2] - 0.5}};
                offsets.push_back(gridToSource.applyLinear(d));
            }
    return offsets;
}

// The vote: two sub-samples per source voxel along each axis.
void ResampleLabels(const SourceImage &src, const std::vector<uint8_t> &slots, PreparedImage &out)
{
    const std::vector<Vec3> offsets = SubSampleOffsets(out.gridToSource, SubSamples(src, out.grid, 2));
    out.values.assign(out.grid.count(), 0);
    ForEachVoxel(out.grid.size, [&](size_t v, const Vec3 &p) {
        const Vec3 base = out.gridToSource.apply(p);
        int votes[5] = {0, 0, 0, 0, 0};
        for (const Vec3 &d : offsets) {
            const long idx = NearestVoxel(src.size, {{base[0] + d[0], base[1] + d[1], base[2] + d[2]}});
            // A negative index means the sub-sample lies outside the source; it votes for
            // background, so a voxel mostly beyond the source's edge becomes background.
            ++votes[idx < 0 ? 0 : slots[static_cast<size_t>(idx)]];
        }
        int best = 0;
        // The strict comparison keeps the lowest slot on a tie; the centre's tissue then takes
        // over if it has just as many votes. With 4 votes each for slots 3 and 4, the loop picks
        // 3, and a centre in slot 4 changes the result to 4. If the centre's tissue is not among
        // the tied ones, the lowest slot stands.
        for (int s = 1; s < 5; ++s)
            if (votes[s] > votes[best])
                best = s;
        const long centre = NearestVoxel(src.size, base);
        const int centreSlot = centre < 0 ? 0 : slots[static_cast<size_t>(centre)];
        if (votes[centreSlot] == votes[best])
            best = centreSlot;
        out.values[v] = kSlotCode[best];
    });
}

// The average over the prepared voxel: one trilinear sample per source voxel
// it spans, so that a grid no coarser than the source samples it exactly once.
void ResampleGrey(const SourceImage &src, const std::vector<float> &values, PreparedImage &out)
{
    const std::vector<Vec3> offsets = SubSampleOffsets(out.gridToSource, SubSamples(src, out.grid, 1));
    // Folds the average and the grey scaling into one factor, and needs a positive greyReference.
    // With a reference of 1000, an average of 400 becomes 102, and one of 2000 would be 510 and is
    // clamped to 255 below.
    const double scale = 255.0 / out.greyReference / static_cast<double>(offsets.size());
    out.values.assign(out.grid.count(), 0);
    ForEachVoxel(out.grid.size, [&](size_t v, const Vec3 &p) {
        const Vec3 base = out.gridToSource.apply(p);
        double sum = 0.0;
        TrilinearWeights w;
        // Sub-samples for which TrilinearAt returns false add nothing to the sum but still count
        // in the divisor, so voxels partly outside the source get darker instead of being averaged
        // over fewer samples.
        for (const Vec3 &d : offsets)
            if (TrilinearAt(src.size, {{base[0] + d[0], base[1] + d[1], base[2] + d[2]}}, Beyond::Empty, &w))
                for (int c = 0; c < 8; ++c)
                    sum += w.weight[c] * values[w.index[c]];
        out.values[v] = static_cast<uint8_t>(std::clamp(std::floor(sum * scale + 0.5), 0.0, 255.0));
    });
}

// An empty std::function would throw when called, so this test lets a caller leave either
// PrepareLog callback unset.
void Say(const std::function<void(const std::string &)> &f, const std::string &s)
{
    if (f)
        f(s);
}

} // namespace

// When both paths exist, the file system decides, which also recognises links to the same file.
// Otherwise the normalised paths are compared, since equivalent needs existing files. The
// error_code overloads keep a failed query from throwing.
bool SamePath(const fs::path &a, const fs::path &b)
{
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec))
        return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

CommonGrid ChooseCommonGrid(const SourceImage &first, const GridRequest &request)
{
    // The first subject's field of view along the LAS axes.
    std::array<int, 3> n{};
    std::array<double, 3> vs{}, fov{};
    const auto axes = ClosestWorldAxes(first.toWorld);
    for (int v = 0; v < 3; ++v) {
        // Entries are stored by world axis, not by source axis: a sagittal source whose first axis
        // runs front to back puts size[0] into n[1]. Each world axis has to be named once, or an
        // entry would stay 0.
        const int t = axes[v].world;
        n[t] = first.size[v];
        vs[t] = first.toWorld.voxelSize(v);
        fov[t] = n[t] * vs[t];
    }
    CommonGrid g;
    // Checked before the size is derived from it, because a zero or non-finite voxel size would
    // make the division and the cast to int below meaningless.
    if (request.voxelSize) {
        for (int a = 0; a < 3; ++a) {
            const double v = (*request.voxelSize)[a];
            if (!std::isfinite(v) || v < kMinVoxelMm || v > kMaxVoxelMm)
                throw std::invalid_argument("voxel size " + Num(v) + " mm is outside " + Num(kMinVoxelMm) + " to " +
                                            Num(kMaxVoxelMm) + " mm");
        }
    }
    if (request.size) {
        g.size = *request.size;
        if (g.size[0] != g.size[1])
            throw std::invalid_argument("the grid needs square slices (X = Y, as the engines read them), got " +
                                        SizeText(g.size));
        if (request.voxelSize) {
            g.voxelSize = *request.voxelSize;
        } else {
            // The field of view is kept and divided among the requested voxels: 256 mm over 128
            // voxels gives 2 mm.
            for (int a = 0; a < 3; ++a)
                g.voxelSize[a] = fov[a] / g.size[a];
        }
    } else if (request.voxelSize) {
        g.voxelSize = *request.voxelSize;
        // Rounded up so that the grid covers the whole field of view; the 1e-6 keeps an exact fit
        // from gaining a voxel. Fields of 180, 240 and 200 mm at 1 mm give 180x240x200, and the
        // next line widens the slices to 240x240.
        for (int a = 0; a < 3; ++a)
            g.size[a] = static_cast<int>(std::ceil(fov[a] / g.voxelSize[a] - 1e-6));
        g.size[0] = g.size[1] = std::max(g.size[0], g.size[1]);
    } else {
        // Without a request the first subject's own sampling is used, reordered to the LAS axes,
        // with the shorter in-plane axis padded to make the slices square.
        g.size = n;
        g.voxelSize = vs;
        g.size[0] = g.size[1] = std::max(g.size[0], g.size[1]);
    }
    for (int a = 0; a < 3; ++a)
        if (g.size[a] < kMinGridAxis || g.size[a] > kMaxGridAxis)
            throw std::invalid_argument("a grid of " + SizeText(g.size) + " voxels: every axis needs " +
                                        std::to_string(kMinGridAxis) + " to " + std::to_string(kMaxGridAxis) +
                                        " voxels" + (request.size ? "" : " (give the size)"));
    // Repeats the range test for voxel sizes that came from the source header or from a division,
    // which the first test never saw. Written as a negated range so that NaN fails too.
    for (int a = 0; a < 3; ++a)
        if (!(g.voxelSize[a] >= kMinVoxelMm && g.voxelSize[a] <= kMaxVoxelMm))
            throw std::invalid_argument("voxel size " + Num(g.voxelSize[a]) + " mm is outside " + Num(kMinVoxelMm) +
                                        " to " + Num(kMaxVoxelMm) + " mm");
    return g;
}

// Reads the whole image and throws on the first violation. The whole-number test has to finish
// before TissueSlots runs, as that casts every value to an integer.
void CheckSourceValues(const SourceImage &src, const LabelTable *labels)
{
    const auto &n = src.size;
    if (labels) {
        for (int k = 0; k < n[2]; ++k)
            for (int j = 0; j < n[1]; ++j)
                for (int i = 0; i < n[0]; ++i) {
                    const float v = src.values[src.index(i, j, k)];
                    if (!IsWhole(v))
                        throw InputError(src.path + ": holds the value " + Num(v) + " at voxel (" +
                                         std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) +
                                         "); a label map must hold whole label numbers (is it a grey-value image?)");
                }
        std::map<int64_t, size_t> unknown;
        const std::vector<uint8_t> slots = TissueSlots(src, *labels, &unknown);
        // Any tissue is enough here, CSF alone included; PrepareImage has a matching fallback that
        // centres on all non-background voxels when no brain slot occurs. The unknown labels
        // counted here are dropped, since PrepareImage counts them again for its result.
        if (std::none_of(slots.begin(), slots.end(), [](uint8_t s) { return s != 0; }))
            throw InputError(src.path + ": no voxel holds a tissue: every label maps to background under the '" +
                             labels->name() + "' table");
    } else if (PositivePercentile(src.values, kGreyPercentile) <= 0.0) {
        throw InputError(src.path + ": holds no positive value (an empty grey-value image)");
    }
}

// Places the grid on the brain's bounding box, snaps it to the source's voxels where the two
// match, then resamples. Expects a source that passed CheckSourceValues with the same labels; it
// throws InputError itself only when no voxel qualifies for the box.
PreparedImage PrepareImage(const SourceImage &src, const CommonGrid &grid, const LabelTable *labels)
{
    PreparedImage out;
    out.grid = grid;
    out.labels = labels != nullptr;

    std::vector<uint8_t> slots;
    // Stays empty when all values are finite, which spares a copy of the image; the call to
    // ResampleGrey reads an empty vector as "use the source values".
    std::vector<float> clean; // grey values with non-finite entries set to 0
    Box box;
    if (labels) {
        slots = TissueSlots(src, *labels, &out.unknownLabels);
        box = WorldBox(src, [&](size_t v) { return slots[v] >= kBrainSlot; });
        if (box.empty())
            box = WorldBox(src, [&](size_t v) { return slots[v] != 0; });
    } else {
        out.greyReference = PositivePercentile(src.values, kGreyPercentile);
        const float threshold = static_cast<float>(kGreyForegroundFraction * out.greyReference);
        // Values that are not finite count as 0 (below the threshold).
        box = WorldBox(src, [&](size_t v) { return std::isfinite(src.values[v]) && src.values[v] >= threshold; });
        if (std::any_of(src.values.begin(), src.values.end(), [](float v) { return !std::isfinite(v); })) {
            clean = src.values;
            for (float &v : clean)
                if (!std::isfinite(v))
                    v = 0.0f;
        }
    }
    if (box.empty())
        throw InputError(src.path + ": no brain voxel found");
    for (int a = 0; a < 3; ++a) {
        out.gridCentre[a] = 0.5 * (box.lo[a] + box.hi[a]);
        out.brainExtent[a] = box.hi[a] - box.lo[a];
    }
    // A box taller than the grid (a head scanned down to the neck) keeps its
    // superior end: the brain lies at the top, the neck is what is cut off.
    const double reach = (grid.size[2] - 1) * grid.voxelSize[2];
    if (out.brainExtent[2] > reach)
        out.gridCentre[2] = box.hi[2] - 0.5 * reach;

    // LAS grid whose centre voxel sits on the brain's centre.
    const Affine axes = WorkbenchAxes(grid.voxelSize);
    out.gridToWorld = axes;
    // Falls between two voxels when a size is even: 256 gives 127.5.
    const Vec3 centreVoxel{{(grid.size[0] - 1) / 2.0, (grid.size[1] - 1) / 2.0, (grid.size[2] - 1) / 2.0}};
    const Vec3 at = axes.applyLinear(centreVoxel);
    // Solves for the translation that sends centreVoxel to gridCentre. It replaces whatever
    // translation the axes had, which is why only their linear part was applied above.
    for (int a = 0; a < 3; ++a)
        out.gridToWorld.m[a][3] = out.gridCentre[a] - at[a];
    // Read from right to left: prepared voxel to world, then world to source voxel.
    out.gridToSource = src.toWorld.inverse() * out.gridToWorld;
    // A grid whose voxels match the source's in size and direction moves by
    // less than half a voxel onto the source's lattice: its voxels are then
    // the source's own, copied without interpolation.
    bool lattice = true;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const double v = std::fabs(out.gridToSource.m[r][c]);
            // Every entry of the linear part has to be 0, 1 or -1 within 1e-6; a rotated source or
            // a different voxel size leaves some other fraction and skips the snap.
            lattice = lattice && (v < 1e-6 || std::fabs(v - 1.0) < 1e-6);
        }
    if (lattice) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                out.gridToSource.m[r][c] = std::round(out.gridToSource.m[r][c]);
            out.gridToSource.m[r][3] = std::round(out.gridToSource.m[r][3]);
        }
        // The rounding moved the grid, so the world transform and the centre are derived again
        // from the rounded matrix. Otherwise the record of where the grid lies would disagree with
        // the voxels sampled. brainExtent describes the box and does not change.
        out.gridToWorld = src.toWorld * out.gridToSource;
        out.gridCentre = out.gridToWorld.apply(centreVoxel);
    }

    if (labels)
        ResampleLabels(src, slots, out);
    else
        ResampleGrey(src, clean.empty() ? src.values : clean, out);
    return out;
}

// Skips the bounding box, the centring and the snap to the source's voxels, because the given
// placement must be kept exactly for the result to match the other image voxel for voxel.
// brainExtent therefore stays zero. The values are not checked here, so the caller runs
// CheckSourceValues first.
PreparedImage PrepareImageOnGrid(const SourceImage &src, const CommonGrid &grid, const Affine &gridToWorld,
                                 const LabelTable *labels)
{
    PreparedImage out;
    out.grid = grid;
    out.labels = labels != nullptr;
    out.gridToWorld = gridToWorld;
    out.gridToSource = src.toWorld.inverse() * gridToWorld;
    out.gridCentre = gridToWorld.apply({{(grid.size[0] - 1) / 2.0, (grid.size[1] - 1) / 2.0, (grid.size[2] - 1) / 2.0}});
    if (labels) {
        ResampleLabels(src, TissueSlots(src, *labels, &out.unknownLabels), out);
        return out;
    }
    out.greyReference = PositivePercentile(src.values, kGreyPercentile);
    std::vector<float> clean = src.values;
    for (float &v : clean)
        if (!std::isfinite(v))
            v = 0.0f;
    ResampleGrey(src, clean, out);
    return out;
}

std::string WritePreparedImage(const PreparedImage &img, const std::string &dir, const std::string &stem)
{
    const std::string header = (fs::path(dir) / (stem + ".hdr")).string();
    const auto &g = img.grid;
    AnalyzeFileIO io;
    if (!io.WriteHeaderFile(header.c_str(), "CHAR", g.size[0], g.size[1], g.size[2],
                            static_cast<float>(g.voxelSize[0]), static_cast<float>(g.voxelSize[1]),
                            static_cast<float>(g.voxelSize[2])))
        throw FileError(header, "cannot write the Analyze header");
    const std::string image = ImagePathFromHeader(header);
    FileHandle f(image.c_str(), "wb");
    f.writeExactly(img.values.data(), img.values.size());
    f.finish();
    return header;
}

// The map keeps its keys sorted, so labels are listed in ascending order; an empty map gives an
// empty string.
std::string DescribeUnknownLabels(const std::map<int64_t, size_t> &unknown)
{
    std::string s;
    for (const auto &[label, voxels] : unknown) {
        if (!s.empty())
            s += ", ";
        s += std::to_string(label) + " (" + std::to_string(voxels) + (voxels == 1 ? " voxel)" : " voxels)");
    }
    return s;
}

// Reads, checks, resamples, writes and reports one subject. The checks are repeated even when
// PrepareGroup has made them, since this function can also be called by itself and reads the file
// afresh.
PreparedSubject PrepareSubjectFile(const std::string &input, const std::string &outDir, const std::string &stem,
                                   const CommonGrid &grid, const LabelTable *labels, const PrepareLog &log,
                                   const std::string &writeDir)
{
    const SourceImage src = ReadSourceImage(input, true);
    CheckSourceValues(src, labels);
    PreparedSubject subject;
    subject.source = fs::absolute(input).string();
    subject.format = src.format;
    subject.sourceSize = src.size;
    subject.sourceToWorld = src.toWorld;
    subject.sourceAxes = src.toWorld.axisCodes();
    subject.orientationSource = src.orientationSource;
    subject.image = PrepareImage(src, grid, labels);
    subject.header = WritePreparedImage(subject.image, fs::absolute(writeDir.empty() ? outDir : writeDir).string(), stem);
    // The pair was written to writeDir, but the path handed back names the place in outDir. It
    // becomes valid only once the caller has moved the files there.
    if (!writeDir.empty())
        subject.header = (fs::absolute(outDir) / fs::path(subject.header).filename()).string();

    const PreparedImage &p = subject.image;
    std::string line = "  " + src.format + ", " + subject.sourceAxes + " " + SizeText(src.size) + " -> " +
                       subject.header;
    if (labels) {
        size_t counts[5] = {0, 0, 0, 0, 0};
        // Counts prepared voxels, not source voxels, by turning the stored codes back into slots.
        // This needs the values, so it comes before they are released at the end.
        for (uint8_t v : p.values)
            ++counts[SlotOf(v)];
        line += ": WM " + std::to_string(counts[4]) + ", GM " + std::to_string(counts[3]) + ", ventricles " +
                std::to_string(counts[2]) + ", CSF " + std::to_string(counts[1]) + " voxels";
    } else {
        line += ": " + Num(p.greyReference) + " and above -> 255";
    }
    Say(log.info, line);
    // labels can be dereferenced here because unknownLabels is filled only when a table was given.
    if (!p.unknownLabels.empty())
        Say(log.warning, input + ": label numbers not in the '" + labels->name() +
                             "' table, set to background (0): " + DescribeUnknownLabels(p.unknownLabels));
    if (src.orientationSource == "voxel sizes")
        Say(log.warning, input + ": the header holds no orientation (qform and sform codes 0); its voxel "
                                 "axes are taken as the world axes R, A, S");
    const std::array<double, 3> fov{{grid.size[0] * grid.voxelSize[0], grid.size[1] * grid.voxelSize[1],
                                     grid.size[2] * grid.voxelSize[2]}};
    const char *what = labels ? "the brain" : "the head";
    if (p.brainExtent[0] > fov[0] || p.brainExtent[1] > fov[1])
        Say(log.warning, input + ": " + what + " (" + MmText(p.brainExtent) +
                             ") is wider than the grid's field of view (" + MmText(fov) + "); its sides are cut off");
    if (p.brainExtent[2] > fov[2])
        Say(log.warning, input + ": " + what + " (" + MmText(p.brainExtent) +
                             ") is taller than the grid's field of view (" + MmText(fov) +
                             "); the grid keeps its top, the bottom is cut off");
    // PrepareGroup keeps every subject in its result; without releasing the bytes, memory would
    // grow by one whole grid per subject. clear alone keeps the capacity, hence shrink_to_fit.
    // Placement, extent and unknown labels remain for the record.
    subject.image.values.clear();
    subject.image.values.shrink_to_fit();
    return subject;
}

PrepareResult PrepareGroup(const std::vector<std::string> &inputs, const std::string &outDir,
                           const PrepareSettings &settings, const PrepareLog &log)
{
    if (inputs.empty())
        throw std::invalid_argument("no image to prepare");
    // Points into settings, so no table is copied; null selects grey values throughout the calls
    // below.
    const LabelTable *labels = settings.labels ? &*settings.labels : nullptr;

    // Names: one prepared pair per input, none of them an input itself.
    std::map<std::string, std::string> byStem;
    std::vector<std::string> stems;
    for (const auto &in : inputs) {
        const std::string stem = ImageStem(in);
        auto [it, fresh] = byStem.emplace(stem, in);
        // Inputs from different folders can share a stem: a/brain.hdr and b/brain.hdr would both
        // become brain.hdr in outDir. Giving the same file twice is refused here as well.
        if (!fresh)
            throw InputError(in + ": would be prepared as " + stem + ".hdr, like " + it->second +
                             "; give inputs of different names");
        // Both files of the prepared pair are compared with both files of every input, not just
        // the one they come from, because one subject's output could replace another's source.
        for (const char *ext : {".hdr", ".img"}) {
            const fs::path target = fs::path(outDir) / (stem + ext);
            for (const auto &other : inputs) {
                // An input may be named by its .img file; it is turned into the header name first,
                // so that ImagePathFromHeader can yield the other half of the pair.
                const std::string otherHeader =
                    other.size() > 4 && other.compare(other.size() - 4, 4, ".img") == 0
                        ? other.substr(0, other.size() - 4) + ".hdr"
                        : other;
                for (const std::string &file : {otherHeader, ImagePathFromHeader(otherHeader)})
                    if (SamePath(target, file))
                        throw InputError(other + ": the prepared image " + target.string() +
                                         " would overwrite it; choose another output directory");
            }
        }
        stems.push_back(stem);
    }

    // No output name taken by a directory, device or pipe (the output
    // directory itself must be one when it exists).
    std::vector<std::string> outputs = {"subjects.txt", "prepare.json"};
    for (const std::string &stem : stems) {
        outputs.push_back(stem + ".hdr");
        outputs.push_back(stem + ".img");
    }
    RefuseSpecialOutputs(outDir, outputs, "--out");

    // Headers first (cheap), so that the grid is known; then every image's data.
    std::vector<SourceImage> headers;
    for (const auto &in : inputs)
        headers.push_back(ReadSourceImage(in, false));
    // Only the first input shapes the grid, so the order of the inputs matters when size or voxel
    // size is left open.
    const CommonGrid grid = ChooseCommonGrid(headers.front(), settings.grid);
    for (size_t s = 0; s < inputs.size(); ++s) {
        Say(log.info, "checking " + inputs[s]);
        // Lives for one pass of the loop, so only one image's data is held at a time. The price is
        // that each file is read again when it is prepared.
        const SourceImage full = ReadSourceImage(inputs[s], true);
        CheckSourceValues(full, labels);
    }

    StagedRunOptions stagedOptions;
    stagedOptions.replacesEarlierRun = false;
    // An input named by its header is listed with its image file too, as both belong to the
    // source.
    for (const auto &in : inputs) {
        stagedOptions.inputs.push_back(in);
        if (in.size() > 4 && in.compare(in.size() - 4, 4, ".hdr") == 0)
            stagedOptions.inputs.push_back(ImagePathFromHeader(in));
    }
    // Created only after all the checks above, so that a rejected input ends the run before there
    // is a staging folder.
    StagedRun staged(outDir, stagedOptions);
    const fs::path absOut = fs::absolute(outDir);

    PrepareResult result;
    result.grid = grid;
    result.labelTable = labels ? labels->name() : "";
    Say(log.info, "grid " + SizeText(grid.size) + " voxels of " + MmText(grid.voxelSize) + ", axes LAS, " +
                      (labels ? "label maps (table '" + labels->name() + "')" : std::string("grey values")));
    try {
        for (size_t s = 0; s < inputs.size(); ++s) {
            Say(log.info, std::to_string(s + 1) + "/" + std::to_string(inputs.size()) + " " + inputs[s]);
            result.subjects.push_back(PrepareSubjectFile(inputs[s], absOut.string(), stems[s], grid, labels, log,
                                                         staged.staging().string()));
        }
        std::string list;
        // The headers already name their final places in outDir, so the list written to staging is
        // right once the files have been moved.
        for (const auto &s : result.subjects)
            list += s.header + "\n";
        WriteFileWhole((staged.staging() / "subjects.txt").string(), list);
        WritePrepareRecord((staged.staging() / "prepare.json").string(), result);
    } catch (const FileError &e) {
        // Named where the file was to appear, not in the staging folder.
        throw FileError(staged.placeOf(e.path()), e.systemText());
    }
    // Comes after the list and the record are written; an exception before this point leaves the
    // function without committing any file.
    staged.commitFiles();
    return result;
}
