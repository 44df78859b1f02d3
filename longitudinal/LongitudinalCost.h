// What a longitudinal run costs, predicted from the engines' measured rates:
// every sequence's pairwise registrations (each time point to the baseline,
// each to the one before), shared out between the threads one registration
// each; the baselines' groupwise levels (GroupwiseCost.h); the composition
// of every time point's field. Rates measured with 2 threads on sample
// sequences of 80 x 80 x 40 and sequences made from real label brains of
// 128 x 128 x 64 voxels.
#pragma once

#include "WorkPlan.h"

#include <vector>

struct LongitudinalCostInput {
    int X = 0, Y = 0, Z = 0;
    std::vector<int> timePoints; // per sequence
    int groupwiseIterations = 20; // per level, of the baselines
    int spatialIterations = 50;   // of a registration to the baseline
    int temporalIterations = 30;  // of a registration to the time point before
    int threads = 2;
};

// Stages in the order the run reports them: one per sequence, then (with two
// sequences or more) the baselines' three levels, then the composition.
WorkPlan LongitudinalWorkPlan(const LongitudinalCostInput &input);
