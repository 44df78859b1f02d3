/*
 * Reports a run on a stdio stream as its stages and steps are announced. stageStarted and stepDone
 * pass each event to left_, whose estimate of the time left stepDone prints on a line that it
 * keeps overwriting; stageFinished ends that line and may add the timings.
 */
#include "ConsoleProgress.h"

#include <utility>

ConsoleProgress::ConsoleProgress(FILE *out, std::chrono::steady_clock::time_point start, bool timings, double growth)
    : out_(out), start_(start), stageStart_(start), timings_(timings), left_(growth)
{
}

ConsoleProgress::ConsoleProgress(FILE *out, std::chrono::steady_clock::time_point start, bool timings, WorkPlan plan)
    : out_(out), start_(start), stageStart_(start), timings_(timings), left_(std::move(plan))
{
}

double ConsoleProgress::elapsed() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ConsoleProgress::stageStarted(const RunStage &stage)
{
    stageStart_ = std::chrono::steady_clock::now();
    left_.stageStarted(stage, stageStart_);
    std::fprintf(out_, "  level %d (%s): %dx%dx%d voxels\n", stage.index, stage.name.c_str(), stage.X, stage.Y,
                 stage.Z);
    std::fflush(out_);
}

void ConsoleProgress::stepDone(const RunStage &stage, int step)
{
    // The estimate takes in the step before it is read below.
    left_.stepDone(stage, step);
    // The carriage return goes back over the previous text, and the trailing blanks cover what a
    // longer one left. Without a newline, the flush is what makes the line appear.
    std::fprintf(out_, "\r  level %d (%s)  iteration %d/%d  elapsed %.1f s, %s   ", stage.index, stage.name.c_str(),
                 step, stage.steps, elapsed(), TimeLeftEstimate::Describe(left_.secondsLeft()).c_str());
    std::fflush(out_);
}

void ConsoleProgress::stageFinished(const RunStage &stage, double seconds, const std::vector<PhaseTime> &phases)
{
    // A stage without steps has no open progress line to end.
    if (stage.steps > 0)
        std::fprintf(out_, "\n");
    if (timings_) {
        std::fprintf(out_, "  level %d: %.1f s (", stage.index, seconds);
        for (size_t p = 0; p < phases.size(); ++p)
            std::fprintf(out_, "%s%s %.1f", p ? ", " : "", phases[p].name, phases[p].seconds);
        std::fprintf(out_, ")\n");
    }
    std::fflush(out_);
}
