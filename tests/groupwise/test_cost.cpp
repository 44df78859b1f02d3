// The predicted cost of a groupwise run: the measured runs it was fitted to
// come out near their times, and each setting moves the prediction the way
// the engine's work moves; the plan's shares of work done.
#include "GroupwiseCost.h"
#include "Groupwise_Def.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Every field not set here keeps the default of GroupwiseCostInput, so a change of those defaults
// moves the cases below too. The same iteration count goes to all three levels.
GroupwiseCostInput Input(int X, int Y, int Z, int subjects, int iterations)
{
    GroupwiseCostInput in;
    in.X = X;
    in.Y = Y;
    in.Z = Z;
    in.subjects = subjects;
    in.iterations[0] = in.iterations[1] = in.iterations[2] = iterations;
    // Two threads matches the measured runs; a case about threading has to override it.
    in.threads = 2;
    return in;
}

} // namespace

// Runs measured with 2 threads (orvane-cli groupwise --timings): the
// prediction stays within a factor of 1.5 of the time they took.
TEST(GroupwiseCost, PredictsMeasuredRunsWithinAFactorOfOneAndAHalf)
{
    // Inputs sit beside wall times in seconds, so the prediction is checked in absolute units and
    // not only in proportion.
    struct Case {
        const char *what;
        GroupwiseCostInput in;
        double measured; // seconds
    };
    // Same group as the 57.2 s case but with the partner limit, which took 42.0 s; the pair of
    // rows pins what the limit saves.
    GroupwiseCostInput quick = Input(80, 80, 40, 8, 20);
    quick.partners = kQuickPartners;
    GroupwiseCostInput intensity = Input(128, 128, 64, 4, 10);
    intensity.intensity = true;
    GroupwiseCostInput real = Input(128, 128, 64, 5, 10);
    real.finestDrivingStride = 1;
    real.edgePreservingPasses = 0;
    GroupwiseCostInput refine = Input(128, 128, 64, 4, 3);
    refine.refineRounds = 6;
    const Case cases[] = {
        {"4 sample subjects 80x80x40, 20 iterations", Input(80, 80, 40, 4, 20), 17.5},
        {"8 sample subjects 80x80x40, 20 iterations", Input(80, 80, 40, 8, 20), 57.2},
        {"8 sample subjects, quick", quick, 42.0},
        {"6 sample subjects 64x64x32, 20 iterations", Input(64, 64, 32, 6, 20), 18.7},
        {"4 real brains 128x128x64, 20 iterations", Input(128, 128, 64, 4, 20), 53.4},
        {"the same, 5 iterations (the first iterations cost more)", Input(128, 128, 64, 4, 5), 22.9},
        {"3 real brains 256x256x124, 5 iterations", Input(256, 256, 124, 3, 5), 68.3},
        {"4 real T1 128x128x64, intensity-based, 10 iterations", intensity, 125.9},
        {"5 real brains, real preset, 10 iterations", real, 78.7},
        {"4 real brains, 3 iterations and 6 refinement rounds", refine, 16.2},
    };
    // The band is open on both sides: for the 17.5 s run the prediction must lie between about
    // 11.7 and 26.25 s.
    for (const Case &c : cases) {
        const double predicted = GroupwiseWorkPlan(c.in).total();
        EXPECT_LT(predicted, 1.5 * c.measured) << c.what;
        EXPECT_GT(predicted, c.measured / 1.5) << c.what;
    }
}

TEST(GroupwiseCost, FollowsTheSettingsThatChangeTheWork)
{
    const GroupwiseCostInput base = Input(128, 128, 64, 8, 20);
    const double t = GroupwiseWorkPlan(base).total();
    struct Case {
        const char *what;
        GroupwiseCostInput in;
        // Both bounds are inclusive. A ratio of 1 means the setting changed nothing against 8
        // subjects, 20 iterations and 2 threads.
        double lowest, highest; // ratio to base
    };
    GroupwiseCostInput more = base;
    more.iterations[0] = more.iterations[1] = more.iterations[2] = 40;
    GroupwiseCostInput bigger = base;
    // Doubling each axis gives 8 times the voxels, and the upper bound of 8 says cost may not grow
    // faster than they do.
    bigger.X = bigger.Y = 256;
    bigger.Z = 128;
    GroupwiseCostInput group = base;
    // Pairs go from 28 to 120, a factor of about 4.3; the upper bound of 4 therefore requires part
    // of the cost to grow more slowly than the pairs.
    group.subjects = 16;
    // Copied from group after its subject count was set, so this is 16 subjects with limited
    // partners, still compared with 8 subjects where all pairs meet.
    GroupwiseCostInput quick = group;
    quick.partners = kQuickPartners;
    // Kept out of the table because its reference is a run of 4 subjects, not base.
    GroupwiseCostInput quickSmall = Input(128, 128, 64, 4, 20);
    quickSmall.partners = kQuickPartners; // 3 others: every one is met anyway
    GroupwiseCostInput four = base;
    four.threads = 4;
    GroupwiseCostInput one = base;
    one.threads = 1;
    GroupwiseCostInput stride = base;
    stride.finestDrivingStride = 1;
    GroupwiseCostInput intensity = base;
    intensity.intensity = true;
    GroupwiseCostInput refine = base;
    refine.refineRounds = 30;
    const Case cases[] = {
        {"twice the iterations", more, 1.6, 2.0},
        {"eight times the voxels", bigger, 3.0, 8.0},
        {"twice the subjects (every pair meets)", group, 3.0, 4.0},
        {"16 subjects in quick mode: linear in the group", quick, 1.0, 2.0},
        {"4 threads", four, 0.45, 0.55},
        {"1 thread", one, 1.9, 2.1},
        {"every driving voxel at the finest level", stride, 1.5, 3.0},
        {"intensity-based", intensity, 3.0, 7.0},
        {"30 refinement rounds", refine, 1.05, 2.0},
    };
    for (const Case &c : cases) {
        const double ratio = GroupwiseWorkPlan(c.in).total() / t;
        EXPECT_GE(ratio, c.lowest) << c.what;
        EXPECT_LE(ratio, c.highest) << c.what;
    }
    // A partner limit that reaches all the others must leave the total unchanged, so the check is
    // for equality and not for a range.
    EXPECT_DOUBLE_EQ(GroupwiseWorkPlan(quickSmall).total(), GroupwiseWorkPlan(Input(128, 128, 64, 4, 20)).total());
}

TEST(GroupwiseCost, PlanHasAStageForEveryLevelAndWeighsTheFinestMost)
{
    GroupwiseCostInput in = Input(128, 128, 64, 4, 5);
    WorkPlan plan = GroupwiseWorkPlan(in);
    // ASSERT rather than EXPECT: the lines below index the stages and must not run on a shorter
    // plan.
    ASSERT_EQ(plan.stages.size(), 3u);
    for (int l = 0; l < 3; ++l)
        EXPECT_EQ(plan.stages[static_cast<size_t>(l)].steps.size(), 5u);
    // A finer level's iteration costs more: the bar moves by work, not by count.
    EXPECT_GT(plan.stages[1].steps[0], 3 * plan.stages[0].steps[0]);
    // Together with the check above, a first step at the finest level costs more than 9 times one
    // at the coarsest.
    EXPECT_GT(plan.stages[2].steps[0], 3 * plan.stages[1].steps[0]);
    // Arguments are the stage index and the steps finished in it, so (1, 5) is the end of the
    // middle level.
    EXPECT_GT(plan.fractionAt(1, 5), 0.0);
    EXPECT_LT(plan.fractionAt(1, 5), 0.3); // two levels of three, a small share of the work
    EXPECT_DOUBLE_EQ(plan.fractionAt(2, 5), 1.0);
    // Stage indices outside the plan are clamped: before the first gives no work, past the last
    // gives all of it.
    EXPECT_DOUBLE_EQ(plan.doneAt(-1, 0), 0.0);
    EXPECT_DOUBLE_EQ(plan.doneAt(7, 0), plan.total());
    // Work done grows with every step.
    double last = -1;
    for (int s = 0; s < 3; ++s)
        for (int step = 0; step <= 5; ++step) {
            // The strict comparison also crosses stage boundaries: step 0 of a stage must lie
            // above step 5 of the one before, so entering a stage has to count for some work of
            // its own.
            EXPECT_GT(plan.doneAt(s, step), last) << s << " " << step;
            last = plan.doneAt(s, step);
        }

    // Refinement adds one stage after the three levels, with a step for each round.
    in.refineRounds = 4;
    plan = GroupwiseWorkPlan(in);
    ASSERT_EQ(plan.stages.size(), 4u);
    EXPECT_EQ(plan.stages[3].steps.size(), 4u);

    // With no subjects the plan has no work at all, and callers can test for that with empty().
    EXPECT_TRUE(GroupwiseWorkPlan(Input(128, 128, 64, 0, 5)).empty());
}

// The record the front ends fill gives the same input.
TEST(GroupwiseCost, ReadsTheRecord)
{
    Definition_of_Groupwise d;
    // Defaults go in first so that the values assigned below are the ones that stay.
    d.SetDefaultParm();
    d.ImageSizeX = 96;
    d.ImageSizeY = 80;
    d.ImageSizeZ = 48;
    d.SubjectNumber = 7;
    // Different counts per level, so a mix-up of levels would show.
    d.iter[0] = 3;
    d.iter[1] = 4;
    d.iter[2] = 5;
    d.QuickPartners = 4;
    d.RefinementRounds = 2;
    // Index 2 is the finest level, the only stride the cost input carries.
    d.DrivingVoxelStride[2] = 1;
    const GroupwiseCostInput in = GroupwiseCostOf(d, true, 3);
    EXPECT_EQ(in.X, 96);
    EXPECT_EQ(in.Y, 80);
    EXPECT_EQ(in.Z, 48);
    EXPECT_EQ(in.subjects, 7);
    EXPECT_EQ(in.iterations[0], 3);
    EXPECT_EQ(in.iterations[2], 5);
    EXPECT_EQ(in.partners, 4);
    EXPECT_EQ(in.refineRounds, 2);
    EXPECT_EQ(in.finestDrivingStride, 1);
    EXPECT_TRUE(in.intensity);
    EXPECT_EQ(in.threads, 3);
    const WorkPlan plan = GroupwiseWorkPlan(in);
    // This also covers iter[1], which is not compared directly above: its 4 iterations become the
    // middle stage's steps. Index 3 below exists only because RefinementRounds is above zero.
    EXPECT_EQ(plan.stages[1].steps.size(), 4u);
    EXPECT_EQ(plan.stages[3].steps.size(), 2u);
}
