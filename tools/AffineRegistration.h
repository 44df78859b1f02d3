// Twelve-parameter affine registration by least squares of intensities.
//
// Finds T (reference millimetres -> input millimetres) minimising the mean
// over the reference grid (a regular subsample of at most about 200000 voxels
// on large grids) of (input(T(p)) - reference(p))^2, the input being
// 0 outside its grid. Start: centres of mass aligned; a grid search over
// rotations within the given ranges at the coarsest level; then
// Levenberg-Marquardt over all twelve parameters on an image pyramid.
#pragma once

#include "ToolSupport.h"

#include <array>
#include <vector>

using Affine = std::array<std::array<double, 4>, 4>;

struct AffineSearchRanges {
    // Degrees, about the first, second and third header axes.
    double lo[3] = {-90.0, -90.0, -90.0};
    double hi[3] = {90.0, 90.0, 90.0};
};

struct AffineResult {
    Affine referenceToInput;  // millimetres to millimetres
    double cost = 0.0;        // mean squared difference at the finest level
    int levels = 0;
};

AffineResult RegisterAffine(const Volume &reference, const Volume &input, const AffineSearchRanges &ranges);

Affine InvertAffine(const Affine &m);

// The input on the grid of reference: voxel (i, j, k) takes the input at
// referenceToInput(i sx, j sy, k sz) (millimetres), nearest neighbour or
// trilinear; 0 outside the input.
std::vector<float> ResampleAffine(const Grid &reference, const Volume &input, const Affine &referenceToInput,
                                  bool nearest);
