// Intensity driving voxels: threshold searches, selection, the schedule that
// widens the selection during a level, and the intensity similarity.
#include "IntensityAttributes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// A flat 10 x 10 x 1 set of brain points, one per voxel unless masked out.
struct PointGrid {
    // B has to equal X * Y * Z, because it sizes the attribute row and is passed as the
    // brain-point count.
    static constexpr int X = 10, Y = 10, Z = 1, B = 100;
    std::vector<ImgAttribute> row = std::vector<ImgAttribute>(B, ImgAttribute{0, 0, 0, 0, 0});
    std::vector<Ivector3d> points;
    int ***index = Ialloc3d(X, Y, Z);

    PointGrid()
    {
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                // Point k sits at (k / 10, k % 10), so point 42 is (4, 2). The index and the
                // points list must be filled in this same order, otherwise a row entry would be
                // scored at one voxel and reported at another.
                index[0][x][y] = x * Y + y;
                points.push_back({x, y, 0});
            }
    }
    // The grid owns the raw index volume, which is why copying is deleted below: two copies would
    // free the same memory.
    ~PointGrid() { Ifree3d(index, Z, X); }
    PointGrid(const PointGrid &) = delete;
    PointGrid &operator=(const PointGrid &) = delete;

    // Points k in [from, to) get the given bytes (tissue 100).
    void set(int from, int to, unsigned char edge, unsigned char variance)
    {
        // The byte order of the vector is Edge (here the variance), Tiss, Geom, VNvlm, CSFBG (here
        // the edge strength), so the two arguments land at opposite ends.
        for (int k = from; k < to; ++k)
            row[k] = {variance, 100, 0, 0, edge};
    }
    IntensityKESTRAAttributeThreshold search(float fraction, unsigned char minimal, unsigned char edgeUpBefore = 0)
    {
        // The fields are the variance threshold, the edge threshold and the minimal edge value.
        // The edge threshold passed in matters only when the search leaves it alone, as it does
        // for a minimal value of 255.
        IntensityKESTRAAttributeThreshold t{0, edgeUpBefore, minimal};
        SearchThresholdForObtainingTopXPercentOfDrivingVoxels2(row.data(), index, t, fraction, X, Y, Z);
        return t;
    }
    int driving(const IntensityKESTRAAttributeThreshold &t)
    {
        // No valid count is -1, so a call that left the count unwritten would fail the
        // comparisons.
        int count = -1;
        ComputeDrivingVoxel_Intensity(count, row.data(), t, points.data(), B, X, Y, Z);
        return count;
    }
};

} // namespace

// ---------------------------------------------------------------- threshold search

TEST(IntensityThresholdSearch, StrongestEdgesFirst)
{
    PointGrid g;
    g.set(0, 30, 200, 90); // 30 strong edges
    g.set(30, 100, 0, 10);
    // The 30 strong edges are 30 % of the points and cover the 26 % on their own. Points drive
    // when strictly above a threshold, so 199 admits the value 200. A variance threshold of 255
    // cannot be exceeded by a byte, which switches the variance rule off.
    const IntensityKESTRAAttributeThreshold t = g.search(0.26f, 0);
    EXPECT_EQ(t.CannyEdge_UP, 199);
    EXPECT_EQ(t.Variance_UP, 255);
    EXPECT_EQ(g.driving(t), 30);
}

// When the edges fall short, the variance search continues from the share they already cover. Here
// 10 edge points plus the 20 points of variance 90 make 30 %, past the 26 % asked for, and the
// threshold ends one below 90.
TEST(IntensityThresholdSearch, ThenTheHighestVarianceAmongTheRest)
{
    PointGrid g;
    g.set(0, 10, 200, 5);   // edges: 10 % of the tissue
    g.set(10, 30, 0, 90);   // 20 points of high variance
    g.set(30, 100, 0, 10);
    const IntensityKESTRAAttributeThreshold t = g.search(0.26f, 7);
    // The edge loop runs down to the minimal edge value without reaching 26 %.
    EXPECT_EQ(t.CannyEdge_UP, 7);
    EXPECT_EQ(t.Variance_UP, 89);
    EXPECT_EQ(g.driving(t), 30);

    // Edge points never enter the variance histogram: their variance 5 would
    // be needed only for a larger fraction.
    const IntensityKESTRAAttributeThreshold wide = g.search(0.5f, 7);
    // At 50 % the first 30 points no longer suffice. The next variance value downwards is 10,
    // shared by 70 points, so the threshold drops to 9 and the selection jumps from 30 to 100:
    // points of equal variance enter together.
    EXPECT_EQ(wide.Variance_UP, 9);
    EXPECT_EQ(g.driving(wide), 100);
}

TEST(IntensityThresholdSearch, MinimalEdgeValue255KeepsThePreviousEdgeThreshold)
{
    PointGrid g;
    g.set(0, 10, 255, 5);
    g.set(10, 40, 0, 60);
    g.set(40, 100, 0, 20);
    // The last argument plays the threshold left by an earlier search. The 10 points of edge 255
    // exceed 77 and stay out of the variance count, and the 30 points of variance 60 reach 26 %
    // without them, giving 59.
    const IntensityKESTRAAttributeThreshold t = g.search(0.26f, 255, 77);
    EXPECT_EQ(t.CannyEdge_UP, 77);
    // C = 0: the variance search alone covers the fraction (points with
    // edge <= 77 only).
    EXPECT_EQ(t.Variance_UP, 59);
}

// The vectors have non-zero variance and edge bytes but a tissue byte of 0, so there is no tissue
// to take a fraction of. Both thresholds must then stay at 255, which no byte exceeds.
TEST(IntensityThresholdSearch, NoTissueSelectsNothing)
{
    PointGrid g;
    for (auto &a : g.row)
        a = {40, 0, 0, 0, 30};
    const IntensityKESTRAAttributeThreshold t = g.search(0.26f, 0);
    EXPECT_EQ(t.CannyEdge_UP, 255);
    EXPECT_EQ(t.Variance_UP, 255);
    EXPECT_EQ(g.driving(t), 0);
}

TEST(IntensityThresholdSearch, PointsOutsideTheIndexAreNotVisited)
{
    PointGrid g;
    g.set(0, 30, 200, 90);
    g.set(30, 100, 0, 10);
    // Mask out 20 of the strong edges: 10 of 80 visited points remain (12.5 %).
    for (int k = 0; k < 20; ++k)
        g.index[0][k / 10][k % 10] = -1;
    // Counting the masked points would leave 30 strong edges and an edge threshold of 199. With 10
    // of 80 the edge loop runs down to the minimal value 0, and the variance search has to take in
    // the 70 points of variance 10.
    const IntensityKESTRAAttributeThreshold t = g.search(0.26f, 0);
    EXPECT_EQ(t.CannyEdge_UP, 0);
    EXPECT_EQ(t.Variance_UP, 9);
}

TEST(IntensityThresholdSearch, VolumeFormAgreesWithRowForm)
{
    PointGrid g;
    // The multipliers scatter the values so that the histograms have many levels: the 100 edge
    // strengths are all different. Every seventh point has tissue 0, so both forms must also agree
    // on how to treat points without tissue.
    for (int k = 0; k < PointGrid::B; ++k)
        g.row[k] = {static_cast<unsigned char>((k * 37) % 64), static_cast<unsigned char>(k % 7 ? 120 : 0), 0, 0,
                    static_cast<unsigned char>((k * 91) % 200)};
    // The volume is addressed [z][x][y] and holds the same vectors as the row. No point is masked
    // in the grid's index, so both searches see the same set.
    ImgAttribute ***volume = ImgAttributealloc3d(PointGrid::X, PointGrid::Y, PointGrid::Z);
    for (int x = 0; x < PointGrid::X; ++x)
        for (int y = 0; y < PointGrid::Y; ++y)
            volume[0][x][y] = g.row[x * PointGrid::Y + y];
    for (float f : {0.05f, 0.26f, 0.46f, 0.65f, 0.95f}) {
        for (unsigned char minimal : {0, 60, 150}) {
            const IntensityKESTRAAttributeThreshold rowForm = g.search(f, minimal);
            // The thresholds start from zero in each pass, as in the row form, so nothing carries
            // over from the previous combination.
            IntensityKESTRAAttributeThreshold volumeForm{0, 0, minimal};
            SearchThresholdForObtainingTopXPercentOfDrivingVoxels(volume, volumeForm, f, PointGrid::X, PointGrid::Y,
                                                                  PointGrid::Z);
            EXPECT_EQ(rowForm.CannyEdge_UP, volumeForm.CannyEdge_UP) << f << " " << int(minimal);
            EXPECT_EQ(rowForm.Variance_UP, volumeForm.Variance_UP) << f << " " << int(minimal);
        }
    }
    ImgAttributefree3d(volume, PointGrid::Z, PointGrid::X);
}

// ---------------------------------------------------------------- selection

TEST(IntensitySelection, StrictComparisonsInBrainPointOrder)
{
    PointGrid g;
    const IntensityKESTRAAttributeThreshold t{50, 100, 0};
    g.row[3] = {51, 1, 0, 0, 0};    // variance above
    g.row[8] = {50, 1, 0, 0, 100};  // both equal: does not drive
    g.row[42] = {0, 1, 0, 0, 101};  // edge above
    // The tissue byte is 0 here and the point is still expected in the list: selection looks at
    // variance and edge strength, while tissue matters in the threshold search.
    g.row[97] = {255, 0, 0, 0, 255};
    int count = 0;
    ComputeDrivingVoxel_Intensity(count, g.row.data(), t, g.points.data(), PointGrid::B, 10, 10, 1);
    // The first pass counts and the second fills a list of that size, so both must apply the same
    // rule. A wrong count stops the test before the list is indexed.
    ASSERT_EQ(count, 3);
    std::vector<Ivector3d> list(count);
    EXPECT_EQ(SelectrivingVoxel_Intensity(list.data(), g.row.data(), t, g.points.data(), PointGrid::B, 10, 10, 1), 3);
    EXPECT_EQ(list[0].x, 0);
    EXPECT_EQ(list[0].y, 3);
    EXPECT_EQ(list[1].x, 4);
    EXPECT_EQ(list[1].y, 2);
    EXPECT_EQ(list[2].x, 9);
    EXPECT_EQ(list[2].y, 7);
}

// ---------------------------------------------------------------- schedule

TEST(IntensitySchedule, RatiosFractionsAndMinimalEdges)
{
    // The ratio is (i - 1) / n, held at 0 for the first iteration, where it would be negative.
    EXPECT_EQ(PreviousIterationRatio(0, 50), 0.0f);
    EXPECT_EQ(PreviousIterationRatio(1, 50), 0.0f);
    EXPECT_EQ(PreviousIterationRatio(27, 50), 26.0f / 50.0f);
    EXPECT_EQ(PreviousIterationRatio(49, 50), 48.0f / 50.0f);

    // 0.26 + r^2 * 0.74, capped at 0.65 (reached near r = 0.73).
    EXPECT_NEAR(IntensityDrivingFraction(0.52f, 0.26f, 0.65f), 0.460096f, 1e-6f);
    EXPECT_NEAR(IntensityDrivingFraction(0.72f, 0.26f, 0.65f), 0.643616f, 1e-6f);
    // Without the cap this would be 0.26 + 0.5476 * 0.74 = 0.665.
    EXPECT_EQ(IntensityDrivingFraction(0.74f, 0.26f, 0.65f), 0.65f);
    EXPECT_EQ(IntensityDrivingFraction(0.96f, 0.26f, 0.65f), 0.65f);

    // floor(m0 * (1 - r^16)).
    EXPECT_EQ(IntensityMinimalEdgeValue(100, 0.52f), 99);
    // 0.96^16 is about 0.52, so 200 * 0.48 = 95.9 is floored to 95. The high power keeps the
    // minimal value almost unchanged until late in the level.
    EXPECT_EQ(IntensityMinimalEdgeValue(200, 0.96f), 95);
    EXPECT_EQ(IntensityMinimalEdgeValue(0, 0.8f), 0);
    EXPECT_EQ(IntensityMinimalEdgeValue(255, 0.0f), 255);
}

TEST(IntensitySchedule, RefocusWidensTheSelectionInTheSecondHalf)
{
    const int S = 2;
    PointGrid a, b;
    for (int k = 0; k < PointGrid::B; ++k) {
        // Both edge multipliers are odd, so within each subject the 100 edge strengths differ and
        // a threshold can move point by point.
        a.row[k] = {static_cast<unsigned char>(k % 50), 100, 0, 0, static_cast<unsigned char>((k * 13) % 256)};
        b.row[k] = {static_cast<unsigned char>((k * 7) % 60), 100, 0, 0, static_cast<unsigned char>((k * 29) % 256)};
    }
    ImgAttribute *rows[S] = {a.row.data(), b.row.data()};
    IntensityKESTRAAttributeThreshold thresholds[S] = {{0, 0, 40}, {0, 0, 90}};
    for (int s = 0; s < S; ++s)
        SearchThresholdForObtainingTopXPercentOfDrivingVoxels2(rows[s], a.index, thresholds[s], 0.26f, 10, 10, 1);
    // The starting minimal values need their own copy: each refocus overwrites the ones in the
    // thresholds, and the decay is computed from the start of the level, not from the last reduced
    // value.
    const unsigned char m0[S] = {40, 90};

    Ivector3d *lists[S] = {nullptr, nullptr};
    int counts[S] = {0, 0};
    // The call allocates the lists and sets the counts. Both subjects share the index and points
    // of the first grid, since the two grids are laid out alike.
    SelectAllDrivingVoxels_Intensity(rows, thresholds, S, a.points.data(), PointGrid::B, 10, 10, 1, lists, counts);
    const int initial[S] = {counts[0], counts[1]};
    EXPECT_GT(initial[0], 26);
    EXPECT_GT(initial[1], 26);

    // The default settings must carry the fractions 0.26 and 0.65 that the direct search below
    // uses. For n = 4 the last ratio is 2 / 4 = 0.5, which is not yet enough to refocus.
    const IntensityFeatureSettings settings;
    // A level of n <= 4 iterations never refocuses; with 50, iterations 0..26 keep the lists.
    for (int n : {1, 2, 3, 4})
        for (int i = 0; i < n; ++i)
            EXPECT_FALSE(RefocusDrivingVoxels_Intensity(i, n, rows, a.index, thresholds, m0, S, a.points.data(),
                                                        PointGrid::B, 10, 10, 1, settings, lists, counts));
    // Iteration 26 has the ratio 25 / 50 = 0.5 and keeps the lists, iteration 27 has 0.52 and
    // replaces them. An unchanged pointer shows that the list was not rebuilt.
    Ivector3d *kept = lists[0];
    for (int i = 0; i <= 26; ++i)
        EXPECT_FALSE(RefocusDrivingVoxels_Intensity(i, 50, rows, a.index, thresholds, m0, S, a.points.data(),
                                                    PointGrid::B, 10, 10, 1, settings, lists, counts));
    EXPECT_EQ(lists[0], kept);

    int previous[S] = {initial[0], initial[1]};
    for (int i = 27; i < 50; ++i) {
        ASSERT_TRUE(RefocusDrivingVoxels_Intensity(i, 50, rows, a.index, thresholds, m0, S, a.points.data(),
                                                   PointGrid::B, 10, 10, 1, settings, lists, counts));
        const float r = PreviousIterationRatio(i, 50);
        const float f = IntensityDrivingFraction(r, 0.26f, 0.65f);
        for (int s = 0; s < S; ++s) {
            EXPECT_EQ(thresholds[s].CannyMinimalRequiredEdgeValue, IntensityMinimalEdgeValue(m0[s], r));
            // Same as a direct search with the widened fraction.
            IntensityKESTRAAttributeThreshold direct{0, 0, IntensityMinimalEdgeValue(m0[s], r)};
            // The direct search starts from zeroed thresholds, whereas the refocus starts from
            // those of the previous iteration. Equal results show that the earlier values have no
            // influence.
            SearchThresholdForObtainingTopXPercentOfDrivingVoxels2(rows[s], a.index, direct, f, 10, 10, 1);
            EXPECT_EQ(thresholds[s].CannyEdge_UP, direct.CannyEdge_UP) << "iteration " << i;
            EXPECT_EQ(thresholds[s].Variance_UP, direct.Variance_UP) << "iteration " << i;
            // At least the fraction (exactly it when the edges alone reach it
            // at the minimal edge value: the variance search then is skipped).
            EXPECT_GE(static_cast<float>(counts[s]) / PointGrid::B, f) << "iteration " << i;
            previous[s] = counts[s];
            // The list holds exactly the driving points, in brain-point order.
            int expected = 0;
            // The running count is also the position in the list. The check against the list's
            // count comes first so that a short list is not read past its end, and the final
            // comparison catches a list that is too long.
            for (int k = 0; k < PointGrid::B; ++k)
                if (IsIntensityDrivingVoxel(rows[s][k], thresholds[s])) {
                    ASSERT_LT(expected, counts[s]);
                    EXPECT_EQ(lists[s][expected].x, a.points[k].x);
                    EXPECT_EQ(lists[s][expected].y, a.points[k].y);
                    ++expected;
                }
            EXPECT_EQ(expected, counts[s]);
        }
    }
    // After the loop these are the counts of iteration 49, where the fraction has reached its cap
    // of 0.65.
    EXPECT_GT(previous[0], initial[0]);
    EXPECT_GT(previous[1], initial[1]);
    // The caller owns the lists, and they are released with std::free, so they must come from the
    // malloc family.
    for (int s = 0; s < S; ++s)
        std::free(lists[s]);
}

// ---------------------------------------------------------------- similarity

TEST(IntensitySimilarityTest, EqualVectorsAndFactorOrder)
{
    const ImgAttribute a{10, 20, 30, 40, 50};
    EXPECT_EQ(IntensitySimilarity(a, a, 50.745f), 1.0f);
    EXPECT_EQ(IntensitySimilarity(a, a, 1.0f), 1.0f);

    // Edge, Geom, VNvlm, CSFBG, Tiss; each factor double, the product rounded to float.
    const ImgAttribute b{20, 60, 50, 70, 45};
    // Rounding to float after each factor makes the last bits depend on the order of
    // multiplication. The exact comparison therefore needs this order, with the second byte
    // (difference 40) last.
    float expected = 1.0f;
    expected = static_cast<float>(expected * ((255.0 - 10) / 255.0));
    expected = static_cast<float>(expected * ((255.0 - 20) / 255.0));
    expected = static_cast<float>(expected * ((255.0 - 30) / 255.0));
    expected = static_cast<float>(expected * ((255.0 - 5) / 255.0));
    expected = static_cast<float>(expected * ((255.0 - 40) / 255.0));
    EXPECT_EQ(IntensitySimilarity(a, b, 100.0f), expected);
    EXPECT_EQ(IntensitySimilarity(b, a, 100.0f), expected);
    // A cross-check in double precision, about 0.646, which does not depend on the rounding steps
    // above.
    EXPECT_NEAR(expected, 245.0 / 255 * 235.0 / 255 * 225.0 / 255 * 250.0 / 255 * 215.0 / 255, 1e-6);
}

TEST(IntensitySimilarityTest, EdgeDifferenceGate)
{
    // Early in a level: s = (1 - 0) * 0.8 + 0.001, G = 50.745.
    const float early = IntensityEdgeDifferenceGate(0.801f);
    // The gate is (1 - s) * 255, here 0.199 * 255, so it opens as s falls during the level.
    EXPECT_NEAR(early, 50.745f, 1e-4f);
    // Late: r = 0.98, s = 0.02 * 0.8 + 0.001 = 0.017, G = 250.665.
    const float late = IntensityEdgeDifferenceGate(0.017f);
    EXPECT_NEAR(late, 250.665f, 1e-3f);

    struct Case {
        int edgeA, edgeB;
        float G;
        bool matches;
    };
    // The edge difference must be strictly below the gate: 50 passes 50.745 and 51 does not, 250
    // passes 250.665 and 251 does not. Swapped pairs check that the sign of the difference is
    // irrelevant. In the last case even a difference of 0 is not below a gate of 0.
    const Case cases[] = {
        {100, 151, early, false}, {151, 100, early, false}, {0, 255, early, false}, {100, 150, early, true},
        {150, 100, early, true},  {0, 50, early, true},     {0, 250, late, true},   {0, 251, late, false},
        {10, 10, 0.0f, false}, // a gate of 0 lets nothing through
    };
    for (const Case &c : cases) {
        // The other four bytes are equal, so the product reduces to the edge factor: 100 against
        // 150 gives 205 / 255, about 0.804.
        const ImgAttribute a{30, 90, 60, 20, static_cast<unsigned char>(c.edgeA)};
        const ImgAttribute b{30, 90, 60, 20, static_cast<unsigned char>(c.edgeB)};
        const float sim = IntensitySimilarity(a, b, c.G);
        if (c.matches) {
            EXPECT_FLOAT_EQ(sim, static_cast<float>((255.0 - std::abs(c.edgeA - c.edgeB)) / 255.0))
                << c.edgeA << " vs " << c.edgeB;
        } else {
            EXPECT_EQ(sim, 0.0f) << c.edgeA << " vs " << c.edgeB;
        }
    }
}

TEST(IntensitySimilarityTest, FullIntensityDifferenceGivesZero)
{
    // The edge bytes agree and pass the gate, so the zero comes from the second byte's factor (255
    // - 255) / 255 and not from the gate.
    const ImgAttribute a{40, 0, 80, 12, 100};
    const ImgAttribute b{40, 255, 80, 12, 100};
    EXPECT_EQ(IntensitySimilarity(a, b, 254.745f), 0.0f);
    // Any single byte differing by 255 zeroes the product.
    EXPECT_EQ(IntensitySimilarity(ImgAttribute{0, 9, 9, 9, 9}, ImgAttribute{255, 9, 9, 9, 9}, 254.0f), 0.0f);
    EXPECT_EQ(IntensitySimilarity(ImgAttribute{9, 9, 9, 0, 9}, ImgAttribute{9, 9, 9, 255, 9}, 254.0f), 0.0f);
    // First bytes need not agree (unlike the label similarity).
    EXPECT_GT(IntensitySimilarity(ImgAttribute{0, 9, 9, 9, 9}, ImgAttribute{1, 9, 9, 9, 9}, 254.0f), 0.99f);
}
