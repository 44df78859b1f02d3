// Attribute vectors of tissue label volumes (WM 250, GM 150, ventricle 50,
// CSF 10, background 0) and the neighbourhood walks that compare them.
//
// ImgAttribute bytes for label volumes:
//   Edge  - edge code (255/180 WM next to GM/ventricle, 120/100 GM next to CSF/ventricle)
//   Tiss  - the label as read
//   Geom  - share of non-WM voxels in the sphere of radius R, 0..255 (edge voxels only)
//   VNvlm - share of ventricle voxels in the sphere
//   CSFBG - share of CSF-or-background voxels in the sphere
#pragma once

#include "AttributeSimilarity.h" // SimilarityBetweenTwoGMIs
#include "mvcd.h"

#include <vector>

// Writes Edge of every voxel of an attribute volume whose Tiss bytes hold labels.
void Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(ImgAttribute ***volume, int X, int Y, int Z);

// Offsets (x, y, z) with x^2 + y^2 + z^2 <= R^2, x outermost, z innermost, each
// component divided by its voxel-size factor. Radii up to 13.
std::vector<Fvector3d> SphereOffsets(int R, float xres, float yres, float zres);

// Writes Geom, VNvlm, CSFBG from Edge and Tiss; run after the edge pass.
// Visits the voxels at least R / zres from the z borders and R / xres from
// the x and y borders.
void Compute_GeometricFeatures_Groupwise(ImgAttribute ***volume, int R, int X, int Y, int Z, float xres,
                                         float yres, float zres);
// The same with a margin per axis: (int)(R / xres), (int)(R / yres), (int)(R / zres).
void Compute_GeometricFeatures_PerAxisMargins(ImgAttribute ***volume, int R, int X, int Y, int Z, float xres,
                                              float yres, float zres);

// Attribute rows of every subject at the level's brain points (parallel over subjects).
void PrepareSubjectFeature(unsigned char ****images, ImgAttribute **attributes, int subjectNum,
                           Ivector3d *brainPoints, int brainPointNum, int R, int X, int Y, int Z, float xres,
                           float yres, float zres);

// All offsets of a cube of width 2*floor(size/2)+1 in order of increasing
// Chebyshev radius; hood needs room for (2*floor(size/2)+1)^3 entries.
void calculate_hood_byIncreasingRadius(Ivector3d *hood, int size, int *count, float xres, float yres,
                                       float zres);

// Same as a vector.
std::vector<Ivector3d> HoodByIncreasingRadius(int size);
