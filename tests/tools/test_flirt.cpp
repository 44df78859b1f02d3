// The affine stand-in: a known affine between two phantoms is recovered to
// within half a voxel, "AtoB.mat" holds the input-to-reference millimetre
// matrix, the resampled output has the reference's header with the input's
// data type, and command lines it does not know fail clearly.
#include "ToolFixtures.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using Mat4 = std::array<std::array<double, 4>, 4>;

// Input millimetres -> reference millimetres: ~8 degrees about the slice axis,
// 3 degrees about the first axis, 3% larger, shifted.
Mat4 KnownAffine(const std::array<double, 3> &centre)
{
    // Angles are converted to radians; s scales all three axes alike, so the 3% enlargement adds
    // no shear.
    const double a = 8.0 * M_PI / 180.0, b = 3.0 * M_PI / 180.0, s = 1.03;
    const double Rz[3][3] = {{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
    const double Rx[3][3] = {{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
    const double shift[3] = {1.6, -1.2, 0.9};
    Mat4 m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double v = 0.0;
            for (int e = 0; e < 3; ++e)
                v += Rz[r][e] * Rx[e][c];
            // The product is Rz * Rx, so a point is turned about the first axis before it is
            // turned about the slice axis. Swapping the factors gives a different matrix.
            m[r][c] = s * v;
        }
    }
    // Rotate and scale about the centre, then shift.
    for (int r = 0; r < 3; ++r) {
        // Choosing t = centre + shift - m * centre makes the centre move by the shift alone:
        // (15.5, 15.5, 14.4) goes to (17.1, 14.3, 15.3). Without the subtraction the rotation
        // would swing the head about the grid's corner.
        double t = centre[r] + shift[r];
        for (int c = 0; c < 3; ++c)
            t -= m[r][c] * centre[c];
        m[r][3] = t;
    }
    m[3] = {0, 0, 0, 1};
    return m;
}

// Applies the upper three rows and does not divide by a fourth coordinate, so the matrix must have
// 0 0 0 1 as its last row.
std::array<double, 3> Apply(const Mat4 &m, double x, double y, double z)
{
    std::array<double, 3> out;
    for (int r = 0; r < 3; ++r)
        out[r] = m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3];
    return out;
}

// Reads whitespace-separated numbers and stops at the end or at the first token that is not one.
// Callers must check the count to notice a short or malformed file.
std::vector<double> ReadNumbers(const std::string &path)
{
    std::istringstream in(ReadTextFile(path));
    std::vector<double> v;
    double x;
    while (in >> x)
        v.push_back(x);
    return v;
}

// The two interpolation modes share one test; nearest decides whether -interp is passed and
// whether output values are checked against the input's.
struct FlirtCase {
    const char *name;
    bool nearest;
};

void PrintTo(const FlirtCase &c, std::ostream *os)
{
    *os << c.name;
}

class FlirtRecovery : public ::testing::TestWithParam<FlirtCase> {};

TEST_P(FlirtRecovery, RecoversKnownAffineWithinHalfAVoxel)
{
    TempDir dir;
    const std::array<int, 3> size{{32, 32, 24}};
    const std::array<double, 3> sp{{1.0, 1.0, 1.25}};
    const std::array<double, 3> centre{{15.5, 15.5, 14.4}};
    const Mat4 M = KnownAffine(centre);
    // The input shows the same head: its point q lies at M q in the reference.
    WriteUCharImage(dir.file("ref.hdr"), MakeImage(size, sp, [&](double x, double y, double z) {
                        return PhantomValue(x, y, z, centre);
                    }));
    // The input's value at q is the phantom at M q, so M leads from input to reference
    // millimetres. That is the direction the matrix file must hold; its inverse would fail the
    // error bound below.
    WriteUCharImage(dir.file("in.hdr"), MakeImage(size, sp, [&](double x, double y, double z) {
                        const auto p = Apply(M, x, y, z);
                        return PhantomValue(p[0], p[1], p[2], centre);
                    }));
    // The bytes as stored.
    const TestImage ref = ReadUCharImage(dir.file("ref.hdr"));
    const TestImage in = ReadUCharImage(dir.file("in.hdr"));

    std::vector<std::string> args = {"-ref", "ref.hdr", "-in", "in.hdr", "-out", "out.hdr", "-omat", "AtoB.mat",
                                     "-bins", "256", "-cost", "leastsq", "-searchrx", "-20", "20", "-searchry",
                                     "-20", "20", "-searchrz", "-20", "20", "-dof", "12"};
    // The trilinear case passes no -interp at all and so exercises the tool's default.
    if (GetParam().nearest) {
        args.push_back("-interp");
        args.push_back("nearestneighbour");
    }
    const ToolRun run = RunTool("flirt", args, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out;

    const std::vector<double> numbers = ReadNumbers(dir.file("AtoB.mat"));
    ASSERT_EQ(numbers.size(), 16u);
    Mat4 E;
    // The file is read row by row: number 7 lands in E[1][3], the second row's translation.
    for (int e = 0; e < 16; ++e)
        E[e / 4][e % 4] = numbers[e];
    // The last row must be exact, as Apply leaves it out of its arithmetic.
    EXPECT_DOUBLE_EQ(E[3][0], 0.0);
    EXPECT_DOUBLE_EQ(E[3][3], 1.0);

    // Mean displacement error over the input's object, in voxels.
    double sum = 0.0;
    int count = 0;
    for (int k = 0; k < size[2]; ++k)
        for (int j = 0; j < size[1]; ++j)
            for (int i = 0; i < size[0]; ++i) {
                // Background is skipped, so the mean describes the object. The empty surroundings
                // give the registration nothing to match, and their distance from the centre would
                // inflate any small rotation error.
                if (in.at(i, j, k) < 1.0f)
                    continue;
                const double x = i * sp[0], y = j * sp[1], z = k * sp[2];
                const auto want = Apply(M, x, y, z);
                const auto got = Apply(E, x, y, z);
                double d2 = 0.0;
                for (int a = 0; a < 3; ++a)
                    d2 += std::pow((got[a] - want[a]) / sp[a], 2);
                // Each axis is divided by its voxel size before the length is taken: an error of
                // 0.5 mm along the slice axis counts as 0.5 / 1.25 = 0.4 voxel.
                sum += std::sqrt(d2);
                ++count;
            }
    // Rules out a division by zero and a mean taken over a handful of voxels.
    ASSERT_GT(count, 1000);
    const double meanError = sum / count;
    std::printf("flirt (%s): mean displacement error %.3f voxels over %d voxels\n", GetParam().name, meanError,
                count);
    EXPECT_LT(meanError, 0.5);

    // The output: the reference's header with the input's type, the input on the reference's grid.
    int type = 0;
    const TestImage out = ReadUCharImage(dir.file("out.hdr"), &type);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(out.n, ref.n);
    // Compared as floats because the Analyze header stores voxel sizes in single precision.
    for (int a = 0; a < 3; ++a)
        EXPECT_FLOAT_EQ(static_cast<float>(out.sp[a]), static_cast<float>(sp[a]));
    const double before = MeanSquaredDifference(in, ref);
    const double after = MeanSquaredDifference(out, ref);
    std::printf("flirt (%s): mean squared difference %.1f before, %.1f after\n", GetParam().name, before, after);
    // An independent check on the matrix: the resampled image itself must have lost three quarters
    // of the mismatch.
    EXPECT_LT(after, 0.25 * before);
    // Trilinear output blends neighbours and may hold values the input lacks, so this check
    // applies to one case alone.
    if (GetParam().nearest) {
        // Nearest neighbour copies values: every output value occurs in the input.
        std::set<float> values(in.v.begin(), in.v.end());
        for (float v : out.v)
            ASSERT_TRUE(values.count(v)) << "value " << v << " is not in the input";
    }
}

INSTANTIATE_TEST_SUITE_P(Interpolation, FlirtRecovery,
                         ::testing::Values(FlirtCase{"nearestneighbour", true}, FlirtCase{"trilinear", false}),
                         [](const ::testing::TestParamInfo<FlirtCase> &info) { return std::string(info.param.name); });

// Arguments appended to a command line that is otherwise complete, and a fragment of the message
// they must cause.
struct BadLine {
    const char *name;
    std::vector<std::string> extra;
    const char *message;
};

void PrintTo(const BadLine &c, std::ostream *os)
{
    *os << c.name;
}

class FlirtRejects : public ::testing::TestWithParam<BadLine> {};

TEST_P(FlirtRejects, UnknownOrUnsupportedOptionsFailWithAMessage)
{
    TempDir dir;
    // One image serves as both reference and input, so the files give no cause for failure and the
    // extra arguments are what is tested.
    const TestImage img = MakeImage({{12, 12, 10}}, {{1, 1, 1}}, [](double x, double y, double z) {
        return PhantomValue(x, y, z, {{6, 6, 5}});
    });
    WriteUCharImage(dir.file("a.hdr"), img);
    std::vector<std::string> args = {"-ref", "a.hdr", "-in", "a.hdr", "-out", "o.hdr", "-omat", "AtoB.mat"};
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    const ToolRun run = RunTool("flirt", args, dir.path().string());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(GetParam().message), std::string::npos) << run.out;
    // The matrix must not appear either: a refused command may leave nothing a later step could
    // take for a result.
    EXPECT_FALSE(std::ifstream(dir.file("AtoB.mat")).good());
}

// In the search cases a leading minus must be taken as part of a number, not as an option. The one
// with a single value ends the line, so its second value is absent; "twenty" fails as HI after LO
// was accepted; "nan" is refused by the range check rather than as a non-number.
INSTANTIATE_TEST_SUITE_P(
    Lines, FlirtRejects,
    ::testing::Values(BadLine{"UnknownOption", {"-usesqform"}, "unknown option '-usesqform'"},
                      BadLine{"OtherCost", {"-cost", "mutualinfo"}, "not supported"},
                      BadLine{"OtherDof", {"-dof", "6"}, "not supported"},
                      BadLine{"OtherInterp", {"-interp", "sinc"}, "not supported"},
                      BadLine{"MissingSearchValue", {"-searchrx", "-20"}, "-searchrx needs 2 values"},
                      BadLine{"BadNumber", {"-searchry", "-20", "twenty"}, "-searchry HI expects a number"},
                      BadLine{"NotFinite", {"-searchrz", "nan", "20"}, "-searchrz LO must lie between -180 and 180"}),
    [](const ::testing::TestParamInfo<BadLine> &info) { return std::string(info.param.name); });

// No -out is given, so the required arguments alone must get as far as opening the images, and the
// error must name the path.
TEST(Flirt, MissingInputFileIsReportedWithItsPath)
{
    TempDir dir;
    const ToolRun run = RunTool("flirt", {"-ref", "none.hdr", "-in", "none.hdr", "-omat", "AtoB.mat"},
                                dir.path().string());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("none.hdr"), std::string::npos) << run.out;
}

}  // namespace
