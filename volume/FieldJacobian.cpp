#include "FieldJacobian.h"

namespace {

// Derivative of the field along one axis at index i of n: central inside,
// one-sided at the ends, zero along an axis of one voxel.
template <typename Get>
Fvector3d derivative(int i, int n, Get get)
{
    if (n < 2)
        return {0, 0, 0};
    const int lo = i > 0 ? i - 1 : i, hi = i < n - 1 ? i + 1 : i;
    const Fvector3d a = get(lo), b = get(hi);
    const float h = static_cast<float>(hi - lo);
    return {(b.x - a.x) / h, (b.y - a.y) / h, (b.z - a.z) / h};
}

} // namespace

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
    FoldingShare s;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                if (mask && mask[z][x][y] == 0)
                    continue;
                ++s.voxels;
                if (!(JacobianDeterminant(field, x, y, z, X, Y, Z) > 0.0))
                    ++s.folded;
            }
    return s;
}
