// The label-aware refinement after the levels, on small volumes built here:
// known answers (a shifted copy is drawn halfway from both sides, identical
// subjects stay put), fold-free maps, and the same bytes for any thread count.
#include "GroupRefinement.h"

#include "GroupwiseTestSupport.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace gwtest;

namespace {

constexpr int N = 24;

// A ball of white matter in grey matter with a small ventricle, centred at
// (c, c + shift, c).
std::vector<unsigned char> Ball(float shift, unsigned char grey = 0)
{
    std::vector<unsigned char> v(static_cast<size_t>(N) * N * N, 0);
    const float c = N / 2.0f;
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                const float dx = x - c, dy = y - c - shift, dz = z - c;
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                unsigned char label = 0;
                if (r < 2.5f)
                    label = 50;
                else if (r < 5.5f)
                    label = 250;
                else if (r < 8.0f)
                    label = 150;
                if (grey)
                    label = label == 0 ? 0 : (label == 150 ? grey : (label == 250 ? 200 : 40));
                v[Flat(x, y, z, N, N)] = label;
            }
    return v;
}

struct Refined {
    std::vector<std::vector<Fvector3d>> c2s;
    RefinementSummary summary;
};

Refined Refine(const std::vector<std::vector<unsigned char>> &subjects, bool grey, int rounds)
{
    Refined r;
    r.c2s.assign(subjects.size(), std::vector<Fvector3d>(static_cast<size_t>(N) * N * N, Fvector3d{0, 0, 0}));
    std::vector<const unsigned char *> blocks;
    for (const auto &s : subjects)
        blocks.push_back(s.data());
    r.summary = RefineCommonToSubjectFields(blocks, grey, r.c2s, RefinementGrid{N, N, N}, RefinementForRounds(rounds));
    return r;
}

// Smallest Jacobian determinant of v -> v + f(v) over the interior.
double SmallestJacobian(const std::vector<Fvector3d> &f)
{
    double smallest = 1e9;
    for (int z = 1; z < N - 1; ++z)
        for (int x = 1; x < N - 1; ++x)
            for (int y = 1; y < N - 1; ++y) {
                auto d = [&](int dz, int dx, int dy) {
                    const Fvector3d &p = f[Flat(x + dx, y + dy, z + dz, N, N)];
                    const Fvector3d &m = f[Flat(x - dx, y - dy, z - dz, N, N)];
                    return Fvector3d{(p.x - m.x) / 2, (p.y - m.y) / 2, (p.z - m.z) / 2};
                };
                const Fvector3d a = d(0, 1, 0), b = d(0, 0, 1), c = d(1, 0, 0);
                const double m[3][3] = {{1 + a.x, b.x, c.x}, {a.y, 1 + b.y, c.y}, {a.z, b.z, 1 + c.z}};
                const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                                   m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                                   m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
                smallest = std::min(smallest, det);
            }
    return smallest;
}

TEST(GroupRefinement, IdenticalSubjectsStayPut)
{
    const Refined r = Refine({Ball(0), Ball(0), Ball(0)}, false, 5);
    for (const auto &f : r.c2s)
        for (const Fvector3d &d : f)
            ASSERT_LT(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z), 1e-4f);
}

// Two subjects two voxels apart: each is drawn about one voxel towards the
// other (the common space stays halfway), their warped volumes agree far
// better than the inputs, and no map folds. Tissue labels and grey values.
TEST(GroupRefinement, ShiftedCopiesMeetHalfwayWithoutFolding)
{
    // One thread keeps the test quick on a busy machine (the result is the
    // same for any thread count, as the next test checks).
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    for (const bool grey : {false, true}) {
        const std::vector<std::vector<unsigned char>> group = {Ball(-1.0f, grey ? 120 : 0),
                                                               Ball(1.0f, grey ? 120 : 0)};
        const Refined r = Refine(group, grey, 30);
        EXPECT_EQ(r.summary.rounds, 30);
        const size_t before = Disagreement(group[0], group[1]);
        const size_t after =
            Disagreement(PullLabelsNearest(group[0], r.c2s[0], N), PullLabelsNearest(group[1], r.c2s[1], N));
        std::printf("%s: %zu voxels differ before, %zu after\n", grey ? "grey" : "labels", before, after);
        EXPECT_LT(static_cast<double>(after), 0.5 * static_cast<double>(before)) << grey;
        // Mean y displacement over the ball's core in common space.
        double y0 = 0, y1 = 0;
        int count = 0;
        const std::vector<unsigned char> centre = Ball(0);
        for (size_t k = 0; k < centre.size(); ++k)
            if (centre[k] == 250) {
                y0 += r.c2s[0][k].y;
                y1 += r.c2s[1][k].y;
                ++count;
            }
        EXPECT_NEAR(y0 / count, -0.8, 0.3) << grey;
        EXPECT_NEAR(y1 / count, 0.8, 0.3) << grey;
        EXPECT_NEAR((y0 + y1) / count, 0.0, 0.05) << grey;
        for (const auto &f : r.c2s)
            EXPECT_GT(SmallestJacobian(f), 0.1) << grey;
    }
    omp_set_num_threads(threads);
}

// Where one part of the group cannot be matched without folding (a ventricle
// that is large in one subject and a dot in the other), the step is held back
// there only: a shifted structure elsewhere still comes together, and no map
// falls below the floor. Halving a whole subject's step instead stalls it.
TEST(GroupRefinement, FloorHoldsBackOnlyWhereAMapWouldFold)
{
    auto ball = [](std::vector<unsigned char> &v, float cx, float cy, float cz, float radius, unsigned char label) {
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    const float dx = x - cx, dy = y - cy, dz = z - cz;
                    if (dx * dx + dy * dy + dz * dz < radius * radius)
                        v[Flat(x, y, z, N, N)] = label;
                }
    };
    std::vector<std::vector<unsigned char>> group(2, std::vector<unsigned char>(static_cast<size_t>(N) * N * N, 0));
    for (int i = 0; i < 2; ++i) {
        ball(group[i], 7, 7, 7, 6.0f, 150);
        ball(group[i], 7, 7, 7, i == 0 ? 4.5f : 1.0f, 50);
        ball(group[i], 16, 16 + (i == 0 ? -1.0f : 1.0f), 16, 4.5f, 250);
    }
    // Disagreement in the box around the shifted structure.
    auto shifted = [](const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
        size_t n = 0;
        for (int z = 11; z < N; ++z)
            for (int x = 11; x < N; ++x)
                for (int y = 11; y < N; ++y)
                    n += a[Flat(x, y, z, N, N)] != b[Flat(x, y, z, N, N)];
        return n;
    };
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    size_t remaining[2] = {0, 0};
    for (const bool local : {true, false}) {
        std::vector<std::vector<Fvector3d>> c2s(2, std::vector<Fvector3d>(group[0].size(), Fvector3d{0, 0, 0}));
        GroupRefinementSettings settings = RefinementForRounds(30);
        settings.localStepLimit = local;
        const RefinementSummary summary = RefineCommonToSubjectFields({group[0].data(), group[1].data()}, false, c2s,
                                                                      RefinementGrid{N, N, N}, settings);
        EXPECT_GT(summary.halvedSteps, 0) << local;
        remaining[local ? 0 : 1] =
            shifted(PullLabelsNearest(group[0], c2s[0], N), PullLabelsNearest(group[1], c2s[1], N));
        for (const auto &f : c2s)
            EXPECT_GT(SmallestJacobian(f), 0.1) << local;
        std::printf("%s: dropped rounds %d, shifted part %zu -> %zu voxels differ\n", local ? "local" : "whole",
                    summary.droppedRounds, shifted(group[0], group[1]), remaining[local ? 0 : 1]);
        if (local) {
            EXPECT_EQ(summary.droppedRounds, 0);
        }
    }
    omp_set_num_threads(threads);
    const size_t before = shifted(group[0], group[1]);
    EXPECT_LT(static_cast<double>(remaining[0]), 0.5 * static_cast<double>(before));
    EXPECT_LT(remaining[0], remaining[1]);
}

TEST(GroupRefinement, SameBytesForOneAndTwoThreads)
{
    const std::vector<std::vector<unsigned char>> group = {Ball(-1.0f), Ball(0.5f), Ball(1.5f)};
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const Refined one = Refine(group, false, 4);
    omp_set_num_threads(2);
    const Refined two = Refine(group, false, 4);
    omp_set_num_threads(threads);
    for (size_t i = 0; i < group.size(); ++i)
        EXPECT_EQ(std::memcmp(one.c2s[i].data(), two.c2s[i].data(), one.c2s[i].size() * sizeof(Fvector3d)), 0) << i;
    EXPECT_EQ(one.summary.meanStep, two.summary.meanStep);
}

TEST(GroupRefinement, NoRoundsOrOneSubjectChangeNothing)
{
    for (const auto &group : {std::vector<std::vector<unsigned char>>{Ball(-1.0f), Ball(1.0f)},
                              std::vector<std::vector<unsigned char>>{Ball(-1.0f)}}) {
        const Refined r = Refine(group, false, group.size() == 1 ? 3 : 0);
        EXPECT_EQ(r.summary.rounds, 0);
        for (const auto &f : r.c2s)
            for (const Fvector3d &d : f)
                ASSERT_TRUE(d.x == 0.0f && d.y == 0.0f && d.z == 0.0f);
    }
}

} // namespace

// The refinement on the brain's box: a subject pair in one corner of a larger
// grid. Outside the box the maps stay the levels' (here: none); inside, the
// subjects move as on the whole grid; the bytes do not depend on the threads.
TEST(GroupRefinement, BrainBoxLeavesTheRestAloneAndMovesTheBrainAsTheWholeGrid)
{
    const int M = 40;
    auto corner = [M](float shift) {
        std::vector<unsigned char> v(static_cast<size_t>(M) * M * M, 0);
        for (int z = 0; z < M; ++z)
            for (int x = 0; x < M; ++x)
                for (int y = 0; y < M; ++y) {
                    const float dx = x - 12.0f, dy = y - 12.0f - shift, dz = z - 12.0f;
                    const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                    v[Flat(x, y, z, M, M)] = r < 2.5f ? 50 : (r < 5.5f ? 250 : (r < 8.0f ? 150 : 0));
                }
        return v;
    };
    const std::vector<std::vector<unsigned char>> group = {corner(-1.0f), corner(1.0f)};
    const RefinementGrid g{M, M, M};
    auto refine = [&](int margin, int threads) {
        std::vector<std::vector<Fvector3d>> c2s(2, std::vector<Fvector3d>(g.size(), Fvector3d{0, 0, 0}));
        GroupRefinementSettings s = RefinementForRounds(10);
        s.brainBoxMargin = margin;
        const int previous = omp_get_max_threads();
        omp_set_num_threads(threads);
        RefineCommonToSubjectFields({group[0].data(), group[1].data()}, false, c2s, g, s);
        omp_set_num_threads(previous);
        return c2s;
    };
    const auto whole = refine(0, 1);
    const auto boxed = refine(8, 1);
    const auto boxedTwo = refine(8, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::memcmp(boxed[i].data(), boxedTwo[i].data(), g.size() * sizeof(Fvector3d)), 0) << i;
        double largest = 0.0, moved = 0.0;
        for (int z = 0; z < M; ++z)
            for (int x = 0; x < M; ++x)
                for (int y = 0; y < M; ++y) {
                    const size_t k = Flat(x, y, z, M, M);
                    const Fvector3d &b = boxed[i][k], &w = whole[i][k];
                    if (z > 29 || x > 29 || y > 29) { // tissue ends at 20, the box at 28 or 29
                        ASSERT_EQ(b.x, 0.0f);
                        ASSERT_EQ(b.y, 0.0f);
                        ASSERT_EQ(b.z, 0.0f);
                        continue;
                    }
                    if (!group[i][k])
                        continue;
                    largest = std::max(largest, static_cast<double>(std::fabs(b.x - w.x) + std::fabs(b.y - w.y) +
                                                                    std::fabs(b.z - w.z)));
                    moved = std::max(moved, static_cast<double>(std::fabs(w.y)));
                }
        EXPECT_GT(moved, 0.3) << i;
        EXPECT_LT(largest, 0.1 * moved) << i;
    }
}
