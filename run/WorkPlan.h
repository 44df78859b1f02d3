// The work of a run as predicted before it starts: for every stage (a
// resolution level, a refinement stage) the seconds its set-up takes before
// its first step, and the seconds of each of its steps (iterations). A front
// end turns it into an estimate of the running time, a progress value that
// moves with the work done (a step of a fine level weighs more than a step of
// a coarse one), and, with the time the run has taken so far, the time left.
#pragma once

#include <algorithm>
#include <vector>

struct WorkPlan {
    struct Stage {
        double setup = 0.0;         // before the first step
        std::vector<double> steps;  // each step's seconds
        double finish = 0.0;        // after the last step (writing)
    };
    std::vector<Stage> stages;

    bool empty() const { return stages.empty(); }

    double stageTotal(int s) const
    {
        const Stage &st = stages[static_cast<size_t>(s)];
        double t = st.setup + st.finish;
        for (double x : st.steps)
            t += x;
        return t;
    }

    double total() const
    {
        double t = 0.0;
        for (int s = 0; s < static_cast<int>(stages.size()); ++s)
            t += stageTotal(s);
        return t;
    }

    // The predicted seconds of work done when step `step` (from 1; 0: the
    // stage's set-up) of stage `stage` has ended. Out-of-range stages and
    // steps are clamped.
    double doneAt(int stage, int step) const
    {
        if (stages.empty() || stage < 0)
            return 0.0;
        if (stage >= static_cast<int>(stages.size()))
            return total();
        double t = 0.0;
        for (int s = 0; s < stage; ++s)
            t += stageTotal(s);
        const Stage &st = stages[static_cast<size_t>(stage)];
        t += st.setup;
        const int n = std::min(std::max(step, 0), static_cast<int>(st.steps.size()));
        for (int i = 0; i < n; ++i)
            t += st.steps[static_cast<size_t>(i)];
        if (n == static_cast<int>(st.steps.size()) && step > 0)
            t += st.finish;
        return t;
    }

    // doneAt as a share of the whole, 0 to 1 (0 for an empty plan).
    double fractionAt(int stage, int step) const
    {
        const double all = total();
        return all > 0.0 ? std::min(1.0, doneAt(stage, step) / all) : 0.0;
    }
};
