#include "TimeLeft.h"

#include <cmath>
#include <cstdio>

void TimeLeftEstimate::stageStarted(const RunStage &stage, Clock::time_point now)
{
    stageStart_ = now;
    stage_ = stage.index;
    stages_ = stage.count;
    stepsLeft_ = stage.steps;
    laterSteps_ = stage.steps; // later stages are taken to have as many iterations
    // Until the stage's first iteration ends, the last stage's pace, grown.
    if (secondsPerStep_ >= 0)
        secondsPerStep_ *= growth_;
}

void TimeLeftEstimate::stepDone(const RunStage &stage, int step, Clock::time_point now)
{
    if (step <= 0)
        return;
    const double inStage = std::chrono::duration<double>(now - stageStart_).count();
    secondsPerStep_ = inStage / step;
    stepsLeft_ = stage.steps - step;
}

double TimeLeftEstimate::secondsLeft() const
{
    if (secondsPerStep_ < 0)
        return -1.0;
    double left = secondsPerStep_ * stepsLeft_;
    double pace = secondsPerStep_;
    for (int s = stage_ + 1; s < stages_; ++s) {
        pace *= growth_;
        left += pace * laterSteps_;
    }
    return left;
}

std::string TimeLeftEstimate::Describe(double seconds)
{
    if (seconds < 0 || !std::isfinite(seconds))
        return "";
    const long s = std::lround(seconds);
    char text[64];
    if (s < 60)
        std::snprintf(text, sizeof text, "about %ld s left", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "about %ld min %ld s left", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "about %ld h %ld min left", s / 3600, (s % 3600) / 60);
    return text;
}
