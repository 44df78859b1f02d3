/*
 * Refines the common-to-subject fields of a group by repeated small registrations to the group's
 * mean. The run reads images and fields, refines the fields in memory, samples them at the brain
 * points, inverts them there and writes both directions back. Inside the rounds each subject has a
 * refinement r in common space, kept apart from its incoming field c0, which is only read until
 * both are composed at the end. A round warps the memberships, averages them, derives a step per
 * subject, and replaces r only when the new maps pass the Jacobian test. Volumes are flat blocks
 * in which y runs fastest.
 */
#include "GroupRefinement.h"

#include "BrainPointIndex.h"
#include "DrivingVoxels.h"
#include "GroupwiseEngine.h"
#include "Groupwise_Def.h"
#include "OutputNames.h"
#include "RunObserver.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Voxels around the tissue in the brain box: beyond the memberships' reach
// and the steps' smoothing within a round.
constexpr int kBrainBoxMargin = 8;

// Tissue codes of the label channels, in channel order.
constexpr unsigned char kTissueCodes[] = {250, 150, 50, 10};
// Must equal the number of entries in kTissueCodes: it is both the loop bound over the codes and
// the channel stride of label volumes.
constexpr int kTissueChannels = 4;

// A normalised Gaussian of width sigma, taps -radius .. radius.
std::vector<float> GaussianTaps(float sigma)
{
    if (sigma <= 0.0f)
        return {1.0f};
    // Three sigmas to each side: a sigma of 1.5 gives ceil(4.5) = 5, so 11 taps.
    const int radius = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
    std::vector<float> taps(static_cast<size_t>(2 * radius + 1));
    double sum = 0.0;
    for (int k = -radius; k <= radius; ++k) {
        const double w = std::exp(-0.5 * k * k / (static_cast<double>(sigma) * sigma));
        taps[static_cast<size_t>(k + radius)] = static_cast<float>(w);
        sum += w;
    }
    // Dividing by the sum of the truncated taps makes them add up to one, so smoothing leaves a
    // constant volume constant up to rounding.
    for (float &t : taps)
        t = static_cast<float>(t / sum);
    return taps;
}

// Separable Gaussian smoothing of K interleaved floats per voxel, in place;
// the volume's border values continue outwards. Each pass reads one copy and
// writes the other, so every voxel's result is independent of the schedule.
// Every value is the sum over the taps in order, from 0, of tap times input:
// the passes run along whole rows (contiguous, so they vectorise) without
// changing that order.
void SmoothInterleaved(float *data, int K, const RefinementGrid &g, float sigma)
{
    // A width of zero or less switches the smoothing off and leaves the data as they are.
    if (sigma <= 0.0f)
        return;
    const std::vector<float> taps = GaussianTaps(sigma);
    const int radius = static_cast<int>(taps.size() / 2);
    const size_t n = g.size() * static_cast<size_t>(K);
    const size_t row = static_cast<size_t>(g.Y) * K; // one (z, x) row of K floats per voxel
    std::vector<float> source(n);

    // Along y, inside every row: positions c + t clamped into the row.
    std::memcpy(source.data(), data, n * sizeof(float));
#pragma omp parallel for schedule(static)
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x) {
            const float *in = source.data() + g.at(z, x, 0) * K;
            float *out = data + g.at(z, x, 0) * K;
            for (int y = 0; y < g.Y; ++y) {
                float *o = out + static_cast<size_t>(y) * K;
                // Away from the ends no position needs clamping: with Y = 100 and radius 5, y = 5
                // to 94 take this branch. Both branches add the same products in the same order.
                if (y >= radius && y + radius < g.Y) {
                    const float *base = in + static_cast<size_t>(y - radius) * K;
                    for (int k = 0; k < K; ++k) {
                        float acc = 0.0f;
                        for (int t = 0; t <= 2 * radius; ++t)
                            acc += taps[static_cast<size_t>(t)] * base[static_cast<size_t>(t) * K + k];
                        o[k] = acc;
                    }
                    continue;
                }
                for (int k = 0; k < K; ++k) {
                    float acc = 0.0f;
                    for (int t = -radius; t <= radius; ++t) {
                        const int p = std::min(g.Y - 1, std::max(0, y + t));
                        acc += taps[static_cast<size_t>(t + radius)] * in[static_cast<size_t>(p) * K + k];
                    }
                    o[k] = acc;
                }
            }
        }

    // Along x and along z: every output row is the taps' sum of whole input rows.
    for (int axis = 1; axis < 3; ++axis) {
        // The copy is renewed before each axis because the x pass has to read the result of the y
        // pass, and the z pass that of the x pass.
        std::memcpy(source.data(), data, n * sizeof(float));
#pragma omp parallel for schedule(static)
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x) {
                float *out = data + g.at(z, x, 0) * K;
                for (size_t j = 0; j < row; ++j)
                    out[j] = 0.0f;
                for (int t = -radius; t <= radius; ++t) {
                    const float w = taps[static_cast<size_t>(t + radius)];
                    // Clamping the row index repeats the border row: at x = 0 the taps from
                    // -radius to 0 all read row 0.
                    const float *in = axis == 1
                                          ? source.data() + g.at(z, std::min(g.X - 1, std::max(0, x + t)), 0) * K
                                          : source.data() + g.at(std::min(g.Z - 1, std::max(0, z + t)), x, 0) * K;
                    for (size_t j = 0; j < row; ++j)
                        out[j] += w * in[j];
                }
            }
    }
}

// Trilinear sampling at a position clamped into the volume.
struct Cell {
    // Flat voxel indices of the eight corners, with z changing slowest and y fastest. They carry
    // no channel factor, so one cell serves both vector fields and interleaved channels on the
    // same grid.
    size_t corner[8];
    float weight[8];
};

inline Cell CellAt(const RefinementGrid &g, float px, float py, float pz)
{
    // A position outside the volume takes the value at the nearest border point, so callers may
    // pass displaced positions unchecked.
    px = std::min(std::max(px, 0.0f), static_cast<float>(g.X - 1));
    py = std::min(std::max(py, 0.0f), static_cast<float>(g.Y - 1));
    pz = std::min(std::max(pz, 0.0f), static_cast<float>(g.Z - 1));
    // The lower corner stops one short of the last voxel: with X = 10 and px = 9, x0 is 8 and fx
    // is 1, which puts the whole weight on voxel 9. With X = 1 both corners are voxel 0 and fx is
    // 0.
    const int x0 = std::min(static_cast<int>(px), std::max(g.X - 2, 0));
    const int y0 = std::min(static_cast<int>(py), std::max(g.Y - 2, 0));
    const int z0 = std::min(static_cast<int>(pz), std::max(g.Z - 2, 0));
    const int x1 = std::min(x0 + 1, g.X - 1), y1 = std::min(y0 + 1, g.Y - 1), z1 = std::min(z0 + 1, g.Z - 1);
    const float fx = px - x0, fy = py - y0, fz = pz - z0;
    Cell c;
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1}, zs[2] = {z0, z1};
    const float wx[2] = {1.0f - fx, fx}, wy[2] = {1.0f - fy, fy}, wz[2] = {1.0f - fz, fz};
    int k = 0;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int e = 0; e < 2; ++e, ++k) {
                c.corner[k] = g.at(zs[a], xs[b], ys[e]);
                c.weight[k] = wz[a] * wx[b] * wy[e];
            }
    return c;
}

inline Fvector3d SampleField(const Fvector3d *f, const Cell &c)
{
    Fvector3d s{0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 8; ++k) {
        const Fvector3d &v = f[c.corner[k]];
        s.x += c.weight[k] * v.x;
        s.y += c.weight[k] * v.y;
        s.z += c.weight[k] * v.z;
    }
    return s;
}

// One subject's memberships: C channels per voxel as bytes (0..255 for 0..1).
struct Memberships {
    int channels = 0;
    // Channel ch of voxel v is at v * channels + ch. Bytes take a quarter of the memory of floats,
    // which counts because the memberships of the whole group are held at once.
    std::vector<unsigned char> value;

    // Folding 1/255 into the corner weights returns values in 0..1 without a second pass. The
    // caller provides room for one float per channel.
    void sample(const Cell &c, float *out) const
    {
        for (int ch = 0; ch < channels; ++ch)
            out[ch] = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const unsigned char *v = value.data() + c.corner[k] * channels;
            const float w = c.weight[k] * (1.0f / 255.0f);
            for (int ch = 0; ch < channels; ++ch)
                out[ch] += w * v[ch];
        }
    }
};

// Builds the channels as floats, smooths them and stores them as bytes. Soft tissue classes and
// labels give several channels, plain grey values one. The rounds take the channel count from the
// first subject, so a group has to be built with the same grey flag and model throughout.
Memberships MakeMemberships(const unsigned char *volume, bool grey, const RefinementGrid &g, float sigma,
                            GreyRefinementModel greyModel)
{
    Memberships m;
    // The grey model has no effect on label volumes.
    const bool tissueModel = grey && greyModel == GreyRefinementModel::Tissue;
    m.channels = tissueModel ? kGreyTissueClasses : (grey ? 1 : kTissueChannels);
    const size_t n = g.size();
    std::vector<float> channels =
        tissueModel ? GreyTissueMemberships(volume, n) : std::vector<float>(n * static_cast<size_t>(m.channels), 0.0f);
    // The tissue model has its channels filled already, so the condition ends this loop before its
    // first pass.
    for (size_t v = 0; v < n && !tissueModel; ++v) {
        if (grey) {
            channels[v] = volume[v] / 255.0f;
            continue;
        }
        // A label that is not among the codes sets no channel and so looks like background to the
        // refinement.
        for (int ch = 0; ch < kTissueChannels; ++ch)
            if (volume[v] == kTissueCodes[ch])
                channels[v * kTissueChannels + ch] = 1.0f;
    }
    SmoothInterleaved(channels.data(), m.channels, g, sigma);
    m.value.resize(channels.size());
    // Adding 0.5 before the cut rounds to the nearest byte: 0.5 becomes 127.5 + 0.5 = 128. The
    // limits are needed because converting a float outside the byte range is undefined.
    for (size_t k = 0; k < channels.size(); ++k)
        m.value[k] = static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, channels[k] * 255.0f + 0.5f)));
    return m;
}

// The map of common voxel v into the subject: v + r(v) + c0(v + r(v)).
inline Fvector3d MappedPosition(const RefinementGrid &g, const Fvector3d *r, const Fvector3d *c0, int z, int x,
                                int y)
{
    const Fvector3d d = r[g.at(z, x, y)];
    // The incoming field is read at the moved position, not at the voxel: for x = 10, d.x = 2 and
    // a c0 of 1.5 at 12, the result is 13.5. It may lie outside the volume; the users of the
    // position clamp it.
    const float qx = x + d.x, qy = y + d.y, qz = z + d.z;
    const Fvector3d e = SampleField(c0, CellAt(g, qx, qy, qz));
    return {qx + e.x, qy + e.y, qz + e.z};
}

// The subject's memberships warped into common space (C floats per voxel).
void WarpMemberships(const Memberships &m, const Fvector3d *r, const Fvector3d *c0, const RefinementGrid &g,
                     float *out)
{
    // Each voxel writes only its own C floats, so the loop can be divided among threads freely.
    const int C = m.channels;
#pragma omp parallel for schedule(static)
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                const Fvector3d p = MappedPosition(g, r, c0, z, x, y);
                m.sample(CellAt(g, p.x, p.y, p.z), out + g.at(z, x, y) * C);
            }
}

// Central difference of channel ch along the three axes (one-sided at borders).
inline Fvector3d Gradient(const float *w, int C, int ch, const RefinementGrid &g, int z, int x, int y)
{
    auto v = [&](int zz, int xx, int yy) { return w[g.at(zz, xx, yy) * C + ch]; };
    // The neighbours are clamped into the grid and the difference is divided by their actual
    // distance, 2 inside and 1 at a border. On an axis with a single voxel both neighbours
    // coincide and the derivative is set to 0.
    const int xm = std::max(x - 1, 0), xp = std::min(x + 1, g.X - 1);
    const int ym = std::max(y - 1, 0), yp = std::min(y + 1, g.Y - 1);
    const int zm = std::max(z - 1, 0), zp = std::min(z + 1, g.Z - 1);
    Fvector3d d;
    d.x = xp > xm ? (v(z, xp, y) - v(z, xm, y)) / static_cast<float>(xp - xm) : 0.0f;
    d.y = yp > ym ? (v(z, x, yp) - v(z, x, ym)) / static_cast<float>(yp - ym) : 0.0f;
    d.z = zp > zm ? (v(zp, x, y) - v(zm, x, y)) / static_cast<float>(zp - zm) : 0.0f;
    return d;
}

// Jacobian determinant of v -> v + r(v) at one voxel (central differences,
// one-sided at the borders).
inline double JacobianAt(const Fvector3d *r, const RefinementGrid &g, int z, int x, int y)
{
    const int xm = std::max(x - 1, 0), xp = std::min(x + 1, g.X - 1);
    const int ym = std::max(y - 1, 0), yp = std::min(y + 1, g.Y - 1);
    const int zm = std::max(z - 1, 0), zp = std::min(z + 1, g.Z - 1);
    auto diff = [&](const Fvector3d &a, const Fvector3d &b, int span) {
        const float s = span > 0 ? 1.0f / static_cast<float>(span) : 0.0f;
        return Fvector3d{(a.x - b.x) * s, (a.y - b.y) * s, (a.z - b.z) * s};
    };
    const Fvector3d dx = diff(r[g.at(z, xp, y)], r[g.at(z, xm, y)], xp - xm);
    const Fvector3d dy = diff(r[g.at(z, x, yp)], r[g.at(z, x, ym)], yp - ym);
    const Fvector3d dz = diff(r[g.at(zp, x, y)], r[g.at(zm, x, y)], zp - zm);
    // Columns: derivatives along x, y, z of the map (identity plus r).
    const double a11 = 1.0 + dx.x, a12 = dy.x, a13 = dz.x;
    const double a21 = dx.y, a22 = 1.0 + dy.y, a23 = dz.y;
    const double a31 = dx.z, a32 = dy.z, a33 = 1.0 + dz.z;
    // The value is the local change of volume: 1 leaves it unchanged, and 0 or less means that the
    // map folds. If r.x falls by 0.5 per voxel along x and nothing else varies, a11 is 0.5 and so
    // is the determinant.
    return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
}

// Smallest Jacobian determinant of v -> v + r(v).
double MinJacobian(const Fvector3d *r, const RefinementGrid &g)
{
    // Starting from 1, the volume change of the identity, the result is at most 1 even for a map
    // that expands everywhere. A minimum does not depend on how the slices are shared out.
    double smallest = 1.0;
#pragma omp parallel for schedule(static) reduction(min : smallest)
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y)
                smallest = std::min(smallest, JacobianAt(r, g, z, x, y));
    return smallest;
}

// Marks the voxels where the map v -> v + r(v) falls below the floor (adding
// to the marks already set).
void MarkBelowFloor(const Fvector3d *r, const RefinementGrid &g, double floor, std::vector<unsigned char> &low)
{
#pragma omp parallel for schedule(static)
    // Uses the same determinant and the same strict comparison as the acceptance test, so a map
    // that failed there leaves at least one mark. The marks are whole bytes, which threads can
    // write side by side; the packed bits of a vector of bool could not be.
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y)
                if (JacobianAt(r, g, z, x, y) < floor)
                    low[g.at(z, x, y)] = 1;
}

// Halves the step scale within two voxels of every marked voxel.
void HalveNearMarks(const std::vector<unsigned char> &low, const RefinementGrid &g, std::vector<float> &scale)
{
    // The search covers a cube of 5 x 5 x 5 voxels, wider than the determinant's own neighbours at
    // distance 1, so the steps around a fold shrink along with the one at its centre.
    const int reach = 2;
#pragma omp parallel for schedule(static)
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                // The flag ends the search at the first mark, so a voxel near several marks is
                // halved once per call, not once per mark.
                bool near = false;
                for (int zz = std::max(z - reach, 0); !near && zz <= std::min(z + reach, g.Z - 1); ++zz)
                    for (int xx = std::max(x - reach, 0); !near && xx <= std::min(x + reach, g.X - 1); ++xx)
                        for (int yy = std::max(y - reach, 0); yy <= std::min(y + reach, g.Y - 1); ++yy)
                            if (low[g.at(zz, xx, yy)]) {
                                near = true;
                                break;
                            }
                if (near)
                    scale[g.at(z, x, y)] *= 0.5f;
            }
}

} // namespace

GroupRefinementSettings RefinementForRounds(int rounds)
{
    GroupRefinementSettings s;
    // A negative count becomes 0, with which the refinement returns without touching the fields.
    s.rounds = std::max(0, rounds);
    return s;
}

GroupRefinementSettings RefinementOfRecord(const Definition_of_Groupwise &record)
{
    // Settings that are not assigned below, such as the anchor, the local step limit and the
    // Jacobian floor, keep the defaults of the settings structure.
    GroupRefinementSettings s = RefinementForRounds(record.RefinementRounds);
    // A margin of 0 makes the refinement work on the whole grid instead of a box.
    s.brainBoxMargin = record.RefinementOnBrain ? kBrainBoxMargin : 0;
    s.updateSigma = record.RefinementStepSigma;
    s.fieldSigma = record.RefinementFieldSigma;
    if (record.RefinementTissueModel)
        s.greyModel = GreyRefinementModel::Tissue;
    return s;
}

namespace {

// The refinement displacements r of every subject on grid g (the rounds).
RefinementSummary RefinementRounds(const std::vector<const unsigned char *> &volumes, bool grey,
                                   const std::vector<std::vector<Fvector3d>> &c2s, const RefinementGrid &g,
                                   const GroupRefinementSettings &settings, const std::function<void(int)> &roundDone,
                                   std::vector<std::vector<Fvector3d>> &r);

// The refined common-to-subject field of one subject, positions kept inside
// the volume: out(v) = p(v) - v with p(v) = v + r(v) + c0(v + r(v)).
void ComposeRefinement(const std::vector<Fvector3d> &c0, const Fvector3d *r, const RefinementGrid &g,
                       std::vector<Fvector3d> &out)
{
    // The result needs a buffer of its own: c0 is sampled at displaced positions, so writing into
    // it would feed refined values to voxels still to come.
    out.resize(g.size());
#pragma omp parallel for schedule(static)
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                const Fvector3d p = MappedPosition(g, r, c0.data(), z, x, y);
                // The position is clamped first and then turned back into a displacement: with X =
                // 100, x = 98 and p.x = 101.5, the position becomes 99 and the displacement 1.
                const float px = std::min(std::max(p.x, 0.0f), static_cast<float>(g.X - 1));
                const float py = std::min(std::max(p.y, 0.0f), static_cast<float>(g.Y - 1));
                const float pz = std::min(std::max(p.z, 0.0f), static_cast<float>(g.Z - 1));
                out[g.at(z, x, y)] = {px - x, py - y, pz - z};
            }
}

// The box around every non-zero voxel of the volumes, widened by margin and
// kept inside the grid: first corner and size, [z][x][y] as the grid.
struct Box {
    int z0 = 0, x0 = 0, y0 = 0;
    RefinementGrid size;
};

Box BrainBox(const std::vector<const unsigned char *> &volumes, const RefinementGrid &g, int margin)
{
    // Ordered z, x, y. The starting values lie beyond both ends, so the first non-zero voxel sets
    // both limits, and a last z of -1 afterwards means that none was found.
    int lo[3] = {g.Z, g.X, g.Y}, hi[3] = {-1, -1, -1};
    for (const unsigned char *v : volumes)
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x) {
                const unsigned char *row = v + g.at(z, x, 0);
                for (int y = 0; y < g.Y; ++y)
                    if (row[y]) {
                        lo[0] = std::min(lo[0], z), hi[0] = std::max(hi[0], z);
                        lo[1] = std::min(lo[1], x), hi[1] = std::max(hi[1], x);
                        lo[2] = std::min(lo[2], y), hi[2] = std::max(hi[2], y);
                    }
            }
    Box b;
    if (hi[0] < 0) { // nothing but background: the whole grid
        b.size = g;
        return b;
    }
    const int n[3] = {g.Z, g.X, g.Y};
    int first[3], last[3];
    for (int a = 0; a < 3; ++a) {
        // With a margin of 8, tissue from 5 to 90 on an axis of 181 voxels gives 0 to 98, a size
        // of 99.
        first[a] = std::max(0, lo[a] - margin);
        last[a] = std::min(n[a] - 1, hi[a] + margin);
    }
    b.z0 = first[0];
    b.x0 = first[1];
    b.y0 = first[2];
    // The grid is listed as X, Y, Z while the limits are ordered z, x, y, hence the indices 1, 2,
    // 0.
    b.size = RefinementGrid{last[1] - first[1] + 1, last[2] - first[2] + 1, last[0] - first[0] + 1};
    return b;
}

// Copies whole y rows with memcpy, so T must be trivially copyable and the box must lie inside the
// full grid.
template <class T>
std::vector<T> CutBox(const T *full, const RefinementGrid &g, const Box &b)
{
    const RefinementGrid &c = b.size;
    std::vector<T> out(c.size());
    for (int z = 0; z < c.Z; ++z)
        for (int x = 0; x < c.X; ++x)
            std::memcpy(out.data() + c.at(z, x, 0), full + g.at(z + b.z0, x + b.x0, b.y0),
                        sizeof(T) * static_cast<size_t>(c.Y));
    return out;
}

} // namespace

RefinementSummary RefineCommonToSubjectFields(const std::vector<const unsigned char *> &volumes, bool grey,
                                              std::vector<std::vector<Fvector3d>> &c2s, const RefinementGrid &g,
                                              const GroupRefinementSettings &settings,
                                              const std::function<void(int)> &roundDone)
{
    const int S = static_cast<int>(volumes.size());
    // A single subject is its own mean, so there would be nothing to step towards. The fields stay
    // as they are and the summary has its default values.
    if (S < 2 || settings.rounds <= 0 || g.size() == 0)
        return RefinementSummary();
    std::vector<std::vector<Fvector3d>> r;
    if (settings.brainBoxMargin <= 0) {
        const RefinementSummary summary = RefinementRounds(volumes, grey, c2s, g, settings, roundDone, r);
        std::vector<Fvector3d> refined;
        // With an anchor the first subject's refinement is zero; skipping it leaves its field
        // exactly as it came, without even the clamp of the composition.
        for (int i = settings.anchorFirst ? 1 : 0; i < S; ++i) {
            ComposeRefinement(c2s[static_cast<size_t>(i)], r[static_cast<size_t>(i)].data(), g, refined);
            // The swap hands the old field's storage to refined, which the next subject then
            // reuses.
            std::swap(c2s[static_cast<size_t>(i)], refined);
        }
        return summary;
    }
    // The rounds on the brain's box; the maps outside it stay the levels'
    // (r = 0), and the composition samples the levels' fields on the whole grid.
    const Box box = BrainBox(volumes, g, settings.brainBoxMargin);
    std::vector<std::vector<unsigned char>> cutVolumes;
    std::vector<std::vector<Fvector3d>> cutFields;
    std::vector<const unsigned char *> cut;
    // All subjects are cut by the same box, so a voxel index still means the same common position
    // for the whole group. Displacements are relative and need no shift; a position that leaves
    // the box takes the box's border values during the rounds.
    for (int i = 0; i < S; ++i) {
        cutVolumes.push_back(CutBox(volumes[static_cast<size_t>(i)], g, box));
        cutFields.push_back(CutBox(c2s[static_cast<size_t>(i)].data(), g, box));
    }
    // These pointers refer to the storage of cutVolumes, which therefore has to stay alive until
    // the rounds have returned.
    for (const auto &v : cutVolumes)
        cut.push_back(v.data());
    const RefinementSummary summary = RefinementRounds(cut, grey, cutFields, box.size, settings, roundDone, r);
    // Releases the cut copies before the buffers for the whole grid are allocated; the pointers in
    // cut are not used after this.
    cutVolumes.clear();
    cutFields.clear();
    // One subject at a time: its refinement on the whole grid, then its map.
    std::vector<Fvector3d> whole, refined;
    const RefinementGrid &c = box.size;
    for (int i = settings.anchorFirst ? 1 : 0; i < S; ++i) {
        // Set to zero anew for each subject, which gives no refinement outside the box and removes
        // what the previous subject left.
        whole.assign(g.size(), Fvector3d{0.0f, 0.0f, 0.0f});
        const std::vector<Fvector3d> &ri = r[static_cast<size_t>(i)];
        for (int z = 0; z < c.Z; ++z)
            for (int x = 0; x < c.X; ++x)
                std::memcpy(whole.data() + g.at(z + box.z0, x + box.x0, box.y0), ri.data() + c.at(z, x, 0),
                            sizeof(Fvector3d) * static_cast<size_t>(c.Y));
        // Swapping with an empty vector gives the memory back at once; clear() would keep the
        // capacity. The subject's refinement has just been copied into whole.
        std::vector<Fvector3d>().swap(r[static_cast<size_t>(i)]);
        ComposeRefinement(c2s[static_cast<size_t>(i)], whole.data(), g, refined);
        std::swap(c2s[static_cast<size_t>(i)], refined);
    }
    return summary;
}

namespace {

// Runs the rounds. Between rounds r has the last accepted refinements, one field per subject;
// steps has the smoothed steps of the current round, composed the trial maps, and next the same
// maps after the mean is removed. The incoming fields are only read, so the caller still has to
// compose them with the result.
RefinementSummary RefinementRounds(const std::vector<const unsigned char *> &volumes, bool grey,
                                   const std::vector<std::vector<Fvector3d>> &c2s, const RefinementGrid &g,
                                   const GroupRefinementSettings &settings, const std::function<void(int)> &roundDone,
                                   std::vector<std::vector<Fvector3d>> &result)
{
    RefinementSummary summary;
    const int S = static_cast<int>(volumes.size());
    const size_t n = g.size();

    std::vector<Memberships> members;
    members.reserve(static_cast<size_t>(S));
    for (int i = 0; i < S; ++i)
        members.push_back(MakeMemberships(volumes[static_cast<size_t>(i)], grey, g, settings.membershipSigma,
                                          settings.greyModel));
    // All volumes share the grey flag and the model, so the first subject's count holds for the
    // whole group.
    const int C = members[0].channels;

    const Fvector3d zero{0.0f, 0.0f, 0.0f};
    std::vector<std::vector<Fvector3d>> r(static_cast<size_t>(S), std::vector<Fvector3d>(n, zero));
    // With the local step limit every attempt composes every subject anew, so
    // the mean removal can work in place (next is composed); otherwise the
    // subjects that keep their step keep their composition for the next try.
    const bool inPlace = settings.localStepLimit;
    std::vector<std::vector<Fvector3d>> separate(inPlace ? 0 : static_cast<size_t>(S),
                                                 std::vector<Fvector3d>(n, zero));
    std::vector<float> mean(n * static_cast<size_t>(C));
    std::vector<Fvector3d> meanGradient(n * static_cast<size_t>(C));
    std::vector<std::vector<float>> warped(static_cast<size_t>(S), std::vector<float>(n * static_cast<size_t>(C)));
    std::vector<std::vector<Fvector3d>> steps(static_cast<size_t>(S), std::vector<Fvector3d>(n, zero));
    std::vector<std::vector<Fvector3d>> composed(static_cast<size_t>(S), std::vector<Fvector3d>(n, zero));
    // A second name, not a copy: with the local limit the centred maps overwrite the composed
    // ones, which saves one field per subject.
    std::vector<std::vector<Fvector3d>> &next = inPlace ? composed : separate;

    for (int round = 1; round <= settings.rounds; ++round) {
        // The group mean of the warped memberships, subjects added in order.
        std::fill(mean.begin(), mean.end(), 0.0f);
        for (int i = 0; i < S; ++i) {
            const std::vector<float> &w = warped[static_cast<size_t>(i)];
            // Warps through the refinement accepted so far, so each round starts from the original
            // memberships and the blur of interpolation does not build up over the rounds.
            WarpMemberships(members[static_cast<size_t>(i)], r[static_cast<size_t>(i)].data(),
                            c2s[static_cast<size_t>(i)].data(), g, warped[static_cast<size_t>(i)].data());
#pragma omp parallel for schedule(static)
            // Threads divide the elements, not the subjects, so the terms of each sum are added in
            // subject order whatever the number of threads.
            for (long long k = 0; k < static_cast<long long>(mean.size()); ++k)
                mean[static_cast<size_t>(k)] += w[static_cast<size_t>(k)];
        }
        for (float &m : mean)
            m /= static_cast<float>(S);
        // With an anchor the target is the first subject's own warped memberships, and the sum
        // over the group is discarded.
        if (settings.anchorFirst)
            mean = warped[0];
#pragma omp parallel for schedule(static)
        // The target's gradient is the same for all subjects, so it is computed once per round;
        // each subject's own gradient is taken inside the step loop.
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x)
                for (int y = 0; y < g.Y; ++y)
                    for (int ch = 0; ch < C; ++ch)
                        meanGradient[g.at(z, x, y) * C + ch] = Gradient(mean.data(), C, ch, g, z, x, y);

        // Step lengths summed per slice, then over the slices in order.
        std::vector<double> sliceSteps(static_cast<size_t>(g.Z));
        std::vector<long long> sliceMoving(static_cast<size_t>(g.Z));
        double stepSum = 0.0;
        long long moving = 0;
        for (int i = settings.anchorFirst ? 1 : 0; i < S; ++i) {
            const float *w = warped[static_cast<size_t>(i)].data();
            std::vector<Fvector3d> &step = steps[static_cast<size_t>(i)];
            // Demons step towards the mean with the mean of both gradients.
#pragma omp parallel for schedule(static)
            for (int z = 0; z < g.Z; ++z) {
                double lengths = 0.0;
                long long count = 0;
                for (int x = 0; x < g.X; ++x)
                    for (int y = 0; y < g.Y; ++y) {
                        const size_t v = g.at(z, x, y);
                        float nx = 0.0f, ny = 0.0f, nz = 0.0f, den = 0.0f;
                        for (int ch = 0; ch < C; ++ch) {
                            const float d = mean[v * C + ch] - w[v * C + ch];
                            const Fvector3d gw = Gradient(w, C, ch, g, z, x, y);
                            const Fvector3d &gm = meanGradient[v * C + ch];
                            const float gx = 0.5f * (gw.x + gm.x), gy = 0.5f * (gw.y + gm.y),
                                        gz = 0.5f * (gw.z + gm.z);
                            nx += d * gx;
                            ny += d * gy;
                            nz += d * gz;
                            // The channels share one denominator. For a single channel with d =
                            // 0.4 and a gradient of 0.2 along x, the step is 0.08 / (0.04 + 0.16)
                            // = 0.4 voxel. Because twice |d| times |g| is at most d * d + g * g, a
                            // raw step is no longer than half a voxel, up to rounding, however
                            // many channels contribute.
                            den += gx * gx + gy * gy + gz * gz + d * d;
                        }
                        // Where the images are flat and already agree, the quotient would be noise
                        // or 0 / 0. Such voxels get no step and are left out of the mean step
                        // length.
                        if (den > 1.0e-6f) {
                            step[v] = {nx / den, ny / den, nz / den};
                            // Measured before the smoothing below and before halving, so the
                            // reported mean describes the raw steps and not the distance finally
                            // moved.
                            lengths += std::sqrt(static_cast<double>(step[v].x) * step[v].x +
                                                 static_cast<double>(step[v].y) * step[v].y +
                                                 static_cast<double>(step[v].z) * step[v].z);
                            ++count;
                        } else {
                            step[v] = zero;
                        }
                    }
                sliceSteps[static_cast<size_t>(z)] = lengths;
                sliceMoving[static_cast<size_t>(z)] = count;
            }
            // Adding the slices in a fixed order keeps the floating-point total the same for any
            // number of threads.
            for (int z = 0; z < g.Z; ++z) {
                stepSum += sliceSteps[static_cast<size_t>(z)];
                moving += sliceMoving[static_cast<size_t>(z)];
            }
            // Treats the field as three interleaved channels, which needs the vector type to be
            // three adjacent floats without padding. It spreads the steps from tissue borders into
            // flat regions.
            SmoothInterleaved(&step[0].x, 3, g, settings.updateSigma);
        }

        // Compose every step with its subject's refinement and smooth it;
        // remove the group's mean refinement (the common space stays
        // central); keep every map's Jacobian determinant above the floor:
        // a subject whose map falls below it tries again with its step
        // halved (around the voxels below the floor, or as a whole), and
        // when a map stays below it after the last try the round is dropped.
        const int attempts = settings.localStepLimit ? 8 : 5;
        // Halving starts after the first attempt, so five attempts reach a scale of 1/16 at the
        // smallest, and the eight attempts of the local limit reach 1/128.
        std::vector<float> scale(static_cast<size_t>(S), 1.0f);
        // The local limit scales every subject's step alike: the mean removal
        // couples the subjects, so a map can fall below the floor through
        // the others' steps as well as through its own.
        std::vector<float> localScale;
        std::vector<unsigned char> low;
        std::vector<bool> redo(static_cast<size_t>(S), true);
        bool accepted = false;
        for (int attempt = 0; attempt < attempts && !accepted; ++attempt) {
            for (int i = settings.anchorFirst ? 1 : 0; i < S; ++i) {
                // A subject whose last map passed keeps its composition. Its centred map is still
                // computed again below, since the others' new steps change the mean.
                if (!redo[static_cast<size_t>(i)])
                    continue;
                const float si = scale[static_cast<size_t>(i)];
                const float *local = localScale.empty() ? nullptr : localScale.data();
                const Fvector3d *ri = r[static_cast<size_t>(i)].data();
                const Fvector3d *step = steps[static_cast<size_t>(i)].data();
                Fvector3d *trial = composed[static_cast<size_t>(i)].data();
#pragma omp parallel for schedule(static)
                for (int z = 0; z < g.Z; ++z)
                    for (int x = 0; x < g.X; ++x)
                        for (int y = 0; y < g.Y; ++y) {
                            const size_t v = g.at(z, x, y);
                            // The scale per voxel exists only after a first failure under the
                            // local limit; until then the subject's own scale applies.
                            const float sv = local ? local[v] : si;
                            const Fvector3d u{sv * step[v].x, sv * step[v].y, sv * step[v].z};
                            // The step is applied first and the earlier refinement is read where
                            // it leads: with x = 20, u.x = 0.5 and a refinement of 1.2 at 20.5,
                            // the new value is 1.7. Adding the value at 20 would not chain the two
                            // maps.
                            const Fvector3d prior = SampleField(ri, CellAt(g, x + u.x, y + u.y, z + u.z));
                            trial[v] = {u.x + prior.x, u.y + prior.y, u.z + prior.z};
                        }
                // Smooths the whole refinement, not just the new step, so what earlier rounds
                // achieved is smoothed again in each round.
                SmoothInterleaved(&trial[0].x, 3, g, settings.fieldSigma);
            }
#pragma omp parallel for schedule(static)
            // Displacements of 0.6, 0 and -0.3 have the mean 0.1 and become 0.5, -0.1 and -0.4.
            // The mean has to be complete before the first result is written, because next may be
            // the same storage as composed.
            for (long long k = 0; k < static_cast<long long>(n); ++k) {
                Fvector3d m = zero;
                for (int i = 0; i < S; ++i) {
                    const Fvector3d &d = composed[static_cast<size_t>(i)][static_cast<size_t>(k)];
                    m.x += d.x;
                    m.y += d.y;
                    m.z += d.z;
                }
                m.x /= static_cast<float>(S);
                m.y /= static_cast<float>(S);
                m.z /= static_cast<float>(S);
                // No step is composed for the first subject, so its entry in composed is still the
                // zero field it started with.
                if (settings.anchorFirst)
                    m = zero; // the reference's refinement stays zero, nothing to centre
                for (int i = 0; i < S; ++i) {
                    const Fvector3d &d = composed[static_cast<size_t>(i)][static_cast<size_t>(k)];
                    next[static_cast<size_t>(i)][static_cast<size_t>(k)] = {d.x - m.x, d.y - m.y, d.z - m.z};
                }
            }
            accepted = true;
            double jac = 1.0;
            for (int i = 0; i < S; ++i) {
                const Fvector3d *ni = next[static_cast<size_t>(i)].data();
                // The test looks at the centred maps, exactly those that would become r, since
                // removing the mean can push a map below the floor. It covers the refinement
                // alone, not its composition with the incoming field.
                const double ji = MinJacobian(ni, g);
                jac = std::min(jac, ji);
                redo[static_cast<size_t>(i)] = ji < settings.minJacobian;
                if (!redo[static_cast<size_t>(i)])
                    continue;
                accepted = false;
                // Counts one for each failing subject in each attempt, so one subject can add
                // several in a round.
                ++summary.halvedSteps;
                if (settings.localStepLimit) {
                    if (low.empty())
                        low.assign(n, 0);
                    // Failing subjects add their marks to one shared mask, which is turned into
                    // smaller steps after the last subject has been tested.
                    MarkBelowFloor(ni, g, settings.minJacobian, low);
                } else {
                    scale[static_cast<size_t>(i)] *= 0.5f;
                }
            }
            if (!accepted && settings.localStepLimit) {
                if (localScale.empty())
                    localScale.assign(n, 1.0f);
                // The halvings accumulate while the marks start afresh: a voxel near marks in
                // three attempts moves with 1/8 of its step.
                HalveNearMarks(low, g, localScale);
                std::fill(low.begin(), low.end(), 0);
                // The new scale applies to the whole group, and the composed maps have been
                // overwritten by the centred ones, so no earlier composition can be kept.
                std::fill(redo.begin(), redo.end(), true);
            }
            if (accepted) {
                summary.minJacobian = std::min(summary.minJacobian, jac);
                // Exchanges the buffers without copying. The previous refinements become scratch
                // space, which the next round overwrites before reading; with an anchor the first
                // entry is zero on both sides and stays so.
                std::swap(r, next);
            }
        }
        // No swap has taken place, so r is still what the last accepted round left.
        if (!accepted)
            ++summary.droppedRounds;
        // Counts the rounds carried out, dropped ones included.
        summary.rounds = round;
        summary.meanStep = moving > 0 ? stepSum / static_cast<double>(moving) : 0.0;
        // Called outside the parallel loops, so the callback may throw to stop the run. The result
        // is then not assigned, and the caller's fields remain as they were before the refinement.
        if (roundDone)
            roundDone(round);
    }

    result = std::move(r);
    return summary;
}

} // namespace

namespace {

// A full-size volume read into one block.
template <class T>
void CopyToBlock(T ***v, const RefinementGrid &g, T *block)
{
    // Only the y rows are taken to be contiguous, so the copy goes row by row through the pointer
    // table.
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            std::memcpy(block + g.at(z, x, 0), v[z][x], sizeof(T) * static_cast<size_t>(g.Y));
}

// The reverse copy; the target volume must already be allocated with the size of the grid.
template <class T>
void CopyFromBlock(const T *block, const RefinementGrid &g, T ***v)
{
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            std::memcpy(v[z][x], block + g.at(z, x, 0), sizeof(T) * static_cast<size_t>(g.Y));
}

} // namespace

// Reads each subject's image and common-to-subject field, refines the fields, inverts them and
// writes the results. The refined fields go to the same names they were read from. Writing starts
// only after all subjects have been refined and inverted, so a cancelled refinement leaves the
// stored fields as they were.
void RunGroupRefinement(GroupwiseEngine &engine, const Definition_of_Groupwise &record, char **names, bool grey,
                        const GroupRefinementSettings &settings, RunObserver &observer, const RunStage &stage)
{
    ProcessGroup &group = engine.processGroup();
    const auto start = std::chrono::steady_clock::now();
    double reading = 0, refining = 0, inversion = 0, writing = 0;
    observer.stageStarted(stage);
    group.step([&] {
        // The files and the refinement are handled by the root process alone; the others return at
        // once and their phase times stay 0.
        if (!group.isRoot())
            return;
        // A copy, because the inversion below takes the address of the definition while the record
        // itself is const.
        Definition_of_Groupwise def = record;
        const RefinementGrid g{def.ImageSizeX, def.ImageSizeY, def.ImageSizeZ};
        const int S = def.SubjectNumber;
        const std::string outDir = def.OutputDirectory;

        std::vector<std::vector<unsigned char>> volumes(static_cast<size_t>(S));
        std::vector<std::vector<Fvector3d>> c2s(static_cast<size_t>(S));
        UCVolume image(UCalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
        FieldVolume field(Fvector3dalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
        std::vector<unsigned char> tissue(g.size(), 0);
        {
            PhaseClock clock(reading);
            for (int i = 0; i < S; ++i) {
                ReadUCImg(ImagePathFromHeader(names[i]).c_str(), image, g.X, g.Y, g.Z);
                volumes[static_cast<size_t>(i)].resize(g.size());
                CopyToBlock(image.get(), g, volumes[static_cast<size_t>(i)].data());
                // Marks the voxels that are non-zero in at least one subject; the brain points are
                // derived from this union.
                for (size_t k = 0; k < g.size(); ++k)
                    tissue[k] |= volumes[static_cast<size_t>(i)][k] > 0 ? 1 : 0;
                ReadDeformationField(Common2SubjFieldName(outDir, i + 1).c_str(), field, g.X, g.Y, g.Z, false);
                c2s[static_cast<size_t>(i)].resize(g.size());
                CopyToBlock(field.get(), g, c2s[static_cast<size_t>(i)].data());
            }
        }

        {
            PhaseClock clock(refining);
            std::vector<const unsigned char *> blocks;
            for (const auto &v : volumes)
                blocks.push_back(v.data());
            const RefinementSummary summary = RefineCommonToSubjectFields(
                blocks, grey, c2s, g, settings, [&](int round) {
                    observer.stepDone(stage, round);
                    // Cancellation is looked at once per round, after the round has been reported,
                    // so a request waits for the round in progress.
                    if (observer.cancelRequested())
                        throw RunCancelled();
                });
            std::printf("Refinement: %d rounds, mean step %.3f voxel in the last, smallest Jacobian determinant "
                        "%.3f, %d steps halved, %d rounds dropped\n",
                        summary.rounds, summary.meanStep, summary.minJacobian, summary.halvedSteps,
                        summary.droppedRounds);
        }

        // The brain points of the finest level (every subject's tissue and a
        // margin of 5 voxels), where the engine keeps its fields.
        IVolume index(Ialloc3d(g.X, g.Y, g.Z), g.Z, g.X);
        // Sized for the extreme case in which all voxels are brain points, and cut to the number
        // found after the mask has been set up.
        std::vector<Ivector3d> brainPoints(g.size());
        int n = 0;
        {
            UCVolume any(UCalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
            CopyFromBlock(tissue.data(), g, any.get());
            unsigned char ***anyTissue = any.get();
            // The union is passed as a single image, so the count of images is 1 and not S.
            n = ::SetupMaskImage(&anyTissue, 1, index, brainPoints.data(), g.X, g.Y, g.Z, 5);
            brainPoints.resize(static_cast<size_t>(n));
        }
        std::vector<std::vector<Fvector3d>> c2sRows(static_cast<size_t>(S)), s2cRows(static_cast<size_t>(S));
        {
            PhaseClock clock(inversion);
            // One subject at a time: the inversion splits each subject's
            // target volume over the threads itself.
            for (int i = 0; i < S; ++i) {
                std::vector<Fvector3d> &row = c2sRows[static_cast<size_t>(i)];
                row.resize(static_cast<size_t>(n));
                const std::vector<Fvector3d> &dense = c2s[static_cast<size_t>(i)];
                for (int k = 0; k < n; ++k) {
                    const Ivector3d &p = brainPoints[static_cast<size_t>(k)];
                    // Takes the dense field at the brain points only: entry k belongs to
                    // brainPoints[k], the layout that the inversion and the scattering below
                    // share.
                    row[static_cast<size_t>(k)] = dense[g.at(p.z, p.x, p.y)];
                }
                s2cRows[static_cast<size_t>(i)].resize(static_cast<size_t>(n));
                engine.ReverseDeformationField_OPENMP(row.data(), s2cRows[static_cast<size_t>(i)].data(), i, 1,
                                                      brainPoints.data(), index, n, g.X, g.Y, g.Z, &def);
            }
        }

        PhaseClock clock(writing);
        for (int i = 0; i < S; ++i) {
            ScatterToVolume(field, s2cRows[static_cast<size_t>(i)].data(), brainPoints.data(), n, g.X, g.Y, g.Z);
            const std::string f = Subj2CommonFieldName(outDir, i + 1);
            WriteDeformationField(f.c_str(), field, g.X, g.Y, g.Z, false);
            observer.outputWritten(f);
        }
        for (int i = 0; i < S; ++i) {
            ScatterToVolume(field, c2sRows[static_cast<size_t>(i)].data(), brainPoints.data(), n, g.X, g.Y, g.Z);
            const std::string f = Common2SubjFieldName(outDir, i + 1);
            WriteDeformationField(f.c_str(), field, g.X, g.Y, g.Z, false);
            observer.outputWritten(f);
            // The image buffer is shared by all subjects and was last used for another one, so
            // this subject's voxels are put back before warping.
            CopyFromBlock(volumes[static_cast<size_t>(i)].data(), g, image.get());
            const std::string w = WarpedImageName(i + 1);
            // Uses the refined field scattered into the shared buffer above, so it has to run
            // before that buffer is filled for the next subject.
            SaveWarpedLabels(w.c_str(), image, field, g.X, g.Y, g.Z);
            observer.outputWritten(w);
        }
    });
    // Wall-clock time of the whole stage, including work that falls outside the four phases, so
    // their sum can be smaller.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    observer.stageFinished(stage, seconds,
                           {{"reading", "reading", reading},
                            {"refinement", "refinement", refining},
                            {"inversion", "inversion", inversion},
                            {"writing", "writing", writing}});
}
