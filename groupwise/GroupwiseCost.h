// What a groupwise run costs, predicted from this engine's measured rates:
// for every level the seconds of its set-up (reading, attributes), of each
// iteration (correspondence over the driving voxels against every partner,
// dense field, mean removal, inversion) and of its writing, and for the
// refinement stage the seconds of each round. The rates were measured with 2
// threads on sample groups and real label brains of 64 x 64 x 32 to
// 256 x 256 x 124 voxels (3 to 8 subjects); other thread counts are scaled
// (the correspondence is shared out by subject, the rest by voxel). The
// prediction is meant to hold within a factor of about 1.5; a front end
// corrects it with the pace it measures during the run (TimeLeft.h).
#pragma once

#include "WorkPlan.h"

struct Definition_of_Groupwise;

struct GroupwiseCostInput {
    int X = 0, Y = 0, Z = 0;       // full-size grid
    int subjects = 0;
    int iterations[3] = {0, 0, 0}; // per level
    int partners = 0;              // quick mode: partners per iteration (0: every other subject)
    int finestDrivingStride = 3;   // every n-th driving voxel visited at the finest level
    int edgePreservingPasses = 1;
    int refineRounds = 0;
    bool intensity = false;        // intensity-based attributes and similarity
    int threads = 2;
};

// The input for a record as the front ends fill it (SetGroupwiseLevel's
// per-level fields are read from the record; threads from OpenMP when 0).
GroupwiseCostInput GroupwiseCostOf(const Definition_of_Groupwise &record, bool intensity, int threads = 0);

// Stages 0, 1, 2 (the levels), and 3 (the refinement) when it has rounds.
WorkPlan GroupwiseWorkPlan(const GroupwiseCostInput &input);
