// Re-warping by trilinear interpolation with its border rules, the distance
// of two images with exact sums, the distance of a subject to the mean, and
// the centred mean's pieces (inverse of the average field, composition after it).
#include "AtlasVolumes.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int X = 4, Y = 5, Z = 3;

unsigned char Value(int x, int y, int z)
{
    return static_cast<unsigned char>(10 + 60 * z + 13 * x + 2 * y);
}

struct Fixture {
    UCVolume input{UCalloc3d(X, Y, Z), Z, X};
    FieldVolume field{Fvector3dalloc3d(X, Y, Z), Z, X};
    UCVolume output{UCalloc3d(X, Y, Z), Z, X};
    Fixture()
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    input[z][x][y] = Value(x, y, z);
    }
    unsigned char warpOne(int x, int y, int z, Fvector3d d)
    {
        field[z][x][y] = d;
        RewarpTrilinear(input, field, output, X, Y, Z);
        field[z][x][y] = {0, 0, 0};
        return output[z][x][y];
    }
};

} // namespace

TEST(Rewarping, ZeroFieldKeepsEveryVoxelWithAtMostOneCoordinateOnItsLastIndex)
{
    Fixture f;
    RewarpTrilinear(f.input, f.field, f.output, X, Y, Z);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const int onLast = (x == X - 1) + (y == Y - 1) + (z == Z - 1);
                SCOPED_TRACE(testing::Message() << "voxel z " << z << " x " << x << " y " << y);
                EXPECT_EQ(f.output[z][x][y], onLast <= 1 ? Value(x, y, z) : 0);
            }
}

TEST(Rewarping, SamplesAndBorderCases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        int x, y, z;
        Fvector3d d;
        int expected;
    };
    const Case cases[] = {
        // Half way between two x neighbours: their mean, truncated.
        {"half a voxel along x", 1, 2, 1, {0.5f, 0, 0}, (Value(1, 2, 1) + Value(2, 2, 1)) / 2},
        {"a quarter along y", 1, 1, 0, {0, 0.25f, 0},
         static_cast<int>(0.75 * Value(1, 1, 0) + 0.25 * Value(1, 2, 0))},
        {"half along z and x", 0, 0, 0, {0.5f, 0, 0.5f},
         static_cast<int>((Value(0, 0, 0) + Value(1, 0, 0) + Value(0, 0, 1) + Value(1, 0, 1)) / 4.0)},
        // One coordinate on its last index: the voxel at the floors, no blending.
        {"x on its last index, y fractional", 3, 1, 1, {0, 0.7f, 0}, Value(3, 1, 1)},
        {"moved onto the last z index", 1, 1, 0, {0, 0, 2.0f}, Value(1, 1, 2)},
        // Two coordinates on their last index, or outside: 0.
        {"x and y on their last index", 3, 4, 0, {0, 0, 0}, 0},
        {"just below the first x index", 0, 1, 1, {-0.01f, 0, 0}, 0},
        {"beyond the last y index", 1, 3, 1, {0, 2.0f, 0}, 0},
        {"not a number", 1, 1, 1, {nan, 0, 0}, 0},
        {"huge displacement", 1, 1, 1, {0, 0, 1e30f}, 0},
    };
    Fixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.warpOne(c.x, c.y, c.z, c.d), c.expected);
    }
}

TEST(ImageDistances, SumsExactlyBeyondWhatFloatsCanCount)
{
    // More non-zero voxels than a float counts exactly (2^24): a float
    // accumulator would stall and misstate the mean squared difference.
    const int x = 256, y = 256, z = 260;
    UCVolume a(UCalloc3d(x, y, z), z, x), b(UCalloc3d(x, y, z), z, x);
    for (int k = 0; k < z; ++k)
        for (int i = 0; i < x; ++i)
            for (int j = 0; j < y; ++j) {
                a[k][i][j] = 201;
                b[k][i][j] = (i + j + k) % 2 ? 200 : 203;  // differences 1 and 2
            }
    const double voxels = static_cast<double>(x) * y * z;
    const double odd = std::floor(voxels / 2);
    const double expected = (odd * 1 + (voxels - odd) * 4) / voxels;
    EXPECT_FLOAT_EQ(ImageDistance(a, b, x, y, z), static_cast<float>(expected));
}

TEST(ImageDistances, MatrixIsSymmetricWithBlankPairsAtZero)
{
    const int x = 3, y = 3, z = 2;
    UCVolume blank1(UCalloc3d(x, y, z), z, x), blank2(UCalloc3d(x, y, z), z, x), dot(UCalloc3d(x, y, z), z, x);
    dot[1][2][0] = 6;  // one voxel of 6: distance 36 over one counted voxel
    float values[9];
    float *rows[3] = {values, values + 3, values + 6};
    ImageDistanceMatrix({blank1, blank2, dot}, rows, x, y, z);
    const float expected[3][3] = {{0, 0, 36}, {0, 0, 36}, {36, 36, 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_FLOAT_EQ(rows[i][j], expected[i][j]) << i << "," << j;
}

TEST(MeanDistances, CountOnlyVoxelsWhereMeanOrSubjectIsPresent)
{
    const int x = 2, y = 2, z = 1;
    FVolume mean(Falloc3d(x, y, z), z, x);
    UCVolume subject(UCalloc3d(x, y, z), z, x);
    mean[0][0][0] = 255.0f;   // subject 0 here: squared difference 1
    subject[0][0][1] = 51;    // mean 0 here: (51/255)^2 = 0.04
    mean[0][1][0] = 0.005f;   // below the threshold on both sides: not counted
    EXPECT_NEAR(DistanceToMean(mean, subject, x, y, z), (1.0 + 0.04) / 2, 1e-12);
    UCVolume blank(UCalloc3d(x, y, z), z, x);
    FVolume zero(Falloc3d(x, y, z), z, x);
    EXPECT_EQ(DistanceToMean(zero, blank, x, y, z), 0.0);
}

// ---------------------------------------------------------------- the centred mean

namespace {

constexpr int CX = 10, CY = 12, CZ = 8;

// A smooth field of at most about one voxel.
Fvector3d SmoothDisplacement(int x, int y, int z)
{
    return {0.8f * static_cast<float>(std::sin(0.4 * y + 0.2 * z)), 0.6f * static_cast<float>(std::cos(0.3 * x)),
            0.4f * static_cast<float>(std::sin(0.5 * x + 0.3 * y))};
}

} // namespace

TEST(CentredMean, InverseDisplacementUndoesTheField)
{
    struct Case {
        const char *what;
        bool constant;
        int steps;
        double tolerance; // largest |q + v(q) + a(q + v(q))| over the voxels kept inside
    };
    const Case cases[] = {
        {"a constant shift is undone by its negative", true, 1, 1e-6},
        {"a smooth field needs the fixed-point steps", false, 20, 1e-3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FieldVolume a(Fvector3dalloc3d(CX, CY, CZ), CZ, CX), v(Fvector3dalloc3d(CX, CY, CZ), CZ, CX);
        for (int z = 0; z < CZ; ++z)
            for (int x = 0; x < CX; ++x)
                for (int y = 0; y < CY; ++y)
                    a[z][x][y] = c.constant ? Fvector3d{0.5f, -1.25f, 0.25f} : SmoothDisplacement(x, y, z);
        InverseDisplacement(a, v, CX, CY, CZ, c.steps);
        double worst = 0.0;
        int checked = 0;
        for (int z = 2; z < CZ - 2; ++z)
            for (int x = 2; x < CX - 2; ++x)
                for (int y = 2; y < CY - 2; ++y) {
                    const Fvector3d d = v[z][x][y];
                    const float px = x + d.x, py = y + d.y, pz = z + d.z;
                    const Fvector3d at = SampleFieldTrilinear(a, CX, CY, CZ, px, py, pz);
                    worst = std::max({worst, std::fabs(static_cast<double>(px + at.x) - x),
                                      std::fabs(static_cast<double>(py + at.y) - y),
                                      std::fabs(static_cast<double>(pz + at.z) - z)});
                    ++checked;
                }
        EXPECT_GT(checked, 0);
        EXPECT_LT(worst, c.tolerance);
    }
    // One step alone leaves the smooth field's inverse visibly wrong: the steps matter.
    FieldVolume a(Fvector3dalloc3d(CX, CY, CZ), CZ, CX), v(Fvector3dalloc3d(CX, CY, CZ), CZ, CX);
    for (int z = 0; z < CZ; ++z)
        for (int x = 0; x < CX; ++x)
            for (int y = 0; y < CY; ++y)
                a[z][x][y] = SmoothDisplacement(x, y, z);
    InverseDisplacement(a, v, CX, CY, CZ, 1);
    const Fvector3d d = v[4][5][6];
    const Fvector3d at = SampleFieldTrilinear(a, CX, CY, CZ, 5 + d.x, 6 + d.y, 4 + d.z);
    EXPECT_GT(std::fabs(d.x + at.x) + std::fabs(d.y + at.y) + std::fabs(d.z + at.z), 0.01);
}

TEST(CentredMean, ComposingAfterTheInverseTakesTheFirstFieldFirst)
{
    FieldVolume u(Fvector3dalloc3d(CX, CY, CZ), CZ, CX), v(Fvector3dalloc3d(CX, CY, CZ), CZ, CX),
        out(Fvector3dalloc3d(CX, CY, CZ), CZ, CX);
    for (int z = 0; z < CZ; ++z)
        for (int x = 0; x < CX; ++x)
            for (int y = 0; y < CY; ++y) {
                u[z][x][y] = {0.1f * x, 0.0f, 0.0f};       // grows along x
                v[z][x][y] = {1.0f, 0.5f, 0.0f};
            }
    ComposeAfter(u, v, out, CX, CY, CZ);
    // v first: (4, 5, 3) goes to (5, 5.5, 3), where u adds 0.5 along x.
    EXPECT_NEAR(out[3][4][5].x, 1.5f, 1e-5);
    EXPECT_NEAR(out[3][4][5].y, 0.5f, 1e-5);
    EXPECT_NEAR(out[3][4][5].z, 0.0f, 1e-5);
    // Beyond the grid u gives nothing: only v is left.
    EXPECT_NEAR(out[3][CX - 1][5].x, 1.0f, 1e-5);
}

TEST(CentredMean, FieldSumsAndLengthsOverTheMask)
{
    FieldVolume sum(Fvector3dalloc3d(CX, CY, CZ), CZ, CX), f(Fvector3dalloc3d(CX, CY, CZ), CZ, CX);
    FVolume mask(Falloc3d(CX, CY, CZ), CZ, CX);
    f[1][2][3] = {3, 0, 4};
    f[2][2][3] = {100, 0, 0}; // outside the mask: not counted
    AddField(f, sum, CX, CY, CZ);
    AddField(f, sum, CX, CY, CZ);
    EXPECT_FLOAT_EQ(sum[1][2][3].x, 6.0f);
    EXPECT_FLOAT_EQ(sum[1][2][3].z, 8.0f);
    mask[1][2][3] = 50.0f;
    mask[1][2][4] = 50.0f;
    const FieldLength l = FieldLengthOver(sum, mask, CX, CY, CZ);
    EXPECT_DOUBLE_EQ(l.largest, 10.0);
    EXPECT_DOUBLE_EQ(l.mean, 5.0);
    FVolume empty(Falloc3d(CX, CY, CZ), CZ, CX);
    EXPECT_DOUBLE_EQ(FieldLengthOver(sum, empty, CX, CY, CZ).mean, 0.0);
}
