// Field helpers the pairwise engine uses (smoothers, sub-volume deformation,
// Gaussian table, clamp, neighbourhood walk).
#pragma once

#include "Groupwise_Def.h"
#include "mvcd.h"

#include <cmath>

namespace pending {

// Builds the table on the first call and returns a reference to that one copy afterwards. The
// first index is the width and the second the distance, with the peak left at 1 rather than
// normalised: [2][0] is 1 and [2][2] is exp(-4 / 8), about 0.61. Callers must keep the width below
// 100 and the distance below 500.
inline const float (&GaussianTable())[100][500]
{
    static const struct Table {
        float v[100][500];
        Table()
        {
            // Width 0 would divide by zero in the formula, so its row is zero throughout, even at
            // distance 0.
            for (int j = 0; j < 500; ++j)
                v[0][j] = 0.0f;
            for (int i = 1; i < 100; ++i)
                for (int j = 0; j < 500; ++j)
                    v[i][j] = static_cast<float>(std::exp(-static_cast<double>(j * j) / (2.0 * i * i)));
        }
    } table;
    return table.v;
}

// Shortens a displacement, one axis at a time, so that voxel plus displacement lands in [0, size -
// 1]. With x = 5, X = 10 and d.x = 7 the target 12 passes 9, so d.x becomes 4.
inline void clampDisplacement(Fvector3d &d, int x, int y, int z, int X, int Y, int Z)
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

// Calls visit for the up to 26 voxels touching (x, y, z), leaving out the voxel itself and
// positions outside the volume. A corner of a large volume gets 7 calls and a 1 x 1 x 1 volume
// gets none, so callers that average must handle a count of zero.
template <typename Visit>
inline void forEachNeighbour(int x, int y, int z, int X, int Y, int Z, Visit visit)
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

inline bool isVentricleBoundary(const ImgAttribute &a)
{
    return a.Edge == 100 || a.Edge == 180;
}

// Pulls each displacement towards its neighbours' mean by the fraction f, P times over. The field
// is updated in place: a voxel sees neighbours already smoothed in this pass on one side and old
// ones on the other, so the result depends on the scan order and changes if the loops are
// reordered or run in parallel.
inline void SmoothPlain(Fvector3d ***field, ImgAttribute ***attributes, int X, int Y, int Z, int E, int P, float f)
{
    for (int pass = 0; pass < P; ++pass)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    Fvector3d m = {0.0f, 0.0f, 0.0f};
                    int num = 0;
                    forEachNeighbour(x, y, z, X, Y, Z, [&](int xx, int yy, int zz) {
                        const Fvector3d &n = field[zz][xx][yy];
                        m.x += n.x;
                        m.y += n.y;
                        m.z += n.z;
                        ++num;
                    });
                    if (num > 0) {
                        m.x /= num;
                        m.y /= num;
                        m.z /= num;
                    }
                    Fvector3d &d = field[z][x][y];
                    if (E < 2 || !isVentricleBoundary(attributes[z][x][y])) {
                        d.x = d.x + (m.x - d.x) * f;
                        d.y = d.y + (m.y - d.y) * f;
                        d.z = d.z + (m.z - d.z) * f;
                    } else {
                        // From E = 2 on, ventricle boundary voxels move by at most 3 voxels per
                        // pass. A step of length 6 gives scale 2 and is halved to length 3,
                        // keeping its direction.
                        Fvector3d s = {(m.x - d.x) * f, (m.y - d.y) * f, (m.z - d.z) * f};
                        const double len = Fvector3dmag(s);
                        if (len > 3.0) {
                            const float scale = static_cast<float>(len / 3.0);
                            s = {s.x / scale, s.y / scale, s.z / scale};
                        }
                        d.x += s.x;
                        d.y += s.y;
                        d.z += s.z;
                    }
                    clampDisplacement(d, x, y, z, X, Y, Z);
                }
}

inline void SmoothEdgePreserving(Fvector3d ***field, ImgAttribute ***attributes, int X, int Y, int Z, float ratio,
                                 int passes, int E)
{
    // The pull weakens as ratio grows: 0.75 at ratio 0 and 0.5 at ratio 1.
    const float w = static_cast<float>(0.75 - 0.25 * static_cast<double>(ratio) * ratio);
    for (int pass = 0; pass < passes; ++pass)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    // Voxels with Tiss 0 keep their displacement, yet it still counts in the means
                    // of their neighbours.
                    if (attributes[z][x][y].Tiss == 0)
                        continue;
                    Fvector3d m = {0.0f, 0.0f, 0.0f};
                    int num = 0;
                    forEachNeighbour(x, y, z, X, Y, Z, [&](int xx, int yy, int zz) {
                        const Fvector3d &n = field[zz][xx][yy];
                        // Boundary neighbours count twice, in the sum and in num alike, so the
                        // mean stays a true weighted mean: one such voxel among 26 neighbours
                        // makes num 27.
                        const int times = (E > 1 && isVentricleBoundary(attributes[zz][xx][yy])) ? 2 : 1;
                        for (int t = 0; t < times; ++t) {
                            m.x += n.x;
                            m.y += n.y;
                            m.z += n.z;
                        }
                        num += times;
                    });
                    if (num > 0) {
                        m.x /= num;
                        m.y /= num;
                        m.z /= num;
                    }
                    Fvector3d &d = field[z][x][y];
                    // Boundary voxels follow the mean at a hundredth of the usual pull, so they
                    // lead their surroundings rather than being smoothed away.
                    const float k = (E < 2 || !isVentricleBoundary(attributes[z][x][y])) ? w : w / 100.0f;
                    d.x = d.x + (m.x - d.x) * k;
                    d.y = d.y + (m.y - d.y) * k;
                    d.z = d.z + (m.z - d.z) * k;
                    clampDisplacement(d, x, y, z, X, Y, Z);
                }
}

// Spreads one force over the voxels around position, working on a compact list of displacements
// that index(z, x, y) addresses. Entries 1 to 26 of wideOffsets serve as the neighbourhood for the
// mean, so the table needs at least 27 entries even when cubeCount is smaller.
template <class Index, class Weight>
void warpSubVolume(Fvector3d *list, Fvector3d force, Ivector3d position, const Ivector3d *wideOffsets,
                   const Index &index, int cubeCount, int M, float ratio, const Structure_Definition_of_SubVolumnParm *parm,
                   const Weight &gaussian)
{
    const int X = parm->ImageX, Y = parm->ImageY, Z = parm->ImageZ;
    const float rate = parm->DeformRate + static_cast<float>(0.005 * ratio);
    const float sf = parm->smoothFactor;
    const float width = static_cast<float>(M);
    auto inVolume = [&](int x, int y, int z) { return x >= 0 && x < X && y >= 0 && y < Y && z >= 0 && z < Z; };
    for (int e = 0; e < cubeCount; ++e) {
        const Ivector3d &h = wideOffsets[e];
        const int qx = position.x + h.x, qy = position.y + h.y, qz = position.z + h.z;
        if (!inVolume(qx, qy, qz))
            continue;
        const int k = index(qz, qx, qy);
        // A negative index means that the voxel has no entry in list; it is neither moved here nor
        // averaged below.
        if (k < 0)
            continue;
        const float g = gaussian(width, h);
        Fvector3d mean = {0.0f, 0.0f, 0.0f};
        int num = 0;
        for (int n = 1; n <= 26; ++n) {
            const Ivector3d &hn = wideOffsets[n];
            const int nx = qx + hn.x, ny = qy + hn.y, nz = qz + hn.z;
            if (!inVolume(nx, ny, nz))
                continue;
            const int kn = index(nz, nx, ny);
            if (kn < 0)
                continue;
            mean.x += list[kn].x;
            mean.y += list[kn].y;
            mean.z += list[kn].z;
            ++num;
        }
        if (num > 0) {
            mean.x /= num;
            mean.y /= num;
            mean.z /= num;
        }
        // The Gaussian weight fades the force with the offset, while the smoothing pull keeps its
        // full strength. The entry changes in place, so offsets handled later average over values
        // already moved.
        Fvector3d &L = list[k];
        L.x = L.x + rate * (force.x * g + (mean.x - L.x) * sf);
        L.y = L.y + rate * (force.y * g + (mean.y - L.y) * sf);
        L.z = L.z + rate * (force.z * g + (mean.z - L.z) * sf);
    }
}

} // namespace pending
