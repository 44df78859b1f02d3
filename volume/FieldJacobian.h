// Regularity of a dense deformation field: the Jacobian determinant of the
// map x -> x + field(x), from central differences (one-sided at the borders).
// A determinant of 0 or less means the map folds space there.
#pragma once

#include "mvcd.h"

// det(I + grad field) at voxel (x, y, z).
double JacobianDeterminant(Fvector3d ***field, int x, int y, int z, int X, int Y, int Z);

struct FoldingShare {
    long long voxels = 0;  // voxels looked at (inside the mask)
    long long folded = 0;  // of those, with a determinant of 0 or less
    double share() const { return voxels ? static_cast<double>(folded) / static_cast<double>(voxels) : 0.0; }
};

// Counts the voxels whose mask byte is non-zero (every voxel without a mask)
// and those of them with a non-positive determinant.
FoldingShare NonPositiveJacobianShare(Fvector3d ***field, unsigned char ***mask, int X, int Y, int Z);
