// Declared settings: one line per setting gives the option with its help and
// range checks, the record's default, the run.json parameter, the widget range
// and the check-list line; a declaration can be reused for another record.
#include "SettingTable.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Demo {
    int count = -7;
    float rate = -7;
    double scale = -7;
    bool quick = true;
    std::string method = "none";
};

const SettingTable<Demo> &DemoTable()
{
    // Built on the first call and then shared. A contradictory declaration throws
    // std::logic_error, so a mistake here would surface inside the first test that asks for the
    // table, not before main.
    static const SettingTable<Demo> table = {
        IntegerSetting("--count", &Demo::count, 20, 0, 1000, "iterations per level")
            .widgetRange(0, 99)
            .checkList("Iteration number is "),
        RealSetting("--rate", &Demo::rate, 0.05, Range::LeftOpen(0, 1), "step size of the local deformation")
            .checkList("Rate is "),
        RealSetting("--scale", &Demo::scale, 2, Range::AtLeast(1), "scale").key("scale_factor"),
        FlagSetting("--quick", &Demo::quick, "compare with a few others").checkListWhenSet("Quick mode"),
        ChoiceSetting("--method", &Demo::method, "segment", {"segment", "intensity"}, "which engine")
            .checkListWhenSet("Method: "),
    };
    return table;
}

// Gives the refusal's text, or an empty string on success, so a caller can check either outcome
// with one comparison. Only UsageError is caught; another exception fails the calling test.
std::string parse(Demo &d, const std::vector<std::string> &words)
{
    OptionTable t("");
    DemoTable().addTo(t, d);
    try {
        t.parse(words);
    } catch (const UsageError &e) {
        return e.message;
    }
    return "";
}

TEST(SettingTable, OneLineGivesDefaultsOptionsHelpRecordWidgetAndCheckList)
{
    Demo d;
    DemoTable().reset(d);
    EXPECT_EQ(d.count, 20);
    // The default is declared as the double 0.05 and narrowed into a float field, so the
    // comparison needs 0.05f; the double 0.05 would not be equal.
    EXPECT_EQ(d.rate, 0.05f);
    EXPECT_EQ(d.scale, 2.0);
    EXPECT_FALSE(d.quick);
    EXPECT_EQ(d.method, "segment");

    // A rate of 1 sits on the closed upper end of its range, and 1e6 shows both that exponents are
    // read and that scale has no upper limit near it.
    EXPECT_EQ(parse(d, {"--count", "7", "--rate", "1", "--scale", "1e6", "--quick", "--method", "intensity"}), "");
    EXPECT_EQ(d.count, 7);
    EXPECT_EQ(d.rate, 1.0f);
    EXPECT_EQ(d.scale, 1e6);
    EXPECT_TRUE(d.quick);
    EXPECT_EQ(d.method, "intensity");

    OptionTable t("");
    // The record now holds 7 and 1, yet the help below must still quote 20 and 0.05: the default
    // shown comes from the declaration, not from the record's current value.
    DemoTable().addTo(t, d);
    const std::string help = t.help();
    for (const char *part : {"--count N", "iterations per level, 0 to 1000 (default 20)", "--rate V",
                             "above 0 and at most 1 (default 0.05)", "scale, at least 1 (default 2)",
                             "--method segment|intensity", "which engine (default segment)"})
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    // The opening bracket is where a "(default ...)" suffix would start, so finding none shows
    // that the switch prints no default.
    EXPECT_EQ(help.find("compare with a few others ("), std::string::npos) << "a switch is off unless given";

    // run.json: keys from the option names unless declared; reals widened from float.
    RunRecord r("demo");
    DemoTable().record(r, d);
    const QJsonObject p =
        QJsonDocument::fromJson(QByteArray::fromStdString(r.toJson("/x", {}))).object().value("parameters").toObject();
    // Scale has no check-list line but is recorded all the same, which makes five.
    EXPECT_EQ(p.size(), 5);
    EXPECT_EQ(p.value("count").toInt(), 7);
    // 1.0 is exact in float, so widening keeps it equal; a value such as 0.05 would come back
    // slightly off.
    EXPECT_EQ(p.value("rate").toDouble(), 1.0);
    EXPECT_EQ(p.value("scale_factor").toDouble(), 1e6);
    EXPECT_TRUE(p.value("quick").toBool());
    EXPECT_EQ(p.value("method").toString(), QString("intensity"));

    // The widget's range: declared, else the option's.
    EXPECT_EQ(DemoTable().of(&Demo::count).widgetHigh(), 99.0);
    // The bound itself is returned even where the range is open: the widget's low end is 0,
    // although the option refuses 0.
    EXPECT_EQ(DemoTable().of(&Demo::rate).widgetLow(), 0.0);
    EXPECT_EQ(DemoTable().of("--rate").widgetHigh(), 1.0);
    EXPECT_THROW(DemoTable().of("--nothing"), std::logic_error);

    // Check list: every listed setting; "when set" ones only when not off.
    EXPECT_EQ(DemoTable().checkList(d), (std::vector<std::string>{"Iteration number is 7\n", "Rate is 1.000000\n",
                                                                  "Quick mode\n", "Method: intensity\n"}));
    DemoTable().reset(d);
    // After the reset quick is false and method is back at "segment", its default and first
    // choice, so both "when set" lines vanish.
    EXPECT_EQ(DemoTable().checkList(d),
              (std::vector<std::string>{"Iteration number is 20\n", "Rate is 0.050000\n"}));
}

TEST(SettingTable, NumbersRefuseNonFiniteAndOutOfRangeValues)
{
    struct Case {
        std::vector<std::string> words;
        const char *message;
    };
    // A whole-number option refuses "nan" as text, but a real option reads it as a number and must
    // fail it in the range check. Written as "below low or above high" that check would let NaN
    // through, since both comparisons are false. Infinity is refused even where no upper limit is
    // declared.
    const Case cases[] = {
        {{"--count", "1001"}, "--count must lie between 0 and 1000, got 1001"},
        {{"--count", "-1"}, "--count must lie between 0 and 1000, got -1"},
        {{"--count", "nan"}, "--count expects a whole number, got 'nan'"},
        {{"--rate", "0"}, "--rate must lie above 0 and at most 1, got '0'"},
        {{"--rate", "nan"}, "--rate must lie above 0 and at most 1, got 'nan'"},
        {{"--scale", "inf"}, "--scale must lie at least 1, got 'inf'"},
        {{"--method", "demons"}, "--method expects segment or intensity, got 'demons'"},
    };
    for (const Case &c : cases) {
        // A fresh record per case keeps one case's outcome from hiding another's.
        Demo d;
        DemoTable().reset(d);
        EXPECT_EQ(parse(d, c.words), c.message);
        EXPECT_EQ(d.count, 20) << "a refused value leaves the default";
    }
}

struct Other {
    int iterations = 0;
    float rate = 0;
    bool quick = false;
};

TEST(SettingTable, ADeclarationServesAnotherRecord)
{
    // The chain carries over the option name, default, range and widget limits; only the target
    // field and the help text change.
    const Setting<Other> iterations =
        DemoTable().of(&Demo::count).on(&Other::iterations).help("iterations a level");
    const SettingTable<Other> other = {
        iterations,
        DemoTable().of(&Demo::rate).on(&Other::rate).key("deformation_rate"),
    };
    Other o;
    other.reset(o);
    EXPECT_EQ(o.iterations, 20);
    EXPECT_EQ(o.rate, 0.05f);
    EXPECT_EQ(iterations.option(), "--count");
    EXPECT_EQ(iterations.widgetHigh(), 99.0);
    // The range and default are appended to whichever help text is current, so replacing the text
    // does not lose them.
    EXPECT_EQ(iterations.optionHelp(), "iterations a level, 0 to 1000 (default 20)");
    OptionTable t("");
    other.addTo(t, o);
    // The carried range refuses 1001. The same option table parses again on the next line, so a
    // refusal must leave it usable.
    EXPECT_THROW(t.parse(std::vector<std::string>{"--count", "1001"}), UsageError);
    t.parse(std::vector<std::string>{"--count", "1000", "--rate", "0.5"});
    EXPECT_EQ(o.iterations, 1000);
    EXPECT_EQ(o.rate, 0.5f);
    // A declaration binds only a field of its own type.
    EXPECT_THROW(DemoTable().of(&Demo::quick).on(&Other::iterations), std::logic_error);
}

TEST(SettingTable, ContradictoryDeclarationsAreRefused)
{
    EXPECT_THROW(IntegerSetting("--count", &Demo::count, 2000, 0, 1000, "count"), std::logic_error);
    EXPECT_THROW(RealSetting("--rate", &Demo::rate, 0, Range::LeftOpen(0, 1), "rate"), std::logic_error);
    EXPECT_THROW(RealSetting("--rate", &Demo::rate, 2, Range::Closed(1, 0), "rate"), std::logic_error);
    // The widget range must contain the default (5 is below 6) and, on the next line, stay inside
    // the option's range (11 is above 10).
    EXPECT_THROW(IntegerSetting("--count", &Demo::count, 5, 0, 10, "count").widgetRange(6, 10), std::logic_error);
    EXPECT_THROW(IntegerSetting("--count", &Demo::count, 5, 0, 10, "count").widgetRange(0, 11), std::logic_error);
    EXPECT_THROW(ChoiceSetting("--method", &Demo::method, "demons", {"segment"}, "engine"), std::logic_error);
    EXPECT_THROW(IntegerSetting("count", &Demo::count, 5, 0, 10, "count"), std::logic_error);
    // Each declaration is valid alone; the clash shows only when one table holds both.
    EXPECT_THROW(SettingTable<Demo>({IntegerSetting("--count", &Demo::count, 5, 0, 10, "count"),
                                     IntegerSetting("--count", &Demo::count, 5, 0, 10, "again")}),
                 std::logic_error);
}

// A switch whose check list says both ways; only a switch has an off line.
TEST(SettingTable, SwitchCheckLineOnAndOff)
{
    const Setting<Demo> linear =
        FlagSetting("--quick", &Demo::quick, "quick").checkListSwitch("will be quick", "will not be quick");
    Demo d;
    d.quick = false;
    EXPECT_EQ(linear.checkLine(d), "will not be quick\n");
    d.quick = true;
    EXPECT_EQ(linear.checkLine(d), "will be quick\n");
    // A plain check list again drops the off line.
    d.quick = false;
    // The flag is false and the line still appears, unlike with checkListWhenSet.
    EXPECT_EQ(linear.checkList("quick").checkLine(d), "quick\n");
    EXPECT_THROW(IntegerSetting("--count", &Demo::count, 5, 0, 10, "count").checkListSwitch("on", "off"),
                 std::logic_error);
}

TEST(SettingTable, LongHelpIsWrappedWithoutSplittingRangeOrDefault)
{
    const Setting<Demo> s = RealSetting("--rate", &Demo::rate, 0.05, Range::LeftOpen(0, 1),
                                        "step size of the local deformation in every iteration of a level");
    const std::string help = s.optionHelp();
    size_t start = 0;
    // Using <= lets a text that ends in a newline give one last empty line: for "ab\n" start
    // becomes 3, equal to the size, and substr returns an empty string.
    while (start <= help.size()) {
        const size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(line.size(), SettingSpec::kSettingHelpWidth) << line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Finding the phrase with its blanks intact shows that no line break fell inside it.
    EXPECT_NE(help.find("above 0 and at most 1"), std::string::npos) << help;
    EXPECT_NE(help.find("(default 0.05)"), std::string::npos) << help;
}

struct Pairwise {
    int spatial = 0, temporal = 0;
    int levels[3] = {0, 0, 0};
};

TEST(SettingTable, SeveralWholeNumbersOfOneOption)
{
    // The function returns pointers into the record it is given, in the order the values are
    // typed. Pointers, defaults and value names must match in number: two each for the first
    // option, three for the second. The fields need not lie side by side.
    const SettingTable<Pairwise> table = {
        IntegersSetting<Pairwise>(
            "--pairwise-iterations", [](Pairwise &p) { return std::vector<int *>{&p.spatial, &p.temporal}; }, {50, 30},
            1, 1000, {"S", "T"}, "iterations of the registrations")
            .checkList("Pairwise iterations: "),
        IntegersSetting<Pairwise>(
            "--levels", [](Pairwise &p) { return std::vector<int *>{p.levels, p.levels + 1, p.levels + 2}; }, {8, 6, 4},
            0, 99, {"A", "B", "C"}, "per level"),
    };
    Pairwise p;
    table.reset(p);
    EXPECT_EQ(p.spatial, 50);
    EXPECT_EQ(p.temporal, 30);
    EXPECT_EQ(p.levels[2], 4);
    OptionTable t("");
    table.addTo(t, p);
    const std::string help = t.help();
    for (const char *part : {"--pairwise-iterations S T", "1 to 1000 each", "(default 50 30)", "--levels A B C"})
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    // The limits hold for each number: 5 is fine, but 1001 refuses the option.
    EXPECT_THROW(t.parse(std::vector<std::string>{"--pairwise-iterations", "5", "1001"}), UsageError);
    EXPECT_THROW(t.parse(std::vector<std::string>{"--levels", "1", "2", "nan"}), UsageError);
    t.parse(std::vector<std::string>{"--pairwise-iterations", "5", "1000", "--levels", "0", "1", "99"});
    EXPECT_EQ(p.temporal, 1000);
    EXPECT_EQ(p.levels[2], 99);
    EXPECT_EQ(table.checkList(p), std::vector<std::string>{"Pairwise iterations: 5 1000\n"});
    RunRecord r("demo");
    table.record(r, p);
    const QJsonObject j =
        QJsonDocument::fromJson(QByteArray::fromStdString(r.toJson("/x", {}))).object().value("parameters").toObject();
    // The key comes from the option name, without its leading dashes and with the inner dash
    // turned into an underscore.
    EXPECT_EQ(j.value("pairwise_iterations").toArray(), QJsonArray({5, 1000}));
    EXPECT_EQ(j.value("levels").toArray(), QJsonArray({0, 1, 99}));
    // The default 0 lies below the minimum of 1.
    EXPECT_THROW(IntegersSetting<Pairwise>(
                     "--x", [](Pairwise &q) { return std::vector<int *>{&q.spatial}; }, {0}, 1, 9, {"X"}, "x"),
                 std::logic_error);
}

} // namespace
