// An estimate of the time a run still needs, from the time its iterations
// have taken so far: the current stage's remaining iterations at the pace
// measured in that stage, and every later stage's iterations at the pace of
// the last measured stage times the growth of the work from stage to stage
// (the groupwise levels have eight times the voxels of the level before).
//
// Given the run's predicted work (WorkPlan.h), the estimate is instead the
// predicted seconds still to come, scaled by the pace measured so far
// (elapsed time over the predicted seconds of the work done, with the
// prediction counting for the first few percent of the work): before the
// first iteration it is the prediction itself, and a machine slower or
// faster than the one the rates were measured on is caught after a few
// iterations. The share of the work done then follows the plan too. The
// plan's stages are taken in the order the run starts its stages (whatever
// their indices: a longitudinal run's baseline levels count from 0 again).
#pragma once

#include "RunObserver.h"
#include "WorkPlan.h"

#include <chrono>
#include <string>
#include <utility>

class TimeLeftEstimate {
public:
    using Clock = std::chrono::steady_clock;

    // growth: cost of one iteration of a stage relative to the stage before.
    explicit TimeLeftEstimate(double growth = 1.0) : growth_(growth) {}
    explicit TimeLeftEstimate(WorkPlan plan) : plan_(std::move(plan)) {}

    bool planned() const { return !plan_.empty(); }
    // The predicted seconds of the whole run (0 without a plan).
    double predictedTotal() const { return plan_.total(); }

    void stageStarted(const RunStage &stage, Clock::time_point now = Clock::now());
    void stepDone(const RunStage &stage, int step, Clock::time_point now = Clock::now());

    // Seconds left for the whole run; negative while nothing has been measured
    // (with a plan: from the first stage on).
    double secondsLeft() const;
    // With a plan: the share of the predicted work done, 0 to 1 (else 0).
    double fractionDone() const;

    // "about 2 min 10 s left", "about 1 h 5 min left", or "" while unknown.
    static std::string Describe(double seconds);
    // "about 2 min 10 s", "about 1 h 5 min", or "" for a negative time.
    static std::string DescribeDuration(double seconds);

private:
    double planDone() const; // predicted seconds of the work done so far

    double growth_ = 1.0;
    WorkPlan plan_;
    bool started_ = false;
    Clock::time_point runStart_{}, lastReport_{};
    int step_ = 0;     // the last step done in the current stage
    int ordinal_ = -1; // the plan's stage: stages are counted as they start
    Clock::time_point stageStart_{};
    double secondsPerStep_ = -1.0; // in the current stage
    int stage_ = 0, stages_ = 0, stepsLeft_ = 0, laterSteps_ = 0;
};
