// The predicted cost of a longitudinal run: near the measured runs, its
// stages in the order the driver reports them, the registrations shared out
// between the threads.
#include "LongitudinalCost.h"

#include <gtest/gtest.h>

namespace {

LongitudinalCostInput Input(int X, int Y, int Z, std::vector<int> timePoints, int iterations)
{
    LongitudinalCostInput in;
    in.X = X;
    in.Y = Y;
    in.Z = Z;
    in.timePoints = std::move(timePoints);
    in.groupwiseIterations = iterations;
    in.threads = 2;
    return in;
}

} // namespace

// Measured with 2 threads (orvane-cli longitudinal --timings): 2 sample
// sequences of 3 time points at 80 x 80 x 40, 20 iterations, took 34.5 s; 2
// sequences made from real label brains at 128 x 128 x 64, 10 iterations, 86.1 s.
TEST(LongitudinalCost, PredictsMeasuredRunsWithinAFactorOfOneAndAHalf)
{
    const struct {
        LongitudinalCostInput in;
        double measured;
    } cases[] = {{Input(80, 80, 40, {3, 3}, 20), 34.5}, {Input(128, 128, 64, {3, 3}, 10), 86.1}};
    for (const auto &c : cases) {
        const double predicted = LongitudinalWorkPlan(c.in).total();
        EXPECT_LT(predicted, 1.5 * c.measured);
        EXPECT_GT(predicted, c.measured / 1.5);
    }
}

TEST(LongitudinalCost, StagesInTheOrderTheDriverReportsThem)
{
    WorkPlan plan = LongitudinalWorkPlan(Input(64, 64, 32, {3, 4}, 5));
    // Two sequences, three baseline levels, the composition.
    ASSERT_EQ(plan.stages.size(), 6u);
    EXPECT_EQ(plan.stages[0].steps.size(), 3u); // 2 to the baseline, 1 to the time point before
    EXPECT_EQ(plan.stages[1].steps.size(), 5u);
    EXPECT_EQ(plan.stages[2].steps.size(), 5u); // the baselines' iterations
    EXPECT_EQ(plan.stages[5].steps.size(), 7u); // every time point
    for (const WorkPlan::Stage &s : plan.stages)
        for (double step : s.steps)
            EXPECT_GE(step, 0.0);

    // One sequence: its registrations, then the copies into the common space.
    plan = LongitudinalWorkPlan(Input(64, 64, 32, {4}, 5));
    ASSERT_EQ(plan.stages.size(), 2u);
    EXPECT_EQ(plan.stages[1].steps.size(), 4u);
}

// A registration runs on one thread: two threads take the two registrations
// to the baseline of a 3-point sequence at once, one thread one after the
// other, three threads all three at once.
TEST(LongitudinalCost, SharesTheRegistrationsOutBetweenThreads)
{
    LongitudinalCostInput two = Input(128, 128, 64, {3}, 0), one = two, many = two;
    one.threads = 1;
    many.threads = 8;
    const double t2 = LongitudinalWorkPlan(two).stageTotal(0), t1 = LongitudinalWorkPlan(one).stageTotal(0),
                 t8 = LongitudinalWorkPlan(many).stageTotal(0);
    // 50 + 50 + 30 iterations on one thread; max(50 + 30, 50) on two; all at once on eight.
    EXPECT_NEAR(t1 / t2, 130.0 / 80.0, 1e-9);
    EXPECT_NEAR(t8 / t2, 50.0 / 80.0, 1e-9);
}
