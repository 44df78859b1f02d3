// The settings of a groupwise run as its front ends collect them (the dialog,
// the commands, the benchmarks), the named presets, and how they fill the
// engine's record. The settings are declared, each with its default, range,
// option and run.json key, in GroupwiseSettingsTable; the engine itself reads
// only Definition_of_Groupwise.
#pragma once

#include "Groupwise_Def.h"

#include <string>
#include <vector>

class RunRecord;

// The groupwise dialog's settings, as the dialog and the command line collect
// them. Each field is declared, with its default, range, option and run.json
// key, in GroupwiseSettingsTable (GroupwiseSettingsTable.h); construction gives
// every declared default.
struct GroupwiseSettings {
    int iterations;
    float pointSimilarity;
    float regionSimilarity;
    float deformationRate;
    float smoothness;
    bool largeDeformation;
    bool consistentCorrespondence;
    // Beyond the workbench's settings: every n-th driving voxel is visited at
    // the finest level (as at the other levels by default).
    int finestDrivingStride;
    // Edge-preserving smoothing passes of the field in every iteration.
    int edgePreservingPasses;
    bool quick; // compare with a few others per iteration (kQuickPartners)
    // Rounds of the refinement stage after the finest level (0: off).
    int refineRounds;
    // Iterations of the finest level (-1: as every level, `iterations`).
    int finestIterations;
    // The refinement on the box around the brain instead of the whole grid.
    bool refineOnBrain;
    float refineStepSmoothing;  // voxels: Gaussian width of each refinement round's step
    float refineFieldSmoothing; // voxels: Gaussian width of the accumulated refinement
    // Grey-value runs: the refinement moves tissue memberships (GreyMemberships.h).
    bool refineTissue;

    GroupwiseSettings();
    // Iterations of level L (0: coarsest, 2: finest).
    int levelIterations(int level) const;
};

// Named sets of settings measured on real brains (orvane-cli groupwise
// --preset). ApplyGroupwisePreset fills s and returns true for a known name;
// it leaves s alone and returns false otherwise.
std::vector<std::string> GroupwisePresetNames();
bool ApplyGroupwisePreset(const std::string &name, GroupwiseSettings &s);
// The preset names with one line on each, for help texts.
const char *GroupwisePresetHelp();

// Fills the record as the groupwise dialog does before a run (levels are set
// by SetGroupwiseLevel).
void FillGroupwiseDefinition(Definition_of_Groupwise &d, const GroupwiseSettings &s, int sizeX, int sizeY,
                             int sizeZ, int subjectNumber);
// The settings as the parameters of a run record: one per declared setting,
// under its run.json key.
void RecordGroupwiseSettings(RunRecord &record, const GroupwiseSettings &settings);
