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

    float w[8];
    for (int k = 0; k < brainPointNum; ++k) {
        const Ivector3d &v = brainPoints[k];
        for (int i = -2; i <= 2; ++i)
            for (int j = -2; j <= 2; ++j)
                for (int l = -2; l <= 2; ++l) {
                    const float qx = static_cast<float>(v.x) + 0.2f * static_cast<float>(i);
                    const float qy = static_cast<float>(v.y) + 0.2f * static_cast<float>(j);
                    const float qz = static_cast<float>(v.z) + 0.2f * static_cast<float>(l);

                    // Trilinear interpolation; the cell index is the truncated
                    // coordinate (a sub-sample just below 0 extrapolates from the
                    // first cell). At the last index of an axis the cell has no
                    // upper corner and the lower corner's vector is taken.
                    const int x0 = static_cast<int>(qx), y0 = static_cast<int>(qy), z0 = static_cast<int>(qz);
                    Float4 d;
                    if (x0 >= X - 1 || y0 >= Y - 1 || z0 >= Z - 1) {
                        d = D[at(std::min(z0, Z - 1), std::min(x0, X - 1), std::min(y0, Y - 1))];
                    } else {
                        cornerWeights(qx - x0, qy - y0, qz - z0, w);
                        d = Float4{0.0f, 0.0f, 0.0f, 0.0f};
                        int n = 0;
                        for (int cz = 0; cz < 2; ++cz)
                            for (int cx = 0; cx < 2; ++cx) {
                                const Float4 *row = &D[at(z0 + cz, x0 + cx, y0)];
                                d += w[n] * row[0];
                                d += w[n + 1] * row[1];
                                n += 2;
                            }
                    }
                    d[3] = 1.0f;

                    const float tx = qx + d[0], ty = qy + d[1], tz = qz + d[2];
                    const float flx = std::floor(tx), fly = std::floor(ty), flz = std::floor(tz);
                    const int cx = static_cast<int>(flx) + 2, cy = static_cast<int>(fly) + 2,
                              cz = static_cast<int>(flz) + 2;
                    if (cx < 0 || cy < 0 || cz < 0 || cx > X + 2 || cy > Y + 2 || cz > Z + 2)
                        continue;
                    cornerWeights(tx - flx, ty - fly, tz - flz, w);
                    int n = 0;
                    for (int oz = 0; oz < 2; ++oz)
                        for (int ox = 0; ox < 2; ++ox) {
                            Float4 *row = &splat[pat(cz + oz, cx + ox, cy)];
                            row[0] += w[n] * d;
                            row[1] += w[n + 1] * d;
                            n += 2;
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

