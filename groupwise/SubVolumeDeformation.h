// Sub-volume deformation: bends a displacement field in a cube around one
// driving voxel towards a force, with a Gaussian fall-off and a pull towards
// the local mean. Shared by the groupwise engines (displacements held per
// brain point) and the pairwise engine (a dense field); the caller says how a
// voxel's displacement is reached.
#pragma once

#include "GaussianWeights.h"
#include "Groupwise_Def.h"
#include "VoxelNeighbourhood.h"
#include "mvcd.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// For the first `count` offsets h of `offsets` (a neighbourhood list in order
// of increasing radius, at least 27 entries: entries 1 ... 26 are the voxels
// around the centre), in list order, at Q = position + h inside the volume:
//   fieldAt(x, y, z) gives the Fvector3d to update, or nullptr where the field
//   has no value (the voxel is skipped);
//   g = weights.weight(sigma, h);
//   mean = average of the field over the neighbours Q + offsets[1 ... 26] that
//   lie in the volume and have a value (component sums in single precision);
//   when none has one, onIsolated(Q.x, Q.y, Q.z) is called and the mean is 0;
//   L = L + rate (force g + (mean - L) smoothFactor) per component,
// with rate = parm.DeformRate + (float)(0.005 ratio) and the volume size,
// DeformRate and smoothFactor taken from parm. Updates are in place, so later
// voxels see the new values of earlier ones.
template <class FieldAt, class OnIsolated>
void WarpSubVolume(FieldAt &&fieldAt, const Fvector3d &force, const Ivector3d &position, const Ivector3d *offsets,
                   int count, float sigma, float ratio, const Structure_Definition_of_SubVolumnParm &parm,
                   const GaussianWeightTable &weights, OnIsolated &&onIsolated)
{
    const int X = parm.ImageX, Y = parm.ImageY, Z = parm.ImageZ;
    const float rate = parm.DeformRate + static_cast<float>(0.005 * ratio);
    const float sf = parm.smoothFactor;
    for (int e = 0; e < count; ++e) {
        const Ivector3d &h = offsets[e];
        const int qx = position.x + h.x, qy = position.y + h.y, qz = position.z + h.z;
        if (!InVolume(qx, qy, qz, X, Y, Z))
            continue;
        Fvector3d *L = fieldAt(qx, qy, qz);
        if (!L)
            continue;
        const float g = weights.weight(sigma, h);
        Fvector3d mean = {0.0f, 0.0f, 0.0f};
        int num = 0;
        for (int n = 1; n <= 26; ++n) {
            const Ivector3d &hn = offsets[n];
            const int nx = qx + hn.x, ny = qy + hn.y, nz = qz + hn.z;
            if (!InVolume(nx, ny, nz, X, Y, Z))
                continue;
            const Fvector3d *v = fieldAt(nx, ny, nz);
            if (!v)
                continue;
            mean.x += v->x;
            mean.y += v->y;
            mean.z += v->z;
            ++num;
        }
        if (num > 0) {
            mean.x /= num;
            mean.y /= num;
            mean.z /= num;
        } else {
            onIsolated(qx, qy, qz);
        }
        L->x = L->x + rate * (force.x * g + (mean.x - L->x) * sf);
        L->y = L->y + rate * (force.y * g + (mean.y - L->y) * sf);
        L->z = L->z + rate * (force.z * g + (mean.z - L->z) * sf);
    }
}

// WarpSubVolume for a field held per brain point, on a dense copy of the cube
// around the voxel (one voxel wider than the deformed cube, for the neighbour
// means): the same updates in the same order, with the brain-point lookups
// done once per voxel of the block instead of once per neighbour visit. Built
// once for a neighbourhood list and a count; apply() may then be called for
// any number of voxels.
class BrainPointSubVolumeDeformer {
public:
    // offsets: a neighbourhood list in order of increasing radius whose first
    // `count` entries fill a cube (count = M^3 for an odd width M), with at
    // least 27 entries.
    BrainPointSubVolumeDeformer(const Ivector3d *offsets, int count, float sigma, const GaussianWeightTable &weights)
        : count_(count), offsets_(offsets, offsets + count)
    {
        int radius = 0;
        for (int e = 0; e < count; ++e)
            radius = std::max({radius, std::abs(offsets[e].x), std::abs(offsets[e].y), std::abs(offsets[e].z)});
        half_ = radius + 1;
        B_ = 2 * half_ + 1;
        const size_t cells = static_cast<size_t>(B_) * B_ * B_;
        value_.resize(cells);
        brainPoint_.resize(cells);
        cell_.resize(static_cast<size_t>(count));
        weight_.resize(static_cast<size_t>(count));
        for (int e = 0; e < count; ++e) {
            cell_[e] = local(offsets[e]);
            weight_[e] = weights.weight(sigma, offsets[e]);
        }
        const ptrdiff_t centre = static_cast<ptrdiff_t>(local({0, 0, 0}));
        for (int n = 1; n <= 26; ++n)
            neighbour_[n - 1] = static_cast<ptrdiff_t>(local(offsets[n])) - centre;
    }

    // index(z, x, y): brain-point number of a voxel (negative outside); list:
    // the displacement of every brain point, updated in place; onIsolated as
    // for WarpSubVolume.
    template <class Index, class OnIsolated>
    void apply(Fvector3d *list, const Index &index, const Fvector3d &force, const Ivector3d &position, float ratio,
               const Structure_Definition_of_SubVolumnParm &parm, OnIsolated &&onIsolated)
    {
        const int X = parm.ImageX, Y = parm.ImageY, Z = parm.ImageZ;
        const float rate = parm.DeformRate + static_cast<float>(0.005 * ratio);
        const float sf = parm.smoothFactor;
        // Cells off the brain points hold the zero vector, so that a
        // neighbour mean adds all 26 cells: a zero adds nothing to a sum that
        // starts at +0 (it never becomes -0), and the count of brain-point
        // neighbours, which the updates do not change, is taken once per cell.
        // A cell holds its three components and a fourth that stays 0, so
        // that one four-wide operation does, component by component, exactly
        // the single-precision arithmetic of three.
        size_t c = 0;
        for (int dz = -half_; dz <= half_; ++dz)
            for (int dx = -half_; dx <= half_; ++dx)
                for (int dy = -half_; dy <= half_; ++dy, ++c) {
                    const int x = position.x + dx, y = position.y + dy, z = position.z + dz;
                    const int k = InVolume(x, y, z, X, Y, Z) ? index(z, x, y) : -1;
                    brainPoint_[c] = k;
                    Cell &v = value_[c];
                    if (k >= 0) {
                        v.v[0] = list[k].x;
                        v.v[1] = list[k].y;
                        v.v[2] = list[k].z;
                    } else {
                        v.v[0] = v.v[1] = v.v[2] = 0.0f;
                    }
                    v.v[3] = 0.0f;
                }
        const Cell forceCell = {{force.x, force.y, force.z, 0.0f}};
        for (int e = 0; e < count_; ++e) {
            const size_t at = cell_[e];
            if (brainPoint_[at] < 0)
                continue;
            const int *inBrain = &brainPoint_[at];
            int num = 0;
            for (int n = 0; n < 26; ++n)
                num += inBrain[neighbour_[n]] >= 0;
            if (num == 0) {
                const Ivector3d &h = offsets_[e];
                onIsolated(position.x + h.x, position.y + h.y, position.z + h.z);
            }
            Update(value_.data() + at, neighbour_, num, forceCell, weight_[e], rate, sf);
        }
        for (int e = 0; e < count_; ++e) {
            const size_t at = cell_[e];
            if (brainPoint_[at] >= 0) {
                const Cell &v = value_[at];
                list[brainPoint_[at]] = {v.v[0], v.v[1], v.v[2]};
            }
        }
    }

private:
    size_t local(const Ivector3d &h) const
    {
        return (static_cast<size_t>(h.z + half_) * B_ + (h.x + half_)) * B_ + (h.y + half_);
    }

    int count_;
    int half_ = 1, B_ = 3;
    std::vector<Ivector3d> offsets_;
    std::vector<size_t> cell_;
    std::vector<float> weight_;
    struct alignas(16) Cell {
        float v[4];
    };

    // One cell's update: mean = the sum of its 26 neighbours (in neighbour
    // order, starting at +0) divided by num when num > 0, else 0; then
    // L = L + rate (force g + (mean - L) smoothFactor), component by component.
    static void Update(Cell *centre, const ptrdiff_t *neighbour, int num, const Cell &force, float g, float rate,
                       float sf)
    {
#if defined(__SSE2__)
        __m128 mean = _mm_setzero_ps();
        for (int n = 0; n < 26; ++n)
            mean = _mm_add_ps(mean, _mm_load_ps(centre[neighbour[n]].v));
        if (num > 0)
            mean = _mm_div_ps(mean, _mm_set1_ps(static_cast<float>(num)));
        const __m128 L = _mm_load_ps(centre->v);
        const __m128 pull = _mm_mul_ps(_mm_load_ps(force.v), _mm_set1_ps(g));
        const __m128 smooth = _mm_mul_ps(_mm_sub_ps(mean, L), _mm_set1_ps(sf));
        const __m128 step = _mm_mul_ps(_mm_set1_ps(rate), _mm_add_ps(pull, smooth));
        _mm_store_ps(centre->v, _mm_add_ps(L, step));
#else
        float mean[3] = {0.0f, 0.0f, 0.0f};
        for (int n = 0; n < 26; ++n)
            for (int a = 0; a < 3; ++a)
                mean[a] += centre[neighbour[n]].v[a];
        if (num > 0)
            for (int a = 0; a < 3; ++a)
                mean[a] /= static_cast<float>(num);
        for (int a = 0; a < 3; ++a) {
            float &L = centre->v[a];
            L = L + rate * (force.v[a] * g + (mean[a] - L) * sf);
        }
#endif
    }

    ptrdiff_t neighbour_[26];
    std::vector<Cell> value_;
    std::vector<int> brainPoint_;
};
