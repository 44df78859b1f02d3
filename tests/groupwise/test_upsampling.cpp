// Carrying a field to the next level: OpenDeformationField reads the coarse
// field written by the previous level and up-samples it to twice the size.
#include "GroupwiseEngine.h"
#include "TempDir.h"
#include "common.h"
#include "errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Checks how a coarse field read from disk becomes one of twice the size: interpolated, scaled,
// and clamped so that no vector points outside the volume. WriteCoarse puts a field made by a
// function into a temporary file, and OpenDeformationField reads it back. The main test predicts
// each fine vector from this linear function, which trilinear interpolation reproduces up to
// rounding, and passes the prediction through Clamped. The later tests use fixed vectors to check
// exact doubling, clamping, the header form and a missing file.
Fvector3d Linear(float x, float y, float z)
{
    return {0.1f * x + 0.05f * y, -0.07f * z + 0.02f * x, 0.03f * y};
}

// Shortens each component so that the end point lands on 0 or on the last index. For x = 3, X = 10
// and d.x = 8 the target 11 lies past 9, so d.x becomes 6. The axes are treated independently,
// which can change the direction of the vector.
Fvector3d Clamped(Fvector3d d, int x, int y, int z, int X, int Y, int Z)
{
    if (x + d.x < 0) d.x = static_cast<float>(-x);
    if (x + d.x >= X - 1) d.x = static_cast<float>(X - 1 - x);
    if (y + d.y < 0) d.y = static_cast<float>(-y);
    if (y + d.y >= Y - 1) d.y = static_cast<float>(Y - 1 - y);
    if (z + d.z < 0) d.z = static_cast<float>(-z);
    if (z + d.z >= Z - 1) d.z = static_cast<float>(Z - 1 - z);
    return d;
}

// Writes a coarse field of Xc x Yc x Zc whose vectors come from fn.
template <typename Fn>
std::string WriteCoarse(const TempDir &dir, int Xc, int Yc, int Zc, Fn fn, bool header = false)
{
    FieldVolume c(Fvector3dalloc3d(Xc, Yc, Zc), Zc, Xc);
    for (int z = 0; z < Zc; ++z)
        for (int x = 0; x < Xc; ++x)
            for (int y = 0; y < Yc; ++y)
                c[z][x][y] = fn(x, y, z);
    // The name is fixed, so a second call with the same directory replaces the first file.
    const std::string path = dir.file("coarse.field");
    // The reader must be given the same header flag, since it is passed separately to both calls.
    WriteDeformationField(path.c_str(), c, Xc, Yc, Zc, header);
    return path;
}

// The cases pin two regimes. Up to 3 smoothing passes the factor is 1 + confidence, so 0.2 gives
// 1.2; in the cases with 4 or 5 passes it is 1.5 whatever the confidence.
struct ScaleCase {
    float confidence;
    int edgePreserving;
    float scale;
};

class UpSampling : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(UpSampling, InterpolatesScalesAndHandlesTheLastCoarseIndex)
{
    const ScaleCase sc = GetParam();
    TempDir dir;
    // Three different sizes, so that swapped axes cannot go unnoticed.
    const int Xc = 5, Yc = 6, Zc = 4;
    const std::string path =
        WriteCoarse(dir, Xc, Yc, Zc, [](int x, int y, int z) { return Linear(float(x), float(y), float(z)); });
    // An odd number of fine slices: the last one has no coarse data.
    const int X = 2 * Xc, Y = 2 * Yc, Z = 2 * Zc + 1;
    FieldVolume fine(Fvector3dalloc3d(X, Y, Z), Z, X);
    Definition_of_Groupwise d;
    d.ConfidenceOnLastDeformation = sc.confidence;
    d.EdgePreservingSmthTimes = sc.edgePreserving;
    GroupwiseEngine e;
    e.OpenDeformationField(path.c_str(), fine, X, Y, Z, &d, false);

    int interior = 0, lastIndex = 0, zeros = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const int xi = x / 2, yi = y / 2, zi = z / 2;
                Fvector3d want = {0, 0, 0};
                // For the extra slice z = 8, zi is 4 and equals Zc, so it is neither at the last
                // index nor below it. The two counts then add up to at most 2, and the voxel falls
                // through to the zero case.
                const int atLast = (xi == Xc - 1) + (yi == Yc - 1) + (zi == Zc - 1);
                const int below = (xi < Xc - 1) + (yi < Yc - 1) + (zi < Zc - 1);
                // All three axes have a coarse neighbour above, so interpolation is possible.
                // Because the function is linear, its value at half the fine coordinates is the
                // interpolated value.
                if (below == 3) {
                    const Fvector3d l = Linear(0.5f * x, 0.5f * y, 0.5f * z);
                    want = {l.x * sc.scale, l.y * sc.scale, l.z * sc.scale};
                    ++interior;
                } else if (atLast == 1 && below == 2) {
                    const Fvector3d l = Linear(float(xi), float(yi), float(zi));
                    want = {l.x * sc.scale, l.y * sc.scale, l.z * sc.scale};
                    ++lastIndex;
                } else {
                    ++zeros;
                }
                // Clamping comes after scaling, since a vector that fits before may reach outside
                // once enlarged.
                want = Clamped(want, x, y, z, X, Y, Z);
                const Fvector3d got = fine[z][x][y];
                ASSERT_NEAR(got.x, want.x, 1e-5) << x << "," << y << "," << z;
                ASSERT_NEAR(got.y, want.y, 1e-5) << x << "," << y << "," << z;
                ASSERT_NEAR(got.z, want.z, 1e-5) << x << "," << y << "," << z;
            }
    // Each of the three rules must have been met at least once, or the loop would have proved less
    // than it seems.
    EXPECT_GT(interior, 0);
    EXPECT_GT(lastIndex, 0);
    EXPECT_GT(zeros, 0);
    // The last fine slice (z = 8, no coarse data) is zero everywhere.
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) {
            EXPECT_EQ(fine[Z - 1][x][y].x, 0.0f);
            EXPECT_EQ(fine[Z - 1][x][y].y, 0.0f);
            EXPECT_EQ(fine[Z - 1][x][y].z, 0.0f);
        }
}

INSTANTIATE_TEST_SUITE_P(Scales, UpSampling,
                         ::testing::Values(ScaleCase{1.0f, 1, 2.0f}, ScaleCase{0.5f, 1, 1.5f},
                                           ScaleCase{0.0f, 1, 1.0f}, ScaleCase{1.0f, 4, 1.5f},
                                           ScaleCase{0.2f, 5, 1.5f}, ScaleCase{0.2f, 3, 1.2f}));

TEST(UpSamplingExact, EvenCoordinatesDoubleTheCoarseVector)
{
    TempDir dir;
    // Not linear, and made of multiples of 1/8 that float holds exactly, which is what allows the
    // equality checks on the doubled vectors below.
    const std::string path = WriteCoarse(dir, 4, 4, 4, [](int x, int y, int z) {
        return Fvector3d{0.25f * ((x * 7 + y * 3 + z) % 5) - 0.5f, 0.125f * ((x + y + z) % 3), -0.25f * (z % 2)};
    });
    FieldVolume fine(Fvector3dalloc3d(8, 8, 8), 8, 8);
    // The untouched defaults are expected to give the factor 2 that the checks below assume.
    Definition_of_Groupwise d;
    GroupwiseEngine e;
    e.OpenDeformationField(path.c_str(), fine, 8, 8, 8, &d, false);
    FieldVolume coarse(Fvector3dalloc3d(4, 4, 4), 4, 4);
    ReadDeformationField(path.c_str(), coarse, 4, 4, 4, false);
    // (2, 4, 2) -> coarse (1, 2, 1), no fraction: exactly twice.
    const Fvector3d c = coarse[1][1][2];
    EXPECT_EQ(fine[2][2][4].x, 2 * c.x);
    EXPECT_EQ(fine[2][2][4].y, 2 * c.y);
    EXPECT_EQ(fine[2][2][4].z, 2 * c.z);
    // (3, 4, 2): halfway between coarse x = 1 and 2.
    const Fvector3d c2 = coarse[1][2][2];
    // The mean of the two vectors times 2 is simply their sum.
    EXPECT_FLOAT_EQ(fine[2][3][4].x, (c.x + c2.x));
    EXPECT_FLOAT_EQ(fine[2][3][4].y, (c.y + c2.y));
    // (3, 5, 3): the mean of the eight corners, doubled.
    Fvector3d m = {0, 0, 0};
    for (int dz = 0; dz < 2; ++dz)
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy) {
                m.x += coarse[1 + dz][1 + dx][2 + dy].x;
                m.y += coarse[1 + dz][1 + dx][2 + dy].y;
            }
    // The mean of eight corners is m / 8, and doubling it leaves m / 4.
    EXPECT_NEAR(fine[3][3][5].x, m.x / 4, 1e-6);
    EXPECT_NEAR(fine[3][3][5].y, m.y / 4, 1e-6);
}

TEST(UpSamplingExact, ClampsEveryAxis)
{
    TempDir dir;
    // Doubled to 20, each component overshoots the 8-voxel volume from any position, upwards on x
    // and z and downwards on y.
    const std::string big = WriteCoarse(dir, 4, 4, 4, [](int, int, int) { return Fvector3d{10.0f, -10.0f, 10.0f}; });
    FieldVolume fine(Fvector3dalloc3d(8, 8, 8), 8, 8);
    Definition_of_Groupwise d;
    GroupwiseEngine e;
    e.OpenDeformationField(big.c_str(), fine, 8, 8, 8, &d, false);
    for (int z = 0; z < 5; ++z) // z < 6 has coarse data on every axis
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y) {
                EXPECT_EQ(fine[z][x][y].x, static_cast<float>(7 - x));
                EXPECT_EQ(fine[z][x][y].y, static_cast<float>(-y));
                EXPECT_EQ(fine[z][x][y].z, static_cast<float>(7 - z));
            }
}

TEST(UpSamplingExact, HeaderFormAndMissingFile)
{
    TempDir dir;
    // Three coarse slices for six fine ones; the header flag is set here and in the matching read.
    const std::string path =
        WriteCoarse(dir, 4, 4, 3, [](int x, int y, int z) { return Linear(float(x), float(y), float(z)); }, true);
    FieldVolume withHeader(Fvector3dalloc3d(8, 8, 6), 6, 8);
    Definition_of_Groupwise d;
    GroupwiseEngine e;
    e.OpenDeformationField(path.c_str(), withHeader, 8, 8, 6, &d, true);
    EXPECT_NEAR(withHeader[2][2][2].x, 2 * Linear(1, 1, 1).x, 1e-6);
    EXPECT_NEAR(withHeader[2][2][2].y, 2 * Linear(1, 1, 1).y, 1e-6);

    const std::string missing = dir.file("na01_deform.Subj2Common");
    // Caught by hand and not with EXPECT_THROW, because the path carried by the error is checked
    // as well. FAIL covers the case where nothing is thrown.
    try {
        e.OpenDeformationField(missing.c_str(), withHeader, 8, 8, 6, &d, false);
        FAIL() << "a missing field file must raise FileError";
    } catch (const FileError &err) {
        EXPECT_EQ(err.path(), missing);
    }
}

} // namespace
