/*
 * Stage starts and step ends are recorded with their times, and the queries turn them into seconds
 * left, either by scaling a plan or by extending the measured step time. stageStarted must come
 * before a stage's steps, since it sets the time they are measured from. Time counts only up to
 * the last report, so the estimate stands still between reports.
 */
#include "TimeLeft.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
// The prediction's weight in the measured pace: as if this share of the
// work had been done at the predicted rate.
constexpr double kPriorShare = 0.05;
} // namespace

void TimeLeftEstimate::stageStarted(const RunStage &stage, Clock::time_point now)
{
    if (!started_) {
        started_ = true;
        runStart_ = now;
    }
    lastReport_ = now;
    step_ = 0;
    ++ordinal_;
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
    // Step 0 would divide by zero in the pace below.
    if (step <= 0)
        return;
    lastReport_ = now;
    step_ = step;
    const double inStage = std::chrono::duration<double>(now - stageStart_).count();
    // A mean over the whole stage so far, so set-up time before the first step is spread over the
    // steps.
    secondsPerStep_ = inStage / step;
    stepsLeft_ = stage.steps - step;
}

double TimeLeftEstimate::planDone() const
{
    double done = plan_.doneAt(ordinal_, step_);
    // doneAt counts the set-up as finished even at step 0, so it is taken off again.
    if (step_ == 0 && ordinal_ >= 0 && ordinal_ < static_cast<int>(plan_.stages.size()))
        done -= plan_.stages[static_cast<size_t>(ordinal_)].setup; // the stage has only begun
    return std::max(0.0, done);
}

double TimeLeftEstimate::fractionDone() const
{
    const double total = plan_.total();
    if (!started_ || total <= 0)
        return 0.0;
    return std::min(1.0, planDone() / total);
}

double TimeLeftEstimate::secondsLeft() const
{
    if (!plan_.empty()) {
        if (!started_)
            return -1.0;
        const double total = plan_.total();
        const double done = planDone();
        const double elapsed = std::chrono::duration<double>(lastReport_ - runStart_).count();
        const double prior = kPriorShare * total;
        // With total 100, done 10 and elapsed 20, the pace is (5 + 20) / (5 + 10), about 1.67,
        // giving 150 s left.
        const double pace = prior + done > 0 ? (prior + elapsed) / (prior + done) : 1.0;
        return std::max(0.0, total - done) * pace;
    }
    if (secondsPerStep_ < 0)
        return -1.0;
    double left = secondsPerStep_ * stepsLeft_;
    double pace = secondsPerStep_;
    // With growth 8, 1 s per step, 4 of 10 steps left and one later stage, this gives 4 + 80 = 84
    // s.
    for (int s = stage_ + 1; s < stages_; ++s) {
        pace *= growth_;
        left += pace * laterSteps_;
    }
    return left;
}

std::string TimeLeftEstimate::DescribeDuration(double seconds)
{
    if (seconds < 0 || !std::isfinite(seconds))
        return "";
    // Rounded before the unit is chosen, so 59.6 reads "about 1 min 0 s", not "about 60 s".
    const long s = std::lround(seconds);
    char text[64];
    if (s < 60)
        std::snprintf(text, sizeof text, "about %ld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "about %ld min %ld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "about %ld h %ld min", s / 3600, (s % 3600) / 60);
    return text;
}

std::string TimeLeftEstimate::Describe(double seconds)
{
    const std::string d = DescribeDuration(seconds);
    return d.empty() ? d : d + " left";
}
