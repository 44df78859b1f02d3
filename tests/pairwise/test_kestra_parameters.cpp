// The pairwise parameter record: defaults, the argument vectors the
// longitudinal engine builds, partial lists, and every refused vector.
#include "HE_ALG_Registration.h"
#include "PairwiseFrontEnd.h"
#include "Kestra_Def.h"
#include "OptionTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Builds a full vector: the program at 0, the three files at 1 to 3 and the options from 4 on. The
// index 3 that the tests pass to ObtainParm is therefore the position of the result file, the last
// entry before the options.
Args withFiles(const Args &options)
{
    Args a = {"KESTRA_Dev", "template.img", "subject.img", "result.img"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
}

// Parses options behind the standard file names. A refusal is not caught here, so it fails the
// calling test.
Definition_of_KESTRA parsed(const Args &options)
{
    Definition_of_KESTRA d;
    d.ObtainParm(withFiles(options), 3);
    return d;
}

// Call it with a default record in which just the expected changes were made; an option that
// disturbs an unrelated field then shows up. The template, subject and result names and the
// program name are left to the caller. A field added to the record goes unchecked until it gets a
// line here.
void expectDefaultsExceptFiles(const Definition_of_KESTRA &d, const Definition_of_KESTRA &changed)
{
    // Every number and flag compared with a record that holds the expected changes.
    EXPECT_EQ(d.Deform_RATE, changed.Deform_RATE);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.search_resolution[i], changed.search_resolution[i]);
        EXPECT_EQ(d.iter[i], changed.iter[i]);
        EXPECT_EQ(d.VoxelSize[i], changed.VoxelSize[i]);
    }
    EXPECT_EQ(d.fsValue, changed.fsValue);
    EXPECT_EQ(d.SamplingFactor, changed.SamplingFactor);
    EXPECT_EQ(d.Affine_Degree, changed.Affine_Degree);
    EXPECT_EQ(d.MatchingDegreeOfMdlOnImgEdge, changed.MatchingDegreeOfMdlOnImgEdge);
    EXPECT_EQ(d.PointSimilarity, changed.PointSimilarity);
    EXPECT_EQ(d.eFlag, changed.eFlag);
    EXPECT_EQ(d.smoothFactor, changed.smoothFactor);
    EXPECT_EQ(d.ReadFieldFromFile, changed.ReadFieldFromFile);
    EXPECT_EQ(d.EdgePreservingSmthTimes, changed.EdgePreservingSmthTimes);
    EXPECT_EQ(d.InverseForce, changed.InverseForce);
    EXPECT_EQ(d.InitialUpdate, changed.InitialUpdate);
    EXPECT_EQ(d.ImageSizeX, changed.ImageSizeX);
    EXPECT_EQ(d.ImageSizeY, changed.ImageSizeY);
    EXPECT_EQ(d.ImageSizeZ, changed.ImageSizeZ);
    EXPECT_EQ(d.ConfidenceOnLastDeformation, changed.ConfidenceOnLastDeformation);
    EXPECT_EQ(d.OriginalImageInput, changed.OriginalImageInput);
    EXPECT_EQ(d.OriginalFile, changed.OriginalFile);
    EXPECT_EQ(d.BigVentricle, changed.BigVentricle);
    EXPECT_EQ(d.YoungBrain, changed.YoungBrain);
    EXPECT_EQ(d.DumpTemporary, changed.DumpTemporary);
    EXPECT_EQ(d.DumpDirectory, changed.DumpDirectory);
    EXPECT_EQ(d.DfmSmthCoeff, changed.DfmSmthCoeff);
    EXPECT_EQ(d.DfmSmthTimes, changed.DfmSmthTimes);
    EXPECT_EQ(d.SoftCorrespondence, changed.SoftCorrespondence);
    EXPECT_EQ(d.AdditionSmth, changed.AdditionSmth);
    EXPECT_EQ(d.TPS_b, changed.TPS_b);
    EXPECT_EQ(d.TPS_o, changed.TPS_o);
    EXPECT_EQ(d.TPS_n, changed.TPS_n);
    EXPECT_EQ(d.TPS_l, changed.TPS_l);
    EXPECT_EQ(d.TPS_l2, changed.TPS_l2);
    EXPECT_EQ(d.tps_e, changed.tps_e);
    EXPECT_EQ(d.tps_l, changed.tps_l);
    EXPECT_EQ(d.UseTPS, changed.UseTPS);
    EXPECT_EQ(d.TemplateMaskInput, changed.TemplateMaskInput);
    EXPECT_EQ(d.SubjectMaskInput, changed.SubjectMaskInput);
}

// Pins the values that a fresh record holds. Other tests here rely on them, for example when a
// partial list must leave the remaining components alone, so a changed default has to be changed
// in those tests and in the help text check as well.
TEST(KestraDefinition, Defaults)
{
    Definition_of_KESTRA d;
    EXPECT_EQ(d.TemplateFile, "TEMPLATE");
    EXPECT_EQ(d.SubjectFile, "SUBJECT");
    EXPECT_EQ(d.ResultFile, "RESULT");
    EXPECT_EQ(d.DumpDirectory, "./");
    EXPECT_EQ(d.OriginalFile, "");
    EXPECT_FLOAT_EQ(d.Deform_RATE, 0.05f);
    EXPECT_EQ(d.search_resolution[0], 4);
    EXPECT_EQ(d.search_resolution[2], 4);
    EXPECT_EQ(d.fsValue, 7);
    EXPECT_FLOAT_EQ(d.VoxelSize[2], 1.5f);
    EXPECT_EQ(d.iter[1], 50);
    EXPECT_FLOAT_EQ(d.Affine_Degree, 0.2f);
    EXPECT_FLOAT_EQ(d.MatchingDegreeOfMdlOnImgEdge, 0.6f);
    EXPECT_FLOAT_EQ(d.PointSimilarity, 0.8f);
    EXPECT_FLOAT_EQ(d.smoothFactor, 0.1f);
    EXPECT_EQ(d.EdgePreservingSmthTimes, 1);
    EXPECT_EQ(d.ImageSizeX, 256);
    EXPECT_EQ(d.ImageSizeZ, 124);
    EXPECT_FLOAT_EQ(d.ConfidenceOnLastDeformation, 0.0f);
    EXPECT_FLOAT_EQ(d.DfmSmthCoeff, 0.5f);
    EXPECT_EQ(d.DfmSmthTimes, 1);
    EXPECT_FLOAT_EQ(d.AdditionSmth, 3.0f);
    EXPECT_EQ(d.TPS_b, 40);
    EXPECT_EQ(d.TPS_o, 32);
    EXPECT_EQ(d.TPS_n, 100);
    // Three fields differ only in case or a trailing digit: TPS_l, TPS_l2 and the whole number
    // tps_l. Each has its own default.
    EXPECT_FLOAT_EQ(d.TPS_l, 0.1f);
    EXPECT_FLOAT_EQ(d.TPS_l2, 1.0f);
    EXPECT_FLOAT_EQ(d.tps_e, 0.05f);
    EXPECT_EQ(d.tps_l, 1);
    // One check covers five switches; it fails if any of them starts out true, without telling
    // which.
    EXPECT_FALSE(d.InverseForce || d.BigVentricle || d.UseTPS || d.SoftCorrespondence || d.TemplateMaskInput);
}

// Ties the parser to the argument layout that the sequence engine writes. If either side changes
// its flags, order or number format, this test and the one of the engine's vectors have to change
// together.
TEST(KestraDefinition, SpatialVectorOfTheLongitudinalEngine)
{
    char counts[64], size[64], rate[64];
    std::snprintf(counts, sizeof counts, "%d,%d,%d", 50, 50, 50);
    std::snprintf(size, sizeof size, "%d,%d,%d", 128, 128, 64);
    // Printing 0.05 with %f gives "0.050000". That text must read back as exactly the default
    // float, because the comparison below allows no tolerance.
    std::snprintf(rate, sizeof rate, "%f", 0.05);
    const Args args = {"KESTRA_Dev", "na01.img", "na02.img", "na12_deform.img", "-N", "-B", "-F",
                       "-i",         counts,     "-X",       size,              "-R", rate};
    // Four leading entries, three switches and three options with a value each: 4 + 3 + 6 = 13.
    ASSERT_EQ(args.size(), 13u);
    Definition_of_KESTRA d;
    d.ObtainParm(args, 3);
    EXPECT_EQ(d.TemplateFile, "na01.img");
    EXPECT_EQ(d.SubjectFile, "na02.img");
    EXPECT_EQ(d.ResultFile, "na12_deform.img");
    EXPECT_EQ(d.ProgramName, "KESTRA_Dev");
    Definition_of_KESTRA expected;
    // The three switches -N, -B and -F are the source of these three flags. The iteration counts
    // and the step size need no line, since the vector passes the values that are the defaults
    // anyway.
    expected.InverseForce = expected.BigVentricle = expected.ReadFieldFromFile = true;
    expected.ImageSizeX = 128;
    expected.ImageSizeY = 128;
    expected.ImageSizeZ = 64;
    expectDefaultsExceptFiles(d, expected);

    // The temporal vector: 11 entries, 30 iterations a level.
    const Args temporal = {"KESTRA_Dev", "na02.img", "na03.img", "na23_deform.img", "-N", "-B",
                           "-F",         "-i",       "30,30,30", "-X",              "128,128,64"};
    // Reuses the record that already went through the spatial vector. The counts must come out as
    // 30, so nothing of the earlier parse may hold them at 50.
    d.ObtainParm(temporal, 3);
    EXPECT_EQ(d.iter[0], 30);
    EXPECT_EQ(d.iter[2], 30);
    EXPECT_EQ(d.ResultFile, "na23_deform.img");
}

// A list shorter than its field fills components from the front and leaves the rest at their
// defaults, rather than repeating the last value or setting zeros.
TEST(KestraDefinition, ListsSetOnlyTheComponentsGiven)
{
    EXPECT_EQ(parsed({"-r", "6"}).search_resolution[0], 6);
    EXPECT_EQ(parsed({"-r", "6"}).search_resolution[1], 4);
    // "6,5" gives 6, 5 and the default 4. The single value of -v reaches the first axis alone, and
    // the single value of -p is the smoothing factor, leaving the pass count at 1.
    const Definition_of_KESTRA d = parsed({"-r", "6,5", "-v", "2", "-p", "0.25"});
    EXPECT_EQ(d.search_resolution[0], 6);
    EXPECT_EQ(d.search_resolution[1], 5);
    EXPECT_EQ(d.search_resolution[2], 4);
    EXPECT_FLOAT_EQ(d.VoxelSize[0], 2.0f);
    EXPECT_FLOAT_EQ(d.VoxelSize[2], 1.5f);
    EXPECT_FLOAT_EQ(d.DfmSmthCoeff, 0.25f);
    EXPECT_EQ(d.DfmSmthTimes, 1);
    // The two parts of -p have different kinds: a fraction, then a whole number of passes. For -X
    // two values set X and Y, and Z stays 124.
    const Definition_of_KESTRA e = parsed({"-p", "0.7,3", "-X", "64,32"});
    EXPECT_FLOAT_EQ(e.DfmSmthCoeff, 0.7f);
    EXPECT_EQ(e.DfmSmthTimes, 3);
    EXPECT_EQ(e.ImageSizeX, 64);
    EXPECT_EQ(e.ImageSizeY, 32);
    EXPECT_EQ(e.ImageSizeZ, 124);
}

// Option names must be compared whole and with their case. Matching by prefix would take -l2 for
// -l, and ignoring case would confuse -t with -T.
TEST(KestraDefinition, LookalikeOptionsAreDistinct)
{
    // -T stands last on purpose: it is a switch, so it needs no value after it, whereas -t
    // consumes the 0.7.
    const Definition_of_KESTRA d = parsed({"-l2", "0.5", "-TPS", "-tps_e", "0.2", "-t", "0.7", "-T"});
    EXPECT_FLOAT_EQ(d.TPS_l2, 0.5f);
    EXPECT_FLOAT_EQ(d.TPS_l, 0.1f);
    EXPECT_TRUE(d.UseTPS);
    EXPECT_TRUE(d.DumpTemporary);
    EXPECT_FLOAT_EQ(d.tps_e, 0.2f);
    EXPECT_FLOAT_EQ(d.PointSimilarity, 0.7f);
    // The reverse of the check above: -l must leave TPS_l2 at its default of 1. The options -O and
    // -MT each set two fields, the file name and the flag saying that one was given.
    const Definition_of_KESTRA e = parsed({"-l", "0.3", "-O", "orig.img", "-MT", "tm.img", "-D", "dump"});
    EXPECT_FLOAT_EQ(e.TPS_l, 0.3f);
    EXPECT_FLOAT_EQ(e.TPS_l2, 1.0f);
    EXPECT_TRUE(e.OriginalImageInput);
    EXPECT_EQ(e.OriginalFile, "orig.img");
    EXPECT_TRUE(e.TemplateMaskInput);
    EXPECT_EQ(e.TemplateMaskFile, "tm.img");
    EXPECT_EQ(e.DumpDirectory, "dump");
}

// ObtainParm resets the record before it reads the options. Without that, the -B and the search
// range of 9 from the first call would survive into the second, which gives no options at all.
TEST(KestraDefinition, ParsingStartsFromTheDefaults)
{
    Definition_of_KESTRA d;
    d.ObtainParm(withFiles({"-B", "-r", "9"}), 3);
    d.ObtainParm(withFiles({}), 3);
    EXPECT_FALSE(d.BigVentricle);
    EXPECT_EQ(d.search_resolution[0], 4);
}

// Slash and backslash both count as separators, and the last one of either kind decides: in the
// mixed path the name is w, not z/w.
TEST(KestraDefinition, ProgramNameIsTheLastPathPart)
{
    for (const auto &[argv0, name] : std::vector<std::pair<std::string, std::string>>{
             {"KESTRA_Dev", "KESTRA_Dev"}, {"dir/program", "program"}, {"a\\b", "b"}, {"/x/y\\z/w", "w"}}) {
        Definition_of_KESTRA d;
        d.ObtainParm({argv0, "t", "s", "r"}, 3);
        EXPECT_EQ(d.ProgramName, name) << argv0;
    }
}

// Names of 1200 characters and more must come through uncut, so the record cannot keep them in
// short fixed buffers.
TEST(KestraDefinition, LongNamesAreKeptWhole)
{
    const std::string longName(1200, 'n');
    const Definition_of_KESTRA d = parsed({"-O", longName, "-D", longName + "/d"});
    EXPECT_EQ(d.OriginalFile, longName);
    EXPECT_EQ(d.DumpDirectory, longName + "/d");
    Definition_of_KESTRA e;
    e.ObtainParm({"p", longName, longName + "s", longName + "r"}, 3);
    EXPECT_EQ(e.SubjectFile, longName + "s");
}

// One vector that must be refused. The index is part of the case, because some refusals come from
// the index and the number of entries rather than from an option.
struct RefusedCase {
    const char *label;
    Args args;
    int index;
    std::string report; // the start of the error text (empty: the usage alone)
};

TEST(KestraDefinition, RefusedVectorsThrowWithTheirReport)
{
    // An option's argument may itself begin with a dash: -1 after -r is read as a number and
    // refused for its range, not as an unknown option. Missing arguments are noticed when the
    // option is the last entry. List errors cover too many components, an empty one between two
    // commas and one that is no number.
    const std::vector<RefusedCase> cases = {
        {"unknown option", withFiles({"-Q"}), 3, "\nError: unknown option [-Q].\n"},
        {"entry without a dash", withFiles({"-B", "stray"}), 3, "\nError: unknown option [stray].\n"},
        {"missing argument", withFiles({"-B", "-O"}), 3, "\nError: missing argument for option[-O].\n"},
        {"missing list", withFiles({"-r"}), 3, "\nError: missing argument for option[-r].\n"},
        {"search range above the table", withFiles({"-r", "40"}), 3,
         "\nError: option [-r] accepts search ranges between 0 and 39, got [40].\n"},
        {"search range in a later component", withFiles({"-r", "4,4,41"}), 3,
         "\nError: option [-r] accepts search ranges"},
        {"negative search range", withFiles({"-r", "-1"}), 3, "\nError: option [-r] accepts search ranges"},
        {"unreadable number", withFiles({"-R", "fast"}), 3, "\nError: option [-R] expects a number, got [fast]"},
        {"unreadable whole number", withFiles({"-E", "1.5"}), 3, "\nError: option [-E] expects a whole number"},
        {"unreadable list component", withFiles({"-r", "6,x"}), 3, "\nError: option [-r] expects one to three"},
        {"too long a list", withFiles({"-i", "1,2,3,4"}), 3, "\nError: option [-i] expects one to three"},
        {"empty list component", withFiles({"-X", "64,,32"}), 3, "\nError: option [-X] expects one to three"},
        {"zero voxel size", withFiles({"-v", "1,0,1"}), 3, "\nError: option [-v] accepts voxel-size factors"},
        {"zero image size", withFiles({"-X", "0,64,64"}), 3, "\nError: option [-X] accepts image sizes"},
        {"negative iterations", withFiles({"-i", "5,-1"}), 3, "\nError: option [-i] accepts iteration counts"},
        {"negative smoothing passes", withFiles({"-p", "0.5,-2"}), 3,
         "\nError: option [-p] accepts smoothing factors between 0 and 1 and pass counts between 0 and 20"},
        {"usage requested", withFiles({"-h"}), 3, ""},
        {"too few entries", {"KESTRA_Dev", "t.img", "s.img"}, 2, "\nError: the template, subject and result"},
        {"index at the end", {"KESTRA_Dev", "t.img", "s.img", "r.img"}, 4, ""},
    };
    for (const RefusedCase &c : cases) {
        Definition_of_KESTRA d;
        try {
            d.ObtainParm(c.args, c.index);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const KestraArgumentError &e) {
            // Compares just as many characters as the expected report has, so a row may stop
            // before the changing end of a message. For an empty report this line compares
            // nothing, and the check of usageRequest() does the work: it must be true for those
            // rows and false for the others.
            EXPECT_EQ(e.errorText().substr(0, c.report.size()), c.report) << c.label << ": " << e.errorText();
            EXPECT_EQ(e.usageRequest(), c.report.empty()) << c.label;
        }
    }
}

// One option, a value it must refuse and the wording of its range.
struct OutOfRange {
    const char *option;
    const char *value;
    const char *accepted; // the range as the message words it
};

// Every number outside its option's range, not finite or a count beyond its
// bound, is refused naming the option, the range and the value.
TEST(KestraDefinition, ValuesOutsideTheirRangeAreRefused)
{
    // The rows sit just past a bound (21, 1001, 10001), far past it, or where conversion itself
    // fails: 1e999 overflows a double and -2147483649 is one below the smallest 32-bit integer.
    // Those too must be reported as out of range, neither wrapped around nor called unreadable.
    // NaN needs care because each ordered comparison with it is false, so a test for "below or
    // above" would let it pass.
    const std::vector<OutOfRange> cases = {
        {"-R", "1e30", "step sizes above 0 and at most 1"},
        {"-R", "-1", "step sizes above 0 and at most 1"},
        {"-R", "0", "step sizes above 0 and at most 1"},
        {"-R", "nan", "step sizes above 0 and at most 1"},
        {"-R", "1e999", "step sizes above 0 and at most 1"},
        {"-R", "1e-50", "step sizes above 0 and at most 1"}, // 0 in single precision
        {"-c", "-1e30", "weights between 0 and 1"},
        {"-c", "inf", "weights between 0 and 1"},
        {"-t", "5", "point similarities between 0 and 1"},
        {"-t", "-0.1", "point similarities between 0 and 1"},
        {"-m", "1.5", "region similarities between 0 and 1"},
        {"-a", "NaN", "affine degrees between 0 and 1"},
        {"-C", "2", "confidences between 0 and 1"},
        {"-i", "100000000,1,1", "iteration counts between 0 and 1000"},
        {"-i", "1,1,1001", "iteration counts between 0 and 1000"},
        {"-i", "99999999999", "iteration counts between 0 and 1000"},
        {"-p", "0.5,100000000", "smoothing factors between 0 and 1 and pass counts between 0 and 20"},
        {"-p", "-inf", "smoothing factors between 0 and 1 and pass counts between 0 and 20"},
        {"-A", "100000000", "base counts between 0 and 10"},
        {"-E", "21", "pass counts between 0 and 20"},
        {"-v", "0.05", "voxel-size factors between 0.1 and 10"},
        {"-v", "1,1,inf", "voxel-size factors between 0.1 and 10"},
        {"-X", "64,64,5000", "image sizes between 1 and 4096"},
        {"-r", "-1", "search ranges between 0 and 39"},
        {"-fs", "-1", "values between 0 and 10000"},
        {"-b", "10001", "values between 0 and 10000"},
        {"-tps_l", "-2147483649", "values between 0 and 10000"},
        {"-l", "-inf", "values between 0 and 1000"},
        {"-tps_e", "nan", "values between 0 and 1000"},
    };
    for (const OutOfRange &c : cases) {
        Definition_of_KESTRA d;
        const std::string label = std::string(c.option) + " " + c.value;
        try {
            d.ObtainParm(withFiles({c.option, c.value}), 3);
            ADD_FAILURE() << label << ": accepted";
        } catch (const KestraArgumentError &e) {
            // The whole text is compared, including the final newline. The value is quoted as it
            // was typed, so a list with one bad component appears complete: "0.5,100000000" and
            // not just the second part.
            EXPECT_EQ(e.errorText(), "\nError: option [" + std::string(c.option) + "] accepts " + c.accepted +
                                         ", got [" + c.value + "].\n")
                << label;
        }
    }
}

// The ends of every range are accepted, and so is every default as the
// listing shows it (the vectors of the longitudinal engine: above).
TEST(KestraDefinition, RangesHoldTheirEndsAndTheDefaults)
{
    // Bounds are inclusive, with one exception seen above: a step size of 0 is refused, so -R is
    // tried at its upper end alone. Lists test both ends at once, such as 39,0 for -r and 4096,1
    // for -X.
    const Definition_of_KESTRA a = parsed({"-R", "1", "-t", "0", "-m", "1", "-i", "1000,0,1000", "-p", "1,20", "-A",
                                           "10", "-E", "20", "-v", "0.1,10", "-X", "4096,1", "-r", "39,0", "-c", "0"});
    EXPECT_FLOAT_EQ(a.Deform_RATE, 1.0f);
    EXPECT_EQ(a.iter[0], 1000);
    EXPECT_EQ(a.iter[1], 0);
    EXPECT_EQ(a.DfmSmthTimes, 20);
    EXPECT_FLOAT_EQ(a.VoxelSize[1], 10.0f);
    EXPECT_EQ(a.ImageSizeX, 4096);
    EXPECT_EQ(a.search_resolution[0], 39);
    const Definition_of_KESTRA defaults;
    // Feeds each default through the parser as the text that the help shows. This catches a
    // default outside its own range and a display form that the parser cannot read back. A new
    // option with a quantity is covered without a change here.
    for (const KestraOption &o : KestraOptions()) {
        // Options without a quantity have no range to describe or to test.
        if (!o.quantity)
            continue;
        EXPECT_FALSE(KestraRangeText(o).empty()) << o.name;
        Definition_of_KESTRA d;
        EXPECT_NO_THROW(d.ObtainParm(withFiles({o.name, o.show(defaults)}), 3)) << o.name << " " << o.show(defaults);
    }
}

// The exception carries separate pieces: what() is the bare message, without the "Error:" prefix
// and line breaks that errorText() has, and program() is the name for the usage line.
TEST(KestraDefinition, ReportEndsWithTheUsageLine)
{
    Definition_of_KESTRA d;
    try {
        // The parse reaches the options, so the program name has already lost its folder when -Q
        // is refused.
        d.ObtainParm({"/opt/bin/KESTRA_Dev", "t", "s", "r", "-Q"}, 3);
        FAIL() << "accepted";
    } catch (const KestraArgumentError &e) {
        EXPECT_STREQ(e.what(), "unknown option [-Q]");
        EXPECT_EQ(e.program(), "KESTRA_Dev");
        EXPECT_EQ(KestraArgumentError::usageLine(e.program()), "\n Usage: KESTRA_Dev Template_File Subject_Seg_File ");
    }
    // With the index at the end, the first entry is named unchanged.
    try {
        // Index 4 lies past the four entries. The refusal comes before the name is shortened, so
        // the full path is reported.
        d.ObtainParm({"/opt/bin/KESTRA_Dev", "t", "s", "r"}, 4);
        FAIL() << "accepted";
    } catch (const KestraArgumentError &e) {
        EXPECT_EQ(e.program(), "/opt/bin/KESTRA_Dev");
    }
    // PrintUsage leaves by exception rather than ending the process, so a caller can handle it.
    EXPECT_THROW(PrintUsage("x"), KestraArgumentError);
}

// Follows the options from their table through a command line to the record: the names and their
// order, the help text, the parse, the arguments handed on and finally ObtainParm.
TEST(KestraOptionTable, EveryOptionIsListedWithItsDefault)
{
    // The order counts as well as the names, since entries are compared by position. A new option
    // has to be added here at the same place.
    const std::vector<std::string> names = {"-R", "-v",  "-fs", "-r", "-i", "-a",     "-m",     "-t",  "-e",
                                            "-c", "-F",  "-E",  "-N", "-U", "-X",     "-C",     "-O",  "-B",
                                            "-Y", "-T",  "-D",  "-h", "-p", "-S",     "-A",     "-TPS", "-b",
                                            "-l", "-l2", "-o",  "-n", "-tps_e", "-tps_l", "-MT", "-MS"};
    // ASSERT is needed because the loop reads both lists up to names.size().
    ASSERT_EQ(KestraOptions().size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(KestraOptions()[i].name, names[i]) << i;
    // On a command line: every option but -h in the command's table, its help
    // showing the default, and what was given handed on for ObtainParm.
    KestraCommandLine engine;
    bool verbose = false;
    OptionTable table("Usage: test [options]\n");
    table.flag("--verbose", &verbose, "a command option");
    // Adds the engine's options to a table that already holds one of the command's own, so both
    // kinds are parsed together.
    engine.addTo(table, "Engine options:");
    const std::string help = table.help();
    // Each piece is searched on its own, so the layout between them is free. The parentheses show
    // defaults, for example (1,1,1.5) for the voxel size.
    for (const char *line : {"  -r R0,R1,R2", "each between 0 and 39 (4,4,4)", "  -v X,Y,Z", "(1,1,1.5)", "  -p F,P",
                             "F between 0 and 1, P between 0 and 20 (0.5,1)", "above 0 and at most 1 (0.05)",
                             "  -X X,Y,Z", "(256,256,124)", "  -c WEIGHT", "(0.1)", "  -D DIR", "(./)", "  -TPS",
                             "  -tps_l N", "Engine options:"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
    // Mixes switches, options with values, a repeated -r and the command's own --verbose among the
    // engine's options.
    ASSERT_TRUE(table.parse(std::vector<std::string>{"-B", "-r", "6,5", "--verbose", "-l2", "0.5", "-r", "7", "-TPS"}));
    EXPECT_TRUE(verbose);
    // The engine's options come back as a plain argument list without the program and file
    // entries. Those are put in front below, so that index 3 again points at the result file.
    // ObtainParm would refuse --verbose as unknown, so the list must not contain it.
    const std::vector<std::string> given = engine.arguments();
    Definition_of_KESTRA d;
    std::vector<std::string> args = {"p", "t", "s", "r"};
    args.insert(args.end(), given.begin(), given.end());
    d.ObtainParm(args, 3);
    EXPECT_TRUE(d.BigVentricle);
    EXPECT_TRUE(d.UseTPS);
    EXPECT_FLOAT_EQ(d.TPS_l2, 0.5f);
    EXPECT_EQ(d.search_resolution[0], 7); // the later -r wins, the earlier one's second value stays
    EXPECT_EQ(d.search_resolution[1], 5);
    // An unknown option is refused by the command's table with its own exception type, before
    // ObtainParm is involved.
    EXPECT_THROW(table.parse(std::vector<std::string>{"-Q"}), UsageError);
}

// ParseCommand both fills the engine's record and prints it, so the test looks at the return
// value, the record and the console text.
TEST(KestraParseCommand, PrintsTheParameterBlockAndReturnsTrue)
{
    HE_ALG_Registration engine;
    testing::internal::CaptureStdout();
    const bool ok = engine.ParseCommand(withFiles({"-B", "-S", "-i", "7,8,9"}), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    // The last of the three counts is checked in the record, because the printed block shows just
    // the first one, 7.
    EXPECT_EQ(engine.Record().iter[2], 9);
    // The text is matched literally, including its spelling, spaces and line breaks. Where a piece
    // spans two lines, such as the iteration count and the step size, it also fixes that one
    // directly follows the other.
    for (const char *line : {"#############Print Parameters ####################################\n",
                             " search_resolution = (4 4 4)\n", "iter = 7\n Deform_RATE=0.050000\n",
                             " Pont similarity = 0.800000\n", " No Original Image Inputed.\n", "  big ventricle",
                             " Image size = (256 256 124)\n", " Will not output temporary warping results.\n",
                             " DfmSmthCoeff=0.500000, DfmSmthTimes=1\n\n",
                             "Soft correspondence detection will be used.\nAdditionSmth = 3.000000\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // A flag that was not given leaves no line in the block, in contrast to the big ventricle line
    // that -B produces.
    EXPECT_EQ(out.find("YoungBrain"), std::string::npos);
}

} // namespace
