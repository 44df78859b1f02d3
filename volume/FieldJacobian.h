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

struct JacobianRange {
    FoldingShare folding;
    double min = 0.0, max = 0.0; // over the voxels looked at (0 when there are none)
};

// The folding share with the smallest and largest determinant, over the same
// voxels. Runs in parallel over slices; the result does not depend on the
// number of threads.
JacobianRange JacobianDeterminantRange(Fvector3d ***field, unsigned char ***mask, int X, int Y, int Z);

// Inverse consistency of a pair of fields f (from space A) and g (from space
// B): for every voxel x of A inside the mask, y = x + f(x) and the error is
// |y + g(y) - x| in voxels, g sampled trilinearly by the pipelines' rule
// (TrilinearSampling.h). Voxels whose y has no value there are skipped.
struct InverseConsistency {
    long long voxels = 0;  // voxels with an error
    long long skipped = 0; // mask voxels whose y fell outside
    double mean = 0.0;
    double p95 = 0.0;      // 95th percentile (nearest rank)
    double max = 0.0;
};
InverseConsistency InverseConsistencyError(Fvector3d ***f, Fvector3d ***g, unsigned char ***mask, int X, int Y,
                                           int Z);
