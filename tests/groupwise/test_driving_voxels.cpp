// Brain points, the index volume, the driving-voxel rule and the threshold
// schedule of one level.
#include "DrivingVoxels.h"
#include "GroupwiseEngine.h"
#include "GroupwiseTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

// Checks how driving voxels are picked and how brain points are numbered, on tiny hand-made
// inputs. The selection tests build attribute rows with a fixed second field of 150, take a
// threshold from the initial or late schedule, and compare the predicate, the count and the filled
// list with one another. The brain-point tests go through Mask, which owns the label volumes, the
// index volume and the point list. They set a few tissue voxels, call run once, then read index
// and bp, which SetupMaskImage has filled together.
ImgAttribute Attr(unsigned char edge, unsigned char geom, unsigned char vn = 0, unsigned char cb = 0)
{
    return ImgAttribute{edge, 150, geom, vn, cb};
}

// ---------------------------------------------------------------------------
// Threshold and selection rule

TEST(DrivingThreshold, InitialValues)
{
    const Threshold t = InitialDrivingThreshold();
    EXPECT_EQ(t.Geom_UP, 229);
    EXPECT_EQ(t.GeomBand_UP, 102);
    EXPECT_EQ(t.VNvlm_UP, 21);
    EXPECT_EQ(t.CSFBG_UP, 63);
}

// The name doubles as the gtest case name, so it has to be unique within the table and made of
// letters, digits or underscores.
struct RuleCase {
    const char *name;
    ImgAttribute a;
    bool drives;
};

class SelectionRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SelectionRule, InitialThreshold)
{
    const RuleCase &c = GetParam();
    const Threshold t = InitialDrivingThreshold();
    EXPECT_EQ(IsDrivingPoint(c.a, t), c.drives);
    ImgAttribute row[1] = {c.a};
    // A row of one point makes the count 0 or 1, which ties the counting function to the
    // predicate: a change to the rule in only one of them fails here.
    EXPECT_EQ(ComputeSubjectDrivingPointNum(row, t, 1, false), c.drives ? 1 : 0);
}

// Cases come in pairs on either side of a limit, and every limit is strict. Geom drives above 229
// or inside the open band below 102, whose lower end is floor(102 / 1.1) = 92, so 93 to 101 pass
// while 92 and 102 do not. Vn needs 22 and Cb needs 64. An edge of 0 vetoes the point whatever the
// other attributes hold.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectionRule,
    ::testing::Values(RuleCase{"Geom92", Attr(255, 92), false}, RuleCase{"Geom93", Attr(255, 93), true},
                      RuleCase{"Geom101", Attr(255, 101), true}, RuleCase{"Geom102", Attr(255, 102), false},
                      RuleCase{"Geom229", Attr(255, 229), false}, RuleCase{"Geom230", Attr(255, 230), true},
                      RuleCase{"Vn21", Attr(180, 0, 21), false}, RuleCase{"Vn22", Attr(180, 0, 22), true},
                      RuleCase{"Cb63", Attr(120, 0, 0, 63), false}, RuleCase{"Cb64", Attr(120, 0, 0, 64), true},
                      RuleCase{"EdgeZeroEverythingHigh", ImgAttribute{0, 250, 255, 255, 255}, false},
                      RuleCase{"EdgeZeroInBand", ImgAttribute{0, 150, 97, 0, 0}, false},
                      RuleCase{"NothingAbove", Attr(100, 50, 20, 60), false}),
    [](const ::testing::TestParamInfo<RuleCase> &i) { return std::string(i.param.name); });

TEST(DrivingThreshold, LateScheduleForFiftyIterations)
{
    // Reselection at iteration i uses the previous ratio (i - 1) / n in single precision.
    const int n = 50;
    std::vector<int> reselect;
    for (int i = 0; i < n; ++i) {
        // The ratio lags one iteration behind. Iteration 26 still sees 25 / 50 = 0.5, which is not
        // above 0.5, so reselection starts at 27 with 26 / 50 = 0.52 and ends at 49 with 48 / 50 =
        // 0.96.
        const float prev = i == 0 ? 0.0f : static_cast<float>(i - 1) / static_cast<float>(n);
        if (prev > 0.5f)
            reselect.push_back(i);
    }
    ASSERT_FALSE(reselect.empty());
    EXPECT_EQ(reselect.front(), 27);
    EXPECT_EQ(reselect.back(), 49);
    const Threshold first = LateDrivingThreshold(26.0f / 50.0f);
    EXPECT_EQ(first.Geom_UP, 110);
    EXPECT_EQ(first.GeomBand_UP, 106);
    EXPECT_EQ(first.VNvlm_UP, 63);
    EXPECT_EQ(first.CSFBG_UP, 63);
    // Between the two ends of the schedule the Geom limit falls from 110 to 9 while the top of the
    // band climbs from 106 to 195.
    const Threshold last = LateDrivingThreshold(48.0f / 50.0f);
    EXPECT_EQ(last.Geom_UP, 9);
    EXPECT_EQ(last.GeomBand_UP, 195);
    // The band of the last threshold: floor(195 / 1.1) = 177 < Geom < 195.
    EXPECT_FALSE(IsDrivingPoint(Attr(255, 177), Threshold{255, 195, 255, 0, 255}));
    // A byte cannot exceed a limit of 255, so here the band alone can select. Both of its ends are
    // open: 178 and 194 drive, 177 and 195 do not.
    EXPECT_TRUE(IsDrivingPoint(Attr(255, 178), Threshold{255, 195, 255, 0, 255}));
    EXPECT_TRUE(IsDrivingPoint(Attr(255, 194), Threshold{255, 195, 255, 0, 255}));
    EXPECT_FALSE(IsDrivingPoint(Attr(255, 195), Threshold{255, 195, 255, 0, 255}));
}

// The largest ratio in the loop is at n = 4, i = 3, where 2 / 4 is exactly 0.5 and so not above
// it. Five iterations would be the first count to reselect, with 3 / 5 at i = 4. Iteration 0 is
// left out because its ratio is 0.
TEST(DrivingThreshold, FewIterationsNeverReselect)
{
    for (int n = 1; n <= 4; ++n)
        for (int i = 1; i < n; ++i)
            EXPECT_LE(static_cast<float>(i - 1) / static_cast<float>(n), 0.5f) << n;
}

TEST(DrivingSelection, ListHoldsTheSelectedPointsInBrainPointOrder)
{
    const Threshold t = InitialDrivingThreshold();
    // Points 0 (Geom 240), 2 (Geom 100, in the band), 4 (Vn 30) and 5 (Cb 64) drive. Point 1 fails
    // on its zero edge and point 3 has Geom 50, below the band.
    std::vector<ImgAttribute> row = {Attr(255, 240), Attr(0, 240), Attr(255, 100), Attr(255, 50),
                                     Attr(180, 0, 30), Attr(120, 0, 0, 64)};
    std::vector<Ivector3d> bp = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 1, 1}, {2, 2, 2}, {3, 0, 1}};
    // The count comes first because the caller allocates the list. Selection must then see the
    // same row and threshold, or the number of points written would not match the space.
    const int n = ComputeSubjectDrivingPointNum(row.data(), t, 6, false);
    ASSERT_EQ(n, 4);
    std::vector<Ivector3d> list(static_cast<size_t>(n));
    EXPECT_EQ(SelectSubjectDrivingPoint(list.data(), row.data(), t, bp.data(), 6, 10, 10, 10, false), 4);
    const int expectIdx[4] = {0, 2, 4, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].x, bp[expectIdx[i]].x);
        EXPECT_EQ(list[i].y, bp[expectIdx[i]].y);
        EXPECT_EQ(list[i].z, bp[expectIdx[i]].z);
    }
}

TEST(DrivingSelection, DumpWritesTheMarkedVolume)
{
    TempDir dir;
    // The dump goes to a path relative to the working directory. Being declared after dir, cd is
    // also destroyed before it.
    ScopedWorkingDirectory cd(dir.path());
    // The first point drives by Geom 240 and the third by 97 in the band, while the second has a
    // zero edge. The list therefore needs two entries, and the dump marks (1,2,3) and (3,1,0).
    std::vector<ImgAttribute> row = {Attr(255, 240), Attr(0, 240), Attr(255, 97)};
    std::vector<Ivector3d> bp = {{1, 2, 3}, {0, 0, 0}, {3, 1, 0}};
    std::vector<Ivector3d> list(2);
    ASSERT_EQ(SelectSubjectDrivingPoint(list.data(), row.data(), InitialDrivingThreshold(), bp.data(), 3, 4, 3, 5,
                                        true),
              2);
    const std::vector<char> bytes = gwtest::ReadBytes("diagnostics/Obj_Driving_Point.img");
    ASSERT_EQ(bytes.size(), 4u * 3 * 5);
    for (int z = 0; z < 5; ++z)
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 3; ++y) {
                const bool marked = (x == 1 && y == 2 && z == 3) || (x == 3 && y == 1 && z == 0);
                // The cast matters where plain char is signed, since a stored 255 would otherwise
                // read as -1.
                EXPECT_EQ(static_cast<unsigned char>(bytes[gwtest::Flat(x, y, z, 4, 3)]), marked ? 255 : 0);
            }
    // Without the flag nothing is written.
    std::filesystem::remove("diagnostics/Obj_Driving_Point.img");
    SelectSubjectDrivingPoint(list.data(), row.data(), InitialDrivingThreshold(), bp.data(), 3, 4, 3, 5, false);
    EXPECT_FALSE(std::filesystem::exists("diagnostics/Obj_Driving_Point.img"));
}

// ---------------------------------------------------------------------------
// Brain points

struct Mask {
    // Volumes are indexed [z][x][y]. The tests write only tissue voxels and count on the rest
    // being zero after allocation. The raw pointers in ptrs are gathered once vols is complete and
    // are what SetupMaskImage receives. bp has room for X * Y * Z points, the worst case in which
    // every voxel is a brain point.
    Mask(int X_, int Y_, int Z_, int subjects) : X(X_), Y(Y_), Z(Z_), index(Ialloc3d(X_, Y_, Z_), Z_, X_)
    {
        for (int s = 0; s < subjects; ++s)
            vols.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
        for (auto &v : vols)
            ptrs.push_back(v->get());
        bp.resize(static_cast<size_t>(X) * Y * Z);
    }
    // Returns the number of brain points. Only that many leading entries of bp are meaningful
    // afterwards.
    int run(int e)
    {
        return SetupMaskImage(ptrs.data(), static_cast<int>(ptrs.size()), index, bp.data(), X, Y, Z, e);
    }
    int X, Y, Z;
    std::vector<std::unique_ptr<UCVolume>> vols;
    std::vector<unsigned char ***> ptrs;
    IVolume index;
    std::vector<Ivector3d> bp;
};

TEST(SetupMaskImage, EmptyLabelsGiveNoBrainPoint)
{
    // With no tissue at all, every index entry must still be written as -1, the mark for a voxel
    // that is not a brain point.
    Mask m(7, 6, 5, 3);
    const int B = m.run(5);
    EXPECT_EQ(B, 0);
    for (int z = 0; z < 5; ++z)
        for (int x = 0; x < 7; ++x)
            for (int y = 0; y < 6; ++y)
                ASSERT_EQ(m.index[z][x][y], -1);
}

TEST(SetupMaskImage, CornerVoxelGivesASixCubeBlock)
{
    // The cube of half-width 5 around z = 9, x = 11, y = 13 is cut off by the volume, leaving z 4
    // to 9, x 6 to 11 and y 8 to 13, six voxels per axis and 216 in all. Setting only the second
    // subject shows that tissue of any subject counts.
    Mask m(12, 14, 10, 2);
    (*m.vols[1])[9][11][13] = 10; // the far corner, second subject only
    const int B = m.run(5);
    EXPECT_EQ(B, 6 * 6 * 6);
    for (int z = 0; z < 10; ++z)
        for (int x = 0; x < 12; ++x)
            for (int y = 0; y < 14; ++y) {
                const bool inside = z >= 4 && x >= 6 && y >= 8;
                EXPECT_EQ(m.index[z][x][y] >= 0, inside) << x << "," << y << "," << z;
            }
}

TEST(SetupMaskImage, NumberedInVolumeOrder)
{
    // With e = 1 the cubes cover z 2 to 4 and z 4 to 6, so they share slice 4. There the second
    // cube (x 0 to 2) comes before the first (x 3 to 5), which a numbering done cube by cube would
    // get wrong.
    Mask m(9, 8, 7, 1);
    (*m.vols[0])[3][4][2] = 250;
    (*m.vols[0])[5][1][6] = 150;
    const int B = m.run(1);
    int k = 0;
    for (int z = 0; z < 7; ++z)
        for (int x = 0; x < 9; ++x)
            for (int y = 0; y < 8; ++y)
                if (m.index[z][x][y] >= 0) {
                    ASSERT_EQ(m.index[z][x][y], k);
                    EXPECT_EQ(m.bp[k].x, x);
                    EXPECT_EQ(m.bp[k].y, y);
                    EXPECT_EQ(m.bp[k].z, z);
                    ++k;
                }
    EXPECT_EQ(k, B);
    EXPECT_EQ(B, 2 * 27); // two disjoint 3x3x3 cubes
}

TEST(SetupMaskImage, SameAsTheClampedCubeTest)
{
    // The brain points are exactly the voxels with tissue of any subject
    // within Chebyshev distance e (each coordinate clamped into the volume).
    std::mt19937 gen(11);
    // Half-width 0 keeps just the tissue voxels themselves. The generator runs on between rounds,
    // so each e gets a different placement.
    for (int e : {0, 1, 2, 5}) {
        Mask m(17, 13, 11, 3);
        for (int i = 0; i < 6; ++i) {
            const int s = static_cast<int>(gen() % 3);
            (*m.vols[s])[gen() % 11][gen() % 17][gen() % 13] = static_cast<unsigned char>(1 + gen() % 250);
        }
        const int B = m.run(e);
        int count = 0;
        for (int z = 0; z < 11; ++z)
            for (int x = 0; x < 17; ++x)
                for (int y = 0; y < 13; ++y) {
                    bool hit = false;
                    for (int dz = -e; dz <= e && !hit; ++dz)
                        for (int dx = -e; dx <= e && !hit; ++dx)
                            for (int dy = -e; dy <= e && !hit; ++dy) {
                                // Clamping maps a neighbour outside the volume to a border voxel
                                // that is still within e, so it adds no hits beyond the clipped
                                // cube.
                                const int zz = std::clamp(z + dz, 0, 10), xx = std::clamp(x + dx, 0, 16),
                                          yy = std::clamp(y + dy, 0, 12);
                                // Summed as int because three labels of up to 250 would wrap in a
                                // byte and could come out as 0.
                                int sum = 0;
                                for (auto *v : m.ptrs)
                                    sum += v[zz][xx][yy];
                                hit = sum > 0;
                            }
                    ASSERT_EQ(m.index[z][x][y] >= 0, hit) << "e=" << e << " at " << x << "," << y << "," << z;
                    count += hit;
                }
        EXPECT_EQ(B, count) << "e=" << e;
    }
}

} // namespace
