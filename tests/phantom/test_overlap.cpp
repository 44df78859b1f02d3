// Dice overlap of label volumes.
#include "overlap.h"
#include "mvcd.h"

#include <gtest/gtest.h>

namespace {

// Keeps a label volume with its sizes, since the checks need both. UCalloc3d takes x, y, z, while
// UCVolume takes the slice count first and then x; voxels are read as v[z][x][y].
struct Vol {
    int X, Y, Z;
    UCVolume v;
    Vol(int x, int y, int z) : X(x), Y(y), Z(z), v(UCalloc3d(x, y, z), z, x) {}
};

} // namespace

TEST(DiceOverlap, IdenticalVolumesGiveOne)
{
    Vol a(5, 4, 3);
    for (int z = 0; z < 3; ++z)
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 4; ++y)
                a.v[z][x][y] = static_cast<unsigned char>((x + y + z) % 3 == 0 ? 250 : (x % 2 ? 150 : 50));
    // The fill puts all three labels into the volume: in slice 0 with y = 0, x = 0 gets 250, x = 1
    // gets 150 and x = 2 gets 50.
    for (unsigned char label : {250, 150, 50})
        EXPECT_DOUBLE_EQ(DiceOverlap(a.v, a.v, 5, 4, 3, label), 1.0) << int(label);
}

TEST(DiceOverlap, CountsEveryAxisAndHandlesEdgeCases)
{
    struct Case {
        const char *name;
        std::vector<int> inA, inB;  // voxel offsets (z*X + x)*Y + y carrying label 250
        double dice;
    };
    // 3 x 2 x 2 volume: offsets 0..11
    const Case cases[] = {
        {"disjoint", {0, 1}, {2, 3}, 0.0},
        {"one of two shared", {0, 11}, {11}, 2.0 * 1 / 3},
        {"across slices", {0, 6, 7, 9}, {6, 7, 9, 10}, 2.0 * 3 / 8},
        {"both empty agree", {}, {}, 1.0},
        {"one empty", {5}, {}, 0.0},
    };
    for (const auto &c : cases) {
        Vol a(3, 2, 2), b(3, 2, 2);
        // Undoes the offset formula for X = 3, Y = 2: offset 11 gives z = 11 / 6 = 1, x = 5 % 3 =
        // 2 and y = 1, the last voxel.
        auto set = [](Vol &v, int off) { v.v[off / 6][(off / 2) % 3][off % 2] = 250; };
        for (int o : c.inA)
            set(a, o);
        for (int o : c.inB)
            set(b, o);
        // other labels must not count
        a.v[1][2][1] = a.v[1][2][1] ? a.v[1][2][1] : 150;
        // Dice is twice the shared count over the sum of both counts, so {0, 11} against {11}
        // gives 2 * 1 / (2 + 1).
        EXPECT_NEAR(DiceOverlap(a.v, b.v, 3, 2, 2, 250), c.dice, 1e-12) << c.name;
        EXPECT_NEAR(DiceOverlap(b.v, a.v, 3, 2, 2, 250), c.dice, 1e-12) << c.name << " (swapped)";
    }
}

TEST(DiceOverlap, MeanOverAllPairs)
{
    Vol a(2, 2, 1), b(2, 2, 1), c(2, 2, 1);
    a.v[0][0][0] = 250;
    b.v[0][0][0] = 250;
    c.v[0][1][1] = 250;
    // pairs: (a,b) 1, (a,c) 0, (b,c) 0
    PairwiseDice d = MeanPairwiseDice({a.v.get(), b.v.get(), c.v.get()}, 2, 2, 1, 250);
    EXPECT_EQ(d.pairs, 3);
    EXPECT_NEAR(d.mean, 1.0 / 3.0, 1e-12);

    // A single volume forms no pair, and the mean is then expected to be 0 rather than the result
    // of 0 / 0.
    PairwiseDice one = MeanPairwiseDice({a.v.get()}, 2, 2, 1, 250);
    EXPECT_EQ(one.pairs, 0);
    EXPECT_EQ(one.mean, 0.0);
}
