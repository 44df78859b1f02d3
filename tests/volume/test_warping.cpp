// The nearest-neighbour label warping rule, saving warped labels, numbered
// file names, header-to-image paths and vector normalisation.
#include "common.h"
#include "errors.h"
#include "mvcd.h"

#include "TempDir.h"
#include "VolumeTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace {

// All three sizes differ, so mixed-up axes show. The 60 voxels get labels 1 to 60, which fit a
// byte.
constexpr int kX = 4, kY = 5, kZ = 3;

// Every voxel gets its own label, so the sampled voxel can be read off the output.
unsigned char LabelOf(int z, int x, int y) { return static_cast<unsigned char>(1 + (z * kX + x) * kY + y); }

// Released by the caller (UCfree3d with kZ, kX).
unsigned char ***MakeLabels()
{
    // Indices run z, x, y although sizes are passed X, Y, Z. No label is 0, so a 0 in a warped
    // volume can only mean that the voxel mapped outside. The last voxel has 1 + (2 * 4 + 3) * 5 +
    // 4 = 60.
    unsigned char ***v = UCalloc3d(kX, kY, kZ);
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x)
            for (int y = 0; y < kY; ++y)
                v[z][x][y] = LabelOf(z, x, y);
    return v;
}

} // namespace

TEST(LabelWarping, ZeroFieldReproducesLabels)
{
    UCVolume labels(MakeLabels(), kZ, kX);
    // Used as allocated: this test, and those that set only a few voxels, count on
    // Fvector3dalloc3d handing out zeros.
    FieldVolume field(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    // WarpLabelVolume returns a volume of its own, which is wrapped with the same slice and row
    // counts as the input.
    UCVolume out(WarpLabelVolume(labels, field, kX, kY, kZ), kZ, kX);
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x)
            for (int y = 0; y < kY; ++y)
                EXPECT_EQ(out[z][x][y], labels[z][x][y]) << z << "," << x << "," << y;
}

// One displacement component at a voxel on the low or high border of its axis;
// the other two components are zero. source is the index sampled along that
// axis, or -1 when the voxel maps outside and becomes 0.
struct BorderCase {
    char axis;
    bool highSide;
    float d;
    int source;
};

class LabelWarpingBorder : public testing::TestWithParam<BorderCase> {};

// The expected index is position + d + 0.5 with the fraction dropped toward zero. At position 0, d
// = -1.4 gives -0.9 and so index 0, where rounding down would give -1 and fall outside. The low
// border therefore reaches one voxel further out than the high one.
TEST_P(LabelWarpingBorder, RoundsHalfUpAndTruncatesTowardZero)
{
    const BorderCase c = GetParam();
    UCVolume labels(MakeLabels(), kZ, kX);
    FieldVolume field(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    // The probed voxel: the border of the probed axis, the middle elsewhere.
    int z = 1, x = 2, y = 2;
    // Points at the coordinate of the probed axis, so one test body serves all three axes.
    int *pos = c.axis == 'x' ? &x : c.axis == 'y' ? &y : &z;
    const int size = c.axis == 'x' ? kX : c.axis == 'y' ? kY : kZ;
    *pos = c.highSide ? size - 1 : 0;
    // A reference into the field, so the assignment below changes the displacement of this voxel
    // alone.
    Fvector3d &d = field[z][x][y];
    (c.axis == 'x' ? d.x : c.axis == 'y' ? d.y : d.z) = c.d;

    UCVolume out(WarpLabelVolume(labels, field, kX, kY, kZ), kZ, kX);
    // Stays 0 when source is -1, the value expected for a voxel that maps outside.
    unsigned char want = 0;
    if (c.source >= 0) {
        int sz = z, sx = x, sy = y;
        (c.axis == 'x' ? sx : c.axis == 'y' ? sy : sz) = c.source;
        want = LabelOf(sz, sx, sy);
    }
    EXPECT_EQ(out[z][x][y], want);
    // Every other voxel is untouched by this displacement.
    for (int k = 0; k < kZ; ++k)
        for (int i = 0; i < kX; ++i)
            for (int j = 0; j < kY; ++j)
                if (k != z || i != x || j != y) {
                    // These voxels have zero displacement and must keep their own label. ASSERT
                    // stops at the first mismatch rather than reporting up to 59.
                    ASSERT_EQ(out[k][i][j], LabelOf(k, i, j));
                }
}

// Fifteen cases per axis, 45 in all, placed on both sides of each point where the sampled index
// changes.
std::vector<BorderCase> BorderCases()
{
    std::vector<BorderCase> cases;
    const int sizes[3] = {kX, kY, kZ};
    const char axes[3] = {'x', 'y', 'z'};
    for (int a = 0; a < 3; ++a) {
        const int last = sizes[a] - 1;
        const char ax = axes[a];
        // Low side: sums in (-1.5, 0.5) land on index 0.
        cases.push_back({ax, false, -1.4f, 0});
        cases.push_back({ax, false, -1.49f, 0});
        // 0 - 1.5 + 0.5 is exactly -1, the first value that counts as outside; -1.49 still ends at
        // index 0.
        cases.push_back({ax, false, -1.5f, -1});
        cases.push_back({ax, false, -2.0f, -1});
        cases.push_back({ax, false, 0.49f, 0});
        // 0 + 0.5 + 0.5 = 1, so an exact half moves on to the next voxel.
        cases.push_back({ax, false, 0.5f, 1});
        cases.push_back({ax, false, 1.2f, 1});
        // High side: last + d rounds half up; last + 0.5 leaves the volume.
        cases.push_back({ax, true, 0.4f, last});
        cases.push_back({ax, true, 0.49f, last});
        // last + 0.5 + 0.5 equals the axis size, one past the final index.
        cases.push_back({ax, true, 0.5f, -1});
        cases.push_back({ax, true, 3.0f, -1});
        // last - 0.5 + 0.5 is still last. The next case, -0.51, falls just below it and drops to
        // last - 1.
        cases.push_back({ax, true, -0.5f, last});
        cases.push_back({ax, true, -0.51f, last - 1});
        cases.push_back({ax, true, -static_cast<float>(last), 0});
        // Crosses the whole axis to -1.5, which becomes -1 after the half is added.
        cases.push_back({ax, true, -static_cast<float>(last) - 1.5f, -1});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllAxes, LabelWarpingBorder, testing::ValuesIn(BorderCases()),
                         [](const testing::TestParamInfo<BorderCase> &info) {
                             const BorderCase &c = info.param;
                             // Test names must be unique and may hold only letters, digits and
                             // underscores. The displacement is written in hundredths with m for
                             // minus, so x, low side, -1.49 becomes xLow_dm149. lround absorbs the
                             // float error in the product.
                             std::string d = std::to_string(static_cast<int>(std::lround(c.d * 100)));
                             for (char &ch : d)
                                 if (ch == '-')
                                     ch = 'm';
                             return std::string(1, c.axis) + (c.highSide ? "High" : "Low") + "_d" + d;
                         });

TEST(LabelWarping, HugeDisplacementsMapOutside)
{
    UCVolume labels(MakeLabels(), kZ, kX);
    FieldVolume field(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    // 3e9 is already beyond the int range, where converting a float to int is undefined in C++.
    // These voxels must give 0 whatever such a cast would yield.
    const float huge[] = {3e9f, -3e9f, 1e30f, -1e30f, std::numeric_limits<float>::infinity()};
    int x = 0;
    for (float h : huge) {
        // Five values over four rows: the first four go to column 0 of rows 0 to 3, the fifth to
        // row 0 of column 1. The checks below use the same mapping, with x then holding the count
        // 5.
        field[0][x % kX][x / kX].x = h;
        ++x;
    }
    field[2][1][1].y = 5e9f;
    field[2][1][2].z = -5e9f;
    // NaN makes every ordered comparison false, so it needs a case apart from the large values.
    field[1][3][4] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
    UCVolume out(WarpLabelVolume(labels, field, kX, kY, kZ), kZ, kX);
    for (int i = 0; i < x; ++i)
        EXPECT_EQ(out[0][i % kX][i / kX], 0) << "displacement " << huge[i];
    EXPECT_EQ(out[2][1][1], 0);
    EXPECT_EQ(out[2][1][2], 0);
    EXPECT_EQ(out[1][3][4], 0) << "a NaN displacement samples nothing";
    // The neighbour of the NaN voxel has no displacement and keeps its label, 39.
    EXPECT_EQ(out[1][3][3], LabelOf(1, 3, 3));
}

TEST(LabelWarping, LabelsAreCopiedNeverBlended)
{
    // Alternating tissue rows; a uniform fractional shift must pick one of
    // the two neighbours, never a value between them.
    UCVolume labels(UCalloc3d(kX, kY, kZ), kZ, kX);
    // One step along any axis flips the parity, so direct neighbours always hold different labels
    // and a blend of the two would be neither 10 nor 250.
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x)
            for (int y = 0; y < kY; ++y)
                labels[z][x][y] = (x + y + z) % 2 ? 250 : 10;
    FieldVolume field(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x)
            for (int y = 0; y < kY; ++y)
                field[z][x][y] = {0.45f, -0.3f, 0.6f};
    UCVolume out(WarpLabelVolume(labels, field, kX, kY, kZ), kZ, kX);
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x)
            for (int y = 0; y < kY; ++y) {
                // x + 0.45 -> x, y - 0.3 -> y, z + 0.6 -> z + 1 (0 beyond the last slice)
                unsigned char want = z + 1 < kZ ? labels[z + 1][x][y] : 0;
                EXPECT_EQ(out[z][x][y], want) << z << "," << x << "," << y;
            }
}

TEST(LabelWarping, PullsFromDisplacedVoxelInEachAxis)
{
    UCVolume labels(MakeLabels(), kZ, kX);
    FieldVolume field(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    // Displacements are given as x, y, z but voxels are indexed z, x, y. In the third case x is 3
    // - 3.2 + 0.5 = 0.3, so 0; y is 0 + 2.7 + 0.5 = 3.2, so 3; z is 2 - 0.8 + 0.5 = 1.7, so 1.
    field[0][0][0] = {3.0f, 4.0f, 2.0f};   // far corner
    field[1][2][3] = {-1.0f, 1.0f, -1.0f}; // (z, x, y) = (0, 1, 4)
    field[2][3][0] = {-3.2f, 2.7f, -0.8f}; // (z, x, y) = (1, 0, 3) after rounding
    UCVolume out(WarpLabelVolume(labels, field, kX, kY, kZ), kZ, kX);
    EXPECT_EQ(out[0][0][0], LabelOf(2, 3, 4));
    EXPECT_EQ(out[1][2][3], LabelOf(0, 1, 4));
    EXPECT_EQ(out[2][3][0], LabelOf(1, 0, 3));
}

TEST(LabelWarping, SaveWritesTheWarpedVolume)
{
    TempDir dir;
    UCVolume labels(MakeLabels(), kZ, kX);
    FieldVolume field(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x)
            for (int y = 0; y < kY; ++y)
                field[z][x][y].y = 1.0f; // pull from the next column
    // Gives na04_warped.img, so numbering and saving are exercised together.
    const std::string path = dir.file(NumberedName("", "na", 4, "_warped.img"));
    SaveWarpedLabels(path.c_str(), labels, field, kX, kY, kZ);
    std::vector<unsigned char> bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kX * kY * kZ));
    // The file keeps the slice, row, column order. The first row reads 2, 3, 4, 5, 0, its last
    // column having no neighbour to pull from.
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x)
            for (int y = 0; y < kY; ++y)
                EXPECT_EQ(bytes[(z * kX + x) * kY + y], y + 1 < kY ? LabelOf(z, x, y + 1) : 0);
    // The input labels are left as they were.
    EXPECT_EQ(labels[0][0][0], LabelOf(0, 0, 0));

    // A failed write must reach the caller as FileError rather than be swallowed while saving.
    EXPECT_THROW(SaveWarpedLabels(dir.file("missing/na04_warped.img").c_str(), labels, field, kX, kY, kZ),
                 FileError);
}

TEST(NumberedNames, ZeroBeforeOneToNineOnly)
{
    struct Case {
        const char *prefix, *stem;
        int n;
        const char *suffix, *name;
    };
    // One zero goes before 1 to 9, while 10 and 100 stay as they are, so the width is not fixed.
    // The prefix is joined without a separator and must bring its own slash.
    const Case cases[] = {
        {"", "na", 9, "_warped.img", "na09_warped.img"},
        {"", "na", 10, "_warped.img", "na10_warped.img"},
        {"", "na", 1, "_warped.hdr", "na01_warped.hdr"},
        {"out/", "na", 3, "_deform.Subj2Common", "out/na03_deform.Subj2Common"},
        {"out/", "na", 12, "_deform.Common2Subj", "out/na12_deform.Common2Subj"},
        {"/tmp/run/", "na", 100, "_deform.Subj2Common", "/tmp/run/na100_deform.Subj2Common"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NumberedName(c.prefix, c.stem, c.n, c.suffix), c.name);
}

TEST(NumberedNames, ImagePathReplacesLastFourCharacters)
{
    // The cut goes by length, not by looking for .hdr: A.HDR and s.nii change as well, while the
    // .hdr inside a directory name stays.
    EXPECT_EQ(ImagePathFromHeader("/data/group/subj1.hdr"), "/data/group/subj1.img");
    EXPECT_EQ(ImagePathFromHeader("na03_warped.hdr"), "na03_warped.img");
    EXPECT_EQ(ImagePathFromHeader("A.HDR"), "A.img");
    EXPECT_EQ(ImagePathFromHeader("dir.hdr/s.hdr"), "dir.hdr/s.img");
    EXPECT_EQ(ImagePathFromHeader("s.nii"), "s.img");
}

TEST(NormalizeVectorTest, DividesByTheSumTakenBeforeDividing)
{
    // The sum is 4. Adding up again after the first division would give 0.25 + 1 + 2 = 3.25 and a
    // wrong second element.
    float v[3] = {1, 1, 2};
    NormalizeVector(v, 3);
    EXPECT_FLOAT_EQ(v[0], 0.25f);
    EXPECT_FLOAT_EQ(v[1], 0.25f);
    EXPECT_FLOAT_EQ(v[2], 0.5f);

    // The sum is 8, and a zero element stays zero.
    float w[4] = {3, 1, 0, 4};
    NormalizeVector(w, 4);
    EXPECT_FLOAT_EQ(w[0], 0.375f);
    EXPECT_FLOAT_EQ(w[1], 0.125f);
    EXPECT_FLOAT_EQ(w[2], 0.0f);
    EXPECT_FLOAT_EQ(w[3], 0.5f);

    float one[1] = {7};
    NormalizeVector(one, 1);
    EXPECT_FLOAT_EQ(one[0], 1.0f);
}

TEST(NormalizeVectorTest, OnlyTheFirstNElementsAndNothingBelowOne)
{
    // The sum covers only 2 + 6 = 8. The 100 must neither enter it nor be divided.
    float v[3] = {2, 6, 100};
    NormalizeVector(v, 2);
    EXPECT_FLOAT_EQ(v[0], 0.25f);
    EXPECT_FLOAT_EQ(v[1], 0.75f);
    EXPECT_EQ(v[2], 100.0f);

    float u[2] = {5, 5};
    // A count of zero or less leaves the array as it was.
    NormalizeVector(u, 0);
    NormalizeVector(u, -3);
    EXPECT_EQ(u[0], 5.0f);
    EXPECT_EQ(u[1], 5.0f);
}
