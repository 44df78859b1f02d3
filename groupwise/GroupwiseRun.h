// A whole groupwise run: the three resolution levels of an engine, the one
// loop that the dialog, the command line, the benchmark and the longitudinal
// driver all use. The front end chooses the engine (which face reports how)
// and the observer (what it shows of the run).
#pragma once

#include "GroupwiseEngine.h"
#include "RunObserver.h"

#include <vector>

// "LOW", "MID", "HIGH".
extern const char *const kGroupwiseLevelNames[3];
// "REFINE": the refinement stage after the levels (record.RefinementRounds > 0).
extern const char *const kGroupRefinementStageName;
// Every level has twice the voxels of the level before along each axis: its
// iterations cost about eight times as much (for estimates of the time left).
constexpr double kGroupwiseLevelGrowth = 8.0;

// The phases of the level procedure with their wall times, in procedure order.
std::vector<PhaseTime> GroupwisePhaseList(const GroupwisePhaseTimes &times);

// For level 0, 1, 2: sets the record's per-level fields (SetGroupwiseLevel),
// resets the engine's phase times, reports the level to the observer, runs the
// engine's GroupwiseRegistration_Core with the record and the subjects' header
// paths, and reports the level's wall time and phase times. The engine reports
// every iteration and output file to the observer and asks it whether to stop
// after each iteration. With record.RefinementRounds > 0 the refinement stage
// (GroupRefinement.h) follows as a fourth stage. Failures of the engine
// (OrvaneError, RunCancelled, std::bad_alloc) pass through.
void RunGroupwiseLevels(GroupwiseEngine &engine, Definition_of_Groupwise &record, char **names,
                        RunObserver &observer);
