// Sampling a voxel grid at continuous positions, and visiting every voxel of
// a grid. Voxel (i, j, k) of a grid of size n is element (k*n[1] + j)*n[0] + i.
#pragma once

#include "Affine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

inline size_t GridIndex(const std::array<int, 3> &n, int i, int j, int k)
{
    return (static_cast<size_t>(k) * n[1] + j) * n[0] + i;
}

// The nearest voxel (halves round up), or -1 when p lies outside the grid.
inline long NearestVoxel(const std::array<int, 3> &n, const Vec3 &p)
{
    int idx[3];
    for (int a = 0; a < 3; ++a) {
        const double r = std::floor(p[a] + 0.5);
        if (!(r >= 0.0 && r < n[a]))
            return -1;
        idx[a] = static_cast<int>(r);
    }
    return static_cast<long>(GridIndex(n, idx[0], idx[1], idx[2]));
}

// The eight voxels around a position and their trilinear weights.
struct TrilinearWeights {
    size_t index[8];
    double weight[8];
};

// What a position farther than half a voxel outside the grid gives: nothing
// (Empty: the function returns false), or the nearest edge (Clamp).
enum class Beyond { Empty, Clamp };

// Positions within half a voxel of the grid take the edge values.
inline bool TrilinearAt(const std::array<int, 3> &n, const Vec3 &p, Beyond beyond, TrilinearWeights *w)
{
    int i0[3], i1[3];
    double f[3];
    for (int a = 0; a < 3; ++a) {
        if (beyond == Beyond::Empty && !(p[a] >= -0.5 && p[a] <= n[a] - 0.5))
            return false;
        const double c = std::clamp(p[a], 0.0, static_cast<double>(n[a] - 1));
        i0[a] = static_cast<int>(std::floor(c));
        i1[a] = std::min(i0[a] + 1, n[a] - 1);
        f[a] = c - i0[a];
    }
    for (int corner = 0; corner < 8; ++corner) {
        const int a = corner & 1, b = corner >> 1 & 1, c = corner >> 2;
        w->index[corner] = GridIndex(n, a ? i1[0] : i0[0], b ? i1[1] : i0[1], c ? i1[2] : i0[2]);
        w->weight[corner] = (a ? f[0] : 1 - f[0]) * (b ? f[1] : 1 - f[1]) * (c ? f[2] : 1 - f[2]);
    }
    return true;
}

// Calls f(index, position) for every voxel of a grid; slices are spread over
// threads, so f must write only to its own voxel.
template <typename F>
void ForEachVoxel(const std::array<int, 3> &n, F f)
{
#pragma omp parallel for schedule(static)
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i)
                f(GridIndex(n, i, j, k), Vec3{{static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)}});
}
