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
// means): the same updates with the same results, with the brain-point
// lookups done once per voxel of the block instead of once per neighbour
// visit. Built once for a neighbourhood list and a count; apply() may then be
// called for any number of voxels.
//
// The updates run in an order that gives the same results as the list order:
// a voxel's update reads only itself and its 26 neighbours, so of two
// neighbouring voxels the one earlier in the list must be updated first (the
// later one reads its new value, the earlier one the later one's old value),
// while voxels that are not neighbours can be updated in either order. Each
// voxel gets a wave number, one more than the highest of its earlier
// neighbours; going wave by wave keeps every neighbouring pair in list order,
// and the voxels of one wave, never neighbours of each other, are updated
// four at a time, their neighbour sums formed side by side.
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
        inBrain_.resize(cells);
        rowSum_.resize(cells);
        planeSum_.resize(cells);
        cell_.resize(static_cast<size_t>(count));
        weight_.resize(static_cast<size_t>(count));
        for (int e = 0; e < count; ++e) {
            cell_[e] = local(offsets[e]);
            weight_[e] = weights.weight(sigma, offsets[e]);
        }
        const ptrdiff_t centre = static_cast<ptrdiff_t>(local({0, 0, 0}));
        for (int n = 1; n <= 26; ++n)
            neighbour_[n - 1] = static_cast<ptrdiff_t>(local(offsets[n])) - centre;

        // Waves: entry of every cell of the block (-1 outside the cube), then
        // each entry's wave from its earlier neighbours.
        std::vector<int> entry(cells, -1);
        for (int e = 0; e < count; ++e)
            entry[cell_[e]] = e;
        std::vector<int> wave(static_cast<size_t>(count), 0);
        int waves = 0;
        for (int e = 0; e < count; ++e) {
            int w = 0;
            for (int n = 0; n < 26; ++n) {
                const int f = entry[static_cast<size_t>(static_cast<ptrdiff_t>(cell_[e]) + neighbour_[n])];
                if (f >= 0 && f < e)
                    w = std::max(w, wave[f] + 1);
            }
            wave[e] = w;
            waves = std::max(waves, w + 1);
        }
        waveStart_.assign(static_cast<size_t>(waves) + 1, 0);
        for (int e = 0; e < count; ++e)
            ++waveStart_[static_cast<size_t>(wave[e]) + 1];
        for (int w = 0; w < waves; ++w)
            waveStart_[w + 1] += waveStart_[w];
        schedule_.resize(static_cast<size_t>(count));
        std::vector<int> fill(waveStart_.begin(), waveStart_.end() - 1);
        for (int e = 0; e < count; ++e)
            schedule_[static_cast<size_t>(fill[wave[e]]++)] = e;
    }

    // index(z, x, y): brain-point number of a voxel (negative outside); list:
    // the displacement of every brain point, updated in place; onIsolated as
    // for WarpSubVolume (called in list order, before any update: what it is
    // told does not depend on the displacements).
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
                    inBrain_[c] = k >= 0;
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
        countNeighbours();
        for (int e = 0; e < count_; ++e) {
            const size_t at = cell_[e];
            if (inBrain_[at] && neighbours(at) == 0) {
                const Ivector3d &h = offsets_[e];
                onIsolated(position.x + h.x, position.y + h.y, position.z + h.z);
            }
        }

        const Cell forceCell = {{force.x, force.y, force.z, 0.0f}};
        const int waves = static_cast<int>(waveStart_.size()) - 1;
        for (int w = 0; w < waves; ++w) {
            int pending[4], np = 0;
            for (int i = waveStart_[w]; i < waveStart_[w + 1]; ++i) {
                const int e = schedule_[static_cast<size_t>(i)];
                if (!inBrain_[cell_[e]])
                    continue;
                pending[np++] = e;
                if (np == 4) {
                    update4(pending, forceCell, rate, sf);
                    np = 0;
                }
            }
            for (int i = 0; i < np; ++i) {
                const size_t at = cell_[pending[i]];
                Update(value_.data() + at, neighbour_, neighbours(at), forceCell, weight_[pending[i]], rate, sf);
            }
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

    // The brain-point neighbours of every cell off the block's faces, as sums
    // of the 3 x 3 x 3 box (rows along y, then planes, then the box) less the
    // cell itself.
    void countNeighbours()
    {
        const size_t B = static_cast<size_t>(B_), BB = B * B;
        for (size_t zx = 0; zx < BB; ++zx) {
            const unsigned char *in = &inBrain_[zx * B];
            unsigned char *row = &rowSum_[zx * B];
            for (size_t y = 1; y + 1 < B; ++y)
                row[y] = static_cast<unsigned char>(in[y - 1] + in[y] + in[y + 1]);
        }
        for (size_t z = 0; z < B; ++z)
            for (size_t x = 1; x + 1 < B; ++x) {
                const size_t at = (z * B + x) * B;
                for (size_t y = 1; y + 1 < B; ++y)
                    planeSum_[at + y] =
                        static_cast<unsigned char>(rowSum_[at - B + y] + rowSum_[at + y] + rowSum_[at + B + y]);
            }
    }
    int neighbours(size_t at) const
    {
        const size_t BB = static_cast<size_t>(B_) * B_;
        return planeSum_[at - BB] + planeSum_[at] + planeSum_[at + BB] - inBrain_[at];
    }

    int count_;
    int half_ = 1, B_ = 3;
    std::vector<Ivector3d> offsets_;
    std::vector<size_t> cell_;
    std::vector<float> weight_;
    std::vector<int> schedule_;  // the entries wave by wave, each wave in list order
    std::vector<int> waveStart_; // where each wave starts in schedule_
    struct alignas(16) Cell {
        float v[4];
    };

    // Update of four entries of one wave (in brain, never neighbours of each
    // other), each exactly as Update does it.
    void update4(const int *e, const Cell &force, float rate, float sf)
    {
        Cell *c[4];
        int num[4];
        float g[4];
        for (int i = 0; i < 4; ++i) {
            c[i] = value_.data() + cell_[e[i]];
            num[i] = neighbours(cell_[e[i]]);
            g[i] = weight_[e[i]];
        }
#if defined(__SSE2__)
        __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps(), m2 = _mm_setzero_ps(), m3 = _mm_setzero_ps();
        for (int n = 0; n < 26; ++n) {
            const ptrdiff_t o = neighbour_[n];
            m0 = _mm_add_ps(m0, _mm_load_ps(c[0][o].v));
            m1 = _mm_add_ps(m1, _mm_load_ps(c[1][o].v));
            m2 = _mm_add_ps(m2, _mm_load_ps(c[2][o].v));
            m3 = _mm_add_ps(m3, _mm_load_ps(c[3][o].v));
        }
        const __m128 mean[4] = {m0, m1, m2, m3};
        for (int i = 0; i < 4; ++i)
            Finish(c[i], mean[i], num[i], force, g[i], rate, sf);
#else
        for (int i = 0; i < 4; ++i)
            Update(c[i], neighbour_, num[i], force, g[i], rate, sf);
#endif
    }

#if defined(__SSE2__)
    // mean = neighbour sum / num when num > 0 (else the sum, which is 0);
    // then L = L + rate (force g + (mean - L) smoothFactor).
    static void Finish(Cell *centre, __m128 mean, int num, const Cell &force, float g, float rate, float sf)
    {
        if (num > 0)
            mean = _mm_div_ps(mean, _mm_set1_ps(static_cast<float>(num)));
        const __m128 L = _mm_load_ps(centre->v);
        const __m128 pull = _mm_mul_ps(_mm_load_ps(force.v), _mm_set1_ps(g));
        const __m128 smooth = _mm_mul_ps(_mm_sub_ps(mean, L), _mm_set1_ps(sf));
        const __m128 step = _mm_mul_ps(_mm_set1_ps(rate), _mm_add_ps(pull, smooth));
        _mm_store_ps(centre->v, _mm_add_ps(L, step));
    }
#endif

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
        Finish(centre, mean, num, force, g, rate, sf);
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
    std::vector<unsigned char> inBrain_, rowSum_, planeSum_;
};
