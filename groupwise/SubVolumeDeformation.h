// Sub-volume deformation: bends a displacement field in a cube around one
// driving voxel towards a force, with a Gaussian fall-off and a pull towards
// the local mean. Shared by the groupwise engines (displacements held per
// brain point) and the pairwise engine (a dense field); the caller says how a
// voxel's displacement is reached.
#pragma once

#include "GaussianWeights.h"
#include "Groupwise_Def.h"
#include "VoxelNeighbourhood.h"
#include "mvcd.h"

// For the first `count` offsets h of `offsets` (a neighbourhood list in order
// of increasing radius, at least 27 entries: entries 1 ... 26 are the voxels
// around the centre), in list order, at Q = position + h inside the volume:
//   fieldAt(x, y, z) gives the Fvector3d to update, or nullptr where the field
//   has no value (the voxel is skipped);
//   g = weights.weight(sigma, h);
//   mean = average of the field over the neighbours Q + offsets[1 ... 26] that
//   lie in the volume and have a value (component sums in single precision);
//   when none has one, onIsolated(Q.x, Q.y, Q.z) is called and the mean is 0;
//   L = L + rate (force g + (mean - L) smoothFactor) per component,
// with rate = parm.DeformRate + (float)(0.005 ratio) and the volume size,
// DeformRate and smoothFactor taken from parm. Updates are in place, so later
// voxels see the new values of earlier ones.
template <class FieldAt, class OnIsolated>
void WarpSubVolume(FieldAt &&fieldAt, const Fvector3d &force, const Ivector3d &position, const Ivector3d *offsets,
                   int count, float sigma, float ratio, const Structure_Definition_of_SubVolumnParm &parm,
                   const GaussianWeightTable &weights, OnIsolated &&onIsolated)
{
    const int X = parm.ImageX, Y = parm.ImageY, Z = parm.ImageZ;
    const float rate = parm.DeformRate + static_cast<float>(0.005 * ratio);
    const float sf = parm.smoothFactor;
    for (int e = 0; e < count; ++e) {
        const Ivector3d &h = offsets[e];
        const int qx = position.x + h.x, qy = position.y + h.y, qz = position.z + h.z;
        if (!InVolume(qx, qy, qz, X, Y, Z))
            continue;
        Fvector3d *L = fieldAt(qx, qy, qz);
        if (!L)
            continue;
        const float g = weights.weight(sigma, h);
        Fvector3d mean = {0.0f, 0.0f, 0.0f};
        int num = 0;
        for (int n = 1; n <= 26; ++n) {
            const Ivector3d &hn = offsets[n];
            const int nx = qx + hn.x, ny = qy + hn.y, nz = qz + hn.z;
            if (!InVolume(nx, ny, nz, X, Y, Z))
                continue;
            const Fvector3d *v = fieldAt(nx, ny, nz);
            if (!v)
                continue;
            mean.x += v->x;
            mean.y += v->y;
            mean.z += v->z;
            ++num;
        }
        if (num > 0) {
            mean.x /= num;
            mean.y /= num;
            mean.z /= num;
        } else {
            onIsolated(qx, qy, qz);
        }
        L->x = L->x + rate * (force.x * g + (mean.x - L->x) * sf);
        L->y = L->y + rate * (force.y * g + (mean.y - L->y) * sf);
        L->z = L->z + rate * (force.z * g + (mean.z - L->z) * sf);
    }
}
