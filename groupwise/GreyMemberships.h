// Tissue memberships of a grey-value volume, for the refinement stage: a
// mixture of Gaussians fitted to the histogram of the volume's non-zero grey
// values (expectation maximisation over the 256 bins, started from the
// histogram's quantiles) gives every grey value its soft membership of each
// class, darkest class first. Background voxels (grey value 0) belong to no
// class. The memberships then drive the refinement as channels, exactly as
// the smoothed one-hot channels of a label volume do, so that each subject is
// matched by its own tissue contrast rather than by its raw grey values.
//
// The fit works on the histogram only: its result does not depend on the
// number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// How the refinement turns grey values into channels.
enum class GreyRefinementModel {
    Intensity, // the grey value scaled to 0..1, one channel
    Tissue,    // soft memberships of kGreyTissueClasses tissue classes
};

constexpr int kGreyTissueClasses = 4;

// The model named by a --refine-grey word ("intensity" or "tissue");
// anything else gives Intensity.
GreyRefinementModel GreyRefinementModelNamed(const std::string &name);

struct GreyTissueMixture {
    double weight[kGreyTissueClasses] = {};
    double mean[kGreyTissueClasses] = {};
    double sigma[kGreyTissueClasses] = {};
};

// Fits the mixture to the non-zero voxels of volume (n voxels).
GreyTissueMixture FitGreyTissueMixture(const unsigned char *volume, size_t n);

// The memberships of every voxel, kGreyTissueClasses floats per voxel in
// voxel order (each in 0..1, summing to 1 where the grey value is not 0).
std::vector<float> GreyTissueMemberships(const unsigned char *volume, size_t n);
