#include "TrilinearSampling.h"

#include <cmath>

TrilinearCell LocateTrilinearCell(float px, float py, float pz, int X, int Y, int Z)
{
    TrilinearCell c;
    // Positions far outside (or not numbers) have no cell; the test keeps
    // them away from the conversion to int.
    if (!(px > -2.0f && px < X + 1.0f && py > -2.0f && py < Y + 1.0f && pz > -2.0f && pz < Z + 1.0f))
        return c;
    const float flx = std::floor(px), fly = std::floor(py), flz = std::floor(pz);
    c.i = static_cast<int>(flx);
    c.j = static_cast<int>(fly);
    c.k = static_cast<int>(flz);
    c.fx = px - flx;
    c.fy = py - fly;
    c.fz = pz - flz;
    const bool inI = c.i >= 0 && c.i < X - 1, inJ = c.j >= 0 && c.j < Y - 1, inK = c.k >= 0 && c.k < Z - 1;
    if (inI && inJ && inK) {
        c.kind = TrilinearCell::Inside;
        return c;
    }
    const bool lastI = c.i == X - 1, lastJ = c.j == Y - 1, lastK = c.k == Z - 1;
    if ((lastI && inJ && inK) || (inI && lastJ && inK) || (inI && inJ && lastK))
        c.kind = TrilinearCell::OnLastIndex;
    return c;
}

double SampleTrilinear(unsigned char ***v, const TrilinearCell &c)
{
    if (c.kind == TrilinearCell::OnLastIndex)
        return v[c.k][c.i][c.j];
    const double wx[2] = {1.0 - c.fx, c.fx}, wy[2] = {1.0 - c.fy, c.fy}, wz[2] = {1.0 - c.fz, c.fz};
    double sum = 0.0;
    for (int dz = 0; dz < 2; ++dz)
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy)
                sum += wx[dx] * wy[dy] * wz[dz] * v[c.k + dz][c.i + dx][c.j + dy];
    return sum;
}

unsigned char ***WarpGreyVolumeTrilinear(unsigned char ***image, Fvector3d ***field, int X, int Y, int Z)
{
    unsigned char ***out = UCalloc3d(X, Y, Z);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d &d = field[z][x][y];
                const TrilinearCell c = LocateTrilinearCell(static_cast<float>(x) + d.x, static_cast<float>(y) + d.y,
                                                            static_cast<float>(z) + d.z, X, Y, Z);
                if (c.kind == TrilinearCell::Outside)
                    continue;
                const double value = SampleTrilinear(image, c);
                out[z][x][y] = value > 255.0 ? 255 : static_cast<unsigned char>(value);
            }
    return out;
}
