// The voxel work of the group-mean rounds: plain and weighted means, the
// distance of a subject to the mean and the distance between two images
// (re-warping through a field is RewarpTrilinear of TrilinearSampling.h).
//
// Volumes are addressed [z][x][y] (UCalloc3d / Falloc3d with X, Y, Z). Every
// loop runs in parallel over slices or image pairs; each output voxel or
// pair is computed alone and in a fixed order, so results do not depend on
// the number of threads.
#pragma once

#include "TrilinearSampling.h"
#include "mvcd.h"

#include <vector>

// Subjects are byte volumes; their values enter the sums as floats.
// mean = (sum of the n volumes) / n, voxel by voxel, summed in subject order.
void PlainMean(const std::vector<unsigned char ***> &subjects, float ***mean, int X, int Y, int Z);
// mean = sum of w[i] * subject i (the weights are normalised by the caller).
void WeightedMean(const std::vector<unsigned char ***> &subjects, const float *w, float ***mean, int X, int Y,
                  int Z);

// Mean of ((mean - subject) / 255)^2 over the voxels where either exceeds
// 0.01, accumulated in double; 0 when no voxel does.
double DistanceToMean(float ***mean, unsigned char ***subject, int X, int Y, int Z);

// Mean squared byte difference over the voxels where either volume is
// non-zero, summed exactly in 64-bit integers; 0 for two blank volumes.
float ImageDistance(unsigned char ***a, unsigned char ***b, int X, int Y, int Z);

// The symmetric matrix of ImageDistance over every pair of the volumes
// (diagonal 0), computed in parallel over the pairs. dist has at least
// volumes.size() rows of as many columns.
void ImageDistanceMatrix(const std::vector<unsigned char ***> &volumes, float **dist, int X, int Y, int Z);

// Each float truncated toward zero and kept within 0..255, written as raw bytes.
void WriteFloatVolumeAsBytes(const char *path, float ***v, int X, int Y, int Z);
// Floats as bytes: truncated toward zero, within 0..255.
void FloatsToBytes(float ***in, unsigned char ***out, int X, int Y, int Z);

// ---- the mean kept at the centre of the group ----
// A subject's field pulls it onto the mean: mean voxel q corresponds to the
// subject's point q + u(q). Where the subjects' average field a is not zero
// the mean has moved away from the group's centre (each round inherits and
// adds the bias of the last). With v the inverse displacement of a
// (q + v(q) + a(q + v(q)) = q), the fields u o (id + v) + v have the identity
// as their average correspondence: the inputs pulled through them, once from
// the originals, give the centred mean.

// Adds field to sum voxel by voxel (components in voxels).
void AddField(Fvector3d ***field, Fvector3d ***sum, int X, int Y, int Z);
// v(q) = -a(q + v(q)) solved by fixed-point steps from v = -a (a sampled
// trilinearly, 0 outside the grid); steps >= 1.
void InverseDisplacement(Fvector3d ***a, Fvector3d ***v, int X, int Y, int Z, int steps);
// out(q) = v(q) + u(q + v(q)) (u sampled trilinearly, 0 outside the grid):
// first v, then u.
void ComposeAfter(Fvector3d ***u, Fvector3d ***v, Fvector3d ***out, int X, int Y, int Z);
// The largest and the mean length (voxels) of the field over the voxels
// where mask exceeds 0.01 (0 and 0 without such voxels).
struct FieldLength {
    double mean = 0, largest = 0;
};
FieldLength FieldLengthOver(Fvector3d ***field, float ***mask, int X, int Y, int Z);
