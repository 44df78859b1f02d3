// Parameters of a group-mean registration run and of one demons run.
#pragma once

#include "errors.h"

#include <string>

// Smoothing sigma and the iterations of the three resolution levels of one
// external demons run ("-s" and "-i LOWxMIDxHIGH").
struct DEMONS_PARMS {
    float Sigma = 2.0f;
    int IterLow = 8;
    int IterMid = 6;
    int IterHigh = 4;
};

// The record filled by the group-mean dialog and the command line. Fields
// marked "not read" exist for the command-line form of the record and keep
// their defaults.
class Definition_of_Atlas {
public:
    Definition_of_Atlas() { SetDefaultParm(); }
    void SetDefaultParm();

    // Sets the image size from an Analyze header's three dimensions. The raw
    // volumes are addressed [z][x][y] with y the file's fastest axis, so the
    // header's first dimension is the record's Y and its second the record's X.
    void SetImageSizeFromHeader(int headerDim1, int headerDim2, int headerDim3);

    std::string SubjectsPrefix;   // not read
    float PopulationSigma;        // initial temperature and temperature step of the sharp mean
    int SubjectNum;               // number of subjects N
    int PatchSearchRadius;        // not read
    int LocalPatchSize;           // not read
    int ImageSizeX, ImageSizeY, ImageSizeZ;
    float Alpha;                  // not read
    int IterationNum;             // group-mean rounds
    int Beta;                     // not read
    int Step;                     // not read
    bool Unused;                  // not read
    int HistogramBins;            // not read
    float Lemda;                  // not read
    bool LocalWeighting;          // not read
    std::string InitialFile;      // not read
    bool UseMST;                  // register along the minimum spanning tree
    int DemonsIterLow, DemonsIterMid, DemonsIterHigh;
    float DemonsSigma;
    bool HistogramMatching;       // " -e" on every demons command
    // Options of this system beyond the workbench's record (off by default):
    // keep the mean at the centre of the group (after every round the next
    // round's target is the mean pulled through the inverse of the subjects'
    // average field), and let the sharp mean's temperature act on each
    // distance divided by the smallest one.
    bool CentreMean;
    bool RelativeDistances;
};

// A group-mean run that cannot be carried out: a record or subject list no
// run can use (fewer than two subjects, a temperature that is not positive, an
// input the run would overwrite), or a tool whose output the run needs failed.
class AtlasError : public OrvaneError {
public:
    using OrvaneError::OrvaneError;
    // The message on standard error.
    void printReport() const override;
};

// Throws AtlasError unless the record describes a run that can be
// carried out: at least two subjects, a positive image size, rounds and
// demons iterations not negative, a demons sigma not negative, and for the
// sharp mean a positive initial temperature.
void CheckAtlasParameters(const Definition_of_Atlas &atlas, bool sharpMean);
