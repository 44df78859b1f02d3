// The demons stand-in: it brings a smoothly deformed phantom back onto the
// fixed one without folding, warps a second image along, its millimetre field
// pulls the moving image exactly as its own warped output shows (also after
// conversion to the workbench's raw voxel field), histogram matching copes
// with changed intensities, and an initial field is honoured.
#include "ToolFixtures.h"

#include "TempDir.h"

#include "common.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace {

// Unequal voxel sizes make a mix-up of millimetres and voxels visible. The centre is the grid's
// middle: 31 * 1.0 / 2 = 15.5, 31 * 1.2 / 2 = 18.6 and 23 * 1.5 / 2 = 17.25.
const std::array<int, 3> kSize{{32, 32, 24}};
const std::array<double, 3> kSpacing{{1.0, 1.2, 1.5}};
const std::array<double, 3> kCentre{{15.5, 18.6, 17.25}};

// Smooth deformation (millimetres), up to about 1.6 mm.
std::array<double, 3> Bend(double x, double y, double z)
{
    // No component depends on its own coordinate, and the steepest slopes are about 1.6 * pi / 19
    // = 0.26 per millimetre. The bend itself therefore does not fold, which makes the positive
    // Jacobian asked for below a fair demand. Raising an amplitude or shortening a wavelength eats
    // into that margin.
    return {1.6 * std::sin(M_PI * y / 19.0) * std::cos(M_PI * z / 35.0), -1.3 * std::sin(M_PI * x / 16.0),
            1.0 * std::cos(M_PI * x / 32.0) * std::sin(M_PI * y / 38.0)};
}

TestImage Fixed()
{
    return MakeImage(kSize, kSpacing, [](double x, double y, double z) { return PhantomValue(x, y, z, kCentre); });
}

// The phantom is looked up at the bent position first, then its intensity is changed linearly:
// with scale 0.6 and offset 40, a value of 50 becomes 70. The geometry is the same for every scale
// and offset.
TestImage Moving(double scale = 1.0, double offset = 0.0)
{
    return MakeImage(kSize, kSpacing, [&](double x, double y, double z) {
        const auto b = Bend(x, y, z);
        return static_cast<float>(scale * PhantomValue(x + b[0], y + b[1], z + b[2], kCentre) + offset);
    });
}

// Largest voxelwise difference, so one bad voxel is enough to fail a comparison. The loop runs
// over a, so b must hold at least as many values.
double MaxAbsDifference(const TestImage &a, const TestImage &b)
{
    double m = 0.0;
    for (size_t e = 0; e < a.v.size(); ++e)
        m = std::max(m, std::fabs(static_cast<double>(a.v[e]) - b.v[e]));
    return m;
}

// Input set for one test: fixed.hdr, moving.hdr and second.hdr in a directory of their own. The
// scale and offset touch moving.hdr alone; second.hdr has the same bend with the phantom's own
// intensities.
struct Pair {
    TempDir dir;
    TestImage fixed, moving;
    Pair(double scale = 1.0, double offset = 0.0)
    {
        WriteUCharImage(dir.file("fixed.hdr"), Fixed());
        WriteUCharImage(dir.file("moving.hdr"), Moving(scale, offset));
        WriteUCharImage(dir.file("second.hdr"), Moving());
        // Read back rather than kept from memory, so comparisons start from the stored bytes that
        // the tool also reads.
        fixed = ReadUCharImage(dir.file("fixed.hdr"));
        moving = ReadUCharImage(dir.file("moving.hdr"));
    }
    std::string wd() const { return dir.path().string(); }
};

TEST(DemonsRegistration, RegistersADeformedPhantomWithoutFolding)
{
    Pair p;
    // A "ventricle map" as the second image: warped by the same field.
    TestImage labels = p.moving;
    // Values strictly between 30 and 70 become 50 and the rest 0, giving a two-valued map with
    // sharp edges.
    for (float &v : labels.v)
        v = v > 30.0f && v < 70.0f ? 50.0f : 0.0f;
    WriteUCharImage(p.dir.file("labels.hdr"), labels);

    const ToolRun run = RunTool("DemonsRegistration",
                                {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "warped.hdr", "-O", "field.mhd", "-i",
                                 "20x15x10", "-s", "1.500000", "-w", "labels.hdr", "-u", "temp.hdr", "-a", "0"},
                                p.wd());
    ASSERT_EQ(run.status, 0) << run.out;

    int type = 0;
    const TestImage warped = ReadUCharImage(p.dir.file("warped.hdr"), &type);
    // Type 2 is unsigned char, the type of the input images.
    EXPECT_EQ(type, 2);
    EXPECT_EQ(warped.n, p.fixed.n);
    const double before = MeanSquaredDifference(p.moving, p.fixed);
    const double after = MeanSquaredDifference(warped, p.fixed);
    const TestField field = ReadMetaField(p.dir.file("field.mhd"));
    const double minJ = MinJacobian(field);
    std::printf("demons: mean squared difference %.1f before, %.1f after; smallest Jacobian %.3f\n", before, after,
                minJ);
    // At least 60% of the mismatch must go. The bound is relative, so it does not depend on the
    // phantom's intensity range.
    EXPECT_LT(after, 0.4 * before);
    // A Jacobian of zero or below would mean that the mapping collapses or folds over itself
    // somewhere.
    EXPECT_GT(minJ, 0.0);

    // The field lies on the fixed grid, in millimetres, and pulls the moving image.
    EXPECT_EQ(field.n, p.fixed.n);
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(field.sp[a], kSpacing[a], 1e-6);
    // Warping the input here with the written field must give the tool's own output. Stored values
    // are whole numbers, so rounding alone may cost 0.5; the extra 0.01 is for floating-point
    // noise.
    EXPECT_LE(MaxAbsDifference(WarpImage(p.moving, field), warped), 0.51);
    const TestImage second = ReadUCharImage(p.dir.file("temp.hdr"));
    // The second image must have gone through the same field as the first, within the same
    // rounding bound.
    EXPECT_LE(MaxAbsDifference(WarpImage(labels, field), second), 0.51);
}

TEST(DemonsRegistration, RawFieldFromMhaToRawPullsLikeTheWarpedOutput)
{
    Pair p;
    const ToolRun run = RunTool("DemonsRegistration",
                                {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "warped.hdr", "-O", "field.mhd", "-i",
                                 "10x8x4", "-s", "1.5", "-w", "second.hdr", "-u", "temp.hdr", "-a", "0"},
                                p.wd());
    ASSERT_EQ(run.status, 0) << run.out;
    const ToolRun convert = RunTool("MhaToRaw", {"field.mhd", "temp.img"}, p.wd());
    ASSERT_EQ(convert.status, 0) << convert.out;

    // The workbench reads the raw field as v[z][x][y], X = second header
    // dimension, Y = first, and samples the input at (x + d.x, y + d.y, z + d.z).
    const int X = kSize[1], Y = kSize[0], Z = kSize[2];
    // Indexed slice first, then x, then y, so the extents of the two outer indices, Z and X, go
    // along with the volume.
    FieldVolume raw(Fvector3dalloc3d(X, Y, Z), Z, X);
    ReadDeformationField(p.dir.file("temp.img").c_str(), raw, X, Y, Z, false);
    // The raw voxel field is turned back into a millimetre field on the header's axes, so that
    // WarpImage can judge it exactly as it judges the tool's own field.
    TestField asMm;
    asMm.n = kSize;
    asMm.sp = kSpacing;
    asMm.u.resize(p.fixed.count() * 3);
    double largest = 0.0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d d = raw[z][x][y];
                // The workbench's y is the header's first axis and its x the second, hence
                // index(y, x, z).
                float *u = &asMm.u[3 * asMm.index(y, x, z)];
                // Components swap like the indices, and each is multiplied by the voxel size of
                // its header axis: d.x = 0.5 voxel becomes 0.5 * 1.2 = 0.6 mm in u[1].
                u[0] = static_cast<float>(d.y * kSpacing[0]);
                u[1] = static_cast<float>(d.x * kSpacing[1]);
                u[2] = static_cast<float>(d.z * kSpacing[2]);
                // Just the in-plane components count, in voxels, since x and y are the pair that
                // the two conventions exchange.
                largest = std::max({largest, std::fabs(static_cast<double>(d.x)), std::fabs(static_cast<double>(d.y))});
            }
    EXPECT_GT(largest, 0.5);  // a real deformation, so a swapped axis would show
    const TestImage warped = ReadUCharImage(p.dir.file("warped.hdr"));
    EXPECT_LE(MaxAbsDifference(WarpImage(p.moving, asMm), warped), 0.51);
}

TEST(DemonsRegistration, HistogramMatchingCopesWithChangedIntensities)
{
    // The moving image is darker and brighter-based; the second image keeps the fixed image's scale.
    Pair p(0.6, 40.0);
    // Same bend as the moving image but unscaled, so it can be compared with the fixed image
    // directly.
    const TestImage second = ReadUCharImage(p.dir.file("second.hdr"));
    const ToolRun run = RunTool("DemonsRegistration",
                                {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "warped.hdr", "-O", "field.mhd", "-i",
                                 "20x15x10", "-s", "1.5", "-w", "second.hdr", "-u", "temp.hdr", "-a", "0", "-e"},
                                p.wd());
    ASSERT_EQ(run.status, 0) << run.out;
    const TestImage aligned = ReadUCharImage(p.dir.file("temp.hdr"));
    // Measured on the second image: for the moving image itself the difference would mix
    // misalignment with the changed intensities, and would stay large even after perfect
    // alignment.
    const double before = MeanSquaredDifference(second, p.fixed);
    const double after = MeanSquaredDifference(aligned, p.fixed);
    std::printf("demons -e: mean squared difference of the second image %.1f before, %.1f after\n", before, after);
    EXPECT_LT(after, 0.5 * before);
    // The warped output keeps the moving image's own intensities.
    const TestImage warped = ReadUCharImage(p.dir.file("warped.hdr"));
    // Matching may steer the registration but must not leak into the output: warping the unmatched
    // moving image with the written field has to reproduce warped.hdr.
    EXPECT_LE(MaxAbsDifference(WarpImage(p.moving, ReadMetaField(p.dir.file("field.mhd"))), warped), 0.51);
}

TEST(DemonsRegistration, InitialFieldIsTheStartingPoint)
{
    Pair p;
    TestField initial;
    initial.n = kSize;
    initial.sp = kSpacing;
    // Three floats per voxel, in millimetres, on the fixed image's grid.
    initial.u.resize(p.fixed.count() * 3);
    for (int k = 0; k < kSize[2]; ++k)
        for (int j = 0; j < kSize[1]; ++j)
            for (int i = 0; i < kSize[0]; ++i) {
                float *u = &initial.u[3 * initial.index(i, j, k)];
                // The components differ in size, sign and the index they vary along, so a swapped
                // or negated component cannot go unnoticed.
                u[0] = static_cast<float>(0.8 * std::sin(j * 0.2));
                u[1] = -0.5f;
                u[2] = static_cast<float>(0.3 * std::cos(i * 0.1));
            }
    WriteMetaField(p.dir.file("Temp2.mhd"), initial);

    // No iterations: the result is the initial field itself.
    ToolRun run = RunTool("DemonsRegistration",
                          {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "warped.hdr", "-O", "out.mhd", "-i", "0x0x0",
                           "-s", "1.5", "-w", "second.hdr", "-u", "temp.hdr", "-b", "Temp2.mhd", "-a", "0"},
                          p.wd());
    ASSERT_EQ(run.status, 0) << run.out;
    const TestField same = ReadMetaField(p.dir.file("out.mhd"));
    ASSERT_EQ(same.u.size(), initial.u.size());
    // Fatal at the first mismatch; otherwise a wrong field could print up to 32 * 32 * 24 * 3 =
    // 73728 failures.
    for (size_t e = 0; e < same.u.size(); ++e)
        ASSERT_NEAR(same.u[e], initial.u[e], 1e-5) << "component " << e;
    EXPECT_LE(MaxAbsDifference(WarpImage(p.moving, initial), ReadUCharImage(p.dir.file("warped.hdr"))), 0.51);

    // With iterations it improves on where it started.
    run = RunTool("DemonsRegistration",
                  {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "warped.hdr", "-O", "out.mhd", "-i", "10x10x5", "-s",
                   "1.5", "-w", "second.hdr", "-u", "temp.hdr", "-b", "Temp2.mhd", "-a", "0"},
                  p.wd());
    ASSERT_EQ(run.status, 0) << run.out;
    // The baseline is the moving image already warped by the initial field, not the raw moving
    // image, so the iterations have to earn the improvement themselves.
    const double start = MeanSquaredDifference(WarpImage(p.moving, initial), p.fixed);
    const double end = MeanSquaredDifference(ReadUCharImage(p.dir.file("warped.hdr")), p.fixed);
    EXPECT_LT(end, 0.5 * start);
}

// A command line the tool must refuse. The message is a fragment to be found in the tool's output,
// not the full text.
struct BadDemonsLine {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside the
// type. Without it, failures would show the parameter as raw bytes.
void PrintTo(const BadDemonsLine &c, std::ostream *os)
{
    *os << c.name;
}

class DemonsRejects : public ::testing::TestWithParam<BadDemonsLine> {};

TEST_P(DemonsRejects, FailsWithAMessageAndWritesNothing)
{
    // All the ordinary inputs exist, so the refusal has to come from the arguments under test.
    Pair p;
    const ToolRun run = RunTool("DemonsRegistration", GetParam().args, p.wd());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(GetParam().message), std::string::npos) << run.out;
    // Every case names w.hdr as its output, so this one check fits all of them. A new case should
    // do the same.
    EXPECT_FALSE(std::ifstream(p.dir.file("w.hdr")).good());
}

// The lambda turns the case name into part of the test's name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, DemonsRejects,
    ::testing::Values(
        BadDemonsLine{"TwoLevels", {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "w.hdr", "-i", "10x10"}, "-i"},
        BadDemonsLine{"UnknownOption", {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "w.hdr", "-x"},
                      "unknown option '-x'"},
        BadDemonsLine{"SecondWithoutOutput", {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "w.hdr", "-w", "second.hdr"},
                      "-w and -u"},
        BadDemonsLine{"MissingFixed", {"-m", "moving.hdr", "-o", "w.hdr"}, "-f is required"},
        BadDemonsLine{"MissingInitialField",
                      {"-f", "fixed.hdr", "-m", "moving.hdr", "-o", "w.hdr", "-b", "nothing.mhd"}, "nothing.mhd"}),
    [](const ::testing::TestParamInfo<BadDemonsLine> &info) { return std::string(info.param.name); });

}  // namespace
