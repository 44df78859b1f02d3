// Attribute vectors of grey-value volumes and the choice of their driving voxels.
//
// Byte meanings for intensity volumes (all normalised to 0..255 inside the
// statistics box): Edge = standard deviation of the intensities in a sphere
// around the voxel (the "variance attribute"), Tiss = intensity, Geom = mean
// intensity in the sphere, VNvlm = contrast (mean above the mean minus mean at
// or below it), CSFBG = edge strength of the 3D Canny edge volume.
//
// Brain points and the index volume (voxel -> brain-point number, -1 elsewhere)
// are built by the mask step of the groupwise engines and passed in here.
#pragma once

#include "AttributeSimilarity.h" // IntensitySimilarity
#include "mvcd.h"

#include <vector>

// Driving-voxel selection record of one subject.
struct IntensityKESTRAAttributeThreshold {
    unsigned char Variance_UP;                   // drives if Edge is above this
    unsigned char CannyEdge_UP;                  // drives if CSFBG is above this
    unsigned char CannyMinimalRequiredEdgeValue; // lower end of the search for CannyEdge_UP
};

// The parameters the intensity attributes read, copied by the engine from its
// parameter record (defaults are the record's defaults).
struct IntensityFeatureSettings {
    float CannySigma = 1.5f;
    int CannyYSliceSwitch = 0;
    float EdgeQuantile = 0.25f;
    float TopPercentInitial = 0.26f;
    float TopPercentMax = 0.65f;
};

// Sphere ("bubble") offsets for radius R: for every integer (i, j, k) with
// i^2 + j^2 + k^2 <= R^2 (i outermost, k innermost) the entry
// (x = i, y = j, z = k / 1.5). Components are truncated towards zero when used.
// Every occurrence counts: the list's size is the N of the statistics.
std::vector<Fvector3d> BuildIntensityBubble(int R);

// Steps of the per-subject computation, each usable on its own.
//
// Copies the intensities into Tiss; then, for every tissue voxel (Tiss != 0)
// of the statistics box (R <= x < X - R, R <= y < Y - R,
// floor(R / 1.5) <= z < Z - floor(R / 1.5)), fills Geom (mean), Edge (standard
// deviation) and VNvlm (contrast; 0 for a sphere of one intensity) from the
// sphere of radius R. Other voxels keep Edge, Geom and VNvlm as they were.
void ComputeIntensityStatistics(unsigned char ***image, ImgAttribute ***attributes, int R, int X, int Y, int Z);

// Smallest v in 1..255 whose share of the non-zero edge voxels (those of value
// 1..v) reaches edgeQuantile; 0 when there is none or no voxel has an edge.
// Prints "total=%f" with the number of non-zero edge voxels.
unsigned char MinimalRequiredEdgeValue(unsigned char ***edges, int X, int Y, int Z, float edgeQuantile);

// Scales every byte of the tissue voxels of the statistics box by 255 / (the
// byte's maximum over those voxels, at least 1), capped at 255, and prints the
// maxima ("MaxAttribute.Tiss=%d" ...). Voxels outside keep their bytes.
void NormaliseIntensityAttributes(ImgAttribute ***attributes, int R, int X, int Y, int Z);

// Attribute rows and threshold records of every subject.
//   images[s]       grey-value volume of subject s (X x Y x Z, [z][x][y])
//   attributes[s]   row of brainPointCount entries, filled here
//   thresholds[s]   record of subject s: CannyMinimalRequiredEdgeValue,
//                   CannyEdge_UP and Variance_UP are set here (CannyEdge_UP keeps
//                   its incoming value when the edge search cannot run)
// R is the sphere radius. Runs as an OpenMP loop over subjects (static
// schedule); writes the diagnostic dump "Canny.img" (one whole edge volume,
// written under a lock) into the diagnostics folder of the working directory.
// Throws std::invalid_argument when X != Y (the edge detection needs square
// slices), FileError when a dump cannot be written, std::bad_alloc on memory
// exhaustion.
void PrepareIntensitySubjectFeature(unsigned char ****images, ImgAttribute **attributes,
                                    IntensityKESTRAAttributeThreshold *thresholds, int subjectCount,
                                    Ivector3d *brainPoints, int brainPointCount, int R, int X, int Y, int Z,
                                    const IntensityFeatureSettings &settings);

// Threshold search over a whole attribute volume (every voxel visited).
void SearchThresholdForObtainingTopXPercentOfDrivingVoxels(ImgAttribute ***attributes,
                                                           IntensityKESTRAAttributeThreshold &threshold,
                                                           float fraction, int X, int Y, int Z);

// The same search over the brain points of one subject: voxels of the index
// volume holding k >= 0 visit row[k], in [z][x][y] order; -1 is skipped.
void SearchThresholdForObtainingTopXPercentOfDrivingVoxels2(ImgAttribute *row, int ***index,
                                                            IntensityKESTRAAttributeThreshold &threshold,
                                                            float fraction, int X, int Y, int Z);

// Selection rule: brain point k drives when row[k].Edge > Variance_UP or
// row[k].CSFBG > CannyEdge_UP.
bool IsIntensityDrivingVoxel(const ImgAttribute &a, const IntensityKESTRAAttributeThreshold &threshold);

// Counts the driving brain points of one subject into count.
void ComputeDrivingVoxel_Intensity(int &count, ImgAttribute *row, const IntensityKESTRAAttributeThreshold &threshold,
                                   Ivector3d *brainPoints, int brainPointCount, int X, int Y, int Z);

// Writes their coordinates in brain-point order into list (allocated by the
// caller with the counted size); returns the number written.
int SelectrivingVoxel_Intensity(Ivector3d *list, ImgAttribute *row, const IntensityKESTRAAttributeThreshold &threshold,
                                Ivector3d *brainPoints, int brainPointCount, int X, int Y, int Z);

// Counts and selects the driving voxels of every subject with its record.
// drivingPoints[s] is released with free() when not null and replaced by a new
// list from Ivector3dalloc1d (null when the count is 0); drivingCounts[s] gets
// the count.
void SelectAllDrivingVoxels_Intensity(ImgAttribute **attributes, const IntensityKESTRAAttributeThreshold *thresholds,
                                      int subjectCount, Ivector3d *brainPoints, int brainPointCount, int X, int Y,
                                      int Z, Ivector3d **drivingPoints, int *drivingCounts);

// Ratio of the iteration before iteration i of n: (i - 1) / n in single
// precision, 0 for i = 0.
float PreviousIterationRatio(int iteration, int iterations);

// Fraction of driving voxels for the ratio r:
// min(topPercentMax, topPercentInitial + r^2 * (1 - topPercentInitial)).
float IntensityDrivingFraction(float r, float topPercentInitial, float topPercentMax);

// Lower end of the edge search for the ratio r: floor(m0 * (1 - r^16)).
unsigned char IntensityMinimalEdgeValue(unsigned char m0, float r);

// Called by the engine at the start of iteration i of n. When the previous
// ratio exceeds 0.5 it prints "focus change!", and for every subject sets the
// minimal edge value from m0[s], searches the thresholds over the brain points
// (row form) with the widened fraction, and counts and selects the driving
// voxels anew (lists replaced as in SelectAllDrivingVoxels_Intensity).
// Returns true when the driving voxels were rebuilt.
bool RefocusDrivingVoxels_Intensity(int iteration, int iterations, ImgAttribute **attributes, int ***index,
                                    IntensityKESTRAAttributeThreshold *thresholds, const unsigned char *m0,
                                    int subjectCount, Ivector3d *brainPoints, int brainPointCount, int X, int Y,
                                    int Z, const IntensityFeatureSettings &settings, Ivector3d **drivingPoints,
                                    int *drivingCounts);

// Edge-difference gate for the point-similarity threshold s: (1 - s) * 255.
float IntensityEdgeDifferenceGate(float similarityThreshold);
