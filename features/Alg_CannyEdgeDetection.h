// Edge strength of a volume from 2D Canny passes: Gaussian-smoothed separable
// gradients, non-maximum suppression along the gradient direction, no
// hysteresis. Slices are taken across z and x (and optionally y) and merged by
// the voxel-wise maximum. The class keeps no state.
#pragma once

#include "mvcd.h"

// True when the in-plane sizes can go through the edge detection, which reads
// and writes N x N slices (X = Y = N).
bool CannySlicesAreSquare(int X, int Y);

// Throws std::invalid_argument with a message naming both sizes when the
// slices are not square. Callers (dialogs, command line) run it before any work.
void RequireSquareCannySlices(int X, int Y);

class Alg_CannyEdgeDetection {
public:
    // Value of the y-slice switch that merges the y-slice pass into the result.
    static constexpr int YSlicePassOn = 250;
    // Longest kernel the pass builds.
    static constexpr int MaxKernelLength = 20;

    Alg_CannyEdgeDetection() = default;
    ~Alg_CannyEdgeDetection() = default;

    // Smoothing kernel g and derivative kernel d for sigma (arrays of
    // MaxKernelLength entries); returns the kernel length n (2 .. 20).
    // g is normalised so that the full symmetric kernel sums to 2, d so that
    // |d[1]| + ... + |d[n-1]| = 1 (d[0] = 0).
    static int BuildKernels(float sigma, double *g, double *d);

    // One 2D pass over a row-major image of W columns and H rows (index r*W + c).
    // Writes the thinned magnitude min(255, floor(1.5*m)) into edge and
    // floor((atan2(a, b) + pi) * 24) into orientation at edge pixels only (clear
    // edge before each call), and min(255, floor(1.5*m)) into magnitude at every
    // pixel at least n from the border. The column derivative is dumped as
    // floats to "diagnostics/canny2D.img" of the working directory (one whole file per
    // pass, written under a lock). Throws std::bad_alloc when a working array
    // cannot be allocated and FileError when the dump cannot be written.
    void Canny_core(float sigma, int W, int H, const unsigned char *image, unsigned char *magnitude,
                    unsigned char *edge, unsigned char *orientation);

    // Combined edge strength of an N x N x Z volume (in and out addressed
    // [z][x][y], out allocated by the caller with the same sizes). The z-slice
    // and x-slice passes are always merged; the y-slice pass only when
    // ySliceSwitch == YSlicePassOn. The slices must be square: pass N = X = Y.
    void Cubic_edgeDetectionBythree2DcannyMethod(unsigned char ***in, unsigned char ***out, float sigma,
                                                 int ySliceSwitch, int N, int Z);
};
