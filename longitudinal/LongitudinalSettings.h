// The settings of a longitudinal run as its front ends collect them (the
// dialog, the command, the benchmark), and how they fill the record the
// multiple-sequence driver reads; the engines read only that record.
#pragma once

#include "Groupwise_Def.h"

// The settings of a longitudinal run, as the dialog and the command line
// collect them. Each field is declared, with its default, range, option and
// run.json key, in LongitudinalSettingsTable (LongitudinalSettingsTable.h);
// construction gives every declared default.
struct LongitudinalSettings {
    // Of the baselines' groupwise levels (the record carries them).
    int iterations;
    float deformationRate;
    float pointSimilarity;
    float regionSimilarity;
    float spatialSmoothness;
    float temporalSmoothness;
    // Iterations a level of the registrations to the baseline and between
    // consecutive time points (Alg_4DRegistration::SetPairwiseIterations).
    int spatialIterations;
    int temporalIterations;
    // Every time point aligned affinely to the first one first.
    bool linear;

    LongitudinalSettings();
};

// Puts the settings into the record: iterations and deformation rate for every
// level, the similarities and both smoothness coefficients.
void FillLongitudinalDefinition(Definition_of_Groupwise &d, const LongitudinalSettings &s);

