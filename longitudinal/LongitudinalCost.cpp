#include "LongitudinalCost.h"

#include "GroupwiseCost.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// A pairwise registration's iteration, one thread: seconds at 256000 voxels,
// growing with the grid as voxels^0.7 (fewer boundary voxels than voxels).
constexpr double kPairwiseIteration = 0.18;
constexpr double kPairwiseVoxels = 256000.0;
constexpr double kPairwiseExponent = 0.7;
// Composing and writing one time point's field: seconds per million voxels.
constexpr double kComposition = 0.05;

} // namespace

WorkPlan LongitudinalWorkPlan(const LongitudinalCostInput &in)
{
    WorkPlan plan;
    const double voxels = static_cast<double>(in.X) * in.Y * in.Z;
    if (voxels <= 0 || in.timePoints.empty())
        return plan;
    const int threads = std::max(1, in.threads);
    const double perIteration = kPairwiseIteration * std::pow(voxels / kPairwiseVoxels, kPairwiseExponent);

    for (int T : in.timePoints) {
        // The registrations in the engine's order, each to the first free thread.
        std::vector<double> jobs;
        for (int k = 1; k < T; ++k)
            jobs.push_back(perIteration * in.spatialIterations);
        for (int k = 2; k < T; ++k)
            jobs.push_back(perIteration * in.temporalIterations);
        std::vector<double> free(static_cast<size_t>(threads), 0.0), done;
        for (double job : jobs) {
            auto first = std::min_element(free.begin(), free.end());
            *first += job;
            done.push_back(*first);
        }
        std::sort(done.begin(), done.end());
        WorkPlan::Stage stage;
        double before = 0.0;
        for (double t : done) {
            stage.steps.push_back(t - before);
            before = t;
        }
        plan.stages.push_back(stage);
    }
    const int S = static_cast<int>(in.timePoints.size());
    if (S > 1) {
        GroupwiseCostInput g;
        g.X = in.X;
        g.Y = in.Y;
        g.Z = in.Z;
        g.subjects = S;
        g.iterations[0] = g.iterations[1] = g.iterations[2] = in.groupwiseIterations;
        g.threads = threads;
        for (const WorkPlan::Stage &level : GroupwiseWorkPlan(g).stages)
            plan.stages.push_back(level);
    }
    WorkPlan::Stage composition;
    const int total = std::accumulate(in.timePoints.begin(), in.timePoints.end(), 0);
    composition.steps.assign(static_cast<size_t>(std::max(0, total)), kComposition * voxels * 1e-6);
    plan.stages.push_back(composition);
    return plan;
}
