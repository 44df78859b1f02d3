// The affine part of a field update, shared by the groupwise dense-field step
// and the pairwise iteration: the least-squares affine map of the driving
// points' motion, and the blend that pulls a dense field towards it.
#pragma once

#include "mvcd.h"

struct MatrixStruct;

// A = (T Ft)(F Ft)^-1, F and T the 4 x n matrices of the homogeneous
// positions from and to (one column a point): the least-squares affine map
// carrying from to to. With printSteps, F Ft, T Ft and the inverse of F Ft
// are printed (Mat_Print) as they are formed. Throws NumericalError
// ("gaussj: Singular Matrix-2") when the from positions do not span space.
void FitAffineMap(const Fvector3d *from, const Fvector3d *to, int n, MatrixStruct *A, bool printSteps);

// How the blend rounds; the two engines differ only here.
enum class AffineBlendRounding {
    // The groupwise dense field: lambda = (float)(w / 1.2); the affine
    // prediction a rounded to float; d = a + (d - a) lambda in single precision.
    WeightOverOnePointTwo,
    // The pairwise iteration: w rounded to float; a in double precision;
    // d = (float)(a + (d - a) w / 1.2), the product and quotient in double.
    WeightThenDivide,
};

// For every voxel v (z, then x, then y) with current vector d and reference
// vector s: a = A (v + s) - v, the affine prediction of its displacement;
// d = a + (d - a) w / 1.2 with w = 0.25 + 0.65 exp(-8 (r - 1)^2); then d is
// clamped so that v + d stays inside the volume. With a mask, voxels whose
// mask byte is 0 get the zero vector instead.
void BlendTowardsAffine(Fvector3d ***current, Fvector3d ***reference, MatrixStruct *A, float ratio, int X, int Y,
                        int Z, AffineBlendRounding rounding, unsigned char ***mask = nullptr);
