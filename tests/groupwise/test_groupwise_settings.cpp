// The declared groupwise settings, checked over the whole table (so that a
// new declaration is covered without a new test): every number refuses
// non-finite and out-of-range values and takes its bounds, in the table and in
// the command; every setting reaches run.json under its key.
#include "GroupwiseRun.h"
#include "GroupwiseSettingsTable.h"
#include "GroupwiseTestSupport.h"
#include "RunProgram.h"
#include "SettingChecks.h"
#include "RunRecordFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

} // namespace
