// The run of the three levels every front end uses: what its observer hears
// (levels, iterations, phase times, every output file) and how it stops.
#include "Alg_GroupwiseRegistration_noGUI.h"
#include "GroupwiseRun.h"
#include "GroupwiseTestSupport.h"
#include "OutputNames.h"
#include "ProcessScope.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace gwtest;

namespace {

// Runs a two-subject phantom group through RunGroupwiseLevels and checks what reaches the
// observer. TinyRun owns the temporary directories, the input headers and the parameter record.
// Its run() builds a new engine and hands it a Recorder, which stores each callback for the test
// to compare afterwards. The Recorder also steers the run: its answer to cancelRequested depends
// on the iterations it has counted so far.
constexpr int kN = 40; // level 0 is 10^3, as in the driver tests

class Recorder : public RunObserver {
public:
    void stageStarted(const RunStage &s) override { started.push_back(s); }
    void stepDone(const RunStage &s, int step) override
    {
        steps.push_back(std::to_string(s.index) + ":" + std::to_string(step));
        ++stepsSoFar;
    }
    void stageFinished(const RunStage &s, double seconds, const std::vector<PhaseTime> &p) override
    {
        finished.push_back(s.index);
        levelSeconds.push_back(seconds);
        // Each level overwrites the phases of the one before, so after a full run they belong with
        // levelSeconds.back().
        phases = p;
    }
    void outputWritten(const std::string &path) override { outputs.push_back(path); }
    // Zero means never cancel. Once the count is reached the answer stays true, so it does not
    // matter how often the run asks.
    bool cancelRequested() override { return cancelAfter > 0 && stepsSoFar >= cancelAfter; }

    std::vector<RunStage> started;
    std::vector<std::string> steps;
    std::vector<int> finished;
    std::vector<double> levelSeconds;
    std::vector<PhaseTime> phases;
    std::vector<std::string> outputs;
    int cancelAfter = 0;
    int stepsSoFar = 0;
};

struct TinyRun {
    // Must stay declared before headers, whose initialiser writes the group into in.path();
    // members are initialised in declaration order.
    TempDir in, work;
    std::vector<std::string> headers;
    Definition_of_Groupwise record;
    TinyRun() : headers(WriteGroup(in.path().string(), PhantomLabels(2, kN, 13))),
                record(GroupRecord(kN, kN, kN, 2, 2))
    {
    }
    void run(RunObserver &observer)
    {
        NameList names(headers);
        // The output files are later looked up under work.path(), so the run has to happen with
        // that directory as the current one.
        ScopedWorkingDirectory cwd(work.path());
        StdoutToFile quiet((work.path() / "engine.log").string(), StdoutToFile::Mode::Truncate);
        Alg_GroupwiseRegistration_noGUI engine;
        RunGroupwiseLevels(engine, record, names.get(), observer);
    }
};

TEST(GroupwiseRun, ObserverHearsLevelsIterationsPhasesAndEveryOutput)
{
    TinyRun t;
    Recorder r;
    t.run(r);
    // Fatal, because the loop below indexes started[0] to started[2].
    ASSERT_EQ(r.started.size(), 3u);
    for (int level = 0; level < 3; ++level) {
        const RunStage &s = r.started[level];
        EXPECT_EQ(s.index, level);
        EXPECT_EQ(s.count, 3);
        EXPECT_EQ(s.name, kGroupwiseLevelNames[level]);
        // 40 shifted by 2, 1 and 0 gives edges of 10, 20 and 40 voxels.
        EXPECT_EQ(s.X, kN >> (2 - level));
        EXPECT_EQ(s.Z, kN >> (2 - level));
        EXPECT_EQ(s.steps, 2);
    }
    EXPECT_EQ(r.steps, (std::vector<std::string>{"0:1", "0:2", "1:1", "1:2", "2:1", "2:2"}));
    EXPECT_EQ(r.finished, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(r.phases.size(), 7u);
    EXPECT_STREQ(r.phases[3].key, "dense_field");
    double phaseSum = 0;
    for (const PhaseTime &p : r.phases)
        phaseSum += p.seconds;
    EXPECT_GT(phaseSum, 0.0);
    // The phases are parts of the last level's time, so their sum cannot exceed it beyond
    // rounding.
    EXPECT_LE(phaseSum, r.levelSeconds.back() + 1e-6);
    // Fields at every level, warped volumes at the last: each reported once written.
    EXPECT_EQ(r.outputs.size(), 2u * 2 + 2u * 2 + 2u * 3);
    const std::vector<std::string> expected = GroupwiseOutputFiles(2);
    // Sets ignore order and would hide a file reported twice; the count of 14 above covers
    // repeats.
    EXPECT_EQ(std::set<std::string>(r.outputs.begin(), r.outputs.end()),
              std::set<std::string>(expected.begin(), expected.end()));
    for (const std::string &f : expected)
        EXPECT_TRUE(fs::exists(t.work.path() / f)) << f;
    EXPECT_EQ(t.record.ResolutionLevel, 2);
}

TEST(GroupwiseRun, CancelStopsTheRunAfterTheIterationThatAsked)
{
    TinyRun t;
    Recorder r;
    // Level 0 uses two iterations, so the third one counted is 1:1.
    r.cancelAfter = 3; // the first iteration of level 1
    EXPECT_THROW(t.run(r), RunCancelled);
    EXPECT_EQ(r.steps, (std::vector<std::string>{"0:1", "0:2", "1:1"}));
    // Level 1 had begun, but a cancelled level is not reported as finished.
    EXPECT_EQ(r.finished, std::vector<int>{0});
    EXPECT_FALSE(fs::exists(t.work.path() / WarpedImageName(1)));
}

} // namespace
