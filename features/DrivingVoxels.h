// Brain points, the index volume and the choice of driving voxels of
// label volumes, with the threshold schedule of one resolution level.
#pragma once

#include "mvcd.h"

struct Threshold {
    unsigned char Geom_UP;
    unsigned char GeomBand_UP;
    unsigned char VNvlm_UP;
    unsigned char Reserved;
    unsigned char CSFBG_UP;
};

// Every voxel within Chebyshev distance e of a non-zero voxel of any subject,
// listed in [z][x][y] order; index[z][x][y] = its number, -1 elsewhere.
// Returns the number of brain points.
int SetupMaskImage(unsigned char ****images, int subjectNum, int ***index, Ivector3d *brainPoints, int X, int Y,
                   int Z, int e);

// The selection rule for one attribute vector.
bool IsDrivingPoint(const ImgAttribute &a, const Threshold &t);

int ComputeSubjectDrivingPointNum(ImgAttribute *attributes, Threshold t, int brainPointNum, bool dump);
// Writes the selected points in brain-point order; with dump, also writes
// "Obj_Driving_Point.img" (255 at every selected point) to the diagnostics folder
// of the working directory.
int SelectSubjectDrivingPoint(Ivector3d *driving, ImgAttribute *attributes, Threshold t, Ivector3d *brainPoints,
                              int brainPointNum, int X, int Y, int Z, bool dump);

// Threshold before the first iteration of a level.
Threshold InitialDrivingThreshold();
// Threshold once the previous iteration's ratio r exceeds 0.5.
Threshold LateDrivingThreshold(float r);
