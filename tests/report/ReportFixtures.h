// The small anatomy the report tests are made of.
#pragma once

#include <cmath>

// Nested tissues (CSF, grey matter, white matter with a ventricle) of an
// ellipsoid in a 20 x 18 x 10 grid whose centre lies shifted along x.
inline unsigned char EllipsoidTissue(int x, int y, int z, float shift)
{
    const double dx = (x - 9.5 - shift) / 7.0, dy = (y - 8.5) / 6.5, dz = (z - 4.5) / 4.0;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (r > 1.0)
        return 0;
    if (r > 0.85)
        return 10;
    if (r > 0.6)
        return 150;
    if (std::fabs(dx - 0.15) < 0.12 && std::fabs(dy) < 0.2)
        return 50;
    return 250;
}
