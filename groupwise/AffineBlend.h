// The affine part of a field update, shared by the groupwise dense-field step
// and the pairwise iteration: the least-squares affine map of the driving
// points' motion, and the blend that pulls a dense field towards it.
#pragma once

#include "VoxelNeighbourhood.h"
#include "matrixQUIL.h"
#include "mvcd.h"

#include <cmath>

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

// The same blend with the reference vector of voxel (z, x, y) given by
// reference(z, x, y), so that a reference held per brain point needs no
// volume of its own.
template <class ReferenceAt>
void BlendTowardsAffineAt(Fvector3d ***current, const ReferenceAt &reference, MatrixStruct *A, float ratio, int X,
                          int Y, int Z, AffineBlendRounding rounding, unsigned char ***mask = nullptr)
{
    const double w = 0.25 + 0.65 * std::exp(-8.0 * (ratio - 1.0) * (ratio - 1.0));
    const float lambda = static_cast<float>(w / 1.2);
    const float wFloat = static_cast<float>(w);
    double **a = A->data;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                Fvector3d &d = current[z][x][y];
                if (mask && mask[z][x][y] == 0) {
                    d = {0.0f, 0.0f, 0.0f};
                    continue;
                }
                const Fvector3d &s = reference(z, x, y);
                const float p[3] = {static_cast<float>(x) + s.x, static_cast<float>(y) + s.y,
                                    static_cast<float>(z) + s.z};
                const int v[3] = {x, y, z};
                float *out[3] = {&d.x, &d.y, &d.z};
                for (int r = 0; r < 3; ++r) {
                    // A (p, 1), summed in double precision as Mat_times_Vector does.
                    double sum = 0.0;
                    for (int c = 0; c < 3; ++c)
                        sum += a[r][c] * p[c];
                    sum += a[r][3] * 1.0f;
                    if (rounding == AffineBlendRounding::WeightOverOnePointTwo) {
                        const float predicted = static_cast<float>(sum) - static_cast<float>(v[r]);
                        *out[r] = predicted + (*out[r] - predicted) * lambda;
                    } else {
                        const double predicted = sum - v[r];
                        *out[r] = static_cast<float>(predicted + (*out[r] - predicted) * wFloat / 1.2);
                    }
                }
                ClampDisplacement(d, x, y, z, X, Y, Z);
            }
}
