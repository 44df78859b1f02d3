// `orvane-cli groupmean` when things go wrong: a tool that fails, writes a
// field that is short or not finite, or hangs past --tool-timeout, and a run
// interrupted half way. Each ends with a non-zero status and leaves the
// output directory as the earlier run left it, byte for byte; a rerun gives
// exactly what a run into an empty directory gives.
#include "AtlasFixtures.h"
#include "CliRunSafety.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> GroupMeanArgs(const HeadGroup &g, const fs::path &out, std::vector<std::string> options)
{
    std::vector<std::string> args = {ORVANE_CLI_PATH, "groupmean", "--out", out.string(), "--demons-iterations",
                                     "3", "2", "1"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), g.headers.begin(), g.headers.end());
    return args;
}

// A group of three heads and a finished sharp-mean run of two rounds in run/.
struct EarlierRun {
    HeadGroup group{ThreeHeads()};
    fs::path out = group.run();
    std::map<std::string, std::string> before;

    EarlierRun()
    {
        const ProgramRun r = RunProgram(group.dir, GroupMeanArgs(group, out, {"--sharp", "--rounds", "2"}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        before = SnapshotFiles(out, true);
        EXPECT_TRUE(before.count("run.json") && before.count("GR-1.img") && before.count("na03_deform.mhd"));
    }
};

// The real tool, then something done to what it wrote: "$out" is the file
// named by the tool's option (or argument) given.
std::string AfterTheRealTool(const std::string &tool, const std::string &pick, const std::string &damage)
{
    return "'" + std::string(ORVANE_TOOLS_DIR) + "/" + tool + "' \"$@\" || exit $?\n" + pick + damage;
}

const std::string kDemonsField = "while [ $# -gt 0 ]; do [ \"$1\" = -O ] && out=\"$2\"; shift; done\n"
                                 "data=\"${out%.mhd}.raw\"\n";
const std::string kComposedField = "out=\"$3\"; data=\"${out%.mhd}.raw\"\n";
const std::string kConvertedField = "data=\"$2\"\n";
const std::string kHalve = "head -c 1000 \"$data\" > \"$data.cut\" && mv \"$data.cut\" \"$data\"\n";
// A NaN (0x7fc00000, little-endian) over the first component.
const std::string kNaN = "printf '\\000\\000\\300\\177' | dd of=\"$data\" conv=notrunc status=none\n";

struct ToolFault {
    const char *name;
    const char *tool;
    std::string body;
    std::vector<std::string> options;
    const char *message;
};

TEST(GroupMeanCliSafety, AFaultyToolEndsTheRunAndKeepsTheEarlierResults)
{
    EarlierRun e;
    const ToolFault faults[] = {
        {"demons exits 1", "DemonsRegistration", "exit 1\n", {},
         "group-mean registration, round 1, subject 1: DemonsRegistration: exited with status 1"},
        {"demons writes a NaN field", "DemonsRegistration", AfterTheRealTool("DemonsRegistration", kDemonsField, kNaN),
         {}, "DemonsRegistration: na01_deform.mhd: 1 of "},
        {"demons writes half a field", "DemonsRegistration",
         AfterTheRealTool("DemonsRegistration", kDemonsField, kHalve), {},
         "DemonsRegistration: na01_deform.mhd: its data file na01_deform.raw is short: 1000 of "},
        {"converter writes half a field", "MhaToRaw", AfterTheRealTool("MhaToRaw", kConvertedField, kHalve), {},
         "subject 1: MhaToRaw: temp.img is short: 1000 of "},
        {"converter writes a NaN", "MhaToRaw", AfterTheRealTool("MhaToRaw", kConvertedField, kNaN), {},
         "MhaToRaw: temp.img: 1 of "},
        {"composer writes half a field", "FieldComposer",
         AfterTheRealTool("FieldComposer", kComposedField, kHalve), {"--sharp", "--rounds", "1"},
         "FieldComposer: Temp2.mhd: its data file Temp2.raw is short"},
        {"demons hangs", "DemonsRegistration", "sleep 60 &\nwait\n", {"--tool-timeout", "0.5"},
         "DemonsRegistration: still running after 0.5 s (the tool time limit), ended"},
    };
    for (const ToolFault &f : faults) {
        SCOPED_TRACE(f.name);
        const fs::path bin = e.group.dir.path() / "fake" / f.name;
        WriteScript(bin / f.tool, f.body);
        ScopedPath path(bin.string() + ":" + std::getenv("PATH"));
        const ProgramRun r = RunProgram(e.group.dir, GroupMeanArgs(e.group, e.out, f.options));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
        EXPECT_EQ(SnapshotFiles(e.out, true), e.before) << "the earlier run's files were touched";
        EXPECT_FALSE(HasStagingFolder(e.out));
    }
}

TEST(GroupMeanCliSafety, InterruptedRunLeavesTheEarlierResultsAndARerunMatchesACleanRun)
{
    EarlierRun e;
    // A fuzzy run along the tree, stopped in its second round.
    const ProgramRun r =
        InterruptWhen(e.group.dir, GroupMeanArgs(e.group, e.out, {"--mst", "--rounds", "3"}), SIGTERM,
                      [&] { return StagedFileExists(e.out, "GR-0.img"); });
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("orvane-cli groupmean: interrupted (SIGTERM); "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the unfinished run was removed"), std::string::npos) << r.err;
    EXPECT_EQ(SnapshotFiles(e.out, true), e.before);
    EXPECT_FALSE(HasStagingFolder(e.out));

    // The rerun, with other settings than the earlier run, gives exactly what
    // a run into an empty directory gives: nothing of the earlier run is mixed in.
    ASSERT_EQ(RunProgram(e.group.dir, GroupMeanArgs(e.group, e.out, {"--mst", "--rounds", "1"})).status, 0);
    const fs::path clean = e.group.dir.path() / "clean";
    ASSERT_EQ(RunProgram(e.group.dir, GroupMeanArgs(e.group, clean, {"--mst", "--rounds", "1"})).status, 0);
    const auto rerun = SnapshotFiles(e.out);
    EXPECT_EQ(rerun, SnapshotFiles(clean));
    EXPECT_TRUE(rerun.count("run.json"));
    EXPECT_FALSE(rerun.count("GR-1.img")) << "a result of the earlier run is left";
    for (const auto &[name, sum] : rerun)
        EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

} // namespace

TEST(GroupMeanCliSafety, InterruptionEndsAHangingToolAndAnUnfinishedFirstRunLeavesNothing)
{
    HeadGroup group(ThreeHeads());
    const std::string pidFile = group.dir.file("demons.pid"), late = group.dir.file("demons.late");
    // A demons program that hangs, and would write long after its parent was stopped.
    WriteScript(group.dir.path() / "bin/DemonsRegistration", "echo $$ > '" + pidFile + ".part' && mv '" + pidFile +
                                                                 ".part' '" + pidFile + "'\nsleep 20\n: > '" + late +
                                                                 "'\n");
    ScopedPath path((group.dir.path() / "bin").string() + ":" + std::getenv("PATH"));
    const fs::path out = group.dir.path() / "new";
    const ProgramRun r = InterruptWhen(group.dir, GroupMeanArgs(group, out, {}), SIGINT,
                                       [&] { return fs::exists(pidFile); });
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("interrupted (SIGINT); ended DemonsRegistration (pid "), std::string::npos) << r.err;
    const pid_t demons = static_cast<pid_t>(std::stol(SlurpFile(pidFile)));
    EXPECT_NE(kill(demons, 0), 0) << "the tool still runs";
    EXPECT_FALSE(fs::exists(late));
    EXPECT_FALSE(fs::exists(out)) << "the run's directory was left behind";
}
