/*
 * Measures the quality of displacement fields: how far they fold space, through the Jacobian
 * determinant, and how well one field undoes another. Both measures visit the voxels selected by
 * an optional mask, slice by slice in parallel, and keep their results per slice until a serial
 * step combines them in slice order. Fields are indexed [z][x][y] and hold offsets in voxels,
 * added to a voxel's own position to give where it maps.
 */
#include "FieldJacobian.h"

#include "TrilinearSampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Derivative of the field along one axis at index i of n: central inside,
// one-sided at the ends, zero along an axis of one voxel.
template <typename Get>
Fvector3d derivative(int i, int n, Get get)
{
    if (n < 2)
        return {0, 0, 0};
    // With n = 5, index 0 uses 0 and 1 with h = 1, index 2 uses 1 and 3 with h = 2, and index 4
    // uses 3 and 4 with h = 1. Since n is at least 2 here, h is never zero.
    const int lo = i > 0 ? i - 1 : i, hi = i < n - 1 ? i + 1 : i;
    const Fvector3d a = get(lo), b = get(hi);
    const float h = static_cast<float>(hi - lo);
    return {(b.x - a.x) / h, (b.y - a.y) / h, (b.z - a.z) / h};
}

} // namespace

// The field stores offsets, so the map is position plus offset and its derivative gains 1 on the
// diagonal. A constant field therefore gives exactly 1. If only dx.x differs from zero and is
// -1.5, the result is -0.5: space is turned over there.
double JacobianDeterminant(Fvector3d ***f, int x, int y, int z, int X, int Y, int Z)
{
    const Fvector3d dx = derivative(x, X, [&](int i) { return f[z][i][y]; });
    const Fvector3d dy = derivative(y, Y, [&](int i) { return f[z][x][i]; });
    const Fvector3d dz = derivative(z, Z, [&](int i) { return f[i][x][y]; });
    // Rows: components of the map; columns: the axes x, y, z.
    const double j[3][3] = {{1.0 + dx.x, dy.x, dz.x}, {dx.y, 1.0 + dy.y, dz.y}, {dx.z, dy.z, 1.0 + dz.z}};
    return j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) - j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
           j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
}

FoldingShare NonPositiveJacobianShare(Fvector3d ***field, unsigned char ***mask, int X, int Y, int Z)
{
    return JacobianDeterminantRange(field, mask, X, Y, Z).folding;
}

JacobianRange JacobianDeterminantRange(Fvector3d ***field, unsigned char ***mask, int X, int Y, int Z)
{
    // Per slice first, then combined in slice order: the same sums and
    // extremes for any number of threads.
    std::vector<JacobianRange> slices(static_cast<size_t>(std::max(Z, 0)));
#pragma omp parallel for schedule(static)
    // Each iteration writes only the element of its own slice, so the threads need no lock.
    for (int z = 0; z < Z; ++z) {
        JacobianRange &s = slices[static_cast<size_t>(z)];
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                // A null mask selects every voxel.
                if (mask && mask[z][x][y] == 0)
                    continue;
                const double j = JacobianDeterminant(field, x, y, z, X, Y, Z);
                // A count of zero marks the first voxel of the slice, which sets both extremes
                // whatever their defaults are. The count must therefore be raised only after both
                // comparisons.
                if (s.folding.voxels == 0 || j < s.min)
                    s.min = j;
                if (s.folding.voxels == 0 || j > s.max)
                    s.max = j;
                ++s.folding.voxels;
                // Written as a negation so that a NaN determinant counts as folded too; j <= 0.0
                // would miss it.
                if (!(j > 0.0))
                    ++s.folding.folded;
            }
    }
    JacobianRange r;
    for (const JacobianRange &s : slices) {
        // A slice without selected voxels holds no real extremes, and its defaults must not enter
        // the total.
        if (s.folding.voxels == 0)
            continue;
        r.min = r.folding.voxels ? std::min(r.min, s.min) : s.min;
        r.max = r.folding.voxels ? std::max(r.max, s.max) : s.max;
        r.folding.voxels += s.folding.voxels;
        r.folding.folded += s.folding.folded;
    }
    return r;
}

namespace {

// g at a real position by the pipelines' trilinear rule; false when it has no value there.
bool sampleField(Fvector3d ***g, float px, float py, float pz, int X, int Y, int Z, Fvector3d &out)
{
    const TrilinearCell c = LocateTrilinearCell(px, py, pz, X, Y, Z);
    if (c.kind == TrilinearCell::Outside)
        return false;
    // The blend below reads the next index on all three axes; this case takes one stored vector
    // and avoids those reads.
    if (c.kind == TrilinearCell::OnLastIndex) {
        out = g[c.k][c.i][c.j];
        return true;
    }
    const double ax = c.fx, ay = c.fy, az = c.fz;
    double v[3] = {0, 0, 0};
    for (int dz = 0; dz < 2; ++dz)
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy) {
                // The eight weights sum to 1. With all three fractions at 0.5 each corner counts
                // 0.125; with all at 0 only the first corner counts.
                const double w = (dz ? az : 1 - az) * (dx ? ax : 1 - ax) * (dy ? ay : 1 - ay);
                const Fvector3d &f = g[c.k + dz][c.i + dx][c.j + dy];
                v[0] += w * f.x;
                v[1] += w * f.y;
                v[2] += w * f.z;
            }
    out = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    return true;
}

} // namespace

InverseConsistency InverseConsistencyError(Fvector3d ***f, Fvector3d ***g, unsigned char ***mask, int X, int Y,
                                           int Z)
{
    // Errors are collected per slice, so threads never append to the same vector and the later
    // order does not depend on scheduling.
    std::vector<std::vector<float>> perSlice(static_cast<size_t>(std::max(Z, 0)));
    std::vector<long long> skipped(static_cast<size_t>(std::max(Z, 0)), 0);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                if (mask && mask[z][x][y] == 0)
                    continue;
                const Fvector3d d = f[z][x][y];
                const float px = static_cast<float>(x) + d.x, py = static_cast<float>(y) + d.y,
                            pz = static_cast<float>(z) + d.z;
                Fvector3d back;
                // A point that lands where g has no value is counted as skipped and stays out of
                // the mean, the percentile and the maximum.
                if (!sampleField(g, px, py, pz, X, Y, Z, back)) {
                    ++skipped[static_cast<size_t>(z)];
                    continue;
                }
                // Distance between the start and the point reached by applying f and then g. From
                // x = 10, an offset of 2 followed by one of -1.5 ends at 10.5, an error of 0.5
                // along x.
                const double ex = static_cast<double>(px) + back.x - x, ey = static_cast<double>(py) + back.y - y,
                             ez = static_cast<double>(pz) + back.z - z;
                perSlice[static_cast<size_t>(z)].push_back(static_cast<float>(std::sqrt(ex * ex + ey * ey + ez * ez)));
            }
    InverseConsistency r;
    std::vector<float> all;
    for (size_t z = 0; z < perSlice.size(); ++z) {
        all.insert(all.end(), perSlice[z].begin(), perSlice[z].end());
        r.skipped += skipped[z];
    }
    r.voxels = static_cast<long long>(all.size());
    // Leaves the statistics at their defaults; going on would divide by zero and take 1 from a
    // rank of 0.
    if (all.empty())
        return r;
    double sum = 0.0;
    for (float e : all)
        sum += e;
    r.mean = sum / static_cast<double>(all.size());
    // Nearest rank: the smallest error that at least 95 % of the voxels do not exceed.
    const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(all.size()))) - 1;
    // For 50 errors, 47.5 rounds up to 48, which is index 47. nth_element puts the right value at
    // that index without sorting the rest, so the maximum still needs its own search. It also
    // reorders the errors, so the sum is taken before it.
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(rank), all.end());
    r.p95 = all[rank];
    r.max = *std::max_element(all.begin(), all.end());
    return r;
}
