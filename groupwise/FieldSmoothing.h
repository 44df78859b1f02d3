// The two smoothers of a dense displacement field, shared by the groupwise
// and pairwise engines: a plain relaxation towards the neighbourhood mean over
// the whole volume, and an edge-preserving one over the tissue voxels whose
// strength falls as a level proceeds. Both update the field in place in volume
// order (z, x, y), clamp every updated vector into the volume, and treat
// ventricle-boundary voxels (edge codes 100 and 180) specially once two or
// more edge-preserving passes are asked for. They print nothing.
#pragma once

#include "mvcd.h"

// P plain passes with factor f over every voxel; E >= 2 switches the
// ventricle-boundary rule on (steps there are shortened to length 3). The
// attribute volume supplies the Edge codes.
void SmoothDeformationField(Fvector3d ***field, ImgAttribute ***attributes, int X, int Y, int Z, int E, int P,
                            float f);

// E edge-preserving passes with weight 0.75 - 0.25 ratio^2 over the voxels
// whose Tiss is non-zero (others are left as they are); with E > 1
// ventricle-boundary neighbours count twice and ventricle-boundary voxels move
// a hundredth as far. The driving-point list is not used.
void SmoothDeformationFieldWithEdgePreserving_OPENMP(Ivector3d *driving, int drivingNum, Fvector3d ***field,
                                                     ImgAttribute ***attributes, int X, int Y, int Z, float ratio,
                                                     int E);
