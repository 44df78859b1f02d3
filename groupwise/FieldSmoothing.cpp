/*
 * Smooths a dense displacement field by pulling each voxel towards the mean of its neighbours,
 * with special treatment at ventricle boundaries, and clamps every updated displacement. Both
 * functions work in place: a voxel reads neighbours already changed in the same pass, so the
 * result depends on the z, x, y visiting order, and running the loops in parallel would alter it.
 */
#include "FieldSmoothing.h"

#include "TissueLabels.h"
#include "VoxelNeighbourhood.h"

namespace {

inline bool isVentricleBoundary(const ImgAttribute &a)
{
    return EdgeCode::IsVentricleBoundary(a.Edge);
}

} // namespace

// P is the number of passes, while E only decides whether ventricle boundaries get the limited
// step (from 2 up). f is the fraction of the way to the mean: 0 leaves a displacement as it is, 1
// replaces it by the mean.
void SmoothDeformationField(Fvector3d ***field, ImgAttribute ***attributes, int X, int Y, int Z, int E, int P,
                            float f)
{
    for (int pass = 0; pass < P; ++pass)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    Fvector3d m = {0.0f, 0.0f, 0.0f};
                    int num = 0;
                    ForEachNeighbour(x, y, z, X, Y, Z, [&](int xx, int yy, int zz) {
                        const Fvector3d &n = field[zz][xx][yy];
                        m.x += n.x;
                        m.y += n.y;
                        m.z += n.z;
                        ++num;
                    });
                    // Guards the division; with no neighbours the mean stays zero and the voxel is
                    // drawn towards zero displacement.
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
                        Fvector3d s = {(m.x - d.x) * f, (m.y - d.y) * f, (m.z - d.z) * f};
                        const double len = Fvector3dmag(s);
                        // Caps the step at length 3 and keeps its direction: a step of length 6
                        // gives scale 2 and is halved.
                        if (len > 3.0) {
                            const float scale = static_cast<float>(len / 3.0);
                            s = {s.x / scale, s.y / scale, s.z / scale};
                        }
                        d.x += s.x;
                        d.y += s.y;
                        d.z += s.z;
                    }
                    ClampDisplacement(d, x, y, z, X, Y, Z);
                }
}

void SmoothDeformationFieldWithEdgePreserving_OPENMP(Ivector3d * /*driving*/, int /*drivingNum*/, Fvector3d ***field,
                                                     ImgAttribute ***attributes, int X, int Y, int Z, float ratio,
                                                     int E)
{
    // The weight falls as ratio grows: 0.75 at ratio 0, 0.6875 at 0.5 and 0.5 at 1.
    const float w = static_cast<float>(0.75 - 0.25 * static_cast<double>(ratio) * ratio);
    // Here E is both the pass count and the switch for boundary handling, so a single pass treats
    // all tissue voxels alike.
    for (int pass = 0; pass < E; ++pass)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    // Voxels without tissue keep their displacement but still count as neighbours
                    // of others.
                    if (attributes[z][x][y].Tiss == 0)
                        continue;
                    Fvector3d m = {0.0f, 0.0f, 0.0f};
                    int num = 0;
                    ForEachNeighbour(x, y, z, X, Y, Z, [&](int xx, int yy, int zz) {
                        const Fvector3d &n = field[zz][xx][yy];
                        // Boundary neighbours count twice: a boundary value of 3 and a plain value
                        // of 0 average to 6 / 3 = 2, not 1.5.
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
                    // Boundary voxels move at a hundredth of the weight, 0.005 instead of 0.5 at
                    // ratio 1, so they nearly hold their place while pulling their surroundings
                    // along.
                    const float k = (E < 2 || !isVentricleBoundary(attributes[z][x][y])) ? w : w / 100.0f;
                    d.x = d.x + (m.x - d.x) * k;
                    d.y = d.y + (m.y - d.y) * k;
                    d.z = d.z + (m.z - d.z) * k;
                    ClampDisplacement(d, x, y, z, X, Y, Z);
                }
}
