// The sample, warp and overlap sub-commands, run as the built orvane-cli process.
#include "AnalyzeFileIO.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "common.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using CliRun = ProgramRun;

// Runs orvane-cli with the arguments (no shell), capturing both output streams.
CliRun cli(const TempDir &tmp, const std::vector<std::string> &args)
{
    // The program path goes in front, so callers begin their list with the sub-command, as in
    // {"warp", "--image", ...}.
    std::vector<std::string> all = {ORVANE_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(tmp, all);
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int countLines(const std::string &s)
{
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// A small labelled volume with a header: a ramp of labels so that any shift shows.
void writeLabels(const TempDir &t, const std::string &stem, int X, int Y, int Z, int shift = 0)
{
    // Volumes are indexed [z][x][y], which is why the owner is given Z and X, the two outer
    // extents, after the allocation.
    UCVolume v(UCalloc3d(X, Y, Z), Z, X);
    // A step of one voxel along x, y or z moves 1, 2 or 3 places through these five distinct
    // values, so neighbours along an axis differ. Voxel (0,0,0) gets 0, or 10 with shift 1. A
    // shift by 5 would give the same volume again.
    const unsigned char labels[] = {0, 10, 50, 150, 250};
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                v[z][x][y] = labels[(x + shift + 2 * y + 3 * z) % 5];
    AnalyzeFileIO io;
    // A failed ASSERT leaves this helper, not the test that called it, and the .img is then not
    // written. It also requires the helper to return void.
    ASSERT_EQ(io.WriteHeaderFile(t.file(stem + ".hdr").c_str(), "CHAR", X, Y, Z, 1.5f, 1.5f, 2.5f), 1);
    WriteUCImg(t.file(stem + ".img").c_str(), v, X, Y, Z);
}

// Gives every voxel the displacement d, counted in voxels: {1, 0, 0} makes warp sample the next
// voxel along x.
void writeConstantField(const std::string &path, int X, int Y, int Z, Fvector3d d)
{
    FieldVolume f(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                f[z][x][y] = d;
    WriteDeformationField(path.c_str(), f, X, Y, Z, false);
}

} // namespace

TEST(SampleCommand, WritesTheGroupWithOneLinePerFileGroup)
{
    TempDir t;
    const std::string dir = t.file("group");
    // Three time points are asked for but one sequence, so the sequence files run from seq1_tp1 to
    // seq1_tp3.
    CliRun r = cli(t, {"sample", "--out", dir, "--subjects", "2", "--size", "32", "32", "16", "--seed", "3",
                    "--sequences", "1", "--timepoints", "3"});
    // Fatal, because the checks below read files that exist only after a successful run.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // common anatomy, 2 subjects, subject lists, 3 time points, sequence list
    EXPECT_EQ(countLines(r.out), 1 + 2 + 1 + 3 + 1) << r.out;
    // Subject numbers are padded to two digits, while sequence and time point numbers are not, as
    // in seq1_tp3.
    EXPECT_NE(r.out.find("subject02: subject02_seg.hdr/.img"), std::string::npos) << r.out;
    for (const char *f : {"common_seg.hdr", "subject01_seg.img", "subject02_t1.hdr", "subject02_true.field",
                          "subjects_seg.txt", "seq1_tp3_seg.hdr", "seq1_seg.txt"})
        EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
    // A displacement is three 4-byte floats, so 12 bytes a voxel and 196608 bytes here. The exact
    // size also shows that the file has no header of its own.
    EXPECT_EQ(fs::file_size(dir + "/subject01_true.field"), 12u * 32 * 32 * 16);
    AnalyzeFileIO io;
    dsr h;
    io.ReadHeaderFile((dir + "/subject01_t1.hdr").c_str(), &h);
    // dim[0] of an Analyze header holds the number of dimensions, so x is at index 1 and z at
    // index 3, and likewise in pixdim.
    EXPECT_EQ(h.dime.dim[1], 32);
    EXPECT_EQ(h.dime.dim[3], 16);
    // 32 voxels of 7.5 span 240 in x, and 16 of 12 span 192 in z.
    EXPECT_FLOAT_EQ(h.dime.pixdim[1], 7.5f);
    EXPECT_FLOAT_EQ(h.dime.pixdim[3], 12.0f);

    // the same seed again writes the same bytes
    const std::string again = t.file("again");
    // This run leaves out the sequence options, so the comparison also shows that asking for
    // sequences does not change the subjects.
    ASSERT_EQ(cli(t, {"sample", "--out", again, "--subjects", "2", "--size", "32", "32", "16", "--seed", "3"}).status, 0);
    EXPECT_EQ(SlurpFile(dir + "/subject02_seg.img"), SlurpFile(again + "/subject02_seg.img"));
    EXPECT_EQ(SlurpFile(dir + "/subject02_true.field"), SlurpFile(again + "/subject02_true.field"));
}

// Each refusal must end with status 1 and name its cause on the error stream. The cases share one
// directory, and the label volume is written after the table has run.
TEST(SampleCommand, RejectsBadInputWithExitStatusOne)
{
    TempDir t;
    // An ordinary file where a directory is expected. The unnamed stream closes at the end of the
    // statement, so the file is complete before the first run.
    std::ofstream(t.file("plainfile")) << "x";
    struct Case {
        std::vector<std::string> args;
        const char *expectInError;
    };
    // The second member is a piece of text the error must contain, usually the option or path at
    // fault. In the last case labels.hdr does not exist yet, so the clash with --sequences has to
    // be reported ahead of the missing file.
    const Case cases[] = {
        {{"sample", "--out", t.file("plainfile") + "/sub"}, "plainfile"},  // directory cannot be made
        {{"sample", "--out", t.file("plainfile")}, "not a directory"},
        {{"sample"}, "--out"},
        {{"sample", "--out", t.file("a"), "--size", "32", "30", "16"}, "square"},
        {{"sample", "--out", t.file("a"), "--subjects", "x"}, "--subjects"},
        {{"sample", "--out", t.file("a"), "--sequences", "1", "--timepoints", "1"}, "--timepoints"},
        {{"sample", "--out", t.file("a"), "--bogus"}, "--bogus"},
        {{"sample", "--out", t.file("a"), "--poses", "60", "10"}, "--poses"},
        {{"sample", "--out", t.file("a"), "--poses", "20", "-1"}, "--poses"},
        {{"sample", "--out", t.file("a"), "--poses", "20"}, "--poses needs 2 values"},
        {{"sample", "--out", t.file("a"), "--size", "32", "32"}, "--size needs 3 values"},
        {{"sample", "--out", t.file("a"), t.file("missing.hdr")}, "missing.hdr"},
        {{"sample", "--out", t.file("a"), "--sequences", "2", t.file("labels.hdr")}, "label volumes take"},
    };
    // The checks are not fatal, so one failing case does not hide the ones after it.
    for (const auto &c : cases) {
        CliRun r = cli(t, c.args);
        EXPECT_EQ(r.status, 1) << c.expectInError;
        EXPECT_NE(r.err.find(c.expectInError), std::string::npos) << r.err;
    }
    if (geteuid() != 0) {  // root may write anywhere
        fs::create_directory(t.file("locked"));
        // Without the write permission the directory can be entered and listed, but no file can be
        // created in it.
        fs::permissions(t.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
        CliRun r = cli(t, {"sample", "--out", t.file("locked"), "--size", "16", "16", "8"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
        // Entries of a directory cannot be deleted without write permission on it, so the
        // permission is given back.
        fs::permissions(t.file("locked"), fs::perms::owner_all);
    }
    // Sequences from a label volume: one per volume, no phantom subjects.
    writeLabels(t, "labels", 24, 24, 12);
    // --sequences is left out: the single volume gives seq1, here with two time points.
    CliRun seq = cli(t, {"sample", "--out", t.file("seq"), "--timepoints", "2", t.file("labels.hdr")});
    ASSERT_EQ(seq.status, 0) << seq.err;
    for (const char *f : {"seq1_tp1_seg.hdr", "seq1_tp2_seg.img", "seq1_tp2_true.field", "seq1_seg.txt"})
        EXPECT_TRUE(fs::exists(t.file("seq/") + f)) << f;
    EXPECT_FALSE(fs::exists(t.file("seq/common_seg.hdr")));

    // Asking for help counts as success, and the text goes to standard output rather than the
    // error stream.
    CliRun help = cli(t, {"sample", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--sequences"), std::string::npos);
}

TEST(WarpCommand, ZeroFieldReproducesTheImageAndShiftsMoveIt)
{
    TempDir t;
    // Three different extents, so that swapped axes would show up. The volume has 120 voxels.
    const int X = 6, Y = 5, Z = 4;
    writeLabels(t, "in", X, Y, Z);
    // Voxel x here holds what the ramp has at x + 1: at (0,0,0) that is 10, the value of "in" at x
    // = 1.
    writeLabels(t, "shifted", X, Y, Z, 1);  // in shifted by one voxel along x
    writeConstantField(t.file("zero.field"), X, Y, Z, {0, 0, 0});
    writeConstantField(t.file("one.field"), X, Y, Z, {1.0f, 0, 0});

    // Both modes must agree here, since at whole-voxel positions linear interpolation gives one
    // voxel the full weight.
    for (const char *mode : {"--nearest", "--linear"}) {
        CliRun r = cli(t, {"warp", "--image", t.file("in.hdr"), "--field", t.file("zero.field"), "--out",
                        t.file("out.hdr"), mode});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(SlurpFile(t.file("out.img")), SlurpFile(t.file("in.img"))) << mode;
        // the header carries the input's size and voxel size
        EXPECT_EQ(SlurpFile(t.file("out.hdr")), SlurpFile(t.file("in.hdr"))) << mode;

        r = cli(t, {"warp", "--image", t.file("in.hdr"), "--field", t.file("one.field"), "--out",
                    t.file("moved.hdr"), mode});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string moved = SlurpFile(t.file("moved.img")), expect = SlurpFile(t.file("shifted.img"));
        // Fatal, since the loop below indexes both strings with the same positions.
        ASSERT_EQ(moved.size(), expect.size());
        // The shifted volume continues the ramp past the edge, so it cannot serve as the expected
        // value at x = 5. There the field points to x = 6, outside the volume, and the result is
        // 0.
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    // The file stores y fastest, then x, then z: z = 1, x = 2, y = 3 is byte (6 +
                    // 2) * 5 + 3 = 43.
                    const size_t i = (static_cast<size_t>(z) * X + x) * Y + y;
                    // the last row samples outside the volume
                    const char want = x == X - 1 ? 0 : expect[i];
                    EXPECT_EQ(moved[i], want) << mode << " at " << z << "," << x << "," << y;
                }
    }
    // the default is label warping: a half-voxel shift copies, never blends
    writeConstantField(t.file("half.field"), X, Y, Z, {0.5f, 0, 0});
    // No mode is given, so this run takes the default.
    ASSERT_EQ(cli(t, {"warp", "--image", t.file("in.hdr"), "--field", t.file("half.field"), "--out",
                      t.file("half.hdr")})
                  .status,
              0);
    const std::string half = SlurpFile(t.file("half.img")), shifted = SlurpFile(t.file("shifted.img"));
    // Position 0.5 lies between the labels 0 and 10. The tie goes to the upper voxel and gives 10,
    // where blending would give 5, which is no label at all.
    EXPECT_EQ(half[0], shifted[0]);
}

TEST(WarpCommand, WrongSizeFieldAndBadArgumentsGiveExitOne)
{
    TempDir t;
    writeLabels(t, "in", 6, 5, 4);
    // One slice short: 1080 bytes, where the image needs 12 * 6 * 5 * 4 = 1440.
    writeConstantField(t.file("small.field"), 6, 5, 3, {0, 0, 0});
    {
        std::ofstream f(t.file("withheader.field"), std::ios::binary);
        // The right amount of data behind 8 extra bytes, 1448 in all. The stream's block ends here
        // so that the file is flushed before warp reads it.
        f << std::string(8 + 12 * 6 * 5 * 4, '\0');
    }
    struct Case {
        std::vector<std::string> args;
        const char *expectInError;
    };
    // The size errors are recognised by a number: 1440 is the size the image calls for, 1448 the
    // size the second file really has. The case without --out must name that option although its
    // field has the wrong size too.
    const Case cases[] = {
        {{"warp", "--image", t.file("in.hdr"), "--field", t.file("small.field"), "--out", t.file("o.hdr")}, "1440"},
        {{"warp", "--image", t.file("in.hdr"), "--field", t.file("withheader.field"), "--out", t.file("o.hdr")},
         "1448"},
        {{"warp", "--image", t.file("in.hdr"), "--field", t.file("missing.field"), "--out", t.file("o.hdr")},
         "missing.field"},
        {{"warp", "--image", t.file("in.hdr"), "--field", t.file("small.field")}, "--out"},
        {{"warp", "--image", t.file("in.img"), "--field", t.file("small.field"), "--out", t.file("o.hdr")}, ".hdr"},
    };
    for (const auto &c : cases) {
        CliRun r = cli(t, c.args);
        EXPECT_EQ(r.status, 1) << c.expectInError;
        EXPECT_NE(r.err.find(c.expectInError), std::string::npos) << r.err;
    }
    // None of the refused runs may have written a result image.
    EXPECT_FALSE(fs::exists(t.file("o.img")));
}

// Outputs that are inputs, special files as inputs, a result that cannot be
// written whole, and fields that are not finite.
TEST(WarpCommand, UnsafeOrUnusableCasesAreRefusedOrReported)
{
    TempDir t;
    writeLabels(t, "in", 6, 5, 4);
    writeConstantField(t.file("zero.field"), 6, 5, 4, {0, 0, 0});
    // The inputs are kept in memory so that they can be compared byte for byte after the runs.
    const std::string image = SlurpFile(t.file("in.img")), header = SlurpFile(t.file("in.hdr"));
    const std::string field = SlurpFile(t.file("zero.field"));

    // The result would replace the input it is made from.
    for (const std::string &out : {t.file("in.hdr"), t.file("./in.hdr")}) {
        // "./in.hdr" is another spelling of the same file, so comparing the path texts alone would
        // not catch it.
        const CliRun r = cli(t, {"warp", "--image", t.file("in.hdr"), "--field", t.file("zero.field"), "--out", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("would overwrite its input"), std::string::npos) << r.err;
    }
    // The refusal has to come before any output is opened, or the image would already be
    // truncated.
    EXPECT_EQ(SlurpFile(t.file("in.img")), image);
    EXPECT_EQ(SlurpFile(t.file("in.hdr")), header);

    // A FIFO as header or field is refused at once instead of blocking on it.
    ASSERT_EQ(mkfifo(t.file("pipe.hdr").c_str(), 0600), 0);
    // Nothing opens the other end of these pipes, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(mkfifo(t.file("pipe.field").c_str(), 0600), 0);
    for (const auto &[img, fld] : {std::pair{t.file("pipe.hdr"), t.file("zero.field")},
                                   std::pair{t.file("in.hdr"), t.file("pipe.field")}}) {
        const CliRun r = cli(t, {"warp", "--image", img, "--field", fld, "--out", t.file("o.hdr")});
        EXPECT_EQ(r.status, 1) << r.err;
    }

    // OUT.img cannot be written: no OUT.hdr is left behind either.
    fs::create_directories(t.file("blocked.img"));
    CliRun r = cli(t, {"warp", "--image", t.file("in.hdr"), "--field", t.file("zero.field"), "--out",
                       t.file("blocked.hdr")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(t.file("blocked.hdr")));

    // Non-finite displacements are counted and reported; they give 0.
    {
        // The voxels not set below have to be zero displacements: the count of 2 and the unchanged
        // voxel checked at the end rely on it.
        FieldVolume f(Fvector3dalloc3d(6, 5, 4), 4, 6);
        // One bad component is enough to make a voxel count, here x in one voxel and y in the
        // other.
        f[1][2][3] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
        f[3][0][0] = {0, std::numeric_limits<float>::infinity(), 0};
        WriteDeformationField(t.file("nan.field").c_str(), f, 6, 5, 4, false);
    }
    r = cli(t, {"warp", "--image", t.file("in.hdr"), "--field", t.file("nan.field"), "--out", t.file("n.hdr")});
    // This is a warning and not an error: the run succeeds and still writes its result.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: 2 of the 120 voxels of " + t.file("nan.field") +
                         " hold a displacement that is not finite"),
              std::string::npos)
        << r.err;
    const std::string warped = SlurpFile(t.file("n.img"));
    ASSERT_EQ(warped.size(), 120u);
    // The input holds 10 here and 250 at the second voxel, so the zeros cannot be copies of the
    // image. The third voxel has a zero displacement and keeps its 50.
    EXPECT_EQ(warped[(1 * 6 + 2) * 5 + 3], 0);
    EXPECT_EQ(warped[(3 * 6 + 0) * 5 + 0], 0);
    EXPECT_EQ(warped[(2 * 6 + 2) * 5 + 2], image[(2 * 6 + 2) * 5 + 2]);
    EXPECT_EQ(field, SlurpFile(t.file("zero.field")));
}

// --nearest: positions between -1.5 and 0 take voxel 0, as the help says;
// from -1.5 on the low side they give 0.
TEST(WarpCommand, NearestRuleMatchesItsHelp)
{
    TempDir t;
    writeLabels(t, "in", 6, 5, 4);
    const CliRun help = cli(t, {"warp", "--help"});
    // Ties the wording of the help to the behaviour checked below; a change to either one has to
    // be made in both.
    EXPECT_NE(help.out.find("between -1.5 and 0 take voxel 0"), std::string::npos) << help.out;
    const std::string image = SlurpFile(t.file("in.img"));
    // -1.5 is exact in binary floating point, so the second value falls right on the limit and the
    // comparison further down is exact as well.
    for (const float dx : {-1.4f, -1.5f}) {
        writeConstantField(t.file("s.field"), 6, 5, 4, {dx, 0, 0});
        ASSERT_EQ(cli(t, {"warp", "--nearest", "--image", t.file("in.hdr"), "--field", t.file("s.field"), "--out",
                          t.file("s.hdr")})
                      .status,
                  0);
        // The first five bytes are the row z = 0, x = 0. Its labels are 0, 50, 250, 10 and 150, so
        // the two outcomes differ from y = 1 on.
        const std::string out = SlurpFile(t.file("s.img"));
        // Row x = 0 samples the position -1.4 (voxel 0) or -1.5 (outside).
        for (int y = 0; y < 5; ++y)
            EXPECT_EQ(out[y], dx > -1.5f ? image[y] : 0) << dx << " " << y;
    }
}

TEST(OverlapCommand, PrintsMeanPairwiseDicePerTissue)
{
    TempDir t;
    writeLabels(t, "a", 6, 5, 4);
    writeLabels(t, "b", 6, 5, 4);
    // Three volumes form 3 * 2 / 2 = 3 pairs. Naming a.hdr twice is accepted and counts as two
    // volumes.
    CliRun r = cli(t, {"overlap", t.file("a.hdr"), t.file("b.hdr"), t.file("a.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so the order of the tissues and the column spacing are fixed
    // too.
    EXPECT_EQ(r.out,
              "white matter  mean pairwise Dice 1.000 (3 pairs)\n"
              "grey matter   mean pairwise Dice 1.000 (3 pairs)\n"
              "ventricles    mean pairwise Dice 1.000 (3 pairs)\n");

    // a shifted ramp shares no voxel of any tissue with the original
    writeLabels(t, "c", 6, 5, 4, 1);
    r = cli(t, {"overlap", t.file("a.hdr"), t.file("c.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "white matter  mean pairwise Dice 0.000 (1 pairs)\n"
              "grey matter   mean pairwise Dice 0.000 (1 pairs)\n"
              "ventricles    mean pairwise Dice 0.000 (1 pairs)\n");

    // One slice fewer than a.hdr: volumes of different size cannot be compared, and a single
    // volume has no pair.
    writeLabels(t, "other", 6, 5, 3);
    EXPECT_EQ(cli(t, {"overlap", t.file("a.hdr"), t.file("other.hdr")}).status, 1);
    EXPECT_EQ(cli(t, {"overlap", t.file("a.hdr")}).status, 1);
}
