// Option tables: one declaration gives the help, the parsing and the range
// checks, with non-finite numbers always refused.
#include "OptionTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A sample program's options: one variable for each, holding its default until a parse stores
// something else. The table made by table() keeps the addresses of these members, so a Declared
// must stay alive and in place while its table is in use. parse() builds a new table on every
// call, but the values stay in the struct and carry over to the next call.
struct Declared {
    std::string out = ".";
    int iterations = 20;
    float rate = 0.05f;
    double lo = 0, hi = 0;
    std::string method = "segment";
    bool verbose = false;
    // Tells a rate given on the command line from the default, even if the user types 0.05.
    bool rateGiven = false;
    std::vector<std::string> subjects;

    OptionTable table()
    {
        OptionTable t("Usage: demo [options] FILE ...\n\nOptions:\n", "\nThe end.\n");
        t.add("--out", {Text("DIR", &out)}, "output directory");
        t.add("--iterations", {Integer("N", &iterations, 0, 1000)}, "iterations per level");
        // The range excludes 0 and includes 1. The help text has a line break on purpose, for the
        // test of continuation lines.
        t.add("--rate", {Real("V", &rate, Range::LeftOpen(0, 1))}, "step size\nsecond line", &rateGiven);
        // One option that takes two words, each with a name and range of its own, so that an error
        // can say which of the two was wrong.
        t.add("--range", {Real("LO", &lo, Range::Closed(-90, 90)), Real("HI", &hi, Range::Closed(-90, 90))},
              "an interval");
        t.add("--method", {Choice("M", &method, {"segment", "intensity", "both"})}, "which engine");
        t.flag("--verbose", &verbose, "talk more");
        t.positional("FILE", &subjects);
        // Returning the table by value is fine, as its pointers lead to the members of Declared
        // and not to anything local.
        return t;
    }
    // Parses the words; returns the UsageError text, "" when they were accepted.
    std::string parse(const std::vector<std::string> &words)
    {
        try {
            table().parse(words);
        } catch (const UsageError &e) {
            return e.message;
        }
        return "";
    }
};

TEST(OptionTable, ParsesEveryKindOfValue)
{
    Declared d;
    // File names stand before and after the options and are collected in order. The -20 is taken
    // as a value of --range although it starts with a dash.
    EXPECT_EQ(d.parse({"a.hdr", "--out", "res", "--iterations", "7", "--rate", "0.5", "--range", "-20", "30",
                       "--method", "both", "--verbose", "b.hdr"}),
              "");
    EXPECT_EQ(d.out, "res");
    EXPECT_EQ(d.iterations, 7);
    EXPECT_EQ(d.rate, 0.5f);
    EXPECT_EQ(d.lo, -20.0);
    EXPECT_EQ(d.hi, 30.0);
    EXPECT_EQ(d.method, "both");
    EXPECT_TRUE(d.verbose);
    EXPECT_TRUE(d.rateGiven);
    EXPECT_EQ(d.subjects, (std::vector<std::string>{"a.hdr", "b.hdr"}));
}

TEST(OptionTable, RefusesBadValuesNamingTheOptionAndItsRange)
{
    struct Case {
        std::vector<std::string> words;
        const char *message;
    };
    // The word 1e999 is a number too large for a double, so it is reported as out of range, like
    // inf, and not as something other than a number. Likewise -inf counts as a value in spite of
    // its dash. A missing value is reported with the number the option needs.
    const Case cases[] = {
        {{"--iterations", "1001"}, "--iterations must lie between 0 and 1000, got 1001"},
        {{"--iterations", "many"}, "--iterations expects a whole number, got 'many'"},
        {{"--iterations", "2.5"}, "--iterations expects a whole number, got '2.5'"},
        {{"--rate", "0"}, "--rate must lie above 0 and at most 1, got '0'"},
        {{"--rate", "nan"}, "--rate must lie above 0 and at most 1, got 'nan'"},
        {{"--rate", "inf"}, "--rate must lie above 0 and at most 1, got 'inf'"},
        {{"--rate", "-inf"}, "--rate must lie above 0 and at most 1, got '-inf'"},
        {{"--rate", "1e999"}, "--rate must lie above 0 and at most 1, got '1e999'"},
        {{"--rate", "x"}, "--rate expects a number, got 'x'"},
        {{"--range", "0", "nan"}, "--range HI must lie between -90 and 90, got 'nan'"},
        {{"--range", "0"}, "--range needs 2 values"},
        {{"--out"}, "--out needs a value"},
        {{"--method", "demons"}, "--method expects segment, intensity or both, got 'demons'"},
        {{"--fast"}, "unknown option '--fast' (see --help)"},
    };
    for (const Case &c : cases) {
        // A new object for each case, so no value or flag is left over from the one before.
        Declared d;
        EXPECT_EQ(d.parse(c.words), c.message);
    }
    // A refused value leaves the default in place.
    Declared d;
    d.parse({"--rate", "nan"});
    EXPECT_EQ(d.rate, 0.05f);
}

TEST(OptionTable, HelpComesFromTheDeclarations)
{
    Declared d;
    OptionTable t = d.table();
    // A false result means that help was asked for. The bad iteration count ahead of --help raises
    // no error, so the help words must be looked for before any value is read.
    EXPECT_FALSE(t.parse(std::vector<std::string>{"--iterations", "bad", "--help"})); // help wins, nothing read
    EXPECT_EQ(d.iterations, 20);
    EXPECT_FALSE(t.parse(std::vector<std::string>{"-h"}));
    const std::string help = t.help();
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // test of the prefix.
    EXPECT_EQ(help.rfind("Usage: demo [options] FILE ...\n\nOptions:\n", 0), 0u) << help;
    for (const char *line : {"  --out DIR", "  --iterations N", "  --range LO HI", "  --method M", "  --verbose"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
    // Continuation lines of a help text line up under its first line.
    const size_t first = help.find("step size\n");
    ASSERT_NE(first, std::string::npos);
    // The number of characters before the help text on its line. With the line break at 100 and
    // the text at 126, the column is 25.
    const size_t column = first - help.rfind('\n', first) - 1;
    // "step size" and its line break are 10 characters, so the next line starts at first + 10. It
    // must hold as many blanks as the column says, then the 11 characters of "second line".
    EXPECT_EQ(help.substr(first + 10, column + 11), std::string(column, ' ') + "second line");
    EXPECT_EQ(help.substr(help.size() - 10), "\nThe end.\n");
}

// The form the small tools use: names with one dash, required options, no help words, and the
// usage line added to each error.
TEST(OptionTable, RequiredOptionsAndTheToolsForm)
{
    std::string ref, in, out;
    bool histogram = false;
    OptionTable t("");
    t.helpNames({});
    t.add("-ref", {Text("REF.hdr", &ref)}, "reference").required();
    t.add("-in", {Text("IN.hdr", &in)}, "input").required();
    t.add("-out", {Text("OUT.hdr", &out)}, "output");
    t.flag("-e", &histogram, "histogram matching");
    // Options appear in the order they were declared, with the optional ones in square brackets.
    const std::string usage = t.synopsis("usage: tool");
    EXPECT_EQ(usage, "usage: tool -ref REF.hdr -in IN.hdr [-out OUT.hdr] [-e]");
    // The hint is joined straight onto the message, so it has to bring its own line break.
    t.errorHint("\n" + usage);
    // All calls share one table and its variables. Only the last call gives -e, so the flag
    // checked at the end was set there. Both returns must have the same type, hence std::string()
    // and not a bare "".
    auto message = [&](const std::vector<std::string> &words) {
        try {
            t.parse(words);
        } catch (const UsageError &e) {
            return e.message;
        }
        return std::string();
    };
    EXPECT_EQ(message({"-out", "o.hdr"}), "-ref and -in are required\n" + usage);
    EXPECT_EQ(message({"-ref", "r.hdr"}), "-in is required\n" + usage);
    // Without a positional list every other word is refused; "--help" is just a word here.
    EXPECT_EQ(message({"-ref", "r", "-in", "i", "--help"}), "unknown option '--help'\n" + usage);
    EXPECT_EQ(message({"-ref", "r", "-in", "i", "stray"}), "unknown option 'stray'\n" + usage);
    EXPECT_EQ(message({"-ref", "r", "-in", "i", "-e"}), "");
    EXPECT_TRUE(histogram);
}

TEST(OptionTable, RangesDescribeThemselves)
{
    EXPECT_EQ(Range::Closed(0, 1).describe(), "between 0 and 1");
    EXPECT_EQ(Range::LeftOpen(0, 100).describe(), "above 0 and at most 100");
    EXPECT_EQ(Range::AtLeast(0).describe(), "at least 0");
    EXPECT_TRUE(Range::AtLeast(0).contains(1e300));
    // HUGE_VAL is infinity. It is refused although this range has no upper limit, while the finite
    // 1e300 passes.
    EXPECT_FALSE(Range::AtLeast(0).contains(HUGE_VAL));
    EXPECT_FALSE(Range::LeftOpen(0, 1).contains(0.0));
    EXPECT_TRUE(Range::LeftOpen(0, 1).contains(1.0));
}

} // namespace
