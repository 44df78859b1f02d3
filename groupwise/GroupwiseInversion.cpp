// Field inversion by forward splatting: every brain point's neighbourhood is
// sampled at 125 sub-voxel positions, each carried by the field to its target,
// and the inverse at a voxel is minus the weighted mean of the displacements
// that land near it. The threads share one subject's volumes, each filling
// its own slab of target slices (FieldInversion.h).
#include "FieldInversion.h"
#include "GroupwiseEngine.h"

#include <omp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Four floats handled as one value: (x, y, z, weight) of the inversion. Every
// lane is computed with the same single-precision operations as scalar code.
typedef float Float4 __attribute__((vector_size(16)));

// Per lane 0 ... 2 of t: f = floor(t) as the truncation, one less where
// that lies above t, and e = t - f.
inline void FloorAndFraction(const Float4 &t, int &fx, int &fy, int &fz, Float4 &e)
{
#if defined(__SSE2__)
    const __m128 v = reinterpret_cast<const __m128 &>(t);
    const __m128i c = _mm_cvttps_epi32(v);
    const __m128i f = _mm_add_epi32(c, _mm_castps_si128(_mm_cmplt_ps(v, _mm_cvtepi32_ps(c))));
    alignas(16) int fi[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(fi), f);
    fx = fi[0];
    fy = fi[1];
    fz = fi[2];
    const __m128 r = _mm_sub_ps(v, _mm_cvtepi32_ps(f));
    e = reinterpret_cast<const Float4 &>(r);
#else
    int f[3];
    for (int a = 0; a < 3; ++a) {
        const int c = static_cast<int>(t[a]);
        f[a] = t[a] < static_cast<float>(c) ? c - 1 : c;
        e[a] = t[a] - static_cast<float>(f[a]);
    }
    e[3] = 0.0f;
    fx = f[0];
    fy = f[1];
    fz = f[2];
#endif
}

// Per axis and coordinate c, the five sub-sample coordinates c + 0.2 i
// (i = -2 ... 2), their cells (truncated) and the interpolation factors
// (1 - f, f) of the cell, so that a sub-sample costs no conversions of its
// own before the splat.
struct AxisSample {
    float q;      // the sub-sample coordinate
    int cell;     // its truncated coordinate
    float w0, w1; // 1 - f, f with f = q - cell
};

std::vector<AxisSample> axisTable(int size)
{
    std::vector<AxisSample> t(static_cast<size_t>(size) * 5);
    for (int c = 0; c < size; ++c)
        for (int i = -2; i <= 2; ++i) {
            const float q = static_cast<float>(c) + 0.2f * static_cast<float>(i);
            const int cell = static_cast<int>(q);
            const float f = q - cell;
            t[static_cast<size_t>(c) * 5 + (i + 2)] = {q, cell, 1.0f - f, f};
        }
    return t;
}

// Consecutive brain points of one row (same z and x) and the padded target
// slices [lo, hi] their sub-samples' corners can reach.
struct Run {
    int begin, end;
    int lo, hi;
};

// The runs of the brain-point list. A sub-sample of a point in row (z, x)
// interpolates the field in rows z-1 .. z+1, x-1 .. x+1, so its z displacement
// is at most the largest |dz| there (1.8 times that per axis where a
// sub-sample below coordinate 0 extrapolates); its target slice is within
// that of z +- 0.4, and a margin of one slice covers the rounding of the sums.
std::vector<Run> targetRuns(const Fvector3d *current, const Ivector3d *bp, int n, int X, int Z)
{
    std::vector<float> rowMax(static_cast<size_t>(Z) * X, 0.0f);
    bool finite = true;
    for (int k = 0; k < n; ++k) {
        const float a = std::fabs(current[k].z);
        finite = finite && std::isfinite(a);
        float &m = rowMax[static_cast<size_t>(bp[k].z) * X + bp[k].x];
        m = std::max(m, a);
    }
    std::vector<float> around(rowMax.size(), 0.0f);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x) {
            float m = 0.0f;
            for (int zz = std::max(0, z - 1); zz <= std::min(Z - 1, z + 1); ++zz)
                for (int xx = std::max(0, x - 1); xx <= std::min(X - 1, x + 1); ++xx)
                    m = std::max(m, rowMax[static_cast<size_t>(zz) * X + xx]);
            around[static_cast<size_t>(z) * X + x] = m;
        }
    std::vector<Run> runs;
    for (int k = 0; k < n;) {
        const int z = bp[k].z, x = bp[k].x;
        int e = k;
        bool lowBorder = z == 0 || x == 0;
        while (e < n && bp[e].z == z && bp[e].x == x) {
            lowBorder = lowBorder || bp[e].y == 0;
            ++e;
        }
        Run r{k, e, INT_MIN, INT_MAX};
        const double bound = static_cast<double>(around[static_cast<size_t>(z) * X + x]) * (lowBorder ? 5.832 : 1.0);
        if (finite && bound < 1.0e6) {
            r.lo = static_cast<int>(std::floor(z - 1.4 - bound)) + 2;
            r.hi = static_cast<int>(std::floor(z + 1.4 + bound)) + 3;
        }
        runs.push_back(r);
        k = e;
    }
    return runs;
}

// Eight floats: two neighbouring accumulators of a row at once.
typedef float Float8 __attribute__((vector_size(32)));

// s0[0] += w[0] d, s0[1] += w[1] d, s1[0] += w[2] d, s1[1] += w[3] d: the
// two accumulators of a row side by side, each lane with the product and the
// sum of scalar code.
inline void SplatRow(Float4 *s0, Float4 *s1, const Float4 &w, const Float4 &d)
{
    const Float8 dd = __builtin_shufflevector(d, d, 0, 1, 2, 3, 0, 1, 2, 3);
    Float8 acc, w8;
    std::memcpy(&acc, s0, sizeof acc);
    w8 = __builtin_shufflevector(w, w, 0, 0, 0, 0, 1, 1, 1, 1);
    acc += w8 * dd;
    std::memcpy(s0, &acc, sizeof acc);
    std::memcpy(&acc, s1, sizeof acc);
    w8 = __builtin_shufflevector(w, w, 2, 2, 2, 2, 3, 3, 3, 3);
    acc += w8 * dd;
    std::memcpy(s1, &acc, sizeof acc);
}

// What the slabs share: the padded dense field, the padded accumulators, the
// brain points and their runs, the axis tables and whether zero-weight terms
// may be left out.
struct SplatJob {
    const Float4 *D;
    Float4 *splat;
    const Ivector3d *brainPoints;
    const Run *runs;
    int runCount;
    const AxisSample *ax, *ay, *az;
    int X, Y, Z;
    bool skipZeros;
};

// Splats every sub-sample whose corners fall in the padded target slices
// [a, b). Built for the processor's widest vectors where it has them (two
// accumulators of a row per operation); every lane does the same
// single-precision multiplications and additions, so the results are the
// same on any processor.
__attribute__((target_clones("avx2", "default"))) void SplatSlab(const SplatJob &job, int a, int b)
{
    const Float4 *D = job.D;
    Float4 *splat = job.splat;
    const int X = job.X, Y = job.Y, Z = job.Z;
    const size_t plane = static_cast<size_t>(X) * Y;
    auto at = [X, Y](int z, int x, int y) { return (static_cast<size_t>(z) * X + x) * Y + y; };
    const int PX = X + 4, PY = Y + 4;
    const size_t pplane = static_cast<size_t>(PX) * PY;
    auto pat = [PX, PY](int z, int x, int y) { return (static_cast<size_t>(z) * PX + x) * PY + y; };
    const bool skipZeros = job.skipZeros;
    for (int r = 0; r < job.runCount; ++r) {
        const Run &run = job.runs[r];
        if (run.hi < a || run.lo >= b)
            continue;
        for (int k = run.begin; k < run.end; ++k) {
            const Ivector3d &v = job.brainPoints[k];
            const AxisSample *sx = &job.ax[static_cast<size_t>(v.x) * 5];
            const AxisSample *sy = &job.ay[static_cast<size_t>(v.y) * 5];
            const AxisSample *sz = &job.az[static_cast<size_t>(v.z) * 5];
            for (int i = 0; i < 5; ++i) {
                // The 25 sub-samples of this x first carried to their
                // targets (independent of each other, so the processor
                // overlaps them) ...
                Float4 moved[25], frac[25];
                int cell[25][3];
                for (int j = 0; j < 5; ++j) {
                    const AxisSample &ux = sx[i], &uy = sy[j];
                    // (x factor * y factor) of the four x-y corners, (cx, cy) order.
                    const Float4 wxy = Float4{ux.w0, ux.w0, ux.w1, ux.w1} * Float4{uy.w0, uy.w1, uy.w0, uy.w1};
                    // A sub-sample on a voxel's coordinate has no upper-corner
                    // weight along that axis.
                    const bool flatX = skipZeros && ux.w1 == 0.0f, flatY = skipZeros && uy.w1 == 0.0f;
                    for (int l = 0; l < 5; ++l) {
                        const AxisSample &uz = sz[l];
                        const float qx = ux.q, qy = uy.q, qz = uz.q;

                        // Trilinear interpolation; the cell index is the
                        // truncated coordinate (a sub-sample just below 0
                        // extrapolates from the first cell). At the last index
                        // of an axis the cell has no upper corner and the lower
                        // corner's vector is taken. Corners of zero weight are
                        // left out (see skipZeros): the other terms are added
                        // in their order.
                        const int x0 = ux.cell, y0 = uy.cell, z0 = uz.cell;
                        Float4 d;
                        if (x0 >= X - 1 || y0 >= Y - 1 || z0 >= Z - 1) {
                            d = D[at(std::min(z0, Z - 1), std::min(x0, X - 1), std::min(y0, Y - 1))];
                        } else {
                            const Float4 *r00 = &D[at(z0, x0, y0)];
                            const Float4 *r01 = r00 + Y; // x + 1
                            const Float4 w0 = wxy * uz.w0;
                            d = Float4{0.0f, 0.0f, 0.0f, 0.0f};
                            d += w0[0] * r00[0];
                            if (!flatY)
                                d += w0[1] * r00[1];
                            if (!flatX) {
                                d += w0[2] * r01[0];
                                if (!flatY)
                                    d += w0[3] * r01[1];
                            }
                            if (!(skipZeros && uz.w1 == 0.0f)) {
                                const Float4 *r10 = r00 + plane; // z + 1
                                const Float4 *r11 = r10 + Y;
                                const Float4 w1 = wxy * uz.w1;
                                d += w1[0] * r10[0];
                                if (!flatY)
                                    d += w1[1] * r10[1];
                                if (!flatX) {
                                    d += w1[2] * r11[0];
                                    if (!flatY)
                                        d += w1[3] * r11[1];
                                }
                            }
                        }
                        d[3] = 1.0f;

                        // Target t = q + d, its cell floor(t) and the
                        // corner factors (1 - e, e) with e = t - floor(t),
                        // the three axes side by side.
                        const Float4 t = Float4{qx, qy, qz, 0.0f} + d;
                        const int u = j * 5 + l;
                        FloorAndFraction(t, cell[u][0], cell[u][1], cell[u][2], frac[u]);
                        moved[u] = d;
                    }
                }
                // ... then their splats, in sub-sample order.
                for (int l = 0; l < 25; ++l) {
                    const Float4 &d = moved[l], &e = frac[l];
                    const int cx = cell[l][0] + 2, cy = cell[l][1] + 2, cz = cell[l][2] + 2;
                    if (cx < 0 || cy < 0 || cz < 0 || cx > X + 2 || cy > Y + 2 || cz > Z + 2)
                        continue;
                    const bool low = cz >= a && cz < b, high = cz + 1 >= a && cz + 1 < b;
                    if (!low && !high)
                        continue;
                    // Corner weights (x factor * y factor) * z factor.
                    const Float4 one = 1.0f - e;
                    const Float4 cxy =
                        __builtin_shufflevector(one, e, 0, 0, 4, 4) * __builtin_shufflevector(one, e, 1, 5, 1, 5);
                    const float ez = e[2], ez1 = one[2];
                    Float4 *s00 = &splat[pat(cz, cx, cy)];
                    if (low)
                        SplatRow(s00, s00 + PY, cxy * ez1, d);
                    if (high)
                        SplatRow(s00 + pplane, s00 + pplane + PY, cxy * ez, d);
                }
            }
        }
    }
}

} // namespace

void InvertFieldBySplatting(const Fvector3d *current, Fvector3d *inverse, const Ivector3d *brainPoints, int n,
                            int X, int Y, int Z, int slabs)
{
    if (slabs < 1)
        slabs = omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());

    // Dense current field as one contiguous block ([z][x][y], y fastest),
    // each vector padded to four floats (x, y, z, 1).
    const size_t plane = static_cast<size_t>(X) * Y;
    auto at = [X, Y](int z, int x, int y) { return (static_cast<size_t>(z) * X + x) * Y + y; };
    std::unique_ptr<Float4[]> D(new Float4[plane * Z]);
    // Splatting volume padded by 2 on every axis: accumulated displacement in
    // the first three lanes, accumulated weight in the fourth.
    const int PX = X + 4, PY = Y + 4, PZ = Z + 4;
    const size_t pplane = static_cast<size_t>(PX) * PY;
    auto pat = [PX, PY](int z, int x, int y) { return (static_cast<size_t>(z) * PX + x) * PY + y; };
    std::unique_ptr<Float4[]> splat(new Float4[pplane * PZ]);

    const std::vector<Run> runs = targetRuns(current, brainPoints, n, X, Z);
    // Slab t owns the padded target slices [bound[t], bound[t + 1]), cut where
    // the brain points (the work) are shared evenly between the slabs.
    std::vector<int> bound(static_cast<size_t>(slabs) + 1, PZ);
    bound[0] = 0;
    for (int t = 1, k = 0; t < slabs; ++t) {
        const long long share = static_cast<long long>(n) * t / slabs;
        while (k < n && k < share)
            ++k;
        bound[t] = k < n ? std::min(PZ, std::max(bound[t - 1], brainPoints[k].z + 2)) : PZ;
    }

    const std::vector<AxisSample> ax = axisTable(X), ay = axisTable(Y), az = axisTable(Z);
    // Interpolation terms of zero weight may be left out when every vector
    // of the field is finite: such a term is then +0 or -0, and adding either
    // to the running sum changes nothing (the sum starts at +0 and never
    // becomes -0).
    bool skipZeros = true;
    for (int k = 0; k < n && skipZeros; ++k)
        skipZeros = std::isfinite(current[k].x) && std::isfinite(current[k].y) && std::isfinite(current[k].z);

    const SplatJob job{D.get(), splat.get(), brainPoints, runs.data(), static_cast<int>(runs.size()),
                       ax.data(), ay.data(), az.data(), X, Y, Z, skipZeros};

#pragma omp parallel num_threads(slabs) if (slabs > 1)
    {
#pragma omp for schedule(static)
        for (int z = 0; z < Z; ++z)
            std::fill(D.get() + plane * z, D.get() + plane * (z + 1), Float4{0.0f, 0.0f, 0.0f, 1.0f});
#pragma omp for schedule(static)
        for (int z = 0; z < PZ; ++z)
            std::fill(splat.get() + pplane * z, splat.get() + pplane * (z + 1), Float4{0.0f, 0.0f, 0.0f, 0.0f});
#pragma omp for schedule(static)
        for (int k = 0; k < n; ++k) {
            const Ivector3d &p = brainPoints[k];
            const Fvector3d &c = current[k];
            D[at(p.z, p.x, p.y)] = Float4{c.x, c.y, c.z, 1.0f};
        }

#pragma omp for schedule(dynamic, 1)
        for (int t = 0; t < slabs; ++t)
            if (bound[t] < bound[t + 1])
                SplatSlab(job, bound[t], bound[t + 1]);

#pragma omp for schedule(static)
        for (int k = 0; k < n; ++k) {
            const Ivector3d &v = brainPoints[k];
            const Float4 &acc = splat[pat(v.z + 2, v.x + 2, v.y + 2)];
            if (acc[3] > 0.0f)
                inverse[k] = {-acc[0] / acc[3], -acc[1] / acc[3], -acc[2] / acc[3]};
            else
                inverse[k] = {0.0f, 0.0f, 0.0f};
        }
    }
}

void GroupwiseEngine::ReverseDeformationField_OPENMP(Fvector3d *current, Fvector3d *inverse, int /*subject*/,
                                                     int /*samplingStep*/, Ivector3d *brainPoints, int *** /*index*/,
                                                     int brainPointNum, int X, int Y, int Z,
                                                     Definition_of_Groupwise * /*record*/)
{
    InvertFieldBySplatting(current, inverse, brainPoints, brainPointNum, X, Y, Z);
}
