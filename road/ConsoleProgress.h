// The command line's view of a run: a line per stage with its grid, one
// progress line rewritten after every step (iteration, elapsed time and the
// time the whole run still needs at the pace so far, TimeLeft.h), and, when
// asked for, the wall time of every stage and phase.
#pragma once

#include "RunObserver.h"
#include "TimeLeft.h"

#include <chrono>
#include <cstdio>

class ConsoleProgress : public RunObserver {
public:
    // start: when the whole command started (elapsed times count from there);
    // growth: cost of an iteration of a stage relative to the stage before.
    ConsoleProgress(FILE *out, std::chrono::steady_clock::time_point start, bool timings, double growth = 1.0);
    // The time left from the run's predicted work, corrected by the pace
    // measured (TimeLeft.h).
    ConsoleProgress(FILE *out, std::chrono::steady_clock::time_point start, bool timings, WorkPlan plan);

    void stageStarted(const RunStage &stage) override;
    void stepDone(const RunStage &stage, int step) override;
    void stageFinished(const RunStage &stage, double seconds, const std::vector<PhaseTime> &phases) override;

private:
    double elapsed() const;

    FILE *out_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point stageStart_;
    bool timings_;
    TimeLeftEstimate left_;
};
