// The declared groupwise settings, checked over the whole table (so that a
// new declaration is covered without a new test): every number refuses
// non-finite and out-of-range values and takes its bounds, in the table and in
// the command; every setting reaches run.json under its key.
#include "GroupwiseRun.h"
#include "GroupwiseSettingsTable.h"
#include "GroupwiseTestSupport.h"
#include "OutputNames.h"
#include "RunProgram.h"
#include "SettingChecks.h"
#include "RunRecordFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace gwtest;

namespace {

using namespace settingcheck;

TEST(GroupwiseSettingsTable, EveryNumberRefusesNonFiniteAndOutOfRangeValuesAndTakesItsBounds)
{
    const SettingTable<GroupwiseSettings> &table = GroupwiseSettingsTable();
    int numbers = 0;
    for (const Setting<GroupwiseSettings> &s : table) {
        if (!IsNumber(s))
            continue;
        ++numbers;
        // Every count has an upper bound; so has every real of this pipeline.
        EXPECT_FALSE(std::isinf(s.range().high)) << s.option();
        for (const std::string &word : Refused(s)) {
            GroupwiseSettings g;
            OptionTable t("");
            table.addTo(t, g);
            try {
                t.parse(std::vector<std::string>{s.option(), word});
                ADD_FAILURE() << s.option() << " took " << word;
            } catch (const UsageError &e) {
                EXPECT_EQ(e.message.rfind(s.option() + " ", 0), 0u) << e.message;
            }
            EXPECT_FLOAT_EQ(static_cast<float>(s.number(g)), static_cast<float>(s.defaultNumber()))
                << s.option() << " " << word << ": the default stays";
        }
        for (double bound : {s.range().low, s.range().high}) {
            if (bound == s.range().low ? s.range().lowOpen : s.range().highOpen)
                continue;
            GroupwiseSettings g;
            OptionTable t("");
            table.addTo(t, g);
            EXPECT_NO_THROW(t.parse(std::vector<std::string>{s.option(), Text(bound)})) << s.option();
            EXPECT_FLOAT_EQ(static_cast<float>(s.number(g)), static_cast<float>(bound)) << s.option();
        }
        // The dialog's widget offers only values the option takes.
        EXPECT_TRUE(s.range().contains(s.widgetLow()) || (s.range().lowOpen && s.widgetLow() == s.range().low))
            << s.option();
        EXPECT_TRUE(s.range().contains(s.widgetHigh())) << s.option();
    }
    EXPECT_GE(numbers, 8);

    // The command takes its options from the same table: it refuses the same
    // values before any work, naming the option.
    TempDir tmp;
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), PhantomLabels(2, 32, 13));
    for (const Setting<GroupwiseSettings> &s : table) {
        if (!IsNumber(s))
            continue;
        for (const std::string &word : {Refused(s).front(), Refused(s).back()}) {
            const std::string out = tmp.file("never");
            const ProgramRun r =
                RunProgram(tmp, {ORVANE_CLI_PATH, "groupwise", s.option(), word, "--out", out, headers[0], headers[1]});
            EXPECT_EQ(r.status, 1) << s.option() << " " << word;
            EXPECT_NE(r.err.find("orvane-cli groupwise: " + s.option() + " "), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// Every setting at a value of its own, away from the default.
GroupwiseSettings Changed()
{
    GroupwiseSettings g;
    for (const Setting<GroupwiseSettings> &s : GroupwiseSettingsTable()) {
        OptionTable t("");
        s.addTo(t, g);
        if (IsNumber(s))
            t.parse(std::vector<std::string>{s.option(), Text(s.widgetHigh() != s.defaultNumber() ? s.widgetHigh()
                                                                                                : s.widgetLow())});
        else
            t.parse(std::vector<std::string>{s.option()});
        EXPECT_NE(s.number(g), s.defaultNumber()) << s.option();
    }
    return g;
}

// The parameters hold every declared setting under its key, with its value.
void ExpectEverySetting(const QJsonObject &parameters, const GroupwiseSettings &g)
{
    for (const Setting<GroupwiseSettings> &s : GroupwiseSettingsTable())
        ExpectRecorded(parameters, s, g);
}

TEST(GroupwiseSettingsTable, RunJsonListsEverySettingUnderTheKeysReadersKnow)
{
    const GroupwiseSettings g = Changed();
    RunRecord record("groupwise");
    RecordGroupwiseSettings(record, g);
    const QJsonObject parameters = QJsonDocument::fromJson(QByteArray::fromStdString(record.toJson("/r", {})))
                                       .object()
                                       .value("parameters")
                                       .toObject();
    EXPECT_EQ(parameters.size(), static_cast<int>(GroupwiseSettingsTable().size()));
    ExpectEverySetting(parameters, g);
    // The keys that the records written so far carry, and quick.
    for (const char *key : {"iterations", "point_similarity", "region_similarity", "deformation_rate", "smoothness",
                            "large_deformation", "consistent_correspondence", "edge_preserving_passes",
                            "finest_driving_stride", "refinement_rounds", "quick"})
        EXPECT_TRUE(parameters.contains(key)) << key;

    // The command's record: every setting, as given or by default.
    TempDir tmp;
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), PhantomLabels(2, 32, 13));
    const std::string out = tmp.file("out");
    const ProgramRun r = RunProgram(tmp, {ORVANE_CLI_PATH, "groupwise", "--quick", "--iterations", "1",
                                          "--smoothness", "0.25", "--out", out, headers[0], headers[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    GroupwiseSettings given;
    given.quick = true;
    given.iterations = 1;
    given.smoothness = 0.25f;
    ExpectEverySetting(ReadRunRecordFile(out + "/run.json").value("parameters").toObject(), given);
}

// The fast preset is the refined set with the quick mode, fewer iterations at
// the finest level and the refinement on the brain's box; the command takes
// it as those options, records its name in run.json, and writes the same
// bytes with one thread and with two (six subjects: the quick mode picks 4 of
// the 5 others).
TEST(GroupwisePresets, FastIsTheRefinedSetMadeQuickRecordedAndTheSameForAnyThreadCount)
{
    GroupwiseSettings refined, fast;
    ASSERT_TRUE(ApplyGroupwisePreset("refined", refined));
    ASSERT_TRUE(ApplyGroupwisePreset("fast", fast));
    const std::vector<std::string> names = GroupwisePresetNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "fast"), names.end());
    EXPECT_TRUE(fast.quick && fast.refineOnBrain);
    EXPECT_FALSE(refined.quick || refined.refineOnBrain);
    EXPECT_LT(fast.levelIterations(2), refined.levelIterations(2));
    EXPECT_EQ(refined.levelIterations(2), refined.iterations);
    EXPECT_EQ(fast.smoothness, refined.smoothness);
    EXPECT_EQ(fast.edgePreservingPasses, refined.edgePreservingPasses);
    EXPECT_EQ(fast.finestDrivingStride, 3);
    EXPECT_GT(fast.refineRounds, 0);

    TempDir tmp;
    const std::vector<std::string> headers = WriteGroup(tmp.path().string(), PhantomLabels(6, 32, 13));
    struct Run {
        std::string bytes;
        QJsonObject parameters;
    };
    auto run = [&](const std::string &label, const char *threads, std::vector<std::string> args) {
        const std::string out = tmp.file(label);
        std::vector<std::string> all = {ORVANE_CLI_PATH, "groupwise"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--iterations", "1", "--refine", "2", "--out", out});
        all.insert(all.end(), headers.begin(), headers.end());
        const char *before = std::getenv("OMP_NUM_THREADS");
        const std::string previous = before ? before : "";
        setenv("OMP_NUM_THREADS", threads, 1);
        const ProgramRun r = RunProgram(tmp, all);
        if (before)
            setenv("OMP_NUM_THREADS", previous.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        Run result;
        for (int i = 1; i <= 6; ++i)
            for (const std::string &name : {Subj2CommonFieldName("", i), Common2SubjFieldName("", i),
                                            std::string(WarpedImageName(i))}) {
                std::ifstream in(out + "/" + name, std::ios::binary);
                const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_FALSE(b.empty()) << label << " " << name;
                result.bytes += b;
            }
        result.parameters = ReadRunRecordFile(out + "/run.json").value("parameters").toObject();
        return result;
    };
    const Run one = run("one", "1", {"--preset", "fast"});
    const Run two = run("two", "2", {"--preset", "fast"});
    EXPECT_TRUE(one.bytes == two.bytes) << "the fast preset's outputs depend on the thread count";
    const Run spelled = run("spelled", "2",
                            {"--smoothness", "0.25", "--edge-preserving-passes", "0", "--finest-driving-stride", "3",
                             "--quick", "--finest-iterations", std::to_string(fast.finestIterations),
                             "--refine-on-brain", "--refine-step-smoothing", "0.25"});
    EXPECT_TRUE(spelled.bytes == one.bytes) << "the preset is not its options";

    EXPECT_EQ(one.parameters.value("preset").toString(), QString("fast"));
    EXPECT_FALSE(spelled.parameters.contains("preset"));
    GroupwiseSettings given = fast;
    given.iterations = 1;
    given.refineRounds = 2;
    ExpectEverySetting(one.parameters, given);
    ExpectEverySetting(spelled.parameters, given);
}

} // namespace
