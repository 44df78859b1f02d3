// `orvane-cli groupwise` run as a process: help, input checks before any
// work, and a tiny successful run.
#include "AnalyzeFileIO.h"
#include "OutputNames.h"
#include "GroupwiseTestSupport.h"
#include "RunProgram.h"
#include "RunRecord.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace gwtest;

namespace {

using CliRun = ProgramRun;

// Runs `orvane-cli groupwise ARGS` without a shell, capturing both streams.
CliRun Groupwise(const TempDir &tmp, const std::vector<std::string> &args)
{
    // The path and each argument stay separate elements, so a temporary folder with spaces or an
    // argument such as '-1' reaches the program unchanged. Every test here that gives groupwise
    // arguments goes through this helper; only the version test calls RunProgram itself.
    std::vector<std::string> all = {ORVANE_CLI_PATH, "groupwise"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(tmp, all);
}

// A solid block with a background margin of two voxels on every side. At 32x32x32 the labelled
// voxels run from 2 to 29 on each axis, 28 * 28 * 28 = 21952 of them. The two faces x == 2 and y
// == 2 carry 150 and the rest 250, so there is a tissue boundary inside the block as well as
// around it. A dimension of 4 or less leaves the volume all background.
LabelVolume Block(int X, int Y, int Z)
{
    // The first factor is widened before the product, so the size is computed in size_t and not in
    // int.
    LabelVolume l{X, Y, Z, std::vector<unsigned char>(static_cast<size_t>(X) * Y * Z, 0)};
    for (int z = 2; z < Z - 2; ++z)
        for (int x = 2; x < X - 2; ++x)
            for (int y = 2; y < Y - 2; ++y)
                l.v[Flat(x, y, z, X, Y)] = (x == 2 || y == 2) ? 150 : 250;
    return l;
}

TEST(GroupwiseCli, HelpMentionsEveryOption)
{
    TempDir tmp;
    // Both spellings must end with status 0 and print the help on standard output, not standard
    // error. The list mixes options, the values of --method and the names of the result files, all
    // looked up as plain substrings.
    for (const char *flag : {"--help", "-h"}) {
        const CliRun r = Groupwise(tmp, {flag});
        EXPECT_EQ(r.status, 0) << flag;
        for (const char *opt : {"--out", "--method", "segment", "intensity", "--iterations", "--point-similarity",
                                "--region-similarity", "--deformation-rate", "--smoothness", "--large-deformation",
                                "--consistent-correspondence", "--linear", "--verbose", "--preset", "--edge-preserving-passes",
                                "--finest-driving-stride", "--refine", "--level-fields", "--level-fields-every", "--tool-timeout",
                                "naNN_deform.Subj2Common",
                                "naNN_deform.Common2Subj", "naNN_warped.img"})
            EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
}

TEST(GroupwiseCli, VersionIsTheOneRunRecordsGive)
{
    TempDir tmp;
    const CliRun r = RunProgram(tmp, {ORVANE_CLI_PATH, "--version"});
    EXPECT_EQ(r.status, 0);
    // Compared whole, with the newline, so extra text on standard output fails too. The expected
    // version comes from RunRecord linked into this test, the printed one from the program's own
    // process.
    EXPECT_EQ(r.out, std::string("orvane-cli ") + RunRecord::Version() + "\n");
    // The comparison above would also hold if both sides said 'unknown', so that value is ruled
    // out separately.
    EXPECT_NE(std::string(RunRecord::Version()), "unknown");
}

// One row of the table of refused inputs. The name does two jobs: it selects the branch that
// spoils the input, and it becomes the suffix of the test's name, so it must be unique and made of
// letters, digits or underscores. A name without a branch would leave the argument list empty and
// behave like NoSubject.
struct BadCase {
    const char *name;
    const char *message; // part of the message on standard error
};

// Holds no state of its own; it only carries the parameter, and each case builds its inputs in a
// fresh folder.
class GroupwiseCliBadInput : public ::testing::TestWithParam<BadCase> {};

// Starts from two valid subjects, lets the branch for the case spoil exactly one thing, and then
// requires the same ending for all of them: status 1, a message with the command's prefix and the
// expected text, and no output. Because the rest of the input is valid, the message can be traced
// to the one spoilt thing.
TEST_P(GroupwiseCliBadInput, ExitsOneBeforeAnyWork)
{
    const BadCase &c = GetParam();
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const std::string a = WriteAnalyze(dir, "a", Block(32, 32, 32));
    const std::string b = WriteAnalyze(dir, "b", Block(32, 32, 32));
    // Only a path; the folder is not created here, so its existence after the run would show that
    // the program had started work. One branch below replaces it.
    std::string out = tmp.file("results");
    std::vector<std::string> args;
    const std::string name = c.name;
    if (name == "OneSubject") {
        args = {a};
    } else if (name == "NoSubject") {
        args = {};
    } else if (name == "DifferentSizes") {
        // Only the third subject differs, and only in z (34 slices against 32), so a check that
        // looks at the slice size alone or at the first two subjects would miss it.
        args = {a, b, WriteAnalyze(dir, "c", Block(32, 32, 34))};
    } else if (name == "MissingImage") {
        // The header stays in place and still describes a valid volume; only its voxel file is
        // gone. MissingHeader below is the opposite case.
        fs::remove(tmp.file("b.img"));
        args = {a, b};
    } else if (name == "ShortImage") {
        // One byte short: 32767 bytes where the header promises 32 * 32 * 32 = 32768. This and
        // LongImage sit directly on both sides of the valid size.
        fs::resize_file(tmp.file("b.img"), 32 * 32 * 32 - 1);
        args = {a, b};
    } else if (name == "MissingHeader") {
        args = {a, tmp.file("nothere.hdr")};
    } else if (name == "OutputUnderARegularFile") {
        // The temporary stream is closed at the end of the statement, so the regular file is
        // complete before the program runs. A folder cannot be created beneath a regular file,
        // which makes the output directory impossible whatever the user's rights are.
        std::ofstream(tmp.file("plain")) << "x";
        out = tmp.file("plain") + "/results";
        args = {a, b};
    } else if (name == "UnknownOption") {
        args = {"--fast", a, b};
    } else if (name == "BadMethod") {
        args = {"--method", "demons", a, b};
    } else if (name == "NotANumber") {
        args = {"--iterations", "many", a, b};
    } else if (name == "IntensityNeedsSquareSlices") {
        // The volumes agree with each other and are refused for their 32x40 slices alone. The
        // method has to be given, because the message is about the intensity method.
        args = {"--method", "intensity", WriteAnalyze(dir, "r1", Block(32, 40, 32)),
                WriteAnalyze(dir, "r2", Block(32, 40, 32))};
    } else if (name == "LongImage") {
        // One byte too many, 32769. The expected message names the 32768 bytes that the header
        // calls for.
        fs::resize_file(tmp.file("b.img"), 32 * 32 * 32 + 1);
        args = {a, b};
    } else if (name == "TooSmallForTheCoarsestLevel") {
        // The coarsest level has a quarter of the full size per axis, so 20 voxels would leave 5
        // there, against 8 for the smallest accepted size of 32.
        args = {WriteAnalyze(dir, "t1", Block(20, 20, 20)), WriteAnalyze(dir, "t2", Block(20, 20, 20))};
    } else if (name == "NotFinite") {
        // A NaN compares false with both bounds, so a check written as 'below 0 or above 1' would
        // let it through. The expected message also quotes the value as it was typed.
        args = {"--point-similarity", "nan", a, b};
    } else if (name == "Infinite") {
        args = {"--deformation-rate", "inf", a, b};
    } else if (name == "TooManyEdgePreservingPasses") {
        args = {"--edge-preserving-passes", "4", a, b};
    } else if (name == "DrivingStrideZero") {
        args = {"--finest-driving-stride", "0", a, b};
    } else if (name == "TooManyRefinementRounds") {
        // This and the next case leave the allowed range at its two ends, above and below.
        args = {"--refine", "201", a, b};
    } else if (name == "NegativeRefinementRounds") {
        args = {"--refine", "-1", a, b};
    } else if (name == "NegativeToolTimeout") {
        args = {"--linear", "--tool-timeout", "-1", a, b};
    } else if (name == "UnknownPreset") {
        args = {"--preset", "fastest", a, b};
    }
    // Added after the branches because OutputUnderARegularFile changes the path. It also means
    // that every case names an output directory, so none is refused for lacking one.
    args.push_back("--out");
    args.push_back(out);
    const CliRun r = Groupwise(tmp, args);
    // A status of exactly 1 tells a reported error from a crash or a signal, which would give
    // another status.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("orvane-cli groupwise: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // In the excluded case the path lies beneath a regular file and can never exist, so asking
    // would prove nothing.
    if (name != "OutputUnderARegularFile") {
        EXPECT_FALSE(fs::exists(out)) << "no work before the checks: " << out;
    }
    // Nothing was written next to the inputs either.
    for (const auto &e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().string().find("_deform."), std::string::npos) << e.path();
}

// The texts are fragments, searched for anywhere in standard error, so they may leave out paths
// that change from run to run. Where the limits or the offending value are part of the promise, as
// for NotFinite and Infinite, the fragment spells them out. The lambda at the end turns each name
// into the test's suffix, which makes a failing case readable in the test list.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupwiseCliBadInput,
    ::testing::Values(BadCase{"OneSubject", "at least 2 subjects"}, BadCase{"NoSubject", "at least 2 subjects"},
                      BadCase{"DifferentSizes", "differs from the first subject's"},
                      BadCase{"MissingImage", "cannot open subject image"}, BadCase{"ShortImage", "fewer than"},
                      BadCase{"MissingHeader", "cannot open subject header"},
                      BadCase{"OutputUnderARegularFile", "output directory"},
                      BadCase{"UnknownOption", "unknown option '--fast'"}, BadCase{"BadMethod", "--method"},
                      BadCase{"NotANumber", "--iterations"},
                      BadCase{"NegativeToolTimeout", "--tool-timeout must lie"},
                      BadCase{"IntensityNeedsSquareSlices", "square slices"},
                      BadCase{"LongImage", "more than the 32768"},
                      BadCase{"TooSmallForTheCoarsestLevel", "the smallest size that works is 32x32x32"},
                      BadCase{"NotFinite", "--point-similarity must lie between 0 and 1, got 'nan'"},
                      BadCase{"Infinite", "--deformation-rate must lie above 0 and at most 1, got 'inf'"},
                      BadCase{"TooManyEdgePreservingPasses", "--edge-preserving-passes"},
                      BadCase{"DrivingStrideZero", "--finest-driving-stride"},
                      BadCase{"TooManyRefinementRounds", "--refine"},
                      BadCase{"NegativeRefinementRounds", "--refine"}, BadCase{"UnknownPreset", "--preset"}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

TEST(GroupwiseCli, TinyRunWritesFieldsWarpedVolumesAndHeaders)
{
    TempDir tmp;
    // Three subjects rather than the minimum of two, so the numbering of the result files is
    // checked past the second one.
    const std::vector<LabelVolume> group = PhantomLabels(3, 40, 13);
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), group);
    // Neither 'out' nor 'nested' exists yet, so the run has to create the whole chain of folders.
    const std::string out = tmp.file("out/nested");
    std::vector<std::string> args = {"--iterations", "1", "--out", out};
    args.insert(args.end(), headers.begin(), headers.end());
    const CliRun r = Groupwise(tmp, args);
    // Stops the test here on failure, since all checks below read files that only a finished run
    // leaves.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Segment-based groupwise registration of 3 subjects (40x40x40)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("level 2 (HIGH): 40x40x40 voxels"), std::string::npos) << r.out;
    // File names count subjects from 1 while the group vector counts from 0, hence the i - 1
    // further down.
    for (int i = 1; i <= 3; ++i) {
        const fs::path s2c = fs::path(out) / Subj2CommonFieldName("", i);
        const fs::path c2s = fs::path(out) / Common2SubjFieldName("", i);
        const fs::path img = fs::path(out) / WarpedImageName(i);
        const fs::path hdr = fs::path(out) / WarpedHeaderName(i);
        ASSERT_TRUE(fs::exists(s2c) && fs::exists(c2s) && fs::exists(img) && fs::exists(hdr)) << i;
        // A field stores three 4-byte floats per voxel, 12 bytes: 64000 * 12 = 768000 bytes with
        // no header of its own. The warped image has one byte per voxel, and 348 bytes is the
        // fixed size of an Analyze header.
        EXPECT_EQ(fs::file_size(s2c), 40u * 40 * 40 * 12);
        EXPECT_EQ(fs::file_size(c2s), 40u * 40 * 40 * 12);
        EXPECT_EQ(fs::file_size(img), 40u * 40 * 40);
        EXPECT_EQ(fs::file_size(hdr), 348u);
        // The size is read back through the project's own reader, so the header must be usable and
        // not merely of the right length.
        AnalyzeFileIO io;
        dsr h;
        io.ReadHeaderFile(hdr.string().c_str(), &h);
        int x = 0, y = 0, z = 0;
        io.GetImageSize(&h, &x, &y, &z);
        EXPECT_EQ(x, 40);
        EXPECT_EQ(y, 40);
        EXPECT_EQ(z, 40);
        // Labels are categories, so warping has to pick existing ones. Interpolation would produce
        // values between two labels, and such a value would be absent from this set of the
        // subject's input labels.
        const std::set<unsigned char> in(group[i - 1].v.begin(), group[i - 1].v.end());
        for (unsigned char v : ValuesOf(ReadBytes(img.string())))
            EXPECT_EQ(in.count(v), 1u) << int(v);
    }
    EXPECT_TRUE(fs::exists(fs::path(out) / "groupwise.log"));
    // Nothing lands next to the inputs.
    EXPECT_FALSE(fs::exists(tmp.file(Subj2CommonFieldName("", 1))));
}

// Known answers for the whole chain (correspondence, dense field, mean
// removal, inversion, up-sampling between levels, label warping): a group of
// identical subjects stays where it is, and two subjects that differ by a
// shift of two voxels each move one voxel towards the other, without the
// group drifting.
TEST(GroupwiseCli, KnownAnswersOfTheWholeChain)
{
    const int N = 32;
    const LabelVolume one = PhantomLabels(1, N, 5)[0];
    // Starts as a copy and is then overwritten at every voxel. The content moves by +2 in y: what
    // was at y = 10 is now at y = 12, and the two rows y = 0 and y = 1, which have no source,
    // become background.
    LabelVolume shifted = one;
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                shifted.v[Flat(x, y, z, N, N)] = y >= 2 ? one.at(x, y - 2, z) : 0;
    // The expected displacement follows from the shift. Tissue at y = 10 in the first subject lies
    // at y = 12 in the second; the common space lies halfway, at y = 11, so the first subject
    // moves by +1 and the second by -1.
    struct Case {
        const char *name;
        LabelVolume second;
        float expectedY; // mean y displacement of the first subject over its tissue
    };
    for (const Case &c : {Case{"identical", one, 0.0f}, Case{"shifted", shifted, 1.0f}}) {
        TempDir tmp;
        const std::vector<std::string> headers = WriteGroup(tmp.path().string(), {one, c.second});
        const std::string out = tmp.file("out");
        // Ten iterations instead of the single one of the other runs, because here the size of the
        // displacement matters and not just that files appear.
        std::vector<std::string> args = {"--iterations", "10", "--out", out};
        args.insert(args.end(), headers.begin(), headers.end());
        const CliRun r = Groupwise(tmp, args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        Fvector3d mean[2];
        for (int i = 0; i < 2; ++i) {
            // The field from a subject to the common space is laid out on that subject's own grid,
            // so each one is averaged under its own labels.
            const LabelVolume &labels = i == 0 ? one : c.second;
            const std::vector<Fvector3d> s2c =
                ReadFieldList((fs::path(out) / Subj2CommonFieldName("", i + 1)).string(), N, N, N);
            double sx = 0, sy = 0, sz = 0;
            int count = 0;
            // Background voxels are left out, since their displacements say nothing about how far
            // the tissue moved and would pull the mean away from it. The division below relies on
            // the subject having labelled voxels.
            for (size_t k = 0; k < s2c.size(); ++k)
                if (labels.v[k]) {
                    sx += s2c[k].x;
                    sy += s2c[k].y;
                    sz += s2c[k].z;
                    ++count;
                }
            mean[i] = {static_cast<float>(sx / count), static_cast<float>(sy / count), static_cast<float>(sz / count)};
        }
        // Both means are needed to rule out drift. Displacements of 2 and 0 would align the two
        // subjects just as well as 1 and -1, but would move the common space onto the second
        // subject; these checks fail for them.
        EXPECT_NEAR(mean[0].y, c.expectedY, 0.2) << c.name;
        EXPECT_NEAR(mean[1].y, -c.expectedY, 0.2) << c.name;
        for (const Fvector3d &m : mean) {
            EXPECT_NEAR(m.x, 0.0f, 0.2) << c.name;
            EXPECT_NEAR(m.z, 0.0f, 0.2) << c.name;
        }
        // The warped subjects disagree at far fewer voxels than the inputs do.
        const std::vector<char> a = ReadBytes((fs::path(out) / WarpedImageName(1)).string());
        const std::vector<char> b = ReadBytes((fs::path(out) / WarpedImageName(2)).string());
        size_t before = 0, after = 0;
        for (size_t k = 0; k < a.size(); ++k) {
            // Each comparison adds 0 or 1, so the sums count the voxels at which the two subjects
            // disagree.
            before += one.v[k] != c.second.v[k];
            after += a[k] != b[k];
        }
        std::printf("%s: %zu voxels differ before, %zu after\n", c.name, before, after);
        // Not a strict comparison: for identical subjects the count before is 0, which demands
        // that the count after is exactly 0 too. For the shifted pair at most 30 percent of the
        // disagreement may remain.
        EXPECT_LE(static_cast<double>(after), 0.3 * static_cast<double>(before)) << c.name;
    }
}

// The options beyond the workbench's settings: off, they leave every output
// byte as it was; on, they change the fields; a preset equals its options,
// and options given beside a preset override it.
TEST(GroupwiseCli, OptionsAndPresetsOnATinyPhantom)
{
    TempDir tmp;
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), PhantomLabels(2, 32, 13));
    // Returns the results of one run as a single string of bytes: for each subject both fields and
    // the warped image, in a fixed order, so one comparison of vectors covers them all. For two
    // subjects of 32x32x32 that is 2 * (2 * 393216 + 32768) = 1638400 bytes. Each label names a
    // separate output directory, so no run sees the files of another.
    auto run = [&](const std::string &label, std::vector<std::string> args) {
        const std::string out = tmp.file(label);
        args.insert(args.end(), {"--iterations", "1", "--out", out});
        args.insert(args.end(), headers.begin(), headers.end());
        const CliRun r = Groupwise(tmp, args);
        // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion may only
        // return from a void function.
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        std::vector<char> bytes;
        for (int i = 1; i <= 2; ++i)
            for (const std::string &name : {Subj2CommonFieldName("", i), Common2SubjFieldName("", i),
                                            std::string(WarpedImageName(i))}) {
                const std::vector<char> b = ReadBytes((fs::path(out) / name).string());
                // Without this, two runs that both failed to write a file could compare as equal.
                EXPECT_FALSE(b.empty()) << label << " " << name;
                bytes.insert(bytes.end(), b.begin(), b.end());
            }
        return bytes;
    };
    // The reference for all comparisons below: one iteration with every other setting at its
    // default.
    const std::vector<char> plain = run("plain", {});
    EXPECT_EQ(run("explicit-defaults", {"--edge-preserving-passes", "1", "--finest-driving-stride", "3"}), plain);
    EXPECT_EQ(run("preset-default", {"--preset", "default"}), plain);
    EXPECT_EQ(run("refine0", {"--refine", "0"}), plain);
    const std::vector<char> refined = run("refine2", {"--refine", "2"});
    EXPECT_NE(refined, plain);
    // Refinement changes the values in the files, never their layout.
    EXPECT_EQ(refined.size(), plain.size());
    // The two options are switched one at a time, so each is shown to have an effect by itself.
    // Together with --smoothness 0.25 they make up the 'real' preset compared next.
    const std::vector<char> noEdge = run("ep0", {"--edge-preserving-passes", "0"});
    const std::vector<char> stride1 = run("stride1", {"--finest-driving-stride", "1"});
    EXPECT_NE(noEdge, plain);
    EXPECT_NE(stride1, plain);
    const std::vector<char> real = run("real", {"--smoothness", "0.25", "--edge-preserving-passes", "0",
                                               "--finest-driving-stride", "1"});
    EXPECT_EQ(run("preset-real", {"--preset", "real"}), real);
    // The explicit --refine 2 replaces the preset's own number of rounds. The equality then shows
    // that 'refined' is 'real' plus refinement with a step smoothing of 0.25, not the default of
    // 1.
    EXPECT_EQ(run("preset-refined", {"--preset", "refined", "--refine", "2"}),
              run("real-refine2", {"--smoothness", "0.25", "--edge-preserving-passes", "0",
                                   "--finest-driving-stride", "1", "--refine", "2", "--refine-step-smoothing", "0.25"}));
    // The refinement's smoothing widths reach it; their defaults are its own.
    EXPECT_EQ(run("refine2-widths", {"--refine", "2", "--refine-step-smoothing", "1", "--refine-field-smoothing", "0.5"}),
              refined);
    // Each width is set to zero alone while the other keeps its default, so a width that never
    // reached the refinement would leave its run equal to the refined one and fail here.
    EXPECT_NE(run("refine2-sharp-steps", {"--refine", "2", "--refine-step-smoothing", "0"}), refined);
    EXPECT_NE(run("refine2-sharp-field", {"--refine", "2", "--refine-field-smoothing", "0"}), refined);
    // Undoing two of the three settings of 'real' leaves only its driving stride of 1, so the
    // result must equal the run with just that option. This also pins the default smoothness at
    // 0.5.
    EXPECT_EQ(run("preset-real-overridden",
                  {"--preset", "real", "--smoothness", "0.5", "--edge-preserving-passes", "1"}),
              stride1);
}

// Fields after each level, on request: the level's own fields and the labels
// warped through them at full size, under names apart from the results; the
// finest level's labels are the run's warped volumes; the results are the
// bytes of a run without the option; run.json lists the files by role.
TEST(GroupwiseCli, LevelFieldsOnRequest)
{
    TempDir tmp;
    const int N = 32;
    const std::vector<LabelVolume> group = PhantomLabels(2, N, 13);
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), group);
    // Returns the output directory, as this test compares individual files and their sizes. Two
    // iterations are the fewest that give a numbered intermediate iteration besides the last one.
    auto run = [&](const std::string &label, std::vector<std::string> args) {
        const std::string out = tmp.file(label);
        args.insert(args.end(), {"--iterations", "2", "--out", out});
        args.insert(args.end(), headers.begin(), headers.end());
        const CliRun r = Groupwise(tmp, args);
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        return fs::path(out);
    };
    const fs::path plain = run("plain", {});
    const fs::path levels = run("levels", {"--level-fields", "--level-fields-every", "1"});
    // Without the option the extra folder must not appear at all, not even empty.
    EXPECT_FALSE(fs::exists(plain / "levels"));
    for (int i = 1; i <= 2; ++i) {
        for (const std::string &name : {Subj2CommonFieldName("", i), Common2SubjFieldName("", i),
                                        std::string(WarpedImageName(i)), std::string(WarpedHeaderName(i))})
            EXPECT_EQ(ReadBytes((levels / name).string()), ReadBytes((plain / name).string())) << name;
        // Each level doubles the size per axis: 8, 16 and 32 voxels for N = 32. That gives 512,
        // 4096 and 32768 cells, and fields of 6144, 49152 and 393216 bytes.
        const int sizes[3] = {N / 4, N / 2, N};
        const char *stems[3] = {"low", "mid", "high"};
        for (int L = 0; L < 3; ++L) {
            const fs::path p = levels / "levels" / (std::string(stems[L]) + "_");
            const size_t cells = static_cast<size_t>(sizes[L]) * sizes[L] * sizes[L];
            EXPECT_EQ(fs::file_size(p.string() + Subj2CommonFieldName("", i)), cells * 12) << L;
            EXPECT_EQ(fs::file_size(p.string() + Common2SubjFieldName("", i)), cells * 12) << L;
            // Unlike the fields, the warped labels are at full size on every level: the low
            // level's image has 32768 bytes although its field has only 512 cells.
            EXPECT_EQ(fs::file_size(p.string() + WarpedImageName(i)), static_cast<uintmax_t>(N) * N * N) << L;
            EXPECT_EQ(fs::file_size(p.string() + WarpedHeaderName(i)), 348u) << L;
            // Subject numbers are padded to two digits, giving 'low_na01_driving.img' for the
            // first subject at the lowest level.
            const std::vector<char> driving = ReadBytes(p.string() + (i < 10 ? "na0" : "na") + std::to_string(i) + "_driving.img");
            ASSERT_EQ(driving.size(), cells) << L;
            // Driving voxels of the first iteration, every third of them visited.
            const auto marked = [&](int bit) {
                // Each byte of the driving image is a set of flags, so one voxel can be counted
                // under several bits.
                return std::count_if(driving.begin(), driving.end(), [bit](char c) { return (c & bit) != 0; });
            };
            // Needed beside the next check, which would also hold for an empty image: (0 + 2) / 3
            // is 0.
            EXPECT_GT(marked(1), 0) << L;
            // The integer form of a third rounded up, since visiting starts with the first marked
            // voxel. With 7 marked voxels, numbers 0, 3 and 6 are visited, and (7 + 2) / 3 = 3.
            EXPECT_EQ(marked(2), (marked(1) + 2) / 3) << L;
            EXPECT_GT(marked(4), 0) << L;
            EXPECT_TRUE(fs::exists(p.string() + "it01_" + WarpedImageName(i))) << L;
            EXPECT_EQ(fs::file_size(p.string() + "it01_" + Common2SubjFieldName("", i)), cells * 12) << L;
            // The numbered files stop before the last iteration, whose state is what the level's
            // files without a number hold.
            EXPECT_FALSE(fs::exists(p.string() + "it02_" + WarpedImageName(i))) << L;
        }
        EXPECT_EQ(ReadBytes((levels / "levels" / ("high_" + WarpedImageName(i))).string()),
                  ReadBytes((levels / WarpedImageName(i)).string()));
        EXPECT_EQ(ReadBytes((levels / "levels" / ("high_" + Common2SubjFieldName("", i))).string()),
                  ReadBytes((levels / Common2SubjFieldName("", i)).string()));
    }
    std::ifstream json(levels / "run.json");
    const std::string record((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    for (const char *part : {"\"level_fields\": true", "levels/low_na01_deform.Common2Subj", "level_warped_image",
                             "levels/mid_it01_na02_warped.img", "iteration_warped_image"})
        EXPECT_NE(record.find(part), std::string::npos) << part;

    // Without iterations every field is zero: every level's warped labels are the subject's own.
    const fs::path still = run("still", {"--level-fields", "--iterations", "0"});
    for (int i = 1; i <= 2; ++i) {
        const std::vector<char> warped = ReadBytes((still / "levels" / ("low_" + WarpedImageName(i))).string());
        // The three-iterator form of std::equal reads as many elements from the second range as
        // the first one has, so the sizes must match before it is called.
        ASSERT_EQ(warped.size(), group[i - 1].v.size());
        // Where plain char is signed, a label of 250 reads as -6. The cast back to unsigned char
        // makes both sides comparable.
        EXPECT_TRUE(std::equal(warped.begin(), warped.end(), group[i - 1].v.begin(),
                               [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));
    }

    TempDir bad;
    // The dependent option is given without the one it needs. The subjects are the valid ones from
    // above, so the combination is the only thing to refuse.
    const CliRun r = Groupwise(bad, {"--level-fields-every", "2", headers[0], headers[1]});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--level-fields-every needs --level-fields"), std::string::npos) << r.err;
}

} // namespace
