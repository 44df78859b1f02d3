// The command line's view of a run: a line per stage with its grid, one
// progress line rewritten after every step (iteration, elapsed time and the
// time left at the pace so far), and, when asked for, the wall time of every
// stage and phase.
#pragma once

#include "RunObserver.h"

#include <chrono>
#include <cstdio>

class ConsoleProgress : public RunObserver {
public:
    // start: when the whole command started (elapsed times count from there).
    ConsoleProgress(FILE *out, std::chrono::steady_clock::time_point start, bool timings);

    void stageStarted(const RunStage &stage) override;
    void stepDone(const RunStage &stage, int step) override;
    void stageFinished(const RunStage &stage, double seconds, const std::vector<PhaseTime> &phases) override;

private:
    double elapsed() const;

    FILE *out_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point stageStart_;
    bool timings_;
};
