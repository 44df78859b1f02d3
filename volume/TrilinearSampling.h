// Trilinear sampling of a volume at a real position, with the boundary rule
// shared by the grey-value warps and field interpolations of the pipelines:
// the cell is found by the floors of the coordinates; a position whose floors
// all lie in [0, size - 1) interpolates the eight corners; a position whose
// floor equals size - 1 on exactly one axis (the other two inside their
// ranges) takes the voxel at the floors; every other position, and one that
// is not a number, has no value.
//
// Coordinates follow the volume convention: x is the middle index, y the
// innermost, z the slice (v[z][x][y]).
#pragma once

#include "mvcd.h"

struct TrilinearCell {
    enum Kind { Inside, OnLastIndex, Outside };
    Kind kind = Outside;
    int i = 0, j = 0, k = 0;        // floors of x, y, z (set unless Outside)
    double fx = 0, fy = 0, fz = 0;  // coordinate minus floor
};

TrilinearCell LocateTrilinearCell(float px, float py, float pz, int X, int Y, int Z);

// Pulls a grey-value volume through a field: output voxel (z, x, y) with
// displacement d takes the input at (x + d.x, y + d.y, z + d.z) by the rule
// above; interpolated values above 255 become 255, others are truncated;
// positions without a value give 0. Runs in parallel over slices; each voxel
// is computed alone, so the result does not depend on the number of threads.
void RewarpTrilinear(unsigned char ***input, Fvector3d ***field, unsigned char ***output, int X, int Y, int Z);

// A displacement field's value at a real position by the rule above, each
// component interpolated separately (in double precision); (0, 0, 0) where
// the rule gives no value.
Fvector3d SampleFieldTrilinear(Fvector3d ***field, int X, int Y, int Z, float px, float py, float pz);
