// Parameter record of the groupwise engines and the per-subject record that
// correspondence detection hands to its matching functions.
#pragma once

#include <string>
#include <vector>

struct Definition_of_Groupwise {
    float Deform_RATE[3];
    int search_resolution[3];
    int iter[3];
    float SamplingFactor;
    float Affine_Degree;
    float MatchingDegreeOfMdlOnImgEdge;
    float PointSimilarity;
    float smoothFactor;
    bool ReadFieldFromFile;
    int EdgePreservingSmthTimes;
    int ImageSizeX, ImageSizeY, ImageSizeZ;
    float ConfidenceOnLastDeformation;
    bool BigVentricle;
    bool YoungBrain;
    char OutputDirectory[300];
    float DfmSmthCoeff;
    int DfmSmthTimes;
    int ResolutionLevel = 0;
    char SubjectPrefix[300];
    bool OriginalImageInput;
    int SubjectNumber;
    int InitialSubjectID;
    bool InverseForce;
    float TopPercentInitial;
    float CannySigma;
    float EdgeQuantile;
    float TopPercentMax;
    int CannyYSliceSwitch;
    char DeformSuffix[300];
    float TemporalSmthCoeff;
    // Correspondence detection visits every DrivingVoxelStride[level]-th
    // driving voxel of a subject (3 by default; 1 visits them all).
    int DrivingVoxelStride[3];
    // Quick mode: each subject is compared, at every iteration, with this many
    // of the others (a window that turns by as many every iteration) instead
    // of all of them; 0 compares with every other subject.
    int QuickPartners;
    // Rounds of the label-aware refinement after the finest level (0: none).
    int RefinementRounds;
    // The refinement works on the box around every subject's tissue (true)
    // instead of the whole grid.
    bool RefinementOnBrain;
    // Gaussian width in voxels of the smoothing of every refinement step.
    float RefinementStepSigma;
    // ... and of the smoothing of the accumulated refinement.
    float RefinementFieldSigma;
    // Grey-value runs: the refinement moves tissue memberships of the grey
    // values instead of the grey values.
    bool RefinementTissueModel;

    Definition_of_Groupwise();
    ~Definition_of_Groupwise() = default;
    // Every default of the record; ResolutionLevel is left as it is.
    void SetDefaultParm();

    // Per-level view: full sizes shifted right by (2 - ResolutionLevel).
    int LevelSizeX() const { return ImageSizeX >> (2 - ResolutionLevel); }
    int LevelSizeY() const { return ImageSizeY >> (2 - ResolutionLevel); }
    int LevelSizeZ() const { return ImageSizeZ >> (2 - ResolutionLevel); }
    int SamplingStep() const { return static_cast<int>(SamplingFactor); }
};

struct Structure_Definition_of_SubVolumnParm {
    int SearchRadius;
    int SearchStep;
    float SimilarityThreshold;
    bool BigVentricle;
    int SampleStep;
    int ImageX, ImageY, ImageZ;
    float SubVolumeSize;
    bool YoungBrain;
    float BestSimilarity;
    float MinDist;
    float smoothFactor;
    float DeformRate;
    int ResolutionLevel;
    float RegionSimilarity;
};

// Partners per subject and iteration in the quick mode.
constexpr int kQuickPartners = 4;
// The most rounds the refinement stage takes.
constexpr int kMaxRefinementRounds = 200;

// SamplingFactor 4, 2, 1; ResolutionLevel = level; ReadFieldFromFile = level > 0.
void SetGroupwiseLevel(Definition_of_Groupwise &d, int level);
