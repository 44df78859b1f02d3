/*
 * LocateTrilinearCell sorts a position into one of three kinds, and both samplers branch on that
 * result before they touch the volume, so the boundary rule lives in one place. RewarpTrilinear
 * applies it to grey values for a whole volume, SampleFieldTrilinear to one vector of a field.
 */
#include "TrilinearSampling.h"

#include <cmath>

namespace {

// Interior floor: 0 <= f < size - 1. Tested on the double so that huge or
// non-numeric positions never reach the conversion to int.
bool interior(double f, int size)
{
    return f >= 0.0 && f < size - 1;
}

} // namespace

TrilinearCell LocateTrilinearCell(float px, float py, float pz, int X, int Y, int Z)
{
    TrilinearCell c;
    const double fx = std::floor(static_cast<double>(px));
    const double fy = std::floor(static_cast<double>(py));
    const double fz = std::floor(static_cast<double>(pz));
    const bool ix = interior(fx, X), iy = interior(fy, Y), iz = interior(fz, Z);
    if (ix && iy && iz) {
        c.kind = TrilinearCell::Inside;
    } else {
        // Sizes of 10 show the cases: x = 9.4 has floor 9 and takes voxel 9 if y and z are
        // interior, but with y = 9.0 as well two axes are on the last index and the position is
        // Outside. NaN fails every comparison and ends there too. With a single slice no z is
        // interior, so only z floor 0 can give a value.
        const bool ex = fx == X - 1, ey = fy == Y - 1, ez = fz == Z - 1;
        if (!((ex && iy && iz) || (ix && ey && iz) || (ix && iy && ez)))
            return c;
        c.kind = TrilinearCell::OnLastIndex;
    }
    // The floors are now known to lie in [0, size - 1], so the conversions cannot overflow.
    c.i = static_cast<int>(fx);
    c.j = static_cast<int>(fy);
    c.k = static_cast<int>(fz);
    c.fx = px - fx;
    c.fy = py - fy;
    c.fz = pz - fz;
    return c;
}

// in and out must be different volumes: the corners read for one voxel may be output voxels that
// another thread is writing.
void RewarpTrilinear(unsigned char ***in, Fvector3d ***field, unsigned char ***out, int X, int Y, int Z)
{
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d d = field[z][x][y];
                const TrilinearCell c =
                    LocateTrilinearCell(static_cast<float>(x) + d.x, static_cast<float>(y) + d.y,
                                        static_cast<float>(z) + d.z, X, Y, Z);
                unsigned char value = 0;
                if (c.kind == TrilinearCell::Inside) {
                    const int x0 = c.i, y0 = c.j, z0 = c.k;
                    const double ax = c.fx, ay = c.fy, az = c.fz;
                    // The digits are the offsets in z, x and y, in index order: v001 is the next
                    // y, v010 the next x, v100 the next slice.
                    const double v000 = in[z0][x0][y0], v001 = in[z0][x0][y0 + 1];
                    const double v010 = in[z0][x0 + 1][y0], v011 = in[z0][x0 + 1][y0 + 1];
                    const double v100 = in[z0 + 1][x0][y0], v101 = in[z0 + 1][x0][y0 + 1];
                    const double v110 = in[z0 + 1][x0 + 1][y0], v111 = in[z0 + 1][x0 + 1][y0 + 1];
                    const double lower = (1 - ax) * ((1 - ay) * v000 + ay * v001) + ax * ((1 - ay) * v010 + ay * v011);
                    const double upper = (1 - ax) * ((1 - ay) * v100 + ay * v101) + ax * ((1 - ay) * v110 + ay * v111);
                    const double v = (1 - az) * lower + az * upper;
                    // The weights lie in [0, 1], so v is not negative; the cap catches rounding
                    // just above 255. Corners 10 and 20 along y with ay = 0.25 give 12.5, stored
                    // as 12.
                    value = v > 255.0 ? 255 : static_cast<unsigned char>(static_cast<int>(v));
                } else if (c.kind == TrilinearCell::OnLastIndex) {
                    value = in[c.k][c.i][c.j];
                }
                out[z][x][y] = value;
            }
}

Fvector3d SampleFieldTrilinear(Fvector3d ***F, int X, int Y, int Z, float px, float py, float pz)
{
    const TrilinearCell c = LocateTrilinearCell(px, py, pz, X, Y, Z);
    if (c.kind == TrilinearCell::OnLastIndex)
        return F[c.k][c.i][c.j];
    if (c.kind == TrilinearCell::Outside)
        return {0, 0, 0};
    // Entry 0 weighs the corner at the floor, entry 1 the next one. The eight products add up to
    // 1, so a constant field is returned unchanged up to rounding.
    const double wx[2] = {1 - c.fx, c.fx}, wy[2] = {1 - c.fy, c.fy}, wz[2] = {1 - c.fz, c.fz};
    double sx = 0, sy = 0, sz = 0;
    for (int dz = 0; dz < 2; ++dz)
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy) {
                const double w = wx[dx] * wy[dy] * wz[dz];
                const Fvector3d &f = F[c.k + dz][c.i + dx][c.j + dy];
                sx += w * f.x;
                sy += w * f.y;
                sz += w * f.z;
            }
    return {static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz)};
}
