// The declared group-mean settings, checked over the whole table (so that a
// new declaration is covered without a new test): every number refuses
// non-finite and out-of-range values and takes its bounds, in the table and in
// the command, before any work; every setting of a face reaches run.json under
// its key.
#include "AtlasFixtures.h"
#include "GroupMeanSettingsTable.h"
#include "RunProgram.h"
#include "SettingChecks.h"
#include "RunRecordFile.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace settingcheck;

using S = GroupMeanSettings;

TEST(GroupMeanSettingsTable, EveryNumberRefusesNonFiniteAndOutOfRangeValuesAndTakesItsBounds)
{
    const SettingTable<S> &table = GroupMeanSettingsTable();
    int numbers = 0;
    for (const Setting<S> &s : table) {
        if (!IsNumber(s) || !IsGroupMeanCommandSetting(s))
            continue;
        ++numbers;
        // Every count has an upper bound; so has every real of this pipeline.
        EXPECT_FALSE(std::isinf(s.range().high)) << s.option();
        for (size_t at = 0; at < ValueCount(s); ++at) {
            for (const std::string &word : Refused(s)) {
                S g;
                OptionTable t("");
                AddGroupMeanOptions(t, g);
                try {
                    t.parse(Words(s, at, word));
                    ADD_FAILURE() << s.option() << " took " << word;
                } catch (const UsageError &e) {
                    EXPECT_EQ(e.message.rfind(s.option() + " ", 0), 0u) << e.message;
                }
                EXPECT_EQ(s.numbers(g), s.numbers(S())) << s.option() << " " << word << ": the defaults stay";
            }
            for (double bound : {s.range().low, s.range().high}) {
                if (bound == s.range().low ? s.range().lowOpen : s.range().highOpen)
                    continue;
                S g;
                OptionTable t("");
                AddGroupMeanOptions(t, g);
                EXPECT_NO_THROW(t.parse(Words(s, at, Text(bound)))) << s.option();
                EXPECT_FLOAT_EQ(static_cast<float>(s.numbers(g).at(at)), static_cast<float>(bound)) << s.option();
            }
        }
        // The dialog's widget offers only values the option takes.
        EXPECT_TRUE(s.range().contains(s.widgetLow())) << s.option();
        EXPECT_TRUE(s.range().contains(s.widgetHigh())) << s.option();
    }
    // Rounds, temperature, demons iterations, sigma, tool timeout.
    EXPECT_EQ(numbers, 5);

    // The command takes its options from the same table: it refuses the same
    // values before any work (the output directory is not even made), naming
    // the option.
    HeadGroup group(ThreeHeads());
    const std::string out = (group.dir.path() / "never").string();
    for (const Setting<S> &s : table) {
        if (!IsNumber(s) || !IsGroupMeanCommandSetting(s))
            continue;
        for (size_t at = 0; at < ValueCount(s); ++at) {
            for (const std::string &word : {Refused(s).front(), Refused(s).back()}) {
                std::vector<std::string> args = {ORVANE_CLI_PATH, "groupmean", "--out", out, "--sharp"};
                for (const std::string &w : Words(s, at, word))
                    args.push_back(w);
                args.insert(args.end(), group.headers.begin(), group.headers.end());
                const ProgramRun r = RunProgram(group.dir, args);
                EXPECT_EQ(r.status, 1) << s.option() << " " << word;
                EXPECT_NE(r.err.find("orvane-cli groupmean: " + s.option() + " "), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(out));
            }
        }
    }
}

// The parameters hold exactly the declared settings of one face, under their
// keys, with their values.
void ExpectEverySetting(const QJsonObject &parameters, const S &g, bool dialog)
{
    std::set<std::string> keys;
    for (const Setting<S> &s : GroupMeanSettingsTable()) {
        if (!(dialog ? IsGroupMeanDialogSetting(s) : IsGroupMeanCommandSetting(s)))
            continue;
        keys.insert(s.key());
        ExpectRecorded(parameters, s, g);
    }
    EXPECT_EQ(parameters.size(), static_cast<int>(keys.size()));
}

QJsonObject ParametersOf(const RunRecord &record)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(record.toJson("/r", {})))
        .object()
        .value("parameters")
        .toObject();
}

TEST(GroupMeanSettingsTable, RunJsonListsEverySettingOfItsFaceUnderTheKeysReadersKnow)
{
    // The keys that the records written so far carry.
    const S defaults;
    RunRecord command("groupmean"), dialog("groupmean");
    RecordGroupMeanSettings(command, defaults, false);
    RecordGroupMeanSettings(dialog, defaults, true);
    for (const char *key : {"rounds", "mst", "temperature", "demons_iterations", "sigma", "histogram_matching"}) {
        EXPECT_TRUE(ParametersOf(command).contains(key)) << key;
        EXPECT_TRUE(ParametersOf(dialog).contains(key)) << key;
    }
    ExpectEverySetting(ParametersOf(command), defaults, false);
    ExpectEverySetting(ParametersOf(dialog), defaults, true);
    EXPECT_FALSE(ParametersOf(command).contains("linear"));
    EXPECT_FALSE(ParametersOf(dialog).contains("tool_timeout"));

    // A real command run with every setting changed from its default.
    HeadGroup group(ThreeHeads());
    const std::string out = (group.dir.path() / "results").string();
    std::vector<std::string> args = {ORVANE_CLI_PATH, "groupmean", "--out", out, "--rounds", "1", "--sharp", "--mst",
                                     "--temperature", "0.3", "--demons-iterations", "3", "2", "1", "--sigma", "1.5",
                                     "--histogram-matching", "--centre-mean", "--relative-distances",
                                     "--tool-timeout", "600"};
    args.insert(args.end(), group.headers.begin(), group.headers.end());
    const ProgramRun r = RunProgram(group.dir, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    S given;
    given.rounds = 1;
    given.sharp = true;
    given.useTree = true;
    given.temperature = 0.3f;
    given.demonsLow = 3, given.demonsMid = 2, given.demonsHigh = 1;
    given.demonsSigma = 1.5f;
    given.histogramMatching = true;
    given.centreMean = true;
    given.relativeDistances = true;
    given.toolTimeout = 600;
    for (const Setting<S> &s : GroupMeanSettingsTable()) {
        if (IsGroupMeanCommandSetting(s)) {
            EXPECT_NE(s.numbers(given), s.numbers(defaults)) << s.option() << " is not changed by the run";
        }
    }
    const QJsonObject record = ReadRunRecordFile(out + "/run.json");
    EXPECT_EQ(record.value("method").toString(), "sharp");
    ExpectEverySetting(record.value("parameters").toObject(), given, false);
}

// The record of a run starts from the declared defaults and takes every
// setting a run uses.
TEST(GroupMeanSettingsTable, TheRecordTakesTheDeclaredDefaultsAndTheSettings)
{
    const Definition_of_Atlas a;
    const S d;
    EXPECT_EQ(a.IterationNum, d.rounds);
    EXPECT_EQ(a.PopulationSigma, d.temperature);
    EXPECT_EQ(a.UseMST, d.useTree);
    EXPECT_EQ(a.DemonsIterLow, d.demonsLow);
    EXPECT_EQ(a.DemonsIterMid, d.demonsMid);
    EXPECT_EQ(a.DemonsIterHigh, d.demonsHigh);
    EXPECT_EQ(a.DemonsSigma, d.demonsSigma);
    EXPECT_EQ(a.HistogramMatching, d.histogramMatching);
    EXPECT_EQ(a.CentreMean, d.centreMean);
    EXPECT_EQ(a.RelativeDistances, d.relativeDistances);
    // The values the workbench has always started with.
    EXPECT_EQ(d.rounds, 10);
    EXPECT_EQ(std::vector<int>({d.demonsLow, d.demonsMid, d.demonsHigh}), std::vector<int>({8, 6, 4}));
    EXPECT_EQ(d.demonsSigma, 2.0f);
    EXPECT_EQ(d.temperature, 1.0f);
    EXPECT_FALSE(d.sharp || d.useTree || d.histogramMatching || d.linearRegistrationFirst || d.centreMean ||
                 d.relativeDistances);

    S s;
    s.rounds = 3;
    s.temperature = 0.5f;
    s.useTree = true;
    s.demonsLow = 7, s.demonsMid = 5, s.demonsHigh = 2;
    s.demonsSigma = 1.25f;
    s.histogramMatching = true;
    s.centreMean = true;
    s.relativeDistances = true;
    Definition_of_Atlas b;
    ApplyGroupMeanSettings(s, b);
    EXPECT_EQ(b.IterationNum, 3);
    EXPECT_EQ(b.PopulationSigma, 0.5f);
    EXPECT_TRUE(b.UseMST);
    EXPECT_EQ(std::vector<int>({b.DemonsIterLow, b.DemonsIterMid, b.DemonsIterHigh}), std::vector<int>({7, 5, 2}));
    EXPECT_EQ(b.DemonsSigma, 1.25f);
    EXPECT_TRUE(b.HistogramMatching);
    EXPECT_TRUE(b.CentreMean);
    EXPECT_TRUE(b.RelativeDistances);
}

} // namespace
