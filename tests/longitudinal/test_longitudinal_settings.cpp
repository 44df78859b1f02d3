// The declared longitudinal settings, checked over the whole table (so that a
// new declaration is covered without a new test): every number refuses
// non-finite and out-of-range values and takes its bounds, in the table and in
// the command; every setting reaches run.json under its key; the groupwise
// ones are the groupwise declarations; the dialog's check list follows them.
#include "GroupwiseSettingsTable.h"
#include "LongitudinalFixtures.h"
#include "LongitudinalSettingsTable.h"
#include "RunProgram.h"
#include "SettingChecks.h"
#include "RunRecordFile.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace settingcheck;

using L = LongitudinalSettings;

TEST(LongitudinalSettingsTable, EveryNumberRefusesNonFiniteAndOutOfRangeValuesAndTakesItsBounds)
{
    const SettingTable<L> &table = LongitudinalSettingsTable();
    int numbers = 0;
    for (const Setting<L> &s : table) {
        if (!IsNumber(s))
            continue;
        ++numbers;
        // Every count, and every real of this pipeline, has an upper bound.
        EXPECT_FALSE(std::isinf(s.range().high)) << s.option();
        for (size_t at = 0; at < ValueCount(s); ++at) {
            for (const std::string &word : Refused(s)) {
                L l;
                OptionTable t("");
                table.addTo(t, l);
                try {
                    t.parse(Words(s, at, word));
                    ADD_FAILURE() << s.option() << " took " << word;
                } catch (const UsageError &e) {
                    EXPECT_EQ(e.message.rfind(s.option() + " ", 0), 0u) << e.message;
                }
                EXPECT_EQ(s.numbers(l), s.numbers(L())) << s.option() << " " << word << ": the defaults stay";
            }
            for (double bound : {s.range().low, s.range().high}) {
                if (bound == s.range().low ? s.range().lowOpen : s.range().highOpen)
                    continue;
                L l;
                OptionTable t("");
                table.addTo(t, l);
                EXPECT_NO_THROW(t.parse(Words(s, at, Text(bound)))) << s.option();
                EXPECT_FLOAT_EQ(static_cast<float>(s.numbers(l)[at]), static_cast<float>(bound)) << s.option();
            }
        }
        // The dialog's widget offers only values the option takes.
        EXPECT_TRUE(s.range().contains(s.widgetLow()) || (s.range().lowOpen && s.widgetLow() == s.range().low))
            << s.option();
        EXPECT_TRUE(s.range().contains(s.widgetHigh())) << s.option();
    }
    EXPECT_GE(numbers, 7);

    // The command takes its options from the same table: it refuses the same
    // values before any work, naming the option.
    TempDir tmp;
    const auto headers = lgtest::WriteSequences(tmp.path().string(), lgtest::PhantomSequences(1, 2, 32), 1.5f,
                                                1.5f, 2.0f);
    for (const Setting<L> &s : table) {
        if (!IsNumber(s))
            continue;
        for (size_t at = 0; at < ValueCount(s); ++at)
            for (const std::string &word : {Refused(s).front(), Refused(s).back()}) {
                const std::string out = tmp.file("never");
                std::vector<std::string> args = {ORVANE_CLI_PATH, "longitudinal"};
                for (const std::string &w : Words(s, at, word))
                    args.push_back(w);
                for (const std::string &w : {std::string("--out"), out, std::string("--sequence"), headers[0][0],
                                             headers[0][1]})
                    args.push_back(w);
                const ProgramRun r = RunProgram(tmp, args);
                EXPECT_EQ(r.status, 1) << s.option() << " " << word;
                EXPECT_NE(r.err.find("orvane-cli longitudinal: " + s.option() + " "), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(out));
            }
    }
}

// The baselines' groupwise settings are the groupwise declarations: same
// option, range, default, widget range and check-list line.
TEST(LongitudinalSettingsTable, GroupwiseSettingsAreTheGroupwiseDeclarations)
{
    int shared = 0;
    for (const Setting<L> &s : LongitudinalSettingsTable()) {
        const SettingSpec *g = nullptr;
        for (const Setting<GroupwiseSettings> &d : GroupwiseSettingsTable())
            if (d.option() == s.option())
                g = &d;
        if (!g)
            continue;
        ++shared;
        EXPECT_EQ(s.key(), g->key());
        EXPECT_EQ(s.kind(), g->kind());
        EXPECT_EQ(s.range().low, g->range().low) << s.option();
        EXPECT_EQ(s.range().high, g->range().high) << s.option();
        EXPECT_EQ(s.range().lowOpen, g->range().lowOpen) << s.option();
        EXPECT_EQ(s.defaultNumber(), g->defaultNumber()) << s.option();
        EXPECT_EQ(s.widgetLow(), g->widgetLow()) << s.option();
        EXPECT_EQ(s.widgetHigh(), g->widgetHigh()) << s.option();
        EXPECT_EQ(s.checkLineFor(s.defaultNumber()), g->checkLineFor(g->defaultNumber())) << s.option();
    }
    EXPECT_EQ(shared, 5);
}

// The dialog's check list: one line per declared setting, in the dialog's
// order and words; the linear switch says both ways.
TEST(LongitudinalSettingsTable, CheckListOfTheDialog)
{
    L l;
    EXPECT_EQ(LongitudinalSettingsTable().checkList(l),
              (std::vector<std::string>{"Iteration number is 20\n", "Point-wise Similarity is 0.800000\n",
                                        "Region-wise Similarity is 0.600000\n", "Deformation rate is 0.050000\n",
                                        "Smoothness is 0.500000\n", "Temporal smoothness is 0.100000\n",
                                        "will not do the linear registration\n"}));
    l.linear = true;
    l.temporalSmoothness = 0.2f;
    const std::vector<std::string> lines = LongitudinalSettingsTable().checkList(l);
    EXPECT_EQ(lines[5], "Temporal smoothness is 0.200000\n");
    EXPECT_EQ(lines.back(), "will do the linear registration\n");
}

// The parameters hold every declared setting under its key, with its value.
void ExpectEverySetting(const QJsonObject &parameters, const L &l)
{
    for (const Setting<L> &s : LongitudinalSettingsTable())
        ExpectRecorded(parameters, s, l);
}

TEST(LongitudinalSettingsTable, RunJsonListsEverySettingUnderTheKeysReadersKnow)
{
    // Every setting away from its default.
    L changed;
    for (const Setting<L> &s : LongitudinalSettingsTable()) {
        OptionTable t("");
        s.addTo(t, changed);
        if (IsNumber(s))
            t.parse(Words(s, 0, Text(s.widgetHigh() != s.defaultNumber() ? s.widgetHigh() : s.widgetLow())));
        else
            t.parse(std::vector<std::string>{s.option()});
        EXPECT_NE(s.numbers(changed), s.numbers(L())) << s.option();
    }
    RunRecord record("longitudinal");
    LongitudinalSettingsTable().record(record, changed);
    const QJsonObject parameters = QJsonDocument::fromJson(QByteArray::fromStdString(record.toJson("/r", {})))
                                       .object()
                                       .value("parameters")
                                       .toObject();
    EXPECT_EQ(parameters.size(), static_cast<int>(LongitudinalSettingsTable().size()));
    ExpectEverySetting(parameters, changed);
    // The keys that the records written so far carry.
    for (const char *key : {"iterations", "point_similarity", "region_similarity", "deformation_rate", "smoothness",
                            "temporal_smoothness", "pairwise_iterations", "linear"})
        EXPECT_TRUE(parameters.contains(key)) << key;

    // The command's record: every setting, as given or by default.
    TempDir tmp;
    const auto headers = lgtest::WriteSequences(tmp.path().string(), lgtest::PhantomSequences(1, 2, 32), 1.5f,
                                                1.5f, 2.0f);
    const std::string out = tmp.file("out");
    const ProgramRun r = RunProgram(tmp, {ORVANE_CLI_PATH, "longitudinal", "--pairwise-iterations", "2", "3",
                                          "--temporal-smoothness", "0.2", "--smoothness", "0.25", "--out", out,
                                          "--sequence", headers[0][0], headers[0][1]});
    ASSERT_EQ(r.status, 0) << r.err;
    L given;
    given.spatialIterations = 2;
    given.temporalIterations = 3;
    given.temporalSmoothness = 0.2f;
    given.spatialSmoothness = 0.25f;
    const QJsonObject recorded = ReadRunRecordFile(out + "/run.json").value("parameters").toObject();
    ExpectEverySetting(recorded, given);
    // The run's own facts besides the settings.
    EXPECT_EQ(recorded.size(), static_cast<int>(LongitudinalSettingsTable().size()) + 2);
    EXPECT_EQ(recorded.value("sequences").toInt(), 1);
}

} // namespace
