// Field inversion by forward splatting: every brain point's neighbourhood is
// sampled at 125 sub-voxel positions, each carried by the field to its target,
// and the inverse at a voxel is minus the weighted mean of the displacements
// that land near it.
#include "GroupwiseEngine.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Four floats handled as one value: (x, y, z, weight) of the inversion. Every
// lane is computed with the same single-precision operations as scalar code.
typedef float Float4 __attribute__((vector_size(16)));

// Trilinear weights of the 8 corners of a cell, in (z, x, y) corner order,
// each the product (x factor * y factor) * z factor.
inline void cornerWeights(float fx, float fy, float fz, float w[8])
{
    const float wx[2] = {1.0f - fx, fx};
    const float wy[2] = {1.0f - fy, fy};
    const float wz[2] = {1.0f - fz, fz};
    int n = 0;
    for (int cz = 0; cz < 2; ++cz)
        for (int cx = 0; cx < 2; ++cx)
            for (int cy = 0; cy < 2; ++cy)
                w[n++] = wx[cx] * wy[cy] * wz[cz];
}

} // namespace

void GroupwiseEngine::ReverseDeformationField_OPENMP(Fvector3d *current, Fvector3d *inverse, int /*subject*/,
                                                     int /*samplingStep*/, Ivector3d *brainPoints, int *** /*index*/,
                                                     int brainPointNum, int X, int Y, int Z,
                                                     Definition_of_Groupwise * /*record*/)
{
    // Dense current field as one contiguous block ([z][x][y], y fastest),
    // each vector padded to four floats (x, y, z, 1).
    auto at = [X, Y](int z, int x, int y) { return (static_cast<size_t>(z) * X + x) * Y + y; };
    std::vector<Float4> D(static_cast<size_t>(X) * Y * Z, Float4{0.0f, 0.0f, 0.0f, 1.0f});
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &p = brainPoints[k];
        const Fvector3d &c = current[k];
        D[at(p.z, p.x, p.y)] = Float4{c.x, c.y, c.z, 1.0f};
    }

    // Splatting volume padded by 2 on every axis: accumulated displacement in
    // the first three lanes, accumulated weight in the fourth.
    const int PX = X + 4, PY = Y + 4, PZ = Z + 4;
    std::vector<Float4> splat(static_cast<size_t>(PX) * PY * PZ, Float4{0.0f, 0.0f, 0.0f, 0.0f});
    auto pat = [PX, PY](int z, int x, int y) { return (static_cast<size_t>(z) * PX + x) * PY + y; };

    // Per axis and coordinate c, the five sub-sample coordinates
    // c + 0.2 i (i = -2 ... 2), their cells (truncated) and the interpolation
    // factors (1 - f, f) of the cell, so that a sub-sample costs no
    // conversions of its own before the splat.
    struct AxisSample {
        float q;      // the sub-sample coordinate
        int cell;     // its truncated coordinate
        float w0, w1; // 1 - f, f with f = q - cell
    };
    auto axisTable = [](int size) {
        std::vector<AxisSample> t(static_cast<size_t>(size) * 5);
        for (int c = 0; c < size; ++c)
            for (int i = -2; i <= 2; ++i) {
                const float q = static_cast<float>(c) + 0.2f * static_cast<float>(i);
                const int cell = static_cast<int>(q);
                const float f = q - cell;
                t[static_cast<size_t>(c) * 5 + (i + 2)] = {q, cell, 1.0f - f, f};
            }
        return t;
    };
    const std::vector<AxisSample> ax = axisTable(X), ay = axisTable(Y), az = axisTable(Z);

    // floor() of a coordinate well inside the int range.
    auto floorToInt = [](float t) {
        const int c = static_cast<int>(t);
        return t < static_cast<float>(c) ? c - 1 : c;
    };

    float w[8];
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &v = brainPoints[k];
        const AxisSample *sx = &ax[static_cast<size_t>(v.x) * 5];
        const AxisSample *sy = &ay[static_cast<size_t>(v.y) * 5];
        const AxisSample *sz = &az[static_cast<size_t>(v.z) * 5];
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) {
                const AxisSample &ux = sx[i], &uy = sy[j];
                // (x factor * y factor) of the four x-y corners, (cx, cy) order.
                const float wxy[4] = {ux.w0 * uy.w0, ux.w0 * uy.w1, ux.w1 * uy.w0, ux.w1 * uy.w1};
                for (int l = 0; l < 5; ++l) {
                    const AxisSample &uz = sz[l];
                    const float qx = ux.q, qy = uy.q, qz = uz.q;

                    // Trilinear interpolation; the cell index is the truncated
                    // coordinate (a sub-sample just below 0 extrapolates from the
                    // first cell). At the last index of an axis the cell has no
                    // upper corner and the lower corner's vector is taken.
                    const int x0 = ux.cell, y0 = uy.cell, z0 = uz.cell;
                    Float4 d;
                    if (x0 >= X - 1 || y0 >= Y - 1 || z0 >= Z - 1) {
                        d = D[at(std::min(z0, Z - 1), std::min(x0, X - 1), std::min(y0, Y - 1))];
                    } else {
                        const Float4 *r00 = &D[at(z0, x0, y0)];
                        const Float4 *r01 = r00 + Y;                          // x + 1
                        const Float4 *r10 = r00 + static_cast<size_t>(X) * Y; // z + 1
                        const Float4 *r11 = r10 + Y;
                        d = Float4{0.0f, 0.0f, 0.0f, 0.0f};
                        d += (wxy[0] * uz.w0) * r00[0];
                        d += (wxy[1] * uz.w0) * r00[1];
                        d += (wxy[2] * uz.w0) * r01[0];
                        d += (wxy[3] * uz.w0) * r01[1];
                        d += (wxy[0] * uz.w1) * r10[0];
                        d += (wxy[1] * uz.w1) * r10[1];
                        d += (wxy[2] * uz.w1) * r11[0];
                        d += (wxy[3] * uz.w1) * r11[1];
                    }
                    d[3] = 1.0f;

                    const float tx = qx + d[0], ty = qy + d[1], tz = qz + d[2];
                    const int fx = floorToInt(tx), fy = floorToInt(ty), fz = floorToInt(tz);
                    const int cx = fx + 2, cy = fy + 2, cz = fz + 2;
                    if (cx < 0 || cy < 0 || cz < 0 || cx > X + 2 || cy > Y + 2 || cz > Z + 2)
                        continue;
                    cornerWeights(tx - static_cast<float>(fx), ty - static_cast<float>(fy),
                                  tz - static_cast<float>(fz), w);
                    Float4 *s00 = &splat[pat(cz, cx, cy)];
                    Float4 *s01 = s00 + PY;
                    Float4 *s10 = s00 + static_cast<size_t>(PX) * PY;
                    Float4 *s11 = s10 + PY;
                    s00[0] += w[0] * d;
                    s00[1] += w[1] * d;
                    s01[0] += w[2] * d;
                    s01[1] += w[3] * d;
                    s10[0] += w[4] * d;
                    s10[1] += w[5] * d;
                    s11[0] += w[6] * d;
                    s11[1] += w[7] * d;
                }
            }
    }
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &v = brainPoints[k];
        const Float4 &a = splat[pat(v.z + 2, v.x + 2, v.y + 2)];
        if (a[3] > 0.0f)
            inverse[k] = {-a[0] / a[3], -a[1] / a[3], -a[2] / a[3]};
        else
            inverse[k] = {0.0f, 0.0f, 0.0f};
    }
}

