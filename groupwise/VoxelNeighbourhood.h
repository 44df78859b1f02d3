// Small voxel-grid helpers shared by the field steps of the groupwise and
// pairwise engines: bounds tests, the rounding of a continuous position to a
// voxel, the clamp that keeps a displaced position inside the volume, and the
// walk over the 26 neighbours of a voxel.
#pragma once

#include "mvcd.h"

inline bool InVolume(int x, int y, int z, int X, int Y, int Z)
{
    return x >= 0 && x < X && y >= 0 && y < Y && z >= 0 && z < Z;
}

// A continuous coordinate rounded to its voxel: 0.5 added in double precision,
// then truncated towards zero.
inline int RoundHalfUp(float v)
{
    return static_cast<int>(static_cast<double>(v) + 0.5);
}

// Keeps the mapped position of voxel (x, y, z) inside the volume, axis by
// axis: below 0 it lands on 0, at or beyond the last index on the last index.
inline void ClampDisplacement(Fvector3d &d, int x, int y, int z, int X, int Y, int Z)
{
    if (x + d.x < 0)
        d.x = static_cast<float>(-x);
    if (y + d.y < 0)
        d.y = static_cast<float>(-y);
    if (z + d.z < 0)
        d.z = static_cast<float>(-z);
    if (x + d.x >= X - 1)
        d.x = static_cast<float>(X - 1 - x);
    if (y + d.y >= Y - 1)
        d.y = static_cast<float>(Y - 1 - y);
    if (z + d.z >= Z - 1)
        d.z = static_cast<float>(Z - 1 - z);
}

// Calls visit(x, y, z) for each of the 26 neighbours of (x, y, z) that lie in
// the volume, z outermost, then x, then y, each from -1 to +1.
template <typename Visit>
inline void ForEachNeighbour(int x, int y, int z, int X, int Y, int Z, Visit &&visit)
{
    for (int dz = -1; dz <= 1; ++dz) {
        const int zz = z + dz;
        if (zz < 0 || zz >= Z)
            continue;
        for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx;
            if (xx < 0 || xx >= X)
                continue;
            for (int dy = -1; dy <= 1; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= Y)
                    continue;
                if (dx == 0 && dy == 0 && dz == 0)
                    continue;
                visit(xx, yy, zz);
            }
        }
    }
}
