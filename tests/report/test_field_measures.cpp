// Jacobian range and inverse consistency of fields built in code, and the
// time-left estimate of a run.
#include "FieldJacobian.h"
#include "TimeLeft.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

constexpr int N = 12;

struct Field {
    FieldVolume v{Fvector3dalloc3d(N, N, N), N, N};
    explicit Field(const std::function<Fvector3d(int x, int y, int z)> &f)
    {
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y)
                    v[z][x][y] = f(x, y, z);
    }
};

} // namespace

TEST(FieldMeasures, JacobianRangeOfKnownMaps)
{
    // x -> 1.5 x along x: determinant 1.5 everywhere.
    Field stretch([](int x, int, int) { return Fvector3d{0.5f * x, 0, 0}; });
    JacobianRange r = JacobianDeterminantRange(stretch.v.get(), nullptr, N, N, N);
    EXPECT_NEAR(r.min, 1.5, 1e-6);
    EXPECT_NEAR(r.max, 1.5, 1e-6);
    EXPECT_EQ(r.folding.voxels, N * N * N);
    EXPECT_EQ(r.folding.folded, 0);

    // y mirrored in the half x >= 6: determinant -1 there, 1 elsewhere (the
    // border column of central differences mixes both and lies between).
    Field fold([](int x, int y, int) { return Fvector3d{0, x >= 6 ? static_cast<float>(N - 1 - 2 * y) : 0.0f, 0}; });
    r = JacobianDeterminantRange(fold.v.get(), nullptr, N, N, N);
    EXPECT_NEAR(r.min, -1.0, 1e-6);
    EXPECT_NEAR(r.max, 1.0, 1e-6);
    EXPECT_EQ(r.folding.folded, NonPositiveJacobianShare(fold.v.get(), nullptr, N, N, N).folded);
    EXPECT_GE(r.folding.folded, 6 * N * N);

    // The mask limits the voxels looked at.
    UCVolume mask(UCalloc3d(N, N, N), N, N);
    for (int z = 0; z < N; ++z)
        for (int y = 0; y < N; ++y)
            mask[z][2][y] = 1;
    r = JacobianDeterminantRange(fold.v.get(), mask.get(), N, N, N);
    EXPECT_EQ(r.folding.voxels, N * N);
    EXPECT_EQ(r.folding.folded, 0);
    EXPECT_NEAR(r.min, 1.0, 1e-6);
}

TEST(FieldMeasures, InverseConsistencyOfFieldPairs)
{
    Field shift([](int, int, int) { return Fvector3d{1.0f, -2.0f, 0.5f}; });
    Field back([](int, int, int) { return Fvector3d{-1.0f, 2.0f, -0.5f}; });
    Field none([](int, int, int) { return Fvector3d{0, 0, 0}; });

    InverseConsistency e = InverseConsistencyError(shift.v.get(), back.v.get(), nullptr, N, N, N);
    EXPECT_GT(e.voxels, 0);
    EXPECT_EQ(e.voxels + e.skipped, N * N * N);
    EXPECT_NEAR(e.mean, 0.0, 1e-6);
    EXPECT_NEAR(e.p95, 0.0, 1e-6);

    // Without the way back the error is the length of the shift.
    e = InverseConsistencyError(shift.v.get(), none.v.get(), nullptr, N, N, N);
    const double length = std::sqrt(1.0 + 4.0 + 0.25);
    EXPECT_NEAR(e.mean, length, 1e-5);
    EXPECT_NEAR(e.p95, length, 1e-5);

    // The 95th percentile by nearest rank: 4 % of large errors do not move it.
    Field partly([](int x, int y, int z) {
        const int i = (z * N + x) * N + y;
        return Fvector3d{i % 25 == 0 ? 3.0f : 0.0f, 0, 0};
    });
    // Inside the volume (off the last index of every axis) every voxel counts.
    UCVolume inner(UCalloc3d(N, N, N), N, N);
    long long voxels = 0, large = 0;
    for (int z = 0; z < N - 1; ++z)
        for (int x = 0; x < N - 1; ++x)
            for (int y = 0; y < N - 1; ++y) {
                inner[z][x][y] = 1;
                ++voxels;
                large += ((z * N + x) * N + y) % 25 == 0;
            }
    e = InverseConsistencyError(none.v.get(), partly.v.get(), inner.get(), N, N, N);
    EXPECT_EQ(e.voxels, voxels);
    EXPECT_EQ(e.skipped, 0);
    EXPECT_NEAR(e.p95, 0.0, 1e-6);
    EXPECT_NEAR(e.max, 3.0, 1e-6);
    EXPECT_NEAR(e.mean, 3.0 * static_cast<double>(large) / static_cast<double>(voxels), 1e-6);
}

// With the run's predicted work: the prediction before anything is measured,
// then the prediction scaled by the pace measured; the share done by work.
TEST(TimeLeft, FollowsThePlanCorrectedByThePaceMeasured)
{
    using namespace std::chrono;
    WorkPlan plan;
    plan.stages = {{0.0, {1.0, 1.0}, 0.0}, {0.0, {8.0, 8.0}, 0.0}}; // 18 s
    TimeLeftEstimate t(plan);
    const auto t0 = TimeLeftEstimate::Clock::time_point{};
    EXPECT_LT(t.secondsLeft(), 0); // not started
    EXPECT_DOUBLE_EQ(t.fractionDone(), 0.0);
    RunStage low{0, 2, "LOW", 8, 8, 8, 2}, high{1, 2, "HIGH", 16, 16, 16, 2};
    t.stageStarted(low, t0);
    EXPECT_DOUBLE_EQ(t.secondsLeft(), 18.0);
    // Twice as slow as predicted: 1 s predicted took 2 s. The prediction
    // counts as 5 % of the work (0.9 s) at its own pace.
    t.stepDone(low, 1, t0 + seconds(2));
    const double pace = (0.9 + 2.0) / (0.9 + 1.0);
    EXPECT_DOUBLE_EQ(t.secondsLeft(), 17.0 * pace);
    EXPECT_DOUBLE_EQ(t.fractionDone(), 1.0 / 18.0);
    t.stepDone(low, 2, t0 + seconds(4));
    t.stageStarted(high, t0 + seconds(4));
    EXPECT_DOUBLE_EQ(t.fractionDone(), 2.0 / 18.0);
    t.stepDone(high, 1, t0 + seconds(20));
    EXPECT_DOUBLE_EQ(t.fractionDone(), 10.0 / 18.0);
    EXPECT_DOUBLE_EQ(t.secondsLeft(), 8.0 * (0.9 + 20.0) / (0.9 + 10.0));
    t.stepDone(high, 2, t0 + seconds(36));
    EXPECT_DOUBLE_EQ(t.secondsLeft(), 0.0);
    EXPECT_DOUBLE_EQ(t.fractionDone(), 1.0);
}

TEST(TimeLeft, EstimatesFromTheIterationsMeasured)
{
    using namespace std::chrono;
    TimeLeftEstimate t(8.0);
    const auto t0 = TimeLeftEstimate::Clock::time_point{};
    RunStage low{0, 3, "LOW", 8, 8, 8, 4};
    t.stageStarted(low, t0);
    EXPECT_LT(t.secondsLeft(), 0); // nothing measured yet
    EXPECT_EQ(TimeLeftEstimate::Describe(t.secondsLeft()), "");
    t.stepDone(low, 2, t0 + seconds(2)); // 1 s an iteration
    // 2 left here, then 4 at 8 s and 4 at 64 s.
    EXPECT_DOUBLE_EQ(t.secondsLeft(), 2 + 4 * 8 + 4 * 64);

    RunStage mid{1, 3, "MID", 16, 16, 16, 4};
    t.stageStarted(mid, t0 + seconds(10));
    EXPECT_DOUBLE_EQ(t.secondsLeft(), 4 * 8 + 4 * 64); // the grown pace until measured
    t.stepDone(mid, 1, t0 + seconds(20)); // 10 s measured
    EXPECT_DOUBLE_EQ(t.secondsLeft(), 3 * 10 + 4 * 80);

    EXPECT_EQ(TimeLeftEstimate::Describe(42.4), "about 42 s left");
    EXPECT_EQ(TimeLeftEstimate::DescribeDuration(42.4), "about 42 s");
    EXPECT_EQ(TimeLeftEstimate::DescribeDuration(-1), "");
    EXPECT_EQ(TimeLeftEstimate::Describe(350), "about 5 min 50 s left");
    EXPECT_EQ(TimeLeftEstimate::Describe(3 * 3600 + 125), "about 3 h 2 min left");
}
