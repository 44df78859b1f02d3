// An estimate of the time a run still needs, from the time its iterations
// have taken so far: the current stage's remaining iterations at the pace
// measured in that stage, and every later stage's iterations at the pace of
// the last measured stage times the growth of the work from stage to stage
// (the groupwise levels have eight times the voxels of the level before).
#pragma once

#include "RunObserver.h"

#include <chrono>
#include <string>

class TimeLeftEstimate {
public:
    using Clock = std::chrono::steady_clock;

    // growth: cost of one iteration of a stage relative to the stage before.
    explicit TimeLeftEstimate(double growth = 1.0) : growth_(growth) {}

    void stageStarted(const RunStage &stage, Clock::time_point now = Clock::now());
    void stepDone(const RunStage &stage, int step, Clock::time_point now = Clock::now());

    // Seconds left for the whole run; negative while nothing has been measured.
    double secondsLeft() const;

    // "about 2 min 10 s left", "about 1 h 5 min left", or "" while unknown.
    static std::string Describe(double seconds);

private:
    double growth_;
    Clock::time_point stageStart_{};
    double secondsPerStep_ = -1.0; // in the current stage
    int stage_ = 0, stages_ = 0, stepsLeft_ = 0, laterSteps_ = 0;
};
