/*
 * Derives sequences with a known truth from label volumes. Each baseline is scanned for the centre
 * and extent of its tissue and ventricles; these fix a closed-form deformation for every time
 * point, through which the baseline labels are then pulled. The seed is mixed first with the
 * sequence number and then with the time point, so each time point's draws are independent of how
 * many others are made. All draws happen before the parallel voxel loop, which keeps the result
 * free of thread timing.
 */
#include "LabelSequence.h"

#include "AnalyzeFileIO.h"
#include "Phantom.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Uniform in [-1, 1) from two 32-bit draws (53 bits).
double symmetric(std::mt19937 &gen)
{
    // The shifts leave 27 and 26 bits; a * 2^26 + b is then a whole number below 2^53, which a
    // double holds exactly.
    const uint64_t a = gen() >> 5, b = gen() >> 6;
    const double u = (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
    return 2.0 * u - 1.0;
}

// A SplitMix64 step that turns a seed and a stream number into a new seed. Unsigned arithmetic
// wraps by definition, so overflow here is intended. The + 1 makes stream 0 move the seed as well.
uint64_t mix(uint64_t seed, uint64_t stream)
{
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (stream + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

// Needs two passes over the volume, because the distances of the second are measured from the
// centres found in the first. Every nonzero label counts as tissue, ventricles included.
// Coordinates are scaled to millimetres first, so unequal voxel sizes do not distort the
// distances.
BaselineAnatomy BaselineAnatomy::of(unsigned char ***labels, int X, int Y, int Z, float vx, float vy, float vz)
{
    BaselineAnatomy a;
    double sum[3] = {0, 0, 0}, vsum[3] = {0, 0, 0};
    long long n = 0, nv = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const unsigned char l = labels[z][x][y];
                if (!l)
                    continue;
                const double p[3] = {x * static_cast<double>(vx), y * static_cast<double>(vy),
                                     z * static_cast<double>(vz)};
                for (int i = 0; i < 3; ++i)
                    sum[i] += p[i];
                ++n;
                if (l == TissueLabel::Ventricle) {
                    for (int i = 0; i < 3; ++i)
                        vsum[i] += p[i];
                    ++nv;
                }
            }
    // A volume without tissue keeps the default anatomy; going on would divide by zero and index
    // an empty list.
    if (n == 0)
        return a;
    for (int i = 0; i < 3; ++i)
        a.centre[i] = sum[i] / n;

    // Radius: the 95th percentile of the tissue's distances from the centre;
    // spread: the ventricles' RMS distance from their centre.
    std::vector<double> distances;
    distances.reserve(static_cast<size_t>(n));
    double spread = 0;
    for (int i = 0; i < 3; ++i)
        a.ventricleCentre[i] = nv ? vsum[i] / nv : a.centre[i];
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const unsigned char l = labels[z][x][y];
                if (!l)
                    continue;
                const double p[3] = {x * static_cast<double>(vx), y * static_cast<double>(vy),
                                     z * static_cast<double>(vz)};
                double d2 = 0, v2 = 0;
                for (int i = 0; i < 3; ++i) {
                    d2 += (p[i] - a.centre[i]) * (p[i] - a.centre[i]);
                    v2 += (p[i] - a.ventricleCentre[i]) * (p[i] - a.ventricleCentre[i]);
                }
                distances.push_back(std::sqrt(d2));
                if (l == TissueLabel::Ventricle)
                    spread += v2;
            }
    // Always a valid index once there is tissue: 200 voxels give 190 and a single voxel gives 0.
    // nth_element puts the right value there without sorting the rest, and the percentile keeps a
    // few stray voxels from inflating the radius.
    const size_t q = distances.size() * 95 / 100;
    std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(q), distances.end());
    // Both lower bounds matter later: LabelSequenceField divides by the squares of radius and
    // spread.
    a.radius = std::max(1.0, distances[q]);
    a.ventricleSpread = std::max(8.0, nv ? std::sqrt(spread / nv) : a.radius / 10);
    return a;
}

void LabelSequenceField(ContiguousVolume<Fvector3d> &field, const BaselineAnatomy &a, int X, int Y, int Z, float vx,
                        float vy, float vz, int timepoint, uint64_t seed, const LabelSequenceOptions &o)
{
    field.resize(X, Y, Z);
    // Time point 1 returns with the field just as resize made it. The buffer is reused from one
    // sequence to the next, so this depends on resize clearing old values even when the size has
    // not changed.
    const int k = timepoint - 1;
    if (k <= 0)
        return;

    // Repositioning of this time point: rotation R about the centre, shift s.
    std::mt19937 gen(static_cast<std::mt19937::result_type>(mix(seed, static_cast<uint64_t>(timepoint)) &
                                                            0xffffffffULL));
    // Three angles are drawn first and three shifts after them; changing the order or adding a
    // draw changes every generated sequence.
    double angle[3], shift[3];
    for (double &t : angle)
        t = symmetric(gen) * o.repositionDegrees * kPi / 180.0;
    for (double &s : shift)
        s = symmetric(gen) * o.repositionMm;
    const double cx = std::cos(angle[0]), sx = std::sin(angle[0]);
    const double cy = std::cos(angle[1]), sy = std::sin(angle[1]);
    const double cz = std::cos(angle[2]), sz = std::sin(angle[2]);
    const double Rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const double Ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double Rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    // R = Rx * Ry * Rz, so a point is turned about z first and about x last.
    double Ryz[3][3], R[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Ryz[i][j] = 0;
            for (int m = 0; m < 3; ++m)
                Ryz[i][j] += Ry[i][m] * Rz[m][j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            R[i][j] = 0;
            for (int m = 0; m < 3; ++m)
                R[i][j] += Rx[i][m] * Ryz[m][j];
        }

    // These amounts grow linearly with the steps since the baseline: at time point 4, k is 3 and
    // the default atrophy 0.02 becomes 0.06. The repositioning is not scaled by k.
    const double atrophy = o.atrophy * k, growth = o.ventricleGrowth * k;
    const double voxel[3] = {vx, vy, vz};
    const double twoS2 = 2.0 * a.ventricleSpread * a.ventricleSpread;
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const double q[3] = {x * voxel[0], y * voxel[1], z * voxel[2]};
                // 1. Repositioning.
                double p[3];
                // The three steps work on p in turn, each starting from the position the previous
                // one left, so they cannot be swapped without changing the field.
                for (int i = 0; i < 3; ++i) {
                    p[i] = a.centre[i] + shift[i];
                    for (int j = 0; j < 3; ++j)
                        p[i] += R[i][j] * (q[j] - a.centre[j]);
                }
                // 2. Atrophy: outwards by atrophy (r / R)^2 of r.
                double r2 = 0;
                for (int i = 0; i < 3; ++i)
                    r2 += (p[i] - a.centre[i]) * (p[i] - a.centre[i]);
                // With atrophy 0.06 and radius 80, a point 80 mm out moves to 84.8 mm, but one at
                // 40 mm only to 40.6 mm.
                const double out = atrophy * r2 / (a.radius * a.radius);
                for (int i = 0; i < 3; ++i)
                    p[i] += out * (p[i] - a.centre[i]);
                // 3. Ventricle growth: towards their centre.
                double d2 = 0;
                for (int i = 0; i < 3; ++i)
                    d2 += (p[i] - a.ventricleCentre[i]) * (p[i] - a.ventricleCentre[i]);
                // Full strength at the ventricles' centre, down to about 0.61 of it at a distance
                // of one spread.
                const double pull = growth * std::exp(-d2 / twoS2);
                for (int i = 0; i < 3; ++i)
                    p[i] -= pull * (p[i] - a.ventricleCentre[i]);
                // Back from millimetres to voxels, axis by axis.
                field.at(x, y, z) = {static_cast<float>((p[0] - q[0]) / voxel[0]),
                                     static_cast<float>((p[1] - q[1]) / voxel[1]),
                                     static_cast<float>((p[2] - q[2]) / voxel[2])};
            }
}

void WriteLabelSequences(const std::string &dir, const std::vector<std::string> &baselines, int timepoints,
                         uint64_t seed, const LabelSequenceOptions &options,
                         const std::function<void(const std::string &)> &report)
{
    // The lists hold absolute paths, so they stay usable from another working directory.
    const std::string absDir = std::filesystem::absolute(dir).string();
    for (size_t b = 0; b < baselines.size(); ++b) {
        AnalyzeFileIO io;
        dsr hdr;
        io.ReadHeaderFile(baselines[b].c_str(), &hdr);
        PhantomGrid g;
        io.GetImageSize(&hdr, &g.X, &g.Y, &g.Z);
        io.GetImageResolution(&hdr, &g.vx, &g.vy, &g.vz);
        ContiguousVolume<unsigned char> baseline(g.X, g.Y, g.Z);
        ReadUCImg(ImagePathFromHeader(baselines[b]).c_str(), baseline.rows(), g.X, g.Y, g.Z);
        const BaselineAnatomy anatomy = BaselineAnatomy::of(baseline.rows(), g.X, g.Y, g.Z, g.vx, g.vy, g.vz);

        const int k = static_cast<int>(b) + 1;
        std::vector<std::string> list;
        ContiguousVolume<Fvector3d> field;
        for (int t = 1; t <= timepoints; ++t) {
            const std::string stem = "seq" + std::to_string(k) + "_tp" + std::to_string(t);
            // Each call overwrites the same field buffer, so everything made from a time point
            // must be written before the next one starts.
            LabelSequenceField(field, anatomy, g.X, g.Y, g.Z, g.vx, g.vy, g.vz, t, mix(seed, static_cast<uint64_t>(k)),
                               options);
            UCVolume labels(WarpLabelVolume(baseline.rows(), field.rows(), g.X, g.Y, g.Z), g.Z, g.X);
            WriteSampleVolume(dir, stem + "_seg", labels, g);
            const std::string fieldPath = (std::filesystem::path(dir) / (stem + "_true.field")).string();
            WriteDeformationField(fieldPath.c_str(), field.rows(), g.X, g.Y, g.Z, false);
            list.push_back((std::filesystem::path(absDir) / (stem + "_seg.hdr")).string());
            if (report)
                report(stem + ": " + stem + "_seg.hdr/.img, " + stem + "_true.field (" + TissueSummary(labels, g) +
                       ")");
        }
        const std::string listName = "seq" + std::to_string(k) + "_seg.txt";
        WriteSampleList((std::filesystem::path(dir) / listName).string(), list);
        if (report)
            report("sequence list: " + listName + " (" + std::to_string(timepoints) + " time points of " +
                   baselines[b] + ")");
    }
}
