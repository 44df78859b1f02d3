// `orvane-cli groupwise` when things go wrong: a failing or missing flirt, a
// subject that cannot drive the coarsest level, inputs inside the output
// directory, and an interrupted run. Each must end with exit status 1 (or the
// signal's status) and leave the output directory as an earlier run left it.
#include "GroupwiseTestSupport.h"
#include "ExternalTools.h" // kStandInFolderFromProgram
#include "OutputNames.h"
#include "CliRunSafety.h" // HasStagingFolder, ScopedPath, WriteScript, InterruptWhen
#include "RunProgram.h"
#include "ScopedEnvironment.h"
#include "Fnv1a64.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace gwtest;

namespace {

// Edge length of the phantoms. The coarsest level has a quarter of it, 10 voxels per axis, and the
// expected counts of labelled voxels below are derived from that.
constexpr int kN = 40;

// Takes its argument by value and puts the program and the command in front of that copy. A
// caller's own list keeps its indexes, which the tests rely on when they change one element and
// run again.
std::vector<std::string> GroupwiseArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), {ORVANE_CLI_PATH, "groupwise"});
    return args;
}

// Every file under dir (relative path -> checksum of its bytes). Between two
// runs run.json differs (it records times; left out unless asked for) and so
// may the log (the engines print from parallel loops; only its presence counts).
std::map<std::string, std::string> Snapshot(const fs::path &dir, bool withRecord = false)
{
    // A map is ordered by path, so two snapshots compare equal whatever order the file system
    // lists the files in. A missing, extra or changed file makes them differ.
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        // Looks at the entry itself and not at what a link points to, so only real folders are
        // skipped. Folders get no entry; their files appear under their relative paths.
        if (fs::is_directory(it->symlink_status()))
            continue;
        const std::string rel = it->path().lexically_relative(dir).string();
        if (rel == "run.json" && !withRecord)
            continue;
        // With withRecord the log is compared by content like any other file. That strict form
        // suits tests in which nothing at all may be written; the loose form suits the comparison
        // of two finished runs.
        files[rel] = rel == "groupwise.log" && !withRecord ? "present" : Fnv1a64Hex(SlurpFile(it->path().string()));
    }
    return files;
}

// A group of three phantoms and a first, finished run into tmp/out.
struct EarlierRun {
    // Declared first, so the folder exists before the other members are filled and is removed
    // after them.
    TempDir tmp;
    std::vector<std::string> headers;
    fs::path out;
    std::map<std::string, std::string> before;

    // Zero iterations keep the run short while it still writes a full set of results. The snapshot
    // includes run.json and the content of the log, so a later run that touches either of them is
    // noticed.
    EarlierRun()
    {
        headers = WriteGroup(tmp.path().string(), PhantomLabels(3, kN, 5));
        out = tmp.path() / "out";
        std::vector<std::string> args = {"--iterations", "0", "--out", out.string()};
        args.insert(args.end(), headers.begin(), headers.end());
        const ProgramRun r = RunProgram(tmp, GroupwiseArgs(args));
        // A constructor cannot use a fatal assertion, because those return from the function.
        // Tests that depend on the earlier results check for them again where it matters.
        EXPECT_EQ(r.status, 0) << r.err;
        before = Snapshot(out, true);
    }
};

TEST(GroupwiseCliSafety, FailedFlirtEndsTheRunNamingSubjectAndStatusAndKeepsTheEarlierResults)
{
    EarlierRun e;
    // Guards the comparison at the end: if the first run had left nothing, an unchanged snapshot
    // would prove little.
    ASSERT_TRUE(fs::exists(e.out / "run.json"));
    WriteScript(e.tmp.path() / "bin/flirt", "exit 3\n");
    // The folder goes in front of the existing search path, so this flirt is found before an
    // installed one while the shell's other tools stay reachable. The object restores the path
    // when the test ends.
    ScopedPath path((e.tmp.path() / "bin").string() + ":" + std::getenv("PATH"));
    std::vector<std::string> args = {"--linear", "--iterations", "0", "--out", e.out.string()};
    args.insert(args.end(), e.headers.begin(), e.headers.end());
    const ProgramRun r = RunProgram(e.tmp, GroupwiseArgs(args));
    EXPECT_EQ(r.status, 1) << r.err;
    // The message must name the subject by number and by file, and pass on the tool's own status
    // 3. The program's status is 1 all the same.
    EXPECT_NE(r.err.find("linear pre-registration of subject 1 (" + e.headers[0] +
                         ") failed: flirt: exited with status 3"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
    // The strict snapshot: even a rewritten log or run.json with new times would count as a
    // change.
    EXPECT_EQ(Snapshot(e.out, true), e.before) << "the earlier run's files were touched";
    EXPECT_FALSE(HasStagingFolder(e.out));
}

TEST(GroupwiseCliSafety, ToolTimeoutEndsAnOverlongFlirtAndTheRunAndIsRecordedWhenKeptTo)
{
    EarlierRun e;
    const std::string pidFile = e.tmp.file("flirt.pid"), late = e.tmp.file("flirt.late");
    // The script records its own process number, sleeps far beyond the limit of 3 s, and would
    // leave the 'late' file only if it were allowed to finish.
    WriteScript(e.tmp.path() / "bin/flirt", "echo $$ > '" + pidFile + "'\nsleep 30\n: > '" + late + "'\n");
    ScopedPath path((e.tmp.path() / "bin").string() + ":" + std::getenv("PATH"));
    std::vector<std::string> args = {"--linear", "--tool-timeout", "3", "--iterations", "0", "--out", e.out.string()};
    args.insert(args.end(), e.headers.begin(), e.headers.end());
    const ProgramRun r = RunProgram(e.tmp, GroupwiseArgs(args));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("linear pre-registration of subject 1 (" + e.headers[0] +
                         ") failed: flirt: still running after 3 s (the tool time limit), ended"),
              std::string::npos)
        << r.err;
    // The carriage return belongs to a progress line that is rewritten in place while the tool
    // runs.
    EXPECT_NE(r.out.find("\r  flirt (subject 1) running for "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
    const pid_t flirt = static_cast<pid_t>(std::stol(SlurpFile(pidFile)));
    // Signal 0 delivers nothing and only asks whether the process exists, so a non-zero result
    // means it is gone. A child that was killed but not yet waited for would still count as
    // existing.
    EXPECT_NE(kill(flirt, 0), 0) << "flirt still runs";
    EXPECT_FALSE(fs::exists(late));
    EXPECT_EQ(Snapshot(e.out, true), e.before) << "the earlier run's files were touched";
    EXPECT_FALSE(HasStagingFolder(e.out));

    // A limit the runs keep to is recorded; a run without one records none.
    EXPECT_EQ(SlurpFile((e.out / "run.json").string()).find("tool_timeout"), std::string::npos);
    // Replaces the sleeping script by one that succeeds. It picks the values after -in and -out
    // from its arguments, copies the header and the image unchanged, and writes the identity as
    // the matrix, so the linear step leaves the subject where it is.
    WriteScript(e.tmp.path() / "bin/flirt",
                "while [ $# -gt 0 ]; do case $1 in -in) i=$2;; -out) o=$2;; esac; shift; done\n"
                "cp \"$i\" \"$o\" && cp \"${i%.hdr}.img\" \"${o%.hdr}.img\" &&\n"
                "printf '1 0 0 0\\n0 1 0 0\\n0 0 1 0\\n0 0 0 1\\n' > AtoB.mat\n");
    // Index 2 is the value after --tool-timeout. The new limit is far longer than the copying
    // takes, so the run finishes and records it.
    args[2] = "1000";
    const ProgramRun ok = RunProgram(e.tmp, GroupwiseArgs(args));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(SlurpFile((e.out / "run.json").string()).find("\"tool_timeout\": 1000"), std::string::npos);
}

// The run takes flirt from ORVANE_TOOL_DIR, else the search path, else the
// stand-ins of the build (never from beside the program), says which file it
// uses in its progress and records it in run.json.
TEST(GroupwiseCliSafety, TheRunSaysWhichFlirtItUsesAndRecordsIt)
{
    TempDir tmp;
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), PhantomLabels(2, kN, 5));
    const std::string copyingFlirt = "while [ $# -gt 0 ]; do case $1 in -in) i=$2;; -out) o=$2;; esac; shift; done\n"
                                     "cp \"$i\" \"$o\" && cp \"${i%.hdr}.img\" \"${o%.hdr}.img\" &&\n"
                                     "printf '1 0 0 0\\n0 1 0 0\\n0 0 1 0\\n0 0 0 1\\n' > AtoB.mat\n";
    // Three folders tell the sources apart: one for the search path, one for the variable, and one
    // that exists but holds no flirt.
    const fs::path onPath = tmp.path() / "path", forced = tmp.path() / "forced", empty = tmp.path() / "empty";
    WriteScript(onPath / "flirt", copyingFlirt);
    WriteScript(forced / "flirt", copyingFlirt);
    fs::create_directories(empty);
    // Built from the program's own location. Normalising removes steps such as '..', so the text
    // can match the path the program prints and records.
    const fs::path standIn =
        (fs::path(ORVANE_CLI_PATH).parent_path() / kStandInFolderFromProgram / "flirt").lexically_normal();
    ASSERT_TRUE(fs::exists(standIn));
    ASSERT_FALSE(fs::exists(fs::path(ORVANE_CLI_PATH).parent_path() / "flirt"));

    // 'how' is the wording in the progress output and 'origin' the shorter one in run.json; both
    // must agree with the file in 'used'.
    struct Case {
        const char *name;
        fs::path path;     // the search path
        const char *toolDir;
        fs::path used;
        std::string how, origin;
    };
    // The third case also has a flirt on the search path, which proves that the variable takes
    // precedence and is not merely a fallback.
    const Case cases[] = {
        {"on the search path", onPath, nullptr, onPath / "flirt", "found on the search path", "search path"},
        {"none on the search path", empty, nullptr, standIn, "ORVANE's stand-in; no flirt on the search path",
         "stand-in"},
        {"forced", onPath, forced.c_str(), forced / "flirt", "from ORVANE_TOOL_DIR", "ORVANE_TOOL_DIR"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The system folders are kept because the script calls cp, which the shell has to find.
        ScopedPath path(c.path.string() + ":/usr/bin:/bin");
        ScopedEnvironment toolDir(kToolDirVariable, c.toolDir);
        // Every case writes to its own folder, out1 to out3, so the record read below belongs to
        // this case.
        const fs::path out = tmp.path() / ("out" + std::to_string(++n));
        std::vector<std::string> args = {"--linear", "--iterations", "0", "--out", out.string()};
        args.insert(args.end(), headers.begin(), headers.end());
        const ProgramRun r = RunProgram(tmp, GroupwiseArgs(args));
        ASSERT_EQ(r.status, 0) << r.err;
        // The line breaks on both sides pin the complete line, so additional text around the path
        // or the explanation would fail.
        EXPECT_NE(r.out.find("\n  Using flirt: " + c.used.string() + " (" + c.how + ")\n"), std::string::npos)
            << r.out;
        const std::string record = SlurpFile((out / "run.json").string());
        EXPECT_NE(record.find("\"path\": \"" + c.used.string() + "\""), std::string::npos) << record;
        EXPECT_NE(record.find("\"origin\": \"" + c.origin + "\""), std::string::npos) << record;
    }
}

TEST(GroupwiseCliSafety, MissingFlirtIsSaidBeforeAnyWork)
{
    TempDir tmp;
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), PhantomLabels(2, kN, 5));
    // A copy of the program with no flirt beside it, and none on the search path.
    const fs::path lone = tmp.path() / "lone/orvane-cli";
    fs::create_directories(lone.parent_path());
    fs::copy_file(ORVANE_CLI_PATH, lone);
    // Replaces the whole search path with a folder that does not exist. The program still starts
    // because it is called by its full path.
    ScopedPath path((tmp.path() / "nothing").string());
    const std::string out = tmp.file("out");
    const ProgramRun r = RunProgram(
        tmp, {lone.string(), "groupwise", "--linear", "--out", out, headers[0], headers[1]});
    EXPECT_EQ(r.status, 1);
    // Compared for equality: this line is all that standard error may contain. The folder in it is
    // that of the copy, which shows that the lookup follows the running program.
    EXPECT_EQ(r.err, "flirt not found on PATH nor among the stand-ins of orvane-cli (" +
                         (lone.parent_path() / kStandInFolderFromProgram).lexically_normal().string() + ")\n");
    EXPECT_FALSE(fs::exists(out));
}

// The name selects how the second subject is spoilt and becomes the test's suffix. The count is
// the one the error message must report for the coarsest level.
struct UnusableSubject {
    const char *name;
    int labelledVoxels; // of the second subject at level 0
};

class GroupwiseCliUnusableSubject : public ::testing::TestWithParam<UnusableSubject> {};

TEST_P(GroupwiseCliUnusableSubject, IsNamedBeforeAnyWork)
{
    TempDir tmp;
    std::vector<LabelVolume> group = PhantomLabels(3, kN, 5);
    LabelVolume &bad = group[1];
    const std::string name = GetParam().name;
    // Uniform labels every voxel yet is refused just like Empty, so it is the driving voxels that
    // count and not the labelled ones. The other two cases start from an empty volume.
    std::fill(bad.v.begin(), bad.v.end(), static_cast<unsigned char>(name == "Uniform" ? 250 : 0));
    if (name == "SingleVoxel")
        bad.v[Flat(20, 20, 20, kN, kN)] = 250;
    // The spoilt volume is the second of three, so the message must say 'Subject 2', which shows
    // that subjects after the first are examined and counted from 1.
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), group);
    const std::string out = tmp.file("out");
    std::vector<std::string> args = {"--iterations", "1", "--out", out};
    args.insert(args.end(), headers.begin(), headers.end());
    const ProgramRun r = RunProgram(tmp, GroupwiseArgs(args));
    EXPECT_EQ(r.status, 1);
    // The three parts say who is at fault, what was found and what would work. For the uniform
    // subject the reported count is 10 * 10 * 10 = 1000.
    for (const std::string &part :
         {"Subject 2 (" + headers[1] + ") has too few driving voxels at level 0",
          "found before any work: " + std::to_string(GetParam().labelledVoxels) + " of its voxels there are labelled",
          std::string("The smallest subject that works has tissue over at least 12x12x12 voxels")})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    // The subject must be refused up front with a message about the input, not by a failure named
    // after gaussj during the computation.
    EXPECT_EQ(r.err.find("gaussj"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("iteration"), std::string::npos) << "no level ran: " << r.out;
    EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Table, GroupwiseCliUnusableSubject,
                         ::testing::Values(UnusableSubject{"Empty", 0},
                                           UnusableSubject{"Uniform", (kN / 4) * (kN / 4) * (kN / 4)},
                                           UnusableSubject{"SingleVoxel", 1}),
                         [](const ::testing::TestParamInfo<UnusableSubject> &i) { return std::string(i.param.name); });

TEST(GroupwiseCliSafety, InputsAmongTheOutputsAreRefusedBeforeAnyWork)
{
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    // The subjects are named like the results and lie where the results go.
    const std::vector<std::string> headers = WriteGroup(out.string(), PhantomLabels(2, kN, 5), "na0");
    const std::string first = (out / "na01_warped.hdr").string();
    // The first subject takes the name of its own future result. The image is renamed along with
    // the header, because the two are found through their common stem.
    fs::rename(headers[0], first);
    fs::rename(ImagePathFromHeader(headers[0]), ImagePathFromHeader(first));
    // Taken after the renaming and with everything included, so it covers the input files
    // themselves; they must be untouched after the refusal.
    const auto before = Snapshot(out, true);
    const ProgramRun r =
        RunProgram(tmp, GroupwiseArgs({"--iterations", "0", "--out", out.string(), first, headers[1]}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("orvane-cli groupwise: the run would overwrite its input " + first), std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(out, true), before);
}


TEST(GroupwiseCliSafety, InterruptedRunLeavesTheEarlierResultsAndARerunMatchesACleanRun)
{
    EarlierRun e;
    // Interrupted once the first level's fields are written.
    std::vector<std::string> args = {"--iterations", "40", "--out", e.out.string()};
    args.insert(args.end(), e.headers.begin(), e.headers.end());
    // The signal is sent once the field of the third and last subject lies in the staging folder.
    // At that moment there are real unfinished results to remove, so an unchanged output directory
    // means something.
    const ProgramRun r = InterruptWhen(e.tmp, GroupwiseArgs(args), SIGTERM,
                                       [&] { return StagedFileExists(e.out, Subj2CommonFieldName("", 3)); });
    // The usual status for an end by signal: 128 + 15 = 143 for SIGTERM.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("orvane-cli groupwise: interrupted (SIGTERM); the unfinished run was removed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(e.out, true), e.before);
    EXPECT_FALSE(HasStagingFolder(e.out));

    // A run into the same directory gives exactly what a run into an empty one gives.
    std::vector<std::string> again = {"--iterations", "1", "--out", e.out.string()};
    again.insert(again.end(), e.headers.begin(), e.headers.end());
    ASSERT_EQ(RunProgram(e.tmp, GroupwiseArgs(again)).status, 0);
    const fs::path clean = e.tmp.path() / "clean";
    // Index 3 is the value after --out, so the second run differs from the first in its folder
    // alone.
    again[3] = clean.string();
    ASSERT_EQ(RunProgram(e.tmp, GroupwiseArgs(again)).status, 0);
    // The reused folder held results of a run with other settings. A file left over from it, or
    // from the interrupted run, would appear as an extra or different entry.
    EXPECT_EQ(Snapshot(e.out), Snapshot(clean));
    // The loose snapshot leaves run.json out because of its times, so its presence is checked
    // here.
    EXPECT_TRUE(fs::exists(e.out / "run.json"));
}

TEST(GroupwiseCliSafety, InterruptionEndsTheRunningFlirt)
{
    TempDir tmp;
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), PhantomLabels(2, kN, 5));
    const std::string pidFile = tmp.file("flirt.pid"), late = tmp.file("flirt.late");
    // A flirt that would write long after its parent was stopped.
    WriteScript(tmp.path() / "bin/flirt", "echo $$ > '" + pidFile + ".part' && mv '" + pidFile + ".part' '" +
                                              pidFile + "'\nsleep 20\n: > '" + late + "'\n");
    ScopedPath path((tmp.path() / "bin").string() + ":" + std::getenv("PATH"));
    const ProgramRun r =
        InterruptWhen(tmp, GroupwiseArgs({"--linear", "--out", tmp.file("out"), headers[0], headers[1]}), SIGINT,
                      [&] { return fs::exists(pidFile); });
    // 128 + 2 = 130 for SIGINT, the other of the two signals these tests send.
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    // Standard error must also say that the tool was ended, with its process number; the check
    // below confirms it for the number that the script recorded itself.
    EXPECT_NE(r.err.find("interrupted (SIGINT); ended flirt (pid "), std::string::npos) << r.err;
    const pid_t flirt = static_cast<pid_t>(std::stol(SlurpFile(pidFile)));
    EXPECT_NE(kill(flirt, 0), 0) << "flirt still runs";
    EXPECT_FALSE(fs::exists(late));
    // There was no earlier run here, so leaving things as they were means that no output directory
    // exists at all.
    EXPECT_FALSE(fs::exists(tmp.file("out"))) << "the run's directory was left behind";
}

} // namespace
