/*
 * Gives the engine's parameter record its starting values and switches it between resolution
 * levels. FillGroupwiseDefinition calls SetDefaultParm first and then overwrites part of it, for
 * instance the 50 iterations, so defaults here show through only for fields it leaves alone.
 */
#include "Groupwise_Def.h"

#include <cstring>
#include <string>

Definition_of_Groupwise::Definition_of_Groupwise()
{
    SetDefaultParm();
}

// ResolutionLevel is not touched, so a reused record keeps its last level, and its LevelSize
// results, until SetGroupwiseLevel runs.
void Definition_of_Groupwise::SetDefaultParm()
{
    for (int i = 0; i < 3; ++i) {
        Deform_RATE[i] = 0.05f;
        search_resolution[i] = 2;
        iter[i] = 50;
        DrivingVoxelStride[i] = 3;
    }
    SamplingFactor = 1.0f;
    Affine_Degree = 0.2f;
    MatchingDegreeOfMdlOnImgEdge = 0.6f;
    PointSimilarity = 0.8f;
    smoothFactor = 0.5f;
    ReadFieldFromFile = false;
    EdgePreservingSmthTimes = 1;
    ImageSizeX = 256;
    ImageSizeY = 256;
    ImageSizeZ = 124;
    ConfidenceOnLastDeformation = 1.0f;
    BigVentricle = false;
    YoungBrain = false;
    std::memset(OutputDirectory, 0, sizeof OutputDirectory);
    DfmSmthCoeff = 0.5f;
    DfmSmthTimes = 1;
    std::memset(SubjectPrefix, 0, sizeof SubjectPrefix);
    std::strcpy(SubjectPrefix, "na");
    OriginalImageInput = false;
    SubjectNumber = 2;
    InitialSubjectID = 1;
    InverseForce = false;
    TopPercentInitial = 0.26f;
    CannySigma = 1.5f;
    EdgeQuantile = 0.25f;
    TopPercentMax = 0.65f;
    CannyYSliceSwitch = 0;
    std::memset(DeformSuffix, 0, sizeof DeformSuffix);
    std::strcpy(DeformSuffix, "_deform.img");
    TemporalSmthCoeff = 1.0f;
    QuickPartners = 0;
    RefinementRounds = 0;
    RefinementOnBrain = false;
    RefinementStepSigma = 1.0f;
    RefinementFieldSigma = 0.5f;
    RefinementTissueModel = false;
}

void SetGroupwiseLevel(Definition_of_Groupwise &d, int level)
{
    // Level must be 0 to 2, as 3 would shift by a negative count. Level 0 gives 1 << 2 = 4.
    d.SamplingFactor = static_cast<float>(1 << (2 - level));
    d.ResolutionLevel = level;
    d.ReadFieldFromFile = level > 0;
}
