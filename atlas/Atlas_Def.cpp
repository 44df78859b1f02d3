/*
 * Fills the run's parameter record with defaults, maps an image header's dimensions onto the
 * record's axes, and rejects a record that no run can use. The record's constructor applies the
 * defaults, callers then overwrite what they know, and CheckAtlasParameters belongs after that. It
 * throws at the first rule broken, so one error is reported at a time.
 */
#include "Atlas_Def.h"

#include <cmath>
#include <cstdio>

void Definition_of_Atlas::SetDefaultParm()
{
    SubjectsPrefix = "SUBJECTS_PREFIX";
    PopulationSigma = 1.0f;
    SubjectNum = 16;
    PatchSearchRadius = 3;
    LocalPatchSize = 8;
    ImageSizeX = 300;
    ImageSizeY = 300;
    ImageSizeZ = 256;
    Alpha = 0.01f;
    IterationNum = 10;
    Beta = 128;
    Step = 4;
    Unused = false;
    HistogramBins = 32;
    Lemda = 1.0f;
    LocalWeighting = false;
    InitialFile = "Initial.img";
    UseMST = false;
    DemonsIterLow = 8;
    DemonsIterMid = 6;
    DemonsIterHigh = 4;
    DemonsSigma = 2.0f;
    HistogramMatching = false;
    CentreMean = false;
    RelativeDistances = false;
}

void Definition_of_Atlas::SetImageSizeFromHeader(int headerDim1, int headerDim2, int headerDim3)
{
    // The first two dimensions swap places: a 200 x 240 x 180 header gives X = 240, Y = 200, Z =
    // 180.
    ImageSizeX = headerDim2;
    ImageSizeY = headerDim1;
    ImageSizeZ = headerDim3;
}

void AtlasError::printReport() const
{
    // Pushes out buffered normal output first, so that the error appears after it when both
    // streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", what());
}

void CheckAtlasParameters(const Definition_of_Atlas &a, bool sharpMean)
{
    if (a.SubjectNum < 2)
        throw AtlasError("group-mean registration needs at least 2 subjects, got " +
                              std::to_string(a.SubjectNum));
    if (a.ImageSizeX <= 0 || a.ImageSizeY <= 0 || a.ImageSizeZ <= 0)
        throw AtlasError("image size " + std::to_string(a.ImageSizeX) + "x" + std::to_string(a.ImageSizeY) +
                              "x" + std::to_string(a.ImageSizeZ) + " is not a volume");
    // Zero rounds is accepted.
    if (a.IterationNum < 0)
        throw AtlasError("the number of rounds cannot be negative");
    if (a.DemonsIterLow < 0 || a.DemonsIterMid < 0 || a.DemonsIterHigh < 0)
        throw AtlasError("demons iteration counts cannot be negative");
    // The negated comparison catches NaN, and isfinite rejects infinity.
    if (!(a.DemonsSigma >= 0.0f) || !std::isfinite(a.DemonsSigma))
        throw AtlasError("the demons sigma must be a number of 0 or more");
    // Without the sharp mean the temperature is not checked at all.
    if (sharpMean && (!(a.PopulationSigma > 0.0f) || !std::isfinite(a.PopulationSigma)))
        throw AtlasError("the initial temperature of the sharp mean must be above 0");
}
