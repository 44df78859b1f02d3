// orvane-cli pairwise: help with the option table, inputs refused before any
// work (bad values, unusable volumes, files the run would replace), a run
// that writes the field, the warped subject and exactly its declared files,
// and an interrupted run that leaves nothing and whose rerun equals a clean one.
#include "Fnv1a64.h"
#include "GroupwiseTestSupport.h"
#include "Kestra_Def.h"
#include "PairwiseFrontEnd.h"
#include "RunProgram.h"
#include "RunRecordFile.h"
#include "InterruptProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every file under dir (links not followed) with a checksum of its bytes.
std::map<std::string, std::string> Snapshot(const fs::path &dir)
{
    // Keys are paths relative to dir, so snapshots of two different directories can be compared
    // directly. Directories themselves get no entry, which means an empty folder that appears or
    // vanishes does not change the result.
    std::map<std::string, std::string> files;
    // symlink_status looks at the entry itself, so a link or a FIFO is recorded as "special"
    // instead of being opened; reading a FIFO with no writer would block the test.
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (!fs::is_directory(it->symlink_status()))
            files[it->path().lexically_relative(dir).string()] =
                fs::is_regular_file(it->symlink_status()) ? Fnv1a64Hex(SlurpFile(it->path().string())) : "special";
    return files;
}

// Looks only at the direct entries of dir and matches on the name prefix: rfind(prefix, 0) can
// succeed only at position 0, so it works as a starts-with test.
bool HasStagingFolder(const fs::path &dir)
{
    // The error_code overloads keep a missing or unreadable directory from throwing; the loop then
    // ends and the answer is false, which lets callers ask about output directories that were not
    // created.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(".orvane-run-", 0) == 0)
            return true;
    return false;
}

// Runs the command to its end and returns its exit status with the captured output. args is taken
// by value because the program path and the subcommand are put in front of it, so callers pass
// only what follows "pairwise".
ProgramRun cli(const TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), {ORVANE_CLI_PATH, "pairwise"});
    return RunProgram(tmp, args);
}

TEST(PairwiseCommand, HelpListsTheEngineOptionsWithDefaults)
{
    TempDir tmp;
    const ProgramRun r = cli(tmp, {"--help"});
    // Help is a success, and its text is looked for in r.out; the refusals in the tests below are
    // looked for in r.err.
    EXPECT_EQ(r.status, 0);
    for (const char *text : {"Usage: orvane-cli pairwise [options] TEMPLATE SUBJECT --out FIELD",
                             "--warped OUT.hdr", "-r R0,R1,R2", "(4,4,4)", "-i N0,N1,N2", "(50,50,50)", "-N ",
                             "-tps_l N", "-MS FILE", "-c WEIGHT", "--refine N", "--preset default|refined"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// One refused command line, used by two tests. message is a part of the expected error text, not
// the whole of it, and is a std::string because one case appends a path to it at run time.
struct Refused {
    const char *label;
    std::vector<std::string> args;
    std::string message;
};

TEST(PairwiseCommand, RefusesBadInputBeforeAnyWork)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const auto pair = gwtest::PhantomLabels(2, 16);
    const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
    // Equal to the 16x16x16 pair in two dimensions and half as deep, 16 * 16 * 8 = 2048 voxels
    // instead of 4096. It serves as a mismatched subject, a mismatched original and, through its
    // raw image, a mask of the wrong length.
    gwtest::LabelVolume other{16, 16, 8, std::vector<unsigned char>(16 * 16 * 8, 0)};
    const std::string O = gwtest::WriteAnalyze(dir, "other", other);
    // No case may create this path. It is shared by the whole loop, so a file left by one case
    // would also fail the cases after it.
    const std::string F = dir + "/f.field";
    // Each case breaks one thing in an otherwise usable command line, so the message shows which
    // check refused it. Options stand both before and after the file names, and "-i" as the very
    // last word has no value to take.
    const std::vector<Refused> cases = {
        {"unknown option", {"-Q", T, S, "--out", F}, "unknown option '-Q'"},
        {"one header", {T, "--out", F}, "needs a template and a subject header, got 1 file name"},
        {"three headers", {T, S, S, "--out", F}, "got 3 file names"},
        {"no output", {T, S}, "--out is required"},
        {"search range beyond the table", {"-r", "40", T, S, "--out", F}, "option [-r] accepts search ranges"},
        {"unreadable number", {"-R", "0.o5", T, S, "--out", F}, "option [-R] expects a number, got [0.o5]"},
        {"missing argument", {T, S, "--out", F, "-i"}, "-i needs a value"},
        {"size from the headers", {"-X", "8,8,8", T, S, "--out", F}, "drop -X"},
        {"sizes differ", {T, O, "--out", F}, "image size 16x16x8 differs"},
        {"not a header", {ImagePathFromHeader(T), S, "--out", F}, "is not an Analyze header"},
        {"missing header", {dir + "/none.hdr", S, "--out", F}, "none.hdr"},
        {"original of another size", {"-O", O, T, S, "--out", F}, "image size 16x16x8 differs"},
        {"raw mask of the wrong length", {"-MT", ImagePathFromHeader(O), T, S, "--out", F}, "bytes"},
        {"warped not a header", {T, S, "--out", F, "--warped", dir + "/w.img"}, "--warped must name"},
        {"not a number", {"-R", "nan", T, S, "--out", F}, "option [-R] accepts step sizes above 0 and at most 1, got [nan]"},
        {"a threshold no point passes", {"-t", "5", T, S, "--out", F}, "option [-t] accepts point similarities"},
        {"endless iterations", {"-i", "100000000,1,1", T, S, "--out", F},
         "option [-i] accepts iteration counts between 0 and 1000, got [100000000,1,1]"},
        {"endless smoothing", {"-S", "-A", "100000000", T, S, "--out", F}, "option [-A] accepts base counts"},
        {"warped elsewhere", {T, S, "--out", dir + "/out/f", "--warped", dir + "/w.hdr"},
         "--warped must lie in the directory of --out"},
        {"dump directory elsewhere", {"-D", "/", T, S, "--out", F}, "-D must lie in the directory of --out"},
        {"negative refinement", {"--refine", "-1", T, S, "--out", F}, "--refine"},
        {"endless refinement", {"--refine", "501", T, S, "--out", F}, "--refine"},
        {"refinement not a number", {"--refine", "ten", T, S, "--out", F}, "--refine"},
        {"refinement without rounds", {T, S, "--out", F, "--refine"}, "--refine"},
        {"unknown preset", {"--preset", "fast", T, S, "--out", F}, "--preset"},
        {"refinement smoothing too small", {"--refine-smoothing", "0.1", T, S, "--out", F}, "--refine-smoothing"},
        {"refinement smoothing too large", {"--refine-smoothing", "9", T, S, "--out", F}, "--refine-smoothing"},
        {"refinement smoothing not a number", {"--refine-smoothing", "nan", T, S, "--out", F}, "--refine-smoothing"},
        {"a value for a switch", {"--continue-levels=yes", T, S, "--out", F}, "--continue-levels"},
    };
    for (const Refused &c : cases) {
        const ProgramRun r = cli(tmp, c.args);
        // Exactly 1 is required, not just non-zero, so a crash or another exit code does not pass
        // for a refusal.
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
        EXPECT_FALSE(fs::exists(F)) << c.label;
        // Only dir itself is searched here; the "warped elsewhere" case names dir/out, which this
        // check does not look into.
        EXPECT_FALSE(HasStagingFolder(dir)) << c.label;
    }
    // Usage mistakes show the synopsis.
    const ProgramRun r = cli(tmp, {"-Q", T, S, "--out", F});
    EXPECT_NE(r.err.find("Usage: orvane-cli pairwise"), std::string::npos) << r.err;
}

TEST(PairwiseCommand, WritesTheFieldTheWarpedSubjectAndTheLevelFiles)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const int N = 40;
    const auto pair = gwtest::PhantomLabels(2, N, 4);
    const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
    const std::string F = dir + "/out/pair.field";
    const std::string W = dir + "/out/w.hdr";
    const ProgramRun r = cli(tmp, {"-i", "3,3,3", "-B", "-N", "-r", "6", T, S, "--out", F, "--warped", W});
    // A fatal check, because everything below reads files that exist only after a successful run.
    ASSERT_EQ(r.status, 0) << r.err;
    // The field takes 12 bytes a voxel, 12 * 64000 = 768000 bytes for N = 40, while the warped
    // image below takes one byte a voxel, 64000 bytes.
    EXPECT_EQ(fs::file_size(F), 12u * N * N * N);
    EXPECT_EQ(fs::file_size(ImagePathFromHeader(W)), static_cast<uintmax_t>(N) * N * N);
    // 348 bytes is the fixed size of an Analyze 7.5 header.
    EXPECT_EQ(fs::file_size(W), 348u);
    EXPECT_FALSE(HasStagingFolder(dir + "/out"));
    // Neither the staging folder nor a ".part" file may remain beside the finished field.
    EXPECT_FALSE(fs::exists(F + ".part"));
    // The engine's lines went to the log, its fixed-name files beside the field.
    EXPECT_NE(gwtest::ReadBytes(F + ".log").size(), 0u);
    for (const char *name : {"Res.img.sample1.2", "DeformationField-2.img", "MdlImg_FocuedEdges", "objectforce.txt"})
        EXPECT_TRUE(fs::exists(dir + "/out/" + std::string(name))) << name;
    EXPECT_NE(r.out.find("Non-positive Jacobian determinant"), std::string::npos) << r.out;
    // The record of the run beside the field: the engine's options, the three
    // levels with their iterations, the field and the warped subject.
    const QJsonObject record = ReadRunRecordFile(F + ".run.json");
    EXPECT_EQ(record.value("pipeline").toString(), "pairwise");
    // The record keeps the engine's arguments as one string, so the options are searched for as
    // substrings together with their values.
    const std::string engineArgs =
        record.value("parameters").toObject().value("engine_arguments").toString().toStdString();
    for (const char *a : {"-i 3,3,3", "-r 6", "-B", "-N"})
        EXPECT_NE(engineArgs.find(a), std::string::npos) << engineArgs;
    EXPECT_EQ(record.value("stages").toArray().size(), 3);
    const auto files = RecordedFiles(record);
    // Must be fatal: at() throws for a missing key, which would end the test with an exception
    // instead of a readable failure.
    ASSERT_TRUE(files.count("pair.field"));
    // JSON numbers are read as doubles; 768000 is represented exactly, so plain equality is
    // enough.
    EXPECT_EQ(files.at("pair.field").value("bytes").toDouble(), 12.0 * N * N * N);
    // Subjects are counted from 1 with the template first, so the subject volume is number 2; both
    // the field and the warped image are recorded under it.
    EXPECT_EQ(files.at("pair.field").value("subject").toInt(), 2);
    EXPECT_EQ(files.at("pair.field.log").value("kind").toString(), "log");
    EXPECT_EQ(files.at("w.img").value("kind").toString(), "warped_image");
    EXPECT_EQ(files.at("w.img").value("subject").toInt(), 2);

    // The warped subject is the subject pulled through the field.
    FieldVolume field(Fvector3dalloc3d(N, N, N), N, N);
    // The field is read back from disk and applied again here, so the check ties the two written
    // files to each other and would notice a warped image made from a different field.
    ReadDeformationField(F.c_str(), field, N, N, N, false);
    UCVolume subject(UCalloc3d(N, N, N), N, N);
    ReadUCImg(ImagePathFromHeader(S).c_str(), subject, N, N, N);
    UCVolume expected(WarpLabelVolume(subject, field, N, N, N), N, N);
    std::vector<char> want;
    // The nesting sets the byte order compared with the file: y runs fastest, then x, then z.
    // Swapping the loops would scramble want although the volumes agree.
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                want.push_back(static_cast<char>(expected[z][x][y]));
    // Comparing whole vectors checks the length as well as the bytes.
    EXPECT_EQ(gwtest::ReadBytes(ImagePathFromHeader(W)), want);
}

// Dice of one tissue code between two volumes of one size.
double TissueDice(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b, unsigned char code)
{
    size_t na = 0, nb = 0, both = 0;
    // b is indexed by a's length, so the caller must pass volumes of the same size.
    for (size_t i = 0; i < a.size(); ++i) {
        na += a[i] == code;
        nb += b[i] == code;
        both += a[i] == code && b[i] == code;
    }
    // With 4 voxels of the code in a, 6 in b and 3 in both, the result is 2 * 3 / (4 + 6) = 0.6. A
    // code found in neither volume counts as full agreement, which also avoids 0 / 0.
    return na + nb ? 2.0 * static_cast<double>(both) / static_cast<double>(na + nb) : 1.0;
}

TEST(PairwiseCommand, RefinementAndItsPresetRaiseTheOverlapWithoutFolding)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const int N = 32;
    const auto pair = gwtest::PhantomLabels(2, N, 6);
    const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
    // A few iterations leave the levels' field short of the subject; the
    // refinement's rounds close the rest.
    struct Run {
        // The label is more than text for messages: it names the run's output directory and is the
        // key of the result maps, so two runs must not share one.
        const char *label;
        std::vector<std::string> options;
        const char *threads;
    };
    // The entries are compared in pairs after the loop. "refined" and "refined, one thread" differ
    // only in the thread count, and "preset overridden" passes --refine 0 after the preset.
    const std::vector<Run> runs = {{"levels only", {}, "2"},
                                   {"refined", {"--refine", "40"}, "2"},
                                   {"refined, one thread", {"--refine", "40"}, "1"},
                                   {"preset", {"--preset", "refined"}, "2"},
                                   {"preset overridden", {"--preset", "refined", "--refine", "0"}, "2"},
                                   {"continued levels", {"--continue-levels"}, "2"}};
    const char *before = std::getenv("OMP_NUM_THREADS");
    // The value is copied because a later setenv may invalidate the pointer getenv returned. From
    // here on, before is used only to tell whether the variable was set at all.
    const std::string saved = before ? before : "";
    std::map<std::string, double> wm, gm;
    std::map<std::string, std::string> fields;
    for (const Run &run : runs) {
        const std::string F = dir + "/" + run.label + "/f";
        std::vector<std::string> args = {"-i", "2,2,2"};
        args.insert(args.end(), run.options.begin(), run.options.end());
        for (const std::string &a : {T, S, std::string("--out"), F, std::string("--warped"), F + "_w.hdr"})
            args.push_back(a);
        // The command is a child process and inherits the variable. It is put back right after the
        // run, before the fatal check below can leave the test, so a failure does not change the
        // environment of later tests.
        setenv("OMP_NUM_THREADS", run.threads, 1);
        const ProgramRun r = cli(tmp, args);
        if (before)
            setenv("OMP_NUM_THREADS", saved.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
        ASSERT_EQ(r.status, 0) << run.label << ": " << r.err;
        // The printed percentage must be zero to four decimals. One voxel out of 32 * 32 * 32 =
        // 32768 would be about 0.0031%, so even a single one would show.
        EXPECT_NE(r.out.find("(0.0000%)"), std::string::npos) << run.label << ": " << r.out;
        const std::vector<char> w = gwtest::ReadBytes(ImagePathFromHeader(F + "_w.hdr"));
        // The conversion to unsigned char matters: where char is signed, the byte 250 reads as -6
        // and would not equal the tissue code.
        const std::vector<unsigned char> warped(w.begin(), w.end());
        // Overlap is measured between the template's labels and the warped subject, so a higher
        // value means the subject was brought closer to the template.
        wm[run.label] = TissueDice(pair[0].v, warped, 250);
        gm[run.label] = TissueDice(pair[0].v, warped, 150);
        fields[run.label] = Fnv1a64Hex(SlurpFile(F));
        const QJsonObject params = ReadRunRecordFile(F + ".run.json").value("parameters").toObject();
        // A std::string makes the comparisons below compare text; with const char * they would
        // compare addresses.
        const std::string label = run.label;
        // The key is expected only for runs that do refine. An explicit --refine 0 leaves it out
        // even though the preset was given.
        EXPECT_EQ(params.contains("refine_rounds"),
                  label != "levels only" && label != "preset overridden" && label != "continued levels")
            << label;
        EXPECT_EQ(params.contains("continue_levels"), label == "continued levels") << label;
    }
    // The margin is absolute: from an overlap of 0.80 the refined run must get above 0.82. The
    // labels must be spelt exactly as in runs, since operator[] silently adds a zero or an empty
    // string for an unknown key.
    EXPECT_GT(wm["refined"], wm["levels only"] + 0.02);
    EXPECT_GT(gm["refined"], gm["levels only"] + 0.02);
    EXPECT_GT(wm["preset"], wm["levels only"] + 0.02);
    EXPECT_NE(fields["preset"], fields["levels only"]);
    // Levels that start from the coarser level's field end elsewhere.
    EXPECT_NE(fields["continued levels"], fields["levels only"]);
    // The same field for any number of threads.
    EXPECT_EQ(fields["refined, one thread"], fields["refined"]);
    // --refine 0 after the preset gives the plain levels' field.
    EXPECT_EQ(fields["preset overridden"], fields["levels only"]);
}

// A volume is first filled with one value and may then get a single voxel of another, which covers
// the empty, the uniform and the nearly empty image.
struct Unusable {
    const char *label;
    int volume; // 0 the template, 1 the subject
    unsigned char fill;
    bool oneVoxel; // a single labelled voxel on the fill
    const char *message;
};

TEST(PairwiseCommand, RefusesEmptyAndOneLabelVolumesBeforeAnyWork)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const int N = 40;
    const std::vector<Unusable> cases = {
        {"empty subject", 1, 0, false, "the subject cannot be registered: Subject 2 ("},
        {"template of one label everywhere", 0, 250, false, "the template cannot be registered: Subject 1 ("},
        {"subject of one voxel", 1, 0, true, "the subject cannot be registered: Subject 2 ("},
    };
    for (const Unusable &c : cases) {
        // Built anew for each case, because the fill below destroys one of the two volumes; the
        // header and image files are then written again under the same names.
        auto pair = gwtest::PhantomLabels(2, N, 4);
        std::fill(pair[c.volume].v.begin(), pair[c.volume].v.end(), c.fill);
        if (c.oneVoxel)
            pair[c.volume].v[gwtest::Flat(20, 20, 20, N, N)] = 250;
        const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
        const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
        const fs::path out = tmp.path() / "out";
        const ProgramRun r = cli(tmp, {T, S, "--out", (out / "f").string()});
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
        EXPECT_NE(r.err.find("has too few driving voxels at level 0"), std::string::npos) << c.label;
        EXPECT_EQ(r.out.find("Pairwise registration of"), std::string::npos) << c.label << ": no work was done";
        // The order of the two tests matters: is_empty throws for a path that does not exist, so
        // existence is asked first.
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << c.label;
    }
}

TEST(PairwiseCommand, RefusesRunsThatWouldReplaceAnInputOrASpecialFile)
{
    TempDir tmp;
    // The inputs sit one level below the temporary directory so that the link to them can lie
    // beside the folder instead of inside it.
    const fs::path d = tmp.path() / "d";
    fs::create_directories(d);
    const int N = 16;
    const auto pair = gwtest::PhantomLabels(2, N);
    const std::string T = gwtest::WriteAnalyze(d.string(), "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(d.string(), "s", pair[1]);
    // A template named like a diagnostic file of the run, raw volumes named
    // like its files, the directory reached through a link, special files.
    const std::string DF = gwtest::WriteAnalyze(d.string(), "DeformationField-0", pair[0]);
    // 16 * 16 * 16 = 4096 bytes, one a voxel, so the files used as masks and original have the
    // right length and the refusal must come from the overwrite check.
    const std::string raw(static_cast<size_t>(N) * N * N, '\1');
    for (const char *name : {"Res.img.sample1.0", "f.run.json", "f.log"})
        std::ofstream((d / name).string(), std::ios::binary) << raw;
    fs::create_directory_symlink(d, tmp.path() / "link");
    // Opening a FIFO without a partner blocks, so a command that tried to open this one as its
    // output could hang instead of being refused.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
    fs::create_directories(d / "folder");
    // This is the image path belonging to folder2.hdr: the header's name is free, and only the
    // derived image name is taken.
    fs::create_directories(d / "folder2.img");
    const std::string F = (d / "f").string();
    // The same input is reached by its own name, through a link and through "/./", so comparing
    // path strings alone would not refuse them all. In the last case the field w.img collides with
    // the image derived from w.hdr.
    const std::vector<Refused> cases = {
        {"warped subject over the subject", {T, S, "--out", F, "--warped", S}, "would overwrite its input"},
        {"field over the template's image", {T, S, "--out", (d / "t.img").string()}, "would overwrite its input"},
        {"field over the subject through a link", {T, S, "--out", (tmp.path() / "link/s.img").string()},
         "would overwrite its input"},
        {"field over the subject spelt another way", {T, S, "--out", d.string() + "/./s.img"},
         "would overwrite its input"},
        {"diagnostic over the template", {DF, S, "--out", F, "-i", "1,1,1"},
         "would overwrite its input " + ImagePathFromHeader(DF)},
        {"diagnostic over a mask", {"-MT", (d / "Res.img.sample1.0").string(), "-i", "1,1,1", T, S, "--out", F},
         "would overwrite its input"},
        {"record over the original", {"-O", (d / "f.run.json").string(), T, S, "--out", F},
         "would overwrite its input"},
        {"log over a mask", {"-MS", (d / "f.log").string(), T, S, "--out", F}, "would overwrite its input"},
        {"field a FIFO", {T, S, "--out", (d / "fifo").string()}, "exists and is not a regular file"},
        {"field a folder", {T, S, "--out", (d / "folder").string()}, "exists and is not a regular file"},
        {"warped image a folder", {T, S, "--out", F, "--warped", (d / "folder2.hdr").string()},
         "folder2.img exists and is not a regular file"},
        {"dump folder a file", {"-D", (d / "s.img").string(), T, S, "--out", F}, "exists and is not a folder"},
        {"two files of one name", {T, S, "--out", (d / "w.img").string(), "--warped", (d / "w.hdr").string()},
         "would write two of its files as"},
    };
    // Taken once after the setup; comparing the maps catches added, removed and changed files
    // alike, and every case is held against this same state.
    const auto before = Snapshot(tmp.path());
    for (const Refused &c : cases) {
        const ProgramRun r = cli(tmp, c.args);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
        EXPECT_EQ(Snapshot(tmp.path()), before) << c.label;
        // Needed beside the snapshot, which has no entry for directories and so would miss an
        // empty staging folder.
        EXPECT_FALSE(HasStagingFolder(d)) << c.label;
    }
}

TEST(PairwiseCommand, WritesExactlyTheFilesItDeclares)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const auto pair = gwtest::PhantomLabels(2, 40, 4);
    const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
    const std::string O = gwtest::WriteAnalyze(dir, "grey", gwtest::GreyFromLabels(pair[1]));
    const fs::path out = tmp.path() / "out";
    // Every kind of file: forces, every iteration's dumps, the warped
    // original, a level without iterations, a dump folder.
    const ProgramRun r = cli(tmp, {"-i", "2,0,1", "-N", "-T", "-O", O, "-D", (out / "dump").string(), T, S, "--out",
                                   (out / "f").string(), "--warped", (out / "w.hdr").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    Definition_of_KESTRA record;
    // Rebuilds the run's options to obtain the declared list, with the dump folder and outputs
    // named relative to the output directory so that they match the snapshot's keys. The options
    // must stay in step with the command above.
    record.ObtainParm({"p", "t", "s", "r", "-i", "2,0,1", "-N", "-T", "-O", "o", "-D", "dump"}, 3);
    std::set<std::string> declared, written, recorded;
    for (const PairwiseOutput &f : PairwiseOutputs(record, {"f", "w.hdr", true}))
        declared.insert(f.path);
    for (const auto &[path, sum] : Snapshot(out))
        written.insert(path);
    // Equality works in both directions: an undeclared file fails, and so does a declared one that
    // was not written.
    EXPECT_EQ(written, declared);
    // Equality alone would also hold if a kind of file were absent from both sets, so one dump,
    // the forces file and one deformation file are asked for by name.
    EXPECT_TRUE(written.count("dump/Warped.OriginalImg.sample1.0") && written.count("objforce_kestra.txt") &&
                written.count("Deformation-1.img"));
    for (const auto &[path, entry] : RecordedFiles(ReadRunRecordFile((out / "f.run.json").string())))
        recorded.insert(path);
    // The record lists the other files of the run but not itself, so its own name is taken out
    // before the comparison.
    declared.erase("f.run.json");
    EXPECT_EQ(recorded, declared);
}

// Starts the command, waits until its staging folder in dir holds file, then
// sends sig; returns the exit status (-1 when the signal ended it).
int InterruptWhenStaged(const TempDir &tmp, std::vector<std::string> args, const fs::path &dir,
                        const std::string &file, int sig)
{
    args.insert(args.begin(), {ORVANE_CLI_PATH, "pairwise"});
    // The lambda captures dir and file by reference, which is fine only because it is used within
    // this call.
    return InterruptWhen(tmp, std::move(args), sig, [&] { return StagedFileExists(dir, file); }).status;
}

TEST(PairwiseCommand, InterruptedRunLeavesTheEarlierFilesAndItsRerunEqualsACleanRun)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const auto pair = gwtest::PhantomLabels(2, 40, 4);
    const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
    // The iteration counts and the output directory are the only things that vary, so runs with
    // equal counts should produce equal files whichever directory they write to.
    auto args = [&](const fs::path &out, const char *iterations) {
        return std::vector<std::string>{"-i", iterations, "-N", "-B", T, S, "--out", (out / "f").string(),
                                        "--warped", (out / "w.hdr").string()};
    };
    const fs::path clean = tmp.path() / "clean";
    ASSERT_EQ(cli(tmp, args(clean, "4,4,20")).status, 0);
    const auto want = Snapshot(clean);
    // A process can catch SIGINT and tidy up, but SIGKILL ends it at once; the expectations below
    // differ for that reason.
    for (const int sig : {SIGINT, SIGKILL}) {
        const fs::path out = tmp.path() / ("run" + std::to_string(sig));
        ASSERT_EQ(cli(tmp, args(out, "1,1,1")).status, 0); // an earlier run
        const auto before = Snapshot(out);
        // Interrupted once the coarsest level is done.
        const int status = InterruptWhenStaged(tmp, args(out, "4,4,20"), out, "Res.img.sample4.3", sig);
        // A handled SIGINT gives 128 + 2 = 130, while -1 means the signal itself ended the
        // process. A run that finished before the signal came would return neither and fail here.
        EXPECT_EQ(status, sig == SIGINT ? 128 + SIGINT : -1) << sig;
        auto after = Snapshot(out);
        // Paths inside the staging folder start with its name, so the prefix test drops its whole
        // content. erase returns the next iterator, as the erased one can no longer be advanced.
        for (auto it = after.begin(); it != after.end();)
            it = it->first.rfind(".orvane-run-", 0) == 0 ? after.erase(it) : std::next(it); // the dead run's folder
        EXPECT_EQ(after, before) << "signal " << sig << ": the earlier run's files changed";
        // After SIGINT the folder must be gone; after SIGKILL it must still be there, which sets
        // up the check that the next run removes it.
        EXPECT_EQ(HasStagingFolder(out), sig == SIGKILL) << sig;

        ASSERT_EQ(cli(tmp, args(out, "4,4,20")).status, 0) << sig;
        EXPECT_FALSE(HasStagingFolder(out)) << sig;
        const auto rerun = Snapshot(out);
        // Each file of the clean run must exist with the same checksum. The log and the run record
        // are left out, as their bytes are not required to match between runs.
        for (const auto &[path, sum] : want)
            if (path != "f.log" && path != "f.run.json") {
                ASSERT_TRUE(rerun.count(path)) << sig << " " << path;
                EXPECT_EQ(rerun.at(path), sum) << sig << " " << path;
            }
    }
}

} // namespace
