// Conversion of flirt's matrices and the three linear pre-registration loops.
#include "LinearRegistration.h"

#include "AnalyzeFileIO.h"
#include "errors.h"
#include "RunnerTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using Mat4 = std::array<std::array<double, 4>, 4>;

// Value-initialising the array zeroes all sixteen entries, so the loop only has to set the
// diagonal. The tests change single entries of the result to build a translation or a scaling.
Mat4 Identity4()
{
    Mat4 m{};
    for (int i = 0; i < 4; ++i)
        m[i][i] = 1.0;
    return m;
}

// Writes four rows of four numbers, the layout the converter reads back. The stream keeps its
// default six significant digits, which is enough for the short decimals used here; a matrix with
// longer fractions would reach the file rounded, and comparisons against the original doubles
// would then need wider tolerances.
void WriteMatrixText(const std::string &path, const Mat4 &m)
{
    std::ofstream out(path);
    for (const auto &row : m)
        out << row[0] << "  " << row[1] << "  " << row[2] << "  " << row[3] << "  \n";
}

// Parsed form of a converted matrix file. The size is kept beside the values so that a test can
// assert it first: a file that is too short leaves the numbers at zero, and zeros alone would not
// tell why.
struct LinearMatFile {
    double L[3][3];
    float c1[3];
    float c2[3];
    size_t size;
};

LinearMatFile ReadLinearMat(const std::string &path)
{
    std::string bytes = ReadAll(path);
    LinearMatFile f{};
    f.size = bytes.size();
    // The offsets follow from the layout: nine doubles take 72 bytes, the first float triple ends
    // at 84 and the second at 96. The parts are copied one by one because the struct also holds
    // the size, so its own layout is not that of the file.
    if (bytes.size() >= 96) {
        std::memcpy(f.L, bytes.data(), 72);
        std::memcpy(f.c1, bytes.data() + 72, 12);
        std::memcpy(f.c2, bytes.data() + 84, 12);
    }
    return f;
}

// Each value fills a field of 12 characters with three decimals, so a row has 48 characters.
// Taking the first 36 gives the three-column row of the second printed matrix.
const std::string kIdentityRow[4] = {
    "       1.000       0.000       0.000       0.000",
    "       0.000       1.000       0.000       0.000",
    "       0.000       0.000       1.000       0.000",
    "       0.000       0.000       0.000       1.000",
};

// Expected command text of the loops that resample with nearest neighbour. File names go in
// unquoted, so a name with a space reads as two words here; whether it reached the tool as one
// argument has to be checked on the tool's own log.
std::string A1Line(const std::string &ref, const std::string &in, const std::string &out)
{
    return "flirt -ref " + ref + " -in " + in + " -out " + out +
           " -omat AtoB.mat -bins 256 -cost leastsq -searchrx -20 20 -searchry -20 20 -searchrz -20 20 -dof 12"
           " -interp nearestneighbour";
}

// The same command without the interpolation option, as the group-mean loop issues it. Two
// arguments fewer per run is why that loop's log is expected to be shorter by two entries for each
// subject.
std::string A2Line(const std::string &ref, const std::string &in, const std::string &out)
{
    return "flirt -ref " + ref + " -in " + in + " -out " + out +
           " -omat AtoB.mat -bins 256 -cost leastsq -searchrx -20 20 -searchry -20 20 -searchrz -20 20 -dof 12";
}

// A flirt stand-in: logs its arguments, copies the input pair to the output
// pair and writes an identity "AtoB.mat" into the working directory.
void WriteCopyingFlirt(const fs::path &bin, const std::string &log)
{
    // The script takes a value only for -in and -out and steps over all other words singly. The
    // quotes keep names with spaces whole, and the image names come from swapping the .hdr ending
    // for .img. The matrix goes to a relative path, so a test must enter its own folder before the
    // loop runs.
    WriteFakeTool(bin, "flirt",
                  LogArgumentsBody(log) +
                      "while [ $# -gt 0 ]; do\n"
                      "  case \"$1\" in\n"
                      "    -in) in=\"$2\"; shift;;\n"
                      "    -out) out=\"$2\"; shift;;\n"
                      "  esac\n"
                      "  shift\n"
                      "done\n"
                      "cp \"$in\" \"$out\" && cp \"${in%.hdr}.img\" \"${out%.hdr}.img\" || exit 1\n"
                      "printf '1 0 0 0\\n0 1 0 0\\n0 0 1 0\\n0 0 0 1\\n' > AtoB.mat\n");
}

// A flirt that logs its arguments and writes empty outputs where asked.
void WriteTouchingFlirt(const fs::path &bin, const std::string &log)
{
    // The no-op with a redirection creates or empties each file. No input is read and no AtoB.mat
    // is written, so this tool suits only loops that neither look into the images nor convert the
    // matrix.
    WriteFakeTool(bin, "flirt",
                  LogArgumentsBody(log) +
                      "while [ $# -gt 0 ]; do\n"
                      "  case \"$1\" in\n"
                      "    -out) out=\"$2\"; shift;;\n"
                      "  esac\n"
                      "  shift\n"
                      "done\n"
                      ": > \"$out\" && : > \"${out%.hdr}.img\"\n");
}

// Makes a 2 x 2 x 2 volume with equal voxel sizes and eight identical bytes, one per voxel. The
// fill letter lets a test tell whose image was copied. The name must end in a four-character
// extension, since that many characters are cut to form the .img name. A failed assertion here
// leaves only this helper, not the calling test.
void WriteSubject(const std::string &header, float voxel, char fill)
{
    AnalyzeFileIO io;
    ASSERT_EQ(io.WriteHeaderFile(header.c_str(), "CHAR", 2, 2, 2, voxel, voxel, voxel), 1);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a tool can read it.
    std::ofstream(header.substr(0, header.size() - 4) + ".img", std::ios::binary) << std::string(8, fill);
}

// Keeps panel lines and console lines apart, so a test can prove that a loop wrote to one and not
// to the other.
struct Collected {
    std::vector<std::string> panel;
    std::vector<std::string> console;
    // The callbacks hold a pointer to this object and append to its vectors. It must therefore
    // outlive the returned value and stay where it is; a copy would not receive the lines.
    ToolOutput output()
    {
        ToolOutput out;
        out.panel = [this](const std::string &l) { panel.push_back(l); };
        out.console = [this](const std::string &l) { console.push_back(l); };
        return out;
    }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

} // namespace

// The suffix goes before the .hdr ending, and a name without that ending gets both. Group-mean
// numbers are padded to two digits, so 9 and 10 give names of equal length, while matrix numbers
// are not padded.
TEST(LinearNames, AlignedAndMatrixNames)
{
    EXPECT_EQ(LinearAlignedName("/data/s7.hdr"), "/data/s7_linear.hdr");
    EXPECT_EQ(LinearAlignedName("sub two.hdr"), "sub two_linear.hdr");
    EXPECT_EQ(LinearAlignedName("abc"), "abc_linear.hdr");
    EXPECT_EQ(GroupMeanAlignedName(7), "na07_linear.hdr");
    EXPECT_EQ(GroupMeanAlignedName(9), "na09_linear.hdr");
    EXPECT_EQ(GroupMeanAlignedName(10), "na10_linear.hdr");
    EXPECT_EQ(LinearMatName(1), "LinearMat-1");
    EXPECT_EQ(LinearMatName(12), "LinearMat-12");
    EXPECT_STREQ(kLinearPreRegistrationWarning, "All the subjects will affine register with the first input subject.");
}

// With diagonal matrices the answers can be worked out by hand. Subject voxels of 2 against
// reference voxels of 1 make the map a doubling, so its stored inverse has 0.5 on the diagonal and
// the centre (128, 128, 62) lands on (256, 256, 124).
TEST(FSLMat2MyMat, DiagonalCasesGiveTheStoredMatrixAndCentres)
{
    Mat4 translation = Identity4();
    // The first two axes change places in the conversion, so this shift turns up in the second
    // coordinate of the mapped centre: 128 + 10 = 138.
    translation[0][3] = 10.0;
    Mat4 scaled = Identity4();
    scaled[0][0] = 2.0; // stretches the header's first axis, our second
    // One voxel size serves all three axes: r for the reference, s for the subject. The expected
    // first centre is not a field because it is the same in all cases.
    struct Case {
        const char *name;
        Mat4 m;
        float r, s;
        double L[3];  // diagonal of the stored L^-1
        float c2[3];
    };
    const Case cases[] = {
        {"identity, unit voxels", Identity4(), 1, 1, {1, 1, 1}, {128, 128, 62}},
        {"identity, subject voxels of 2", Identity4(), 1, 2, {0.5, 0.5, 0.5}, {256, 256, 124}},
        {"identity, reference voxels of 2", Identity4(), 2, 1, {2, 2, 2}, {64, 64, 31}},
        {"translation of 10 mm on the header's first axis", translation, 1, 1, {1, 1, 1}, {128, 138, 62}},
        {"scaling of the header's first axis", scaled, 1, 1, {1, 0.5, 1}, {128, 256, 62}},
    };
    TempDir tmp;
    for (const Case &c : cases) {
        // Adds the case's name to any failure below, which the loop's shared line numbers could
        // not tell apart.
        SCOPED_TRACE(c.name);
        const std::string in = tmp.file("AtoB.mat"), out = tmp.file("LinearMat-1");
        WriteMatrixText(in, c.m);
        // The converter prints its matrices. Capturing keeps them out of the test's output, and
        // each capture must be ended before the next begins, because googletest allows one at a
        // time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(FSLMat2MyMat(in.c_str(), out.c_str(), c.r, c.r, c.r, c.s, c.s, c.s), 1);
        testing::internal::GetCapturedStdout();
        LinearMatFile f = ReadLinearMat(out);
        // Stops before the values are compared, since a short file would have left them all at
        // zero.
        ASSERT_EQ(f.size, 96u);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(f.L[i][j], i == j ? c.L[i] : 0.0, 1e-6) << i << "," << j;
        for (int i = 0; i < 3; ++i) {
            // The first centre is a constant that no matrix or voxel size alters, hence the exact
            // comparison. The second is computed, so it gets a tolerance.
            EXPECT_EQ(f.c1[i], (i < 2 ? 128.0f : 62.0f));
            EXPECT_NEAR(f.c2[i], c.c2[i], 1e-4) << i;
        }
    }
}

// Unequal voxel sizes and off-diagonal terms show mistakes that the diagonal cases hide, such as a
// transposed matrix or the voxel sizes applied to the wrong axes.
TEST(FSLMat2MyMat, GeneralAffineWithAnisotropicVoxels)
{
    // K, the map from subject voxels to reference voxels, is R^-1 P F P S with
    // P exchanging the first two axes, R and S the voxel-size diagonals.
    Mat4 F = {{{1.1, 0.05, -0.02, 3.5}, {-0.04, 0.95, 0.03, -2.25}, {0.01, -0.02, 1.05, 7.0}, {0, 0, 0, 1}}};
    const double r[3] = {0.9375, 0.9375, 1.5}, s[3] = {1.0, 1.2, 1.4};
    // Index table of the axis exchange: 0 and 1 swap, while the third axis and the translation
    // column stay.
    const int p[4] = {1, 0, 2, 3};
    // Built in one step by reading F through the exchanged indices, multiplying columns by subject
    // sizes and dividing rows by reference sizes. The translation column is only divided: K[0][3]
    // is F[1][3] / 0.9375 = -2.25 / 0.9375 = -2.4.
    double K[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            K[i][j] = F[p[i]][p[j]] * (j < 3 ? s[j] : 1.0) / (i < 3 ? r[i] : 1.0);

    TempDir tmp;
    const std::string in = tmp.file("AtoB.mat"), out = tmp.file("LinearMat-3");
    WriteMatrixText(in, F);
    testing::internal::CaptureStdout();
    FSLMat2MyMat(in.c_str(), out.c_str(), 0.9375f, 0.9375f, 1.5f, 1.0f, 1.2f, 1.4f);
    testing::internal::GetCapturedStdout();
    LinearMatFile f = ReadLinearMat(out);
    ASSERT_EQ(f.size, 96u);
    // The stored matrix is the inverse of K's linear part.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Multiplying the stored matrix by K must give the identity, which checks the inverse
            // without the test having to invert anything itself.
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += f.L[i][k] * K[k][j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
        }
    const double c1[3] = {128, 128, 62};
    for (int i = 0; i < 3; ++i) {
        // The second centre is the first one sent through the full map, translation included. For
        // the first row that is -2.4 + 129.7067 - 6.5536 + 2.7776, about 123.53. The tolerance is
        // wider than elsewhere because voxel sizes such as 1.2 go in as floats while K is computed
        // in double.
        double c2 = K[i][3];
        for (int k = 0; k < 3; ++k)
            c2 += K[i][k] * c1[k];
        EXPECT_NEAR(f.c2[i], c2, 2e-3) << i;
    }
}

// Reads the file by byte offset instead of through the shared reader, so the order and width of
// the fields are pinned down independently of that helper.
TEST(FSLMat2MyMat, BinaryLayoutIsNineDoublesThenTwoFloatTriples)
{
    TempDir tmp;
    const std::string in = tmp.file("AtoB.mat"), out = tmp.file("LinearMat-2");
    WriteMatrixText(in, Identity4());
    testing::internal::CaptureStdout();
    FSLMat2MyMat(in.c_str(), out.c_str(), 1, 1, 1, 2, 2, 2);
    testing::internal::GetCapturedStdout();
    std::string bytes = ReadAll(out);
    ASSERT_EQ(bytes.size(), 96u);
    // Copying the bytes out avoids reading a double or float through a pointer into a character
    // buffer, which need not be aligned for it.
    auto dbl = [&](size_t off) { double d; std::memcpy(&d, bytes.data() + off, 8); return d; };
    auto flt = [&](size_t off) { float v; std::memcpy(&v, bytes.data() + off, 4); return v; };
    const double L[9] = {0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5};
    for (int k = 0; k < 9; ++k)
        EXPECT_DOUBLE_EQ(dbl(8 * k), L[k]) << k;
    const float centres[6] = {128, 128, 62, 256, 256, 124};
    for (int k = 0; k < 6; ++k)
        EXPECT_FLOAT_EQ(flt(72 + 4 * k), centres[k]) << k;
}

// The whole text is compared, so headings, spacing and line ends are all part of what callers may
// rely on. The first matrix prints four columns, the second three.
TEST(FSLMat2MyMat, PrintsTheExchangedMatrixAndTheResult)
{
    TempDir tmp;
    const std::string in = tmp.file("AtoB.mat"), out = tmp.file("LinearMat-1");
    WriteMatrixText(in, Identity4());
    testing::internal::CaptureStdout();
    FSLMat2MyMat(in.c_str(), out.c_str(), 1, 1, 1, 1, 1, 1);
    std::string text = testing::internal::GetCapturedStdout();
    const std::string expected = "Matrix before transforming to my format:\n" + kIdentityRow[0] + "\n" +
                                 kIdentityRow[1] + "\n" + kIdentityRow[2] + "\n" + kIdentityRow[3] + "\n" +
                                 "Matrix at my format:\n" + kIdentityRow[0].substr(0, 36) + "\n" +
                                 kIdentityRow[1].substr(0, 36) + "\n" + kIdentityRow[2].substr(0, 36) + "\n";
    EXPECT_EQ(text, expected);

    // A translation of 10 mm along the header's first axis shows as -10 on our second axis.
    Mat4 t = Identity4();
    t[0][3] = 10.0;
    WriteMatrixText(in, t);
    testing::internal::CaptureStdout();
    FSLMat2MyMat(in.c_str(), out.c_str(), 1, 1, 1, 1, 1, 1);
    text = testing::internal::GetCapturedStdout();
    // Rows of the exchanged matrix, right-aligned in fields of 12 with three decimals
    // (elimination may leave negative zeros, which print as -0.000).
    const std::string title = "Matrix before transforming to my format:\n";
    ASSERT_EQ(text.compare(0, title.size(), title), 0) << text;
    // The sign is reversed against the file because the printed matrix is the inverse map: +10
    // going one way is -10 coming back, and the axis exchange moves it to the second row.
    const double expectedRows[4][4] = {{1, 0, 0, 0}, {0, 1, 0, -10}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    size_t pos = title.size();
    for (int i = 0; i < 4; ++i) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string row = text.substr(pos, end - pos);
        // Four fields of 12 make 48 characters. Checking this first keeps the slicing below within
        // the row.
        ASSERT_EQ(row.size(), 48u) << row;
        for (int j = 0; j < 4; ++j) {
            const std::string field = row.substr(12 * j, 12);
            // Three decimals at the right edge of a 12-character field put the point at index 8.
            EXPECT_EQ(field.find('.'), 8u) << field;
            // Adding 0.0 turns a parsed negative zero into a positive one before the comparison.
            EXPECT_DOUBLE_EQ(std::stod(field) + 0.0, expectedRows[i][j]) << i << "," << j;
        }
        // Steps over the line break. After the fourth row the position is at the heading of the
        // second matrix, which the last check expects there.
        pos = end + 1;
    }
    EXPECT_EQ(text.compare(pos, 21, "Matrix at my format:\n"), 0) << text;
}

// Each block uses up one way to fail, and all must leave the output name unused, which the last
// line checks for those that share it.
TEST(FSLMat2MyMat, FailuresAreReportedAndRaised)
{
    TempDir tmp;
    const std::string out = tmp.file("LinearMat-1");

    {
        const std::string missing = tmp.file("no-such.mat");
        testing::internal::CaptureStdout();
        try {
            FSLMat2MyMat(missing.c_str(), out.c_str(), 1, 1, 1, 1, 1, 1);
            // This records a failure without leaving the test, so the capture below is still
            // ended.
            ADD_FAILURE() << "missing matrix file accepted";
        } catch (const FileError &e) {
            EXPECT_EQ(e.path(), missing);
            EXPECT_EQ(e.systemText(), std::strerror(ENOENT));
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot open file " + missing + "\n");
    }
    {
        const std::string in = tmp.file("AtoB.mat"), badOut = tmp.file("no-dir/LinearMat-1");
        WriteMatrixText(in, Identity4());
        testing::internal::CaptureStdout();
        try {
            FSLMat2MyMat(in.c_str(), badOut.c_str(), 1, 1, 1, 1, 1, 1);
            ADD_FAILURE() << "uncreatable output accepted";
        } catch (const FileError &e) {
            EXPECT_EQ(e.path(), badOut);
        }
        std::string text = testing::internal::GetCapturedStdout();
        ASSERT_GE(text.size(), 17u);
        // The converter may already have printed its matrices by the time the output fails to
        // open, so only the last 17 characters are compared.
        EXPECT_EQ(text.substr(text.size() - 17), "cannot open file\n");
    }
    {
        const std::string zero = tmp.file("zero.mat");
        // An all-zero matrix reads correctly but has no inverse, so the failure must come from the
        // elimination and not from the file reading.
        WriteMatrixText(zero, Mat4{});
        testing::internal::CaptureStdout();
        try {
            FSLMat2MyMat(zero.c_str(), out.c_str(), 1, 1, 1, 1, 1, 1);
            ADD_FAILURE() << "singular matrix accepted";
        } catch (const NumericalError &e) {
            EXPECT_EQ(e.detail(), "gaussj: Singular Matrix-2");
        }
        testing::internal::GetCapturedStdout();
    }
    {
        const std::string shortFile = tmp.file("short.mat");
        // Fifteen numbers instead of sixteen; the second text has sixteen entries, one of them not
        // a number. Both must be refused rather than filled up with zeros.
        std::ofstream(shortFile) << "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0\n";
        EXPECT_THROW(FSLMat2MyMat(shortFile.c_str(), out.c_str(), 1, 1, 1, 1, 1, 1), FileError);
        std::ofstream(shortFile) << "1 0 0 0\n0 1 x 0\n0 0 1 0\n0 0 0 1\n";
        EXPECT_THROW(FSLMat2MyMat(shortFile.c_str(), out.c_str(), 1, 1, 1, 1, 1, 1), FileError);
    }
    EXPECT_FALSE(fs::exists(out));
}

// The second subject has a space in its name and voxels twice as large. That way one run checks
// argument passing, that each header's own voxel size is used, and that matrix files are numbered
// from 1 in subject order.
TEST(GroupwisePreRegistration, RunsFlirtPerSubjectAndConvertsEveryMatrix)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    const std::string log = tmp.file("flirt.log");
    WriteCopyingFlirt(bin, log);
    ScopedWorkingDirectory cwd(tmp.path());
    WriteSubject("s1.hdr", 1.0f, 'a');
    WriteSubject("sub two.hdr", 2.0f, 'b');

    Collected c;
    testing::internal::CaptureStdout();
    std::vector<std::string> aligned =
        GroupwiseLinearPreRegistration({"s1.hdr", "sub two.hdr"}, c.output(), ToolLocations{bin.string(), ""});
    std::string stdoutText = testing::internal::GetCapturedStdout();

    EXPECT_EQ(aligned, (std::vector<std::string>{"s1_linear.hdr", "sub two_linear.hdr"}));
    EXPECT_EQ(c.panel, (std::vector<std::string>{A1Line("s1.hdr", "s1.hdr", "s1_linear.hdr"),
                                                 A1Line("s1.hdr", "sub two.hdr", "sub two_linear.hdr")}));
    EXPECT_TRUE(c.console.empty());
    EXPECT_EQ(CountOf(stdoutText, "Matrix at my format:"), 2u);

    // Every value reached flirt as one argument.
    std::vector<std::string> args = ReadLines(log);
    // Each run passes 25 arguments and is expected to log 26 entries. Entry 26 is the "-ref" of
    // the second run, so the additional entry closes the first one.
    ASSERT_EQ(args.size(), 2 * 26u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 26, args.begin() + 32),
              (std::vector<std::string>{"-ref", "s1.hdr", "-in", "sub two.hdr", "-out", "sub two_linear.hdr"}));

    // Different fill letters prove that each output came from its own subject's image.
    EXPECT_EQ(ReadAll("s1_linear.img"), std::string(8, 'a'));
    EXPECT_EQ(ReadAll("sub two_linear.img"), std::string(8, 'b'));
    LinearMatFile m1 = ReadLinearMat("LinearMat-1"), m2 = ReadLinearMat("LinearMat-2");
    ASSERT_EQ(m1.size, 96u);
    ASSERT_EQ(m2.size, 96u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m1.L[i][i], 1.0, 1e-6);
        EXPECT_NEAR(m2.L[i][i], 0.5, 1e-6); // reference voxels 1, subject voxels 2
        EXPECT_NEAR(m1.c2[i], m1.c1[i], 1e-4);
        // The map from the larger subject voxels doubles coordinates, so the second centre is
        // twice the first and the stored inverse is 0.5.
        EXPECT_NEAR(m2.c2[i], 2 * m2.c1[i], 1e-4);
    }
    EXPECT_FALSE(fs::exists("LinearMat-0"));
    EXPECT_FALSE(fs::exists("LinearMat-3"));
}

struct FailingAligner {
    const char *name;
    const char *body;    // the fake flirt's script; nullptr: no flirt at all
    const char *message; // part of the failure's text
};

class FailedAlignment : public ::testing::TestWithParam<FailingAligner> {};

// A failed alignment ends the loop at that subject, and nothing an earlier run
// left under its output names (the aligned image, "AtoB.mat") is used.
TEST_P(FailedAlignment, EndsTheLoopNamingTheSubjectAndRemovesStaleOutputs)
{
    const FailingAligner &c = GetParam();
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    WriteCopyingFlirt(bin, tmp.file("flirt.log"));
    if (c.body) {
        // Subject 1 aligns; subject 2 meets the failing tool.
        const std::string good = (bin / "flirt").string(), good2 = (bin / "flirt-good").string();
        fs::rename(good, good2);
        // The fourth argument is the value of -in, so only the subject with "two" in its name runs
        // the failing body. Other calls are handed on with their arguments intact. The working
        // tool was renamed first, because this one takes its name.
        WriteFakeTool(bin, "flirt", "case \"$4\" in *two*) " + std::string(c.body) + ";; esac\nexec '" + good2 +
                                        "' \"$@\"\n");
    } else {
        fs::remove(bin / "flirt");
    }
    ScopedWorkingDirectory cwd(tmp.path());
    WriteSubject("s1.hdr", 1.0f, 'a');
    WriteSubject("sub two.hdr", 2.0f, 'b');
    // Left by an earlier run.
    WriteMatrixText("AtoB.mat", Identity4());
    WriteSubject("s1_linear.hdr", 1.0f, 'x');
    WriteSubject("sub two_linear.hdr", 1.0f, 'y');

    // Without any tool the first subject already fails; in the other cases the first one aligns
    // and the second fails.
    const int failing = c.body ? 2 : 1;
    const std::string file = failing == 1 ? "s1.hdr" : "sub two.hdr";
    Collected col;
    testing::internal::CaptureStdout();
    try {
        GroupwiseLinearPreRegistration({"s1.hdr", "sub two.hdr"}, col.output(), ToolLocations{bin.string(), ""});
        ADD_FAILURE() << "went on after a failed alignment";
    } catch (const ToolRunError &e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("subject " + std::to_string(failing) + " (" + file + ")"), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    testing::internal::GetCapturedStdout();
    // A matrix file for subject 1 exists only if its alignment succeeded, so work finished before
    // the failure is kept.
    EXPECT_EQ(fs::exists("LinearMat-1"), failing == 2);
    EXPECT_FALSE(fs::exists("LinearMat-2"));
    // The failing subject's stale outputs are gone.
    EXPECT_FALSE(fs::exists(failing == 1 ? "s1_linear.img" : "sub two_linear.img")) << "stale aligned image left";
    if (failing == 1) {
        EXPECT_FALSE(fs::exists("AtoB.mat")) << "stale matrix left";
    }
}

// The table's first strings become test names, which googletest restricts to letters, digits and
// underscores and requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedAlignment,
    ::testing::Values(FailingAligner{"Missing", nullptr, "flirt: command not found"},
                      FailingAligner{"ExitStatus3", "exit 3", "flirt: exited with status 3"},
                      FailingAligner{"KilledBySignal", "kill -9 $$", "flirt: ended by signal 9"},
                      FailingAligner{"WritesNothing", "exit 0", "flirt: did not write sub two_linear.hdr"}),
    [](const ::testing::TestParamInfo<FailingAligner> &i) { return std::string(i.param.name); });

TEST(GroupwisePreRegistration, AMissingAlignerIsNamedBeforeAnyWork)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    // Makes sure that something is thrown. The block below compares the message, but would pass
    // silently if nothing were raised.
    EXPECT_THROW(RequireLinearRegistrationTool(ToolLocations{bin.string(), ""}), ToolRunError);
    try {
        RequireLinearRegistrationTool(ToolLocations{bin.string(), ""});
    } catch (const ToolRunError &e) {
        EXPECT_EQ(std::string(e.what()), "flirt not found on PATH nor among the stand-ins of runner_tests (no stand-in folder)");
    }
    WriteTouchingFlirt(bin, tmp.file("flirt.log"));
    EXPECT_NO_THROW(RequireLinearRegistrationTool(ToolLocations{bin.string(), ""}));
}

// Only the first subject's command may appear on the panel, which shows that a subject's header is
// read before its command is announced. Results of the subject before it stay in place.
TEST(GroupwisePreRegistration, UnreadableHeaderStopsBeforeItsFlirtRun)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    WriteCopyingFlirt(bin, tmp.file("flirt.log"));
    ScopedWorkingDirectory cwd(tmp.path());
    WriteSubject("s1.hdr", 1.0f, 'a');

    Collected c;
    testing::internal::CaptureStdout();
    try {
        GroupwiseLinearPreRegistration({"s1.hdr", "gone.hdr"}, c.output(), ToolLocations{bin.string(), ""});
        ADD_FAILURE() << "missing header accepted";
    } catch (const FileError &e) {
        EXPECT_EQ(e.path(), "gone.hdr");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.panel, std::vector<std::string>{A1Line("s1.hdr", "s1.hdr", "s1_linear.hdr")});
    EXPECT_TRUE(fs::exists("LinearMat-1"));
    EXPECT_FALSE(fs::exists("LinearMat-2"));

    // No subjects means no runs and an empty result, not an error.
    EXPECT_TRUE(GroupwiseLinearPreRegistration({}, c.output(), ToolLocations{bin.string(), ""}).empty());
}

// The input headers are never created, so this loop must get by without reading them. Outputs are
// numbered by position instead of being named after the input.
TEST(GroupMeanPreRegistration, NumberedNamesCommandsOnPanelAndConsole)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    const std::string log = tmp.file("flirt.log");
    WriteTouchingFlirt(bin, log);
    ScopedWorkingDirectory cwd(tmp.path());

    Collected c;
    std::vector<std::string> aligned =
        GroupMeanLinearPreRegistration({"a.hdr", "b c.hdr"}, c.output(), ToolLocations{bin.string(), ""});
    EXPECT_EQ(aligned, (std::vector<std::string>{"na01_linear.hdr", "na02_linear.hdr"}));
    const std::vector<std::string> lines = {A2Line("a.hdr", "a.hdr", "na01_linear.hdr"),
                                            A2Line("a.hdr", "b c.hdr", "na02_linear.hdr")};
    EXPECT_EQ(c.panel, lines);
    EXPECT_EQ(c.console, lines);
    std::vector<std::string> args = ReadLines(log);
    ASSERT_EQ(args.size(), 2 * 24u);
    // With 24 log entries per run, index 27 is the fourth of the second run, the value of -in, and
    // index 29 is the value of -out.
    EXPECT_EQ(args[27], "b c.hdr");
    EXPECT_EQ(args[29], "na02_linear.hdr");

    // By default the console copy goes to standard output.
    ToolOutput out;
    testing::internal::CaptureStdout();
    GroupMeanLinearPreRegistration({"a.hdr"}, out, ToolLocations{bin.string(), ""});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), lines[0] + "\n");
}

TEST(LongitudinalPreRegistration, EveryTimePointAgainstTheFirst)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    const std::string log = tmp.file("flirt.log");
    WriteTouchingFlirt(bin, log);
    ScopedWorkingDirectory cwd(tmp.path());
    // The tool's redirections create files but not folders, so the folders of the time points must
    // exist beforehand.
    fs::create_directories("seq1");
    fs::create_directories("d");
    // An absolute name checks that the aligned image stays beside its header and is not moved to
    // the working directory.
    const std::string abs = (tmp.path() / "d/a.hdr").string(), absAligned = (tmp.path() / "d/a_linear.hdr").string();

    Collected c;
    const std::vector<std::string> flat = {"seq1/t1.hdr", "seq1/t2.hdr", abs};
    std::vector<std::string> aligned = LongitudinalLinearPreRegistration(flat, c.output(), ToolLocations{bin.string(), ""});
    EXPECT_EQ(aligned, (std::vector<std::string>{"seq1/t1_linear.hdr", "seq1/t2_linear.hdr", absAligned}));
    EXPECT_EQ(c.panel, (std::vector<std::string>{A1Line("seq1/t1.hdr", "seq1/t1.hdr", "seq1/t1_linear.hdr"),
                                                 A1Line("seq1/t1.hdr", "seq1/t2.hdr", "seq1/t2_linear.hdr"),
                                                 A1Line("seq1/t1.hdr", abs, absAligned)}));
    EXPECT_TRUE(c.console.empty());
    EXPECT_EQ(ReadLines(log).size(), 3 * 26u);

    // A missing tool ends the loop at the first time point.
    Collected none;
    try {
        LongitudinalLinearPreRegistration(flat, none.output(), ToolLocations{"", ""});
        ADD_FAILURE() << "went on without flirt";
    } catch (const ToolRunError &e) {
        EXPECT_NE(std::string(e.what()).find("subject 1 (seq1/t1.hdr)"), std::string::npos) << e.what();
    }
    // The command is announced before the run is tried, so the panel holds that line first and the
    // reason for the failure second.
    ASSERT_EQ(none.panel.size(), 2u);
    EXPECT_EQ(none.panel[1], "flirt: command not found on the search path or among ORVANE's stand-ins");
}

// The longitudinal step's aligned images go where the caller says: beside
// every time point's header (time points of one file name in different
// folders stay apart), or linked and aligned in a folder's "linear"; the
// names the command knows before the run are the ones it gets.
TEST(LongitudinalPreRegistration, AlignedImagesBesideTheHeadersOrInAFolder)
{
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    WriteCopyingFlirt(bin, tmp.file("flirt.log"));
    ScopedWorkingDirectory cwd(tmp.path());
    for (const char *d : {"s1", "s2", "out"})
        fs::create_directories(d);
    for (const char *h : {"s1/t1.hdr", "s1/t2.hdr", "s2/t1.hdr", "s2/t2.hdr"})
        WriteSubject(h, 1.0f, 'a');
    // One sequence (tiny volumes take no groupwise stage).
    const std::vector<std::vector<std::string>> sequences = {{"s1/t1.hdr", "s1/t2.hdr", "s2/t1.hdr", "s2/t2.hdr"}};
    Collected c;
    const ToolLocations tools{bin.string(), ""};
    EXPECT_EQ(AlignSequencesLinearlyInto("", sequences, c.output(), tools),
              (std::vector<std::string>{"s1/t1_linear.hdr", "s1/t2_linear.hdr", "s2/t1_linear.hdr",
                                        "s2/t2_linear.hdr"}));
    EXPECT_TRUE(fs::exists("s2/t1_linear.img"));
    EXPECT_EQ(AlignSequencesLinearlyInto("out", sequences, c.output(), tools),
              (std::vector<std::string>{"out/linear/01_t1_linear.hdr", "out/linear/02_t2_linear.hdr",
                                        "out/linear/03_t1_linear.hdr", "out/linear/04_t2_linear.hdr"}));
    EXPECT_TRUE(fs::is_symlink("out/linear/03_t1.hdr"));
    // The predicted names come grouped by sequence, while the aligning call returns one flat list,
    // so they are joined in order before the comparison.
    std::vector<std::string> known;
    for (const auto &s : LinearAlignedLinkNames(sequences))
        known.insert(known.end(), s.begin(), s.end());
    // Without a folder argument the links and images go to "linear" under the working directory.
    EXPECT_EQ(AlignSequencesLinearly(sequences, c.output(), tools), known);
    EXPECT_TRUE(fs::exists("linear/04_t2_linear.img"));
}
