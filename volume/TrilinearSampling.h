// Trilinear sampling of a volume at a real position, with the boundary rule
// shared by the grey-value warps and field interpolations of the pipelines:
// the cell is found by the floors of the coordinates; a position inside the
// grid's cells interpolates the eight corners; a position on the last index
// of exactly one axis (the other two inside their cell ranges) takes the
// voxel at the floors; every other position has no value.
//
// Coordinates follow the volume convention: x is the middle index, y the
// innermost, z the slice (v[z][x][y]).
#pragma once

#include "mvcd.h"

struct TrilinearCell {
    enum Kind { Inside, OnLastIndex, Outside };
    Kind kind = Outside;
    int i = 0, j = 0, k = 0;          // floors of x, y, z
    float fx = 0, fy = 0, fz = 0;     // coordinate minus floor
};

TrilinearCell LocateTrilinearCell(float px, float py, float pz, int X, int Y, int Z);

// The value of a byte volume at a located cell (Inside or OnLastIndex): the
// weighted sum of the eight corners with weights (1 - f or f) per axis, or
// the voxel at the floors.
double SampleTrilinear(unsigned char ***v, const TrilinearCell &c);

// Pulls a grey-value volume through a field: output voxel v takes the input
// at v + field(v) by the rule above; values above 255 become 255, others are
// truncated; positions without a value give 0. Returns UCalloc3d(X, Y, Z).
unsigned char ***WarpGreyVolumeTrilinear(unsigned char ***image, Fvector3d ***field, int X, int Y, int Z);
