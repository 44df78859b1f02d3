// Field inversion by forward splatting, split into slabs of the target volume
// that threads fill side by side.
//
// Every brain point's neighbourhood is sampled at 125 sub-voxel positions,
// each carried by the field to its target, and the inverse at a voxel is
// minus the weighted mean of the displacements that land near it. A slab owns
// the accumulators of a range of target slices; it walks, in brain-point
// order, every row of brain points whose sub-samples can land in it (a bound
// from the largest z displacement around the row) and adds only the corners
// that fall in its slices. Every accumulator thus receives the same terms in
// the same order whatever the number of slabs or threads, and the result has
// the same bytes as one sequential sweep.
#pragma once

#include "mvcd.h"

// current and inverse: per brain point (entry k at brainPoints[k]); the
// brain points are listed in [z][x][y] order. slabs < 1: one slab per thread
// of the OpenMP team that a parallel region would start here.
void InvertFieldBySplatting(const Fvector3d *current, Fvector3d *inverse, const Ivector3d *brainPoints, int n,
                            int X, int Y, int Z, int slabs = 0);
