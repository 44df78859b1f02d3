// orvane-bench on tiny generated groups: the report's lines, the JSON file, the
// output checksum recomputed from the files, and the refusal of bad options.
// Nothing here looks at the times.
#include "Fnv1a64.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the benchmark executable through the shell and checks what it leaves behind: exit status,
// report, error text, JSON and output files. runBench quotes the arguments, sends both streams to
// files in the test's TempDir and reads them back into a Result. The tests cut the report into
// method sections, pull figures out with regular expressions, and compare the printed checksum
// with one computed from the files on disk. Runs that share a TempDir overwrite the same two
// stream files, so each Result keeps its own copies.
struct Result {
    // Stays -1 unless the command exited normally, so it equals neither 0 nor 1, the two codes the
    // tests expect.
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, just like an empty file; callers must check
// for content themselves.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Within single quotes the shell expands nothing. An embedded quote has to close the string, add
// an escaped quote and reopen it: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Result runBench(const TempDir &tmp, const std::vector<std::string> &args)
{
    std::string cmd = quote(ORVANE_BENCH_PATH);
    for (const auto &a : args)
        cmd += " " + quote(a);
    const std::string out = tmp.file("stdout.txt"), err = tmp.file("stderr.txt");
    cmd += " >" + quote(out) + " 2>" + quote(err);
    Result r;
    const int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so it must be unpacked before it can
    // be compared with 0 or 1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// FNV-1a 64 over the files in order, written independently of the benchmark.
std::string fnv1a64(const std::vector<std::string> &files)
{
    std::string all;
    for (const auto &f : files) {
        const std::string bytes = slurp(f);
        // An empty file adds no bytes to the hash, so it is reported by name here rather than only
        // as a checksum mismatch.
        EXPECT_FALSE(bytes.empty()) << f;
        all += bytes;
    }
    return Fnv1a64Hex(all);
}

// The benchmark's output files of one method, in its checksum order.
std::vector<std::string> outputsOf(const std::string &dir, int subjects)
{
    std::vector<std::string> files;
    for (int i = 1; i <= subjects; ++i) {
        // Two digits, padded with zero: subject 1 gives na01.
        char n[16];
        std::snprintf(n, sizeof n, "na%02d", i);
        // The hash depends on byte order, so the order within a subject (both fields, then the
        // warped image) matters as much as the order of subjects.
        files.push_back(dir + "/" + n + "_deform.Subj2Common");
        files.push_back(dir + "/" + n + "_deform.Common2Subj");
        files.push_back(dir + "/" + n + "_warped.img");
    }
    return files;
}

// The section of the report that belongs to one method.
std::string section(const std::string &report, const std::string &method)
{
    // The newline in the search text makes the whole method name match, not just its beginning.
    const auto start = report.find("Method: " + method + "\n");
    // An absent method gives an empty string, which the segment-only test uses to show that no
    // intensity section was printed.
    if (start == std::string::npos)
        return "";
    // The section stops before the next method heading; the last one runs to the end of the
    // report.
    const auto end = report.find("\nMethod: ", start + 1);
    return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Returns only the 16 hex digits. The file and byte counts must be present for a match but are
// dropped, and no match gives an empty string.
std::string checksumIn(const std::string &text)
{
    std::smatch m;
    static const std::regex re("checksum: +fnv1a64 ([0-9a-f]{16}) \\((\\d+) files, (\\d+) bytes\\)");
    return std::regex_search(text, m, re) ? m[1].str() : "";
}

// The before and after Dice of one tissue row, e.g. "white matter (250)".
bool diceRow(const std::string &text, const std::string &tissue, double &before, double &after)
{
    std::smatch m;
    // The parentheses in a tissue name are escaped, so "(250)" matches literally. Unescaped they
    // would form a capture group and shift the two figures away from m[1] and m[2].
    const std::regex re("\\n  " + std::regex_replace(tissue, std::regex("[()]"), "\\$&") +
                        " +([0-9.]+) +([0-9.]+)\\n");
    if (!std::regex_search(text, m, re))
        return false;
    before = std::stod(m[1].str());
    after = std::stod(m[2].str());
    return true;
}

const char *kRows[] = {"grid", "reading", "attributes", "correspondence", "dense field", "mean removal",
                       "inversion", "writing", "other", "level"};
const char *kTissues[] = {"white matter (250)", "grey matter (150)", "ventricles (50)"};

// A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
void expectFullSection(const std::string &sec)
{
    ASSERT_FALSE(sec.empty());
    for (const char *row : kRows)
        EXPECT_TRUE(std::regex_search(sec, std::regex(std::string("\\n  ") + row + " +[0-9]")))
            << "missing row " << row << " in\n" << sec;
    EXPECT_TRUE(std::regex_search(sec, std::regex("total time: +[0-9.]+ s")));
    EXPECT_TRUE(std::regex_search(sec, std::regex("peak memory: +[0-9.]+ MB")));
    for (const char *t : kTissues) {
        double before = -1, after = -1;
        ASSERT_TRUE(diceRow(sec, t, before, after)) << t << " in\n" << sec;
        EXPECT_GT(before, 0.0) << t;
        EXPECT_LE(before, 1.0) << t;
        EXPECT_GT(after, 0.0) << t;
        EXPECT_LE(after, 1.0) << t;
    }
}

// Three subjects, X 64, Y 64, Z 32. The expected file counts, byte totals and grid sizes below
// follow from these numbers.
const std::vector<std::string> kTinyGroup = {"--subjects", "3", "--size", "64", "64", "32"};

TEST(Bench, SegmentRunReportsEveryFigureAndTheChecksumOfItsFiles)
{
    TempDir tmp;
    const std::string work = tmp.file("work"), json = tmp.file("report.json");
    std::vector<std::string> args = kTinyGroup;
    args.insert(args.end(), {"--method", "segment", "--iterations", "1", "--work", work, "--json", json});
    const Result r = runBench(tmp, args);
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_NE(r.out.find("ORVANE groupwise benchmark\n"), std::string::npos);
    EXPECT_NE(r.out.find("subjects:    3, 64x64x32 voxels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("iterations:  1 per level"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("threads: +[1-9][0-9]* \\(omp_get_max_threads\\)")));
    EXPECT_EQ(section(r.out, "intensity"), "");
    const std::string sec = section(r.out, "segment");
    expectFullSection(sec);
    // Each of the three levels doubles the grid along every axis, ending at full size.
    EXPECT_TRUE(std::regex_search(sec, std::regex("grid +16x16x8 +32x32x16 +64x64x32")));
    // 64 x 64 x 32 is 131072 voxels. A subject has two fields of 12 bytes per voxel and an image
    // of 1 byte, so 25 x 131072 = 3276800 bytes, and three subjects give 9830400.
    EXPECT_NE(sec.find("(9 files, 9830400 bytes)"), std::string::npos) << sec;
    // The engines' diagnostics go to the log, not into the report.
    EXPECT_EQ(r.out.find("Total brain point number"), std::string::npos);
    EXPECT_NE(slurp(work + "/segment/engine.log").find("Total brain point number"), std::string::npos);

    const std::string sum = checksumIn(sec);
    // Stops here if no checksum was found, since the JSON check below builds its search text from
    // it.
    ASSERT_EQ(sum.size(), 16u) << sec;
    EXPECT_EQ(sum, fnv1a64(outputsOf(work + "/segment", 3)));

    const std::string j = slurp(json);
    EXPECT_NE(j.find("\"checksum\": \"fnv1a64:" + sum + "\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"method\": \"segment\""), std::string::npos);
    EXPECT_NE(j.find("\"checksum_stable\": true"), std::string::npos);
    for (const char *key : {"\"reading\":", "\"attributes\":", "\"correspondence\":", "\"dense_field\":",
                            "\"mean_removal\":", "\"inversion\":", "\"writing\":", "\"total_seconds\":",
                            "\"peak_memory_mb\":", "\"dice_before\": {", "\"dice_after\": {"})
        EXPECT_NE(j.find(key), std::string::npos) << key;
    EXPECT_EQ(j.find("null"), std::string::npos) << j;
}

// A preset with the refinement stage: the run ends normally (the stage comes
// after the three levels), the report gives the stage apart from the levels,
// and the checksum is that of the refined files.
TEST(Bench, PresetWithTheRefinementStageReportsTheStage)
{
    TempDir tmp;
    const std::string work = tmp.file("work");
    std::vector<std::string> args = kTinyGroup;
    args.insert(args.end(), {"--method", "segment", "--preset", "fast", "--iterations", "1", "--finest-iterations", "1", "--refine", "2",
                             "--work", work});
    const Result r = runBench(tmp, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sec = section(r.out, "segment");
    EXPECT_TRUE(std::regex_search(
        sec, std::regex("refinement stage: +[0-9.]+ s \\(reading [0-9.]+, refinement [0-9.]+, inversion [0-9.]+, "
                        "writing [0-9.]+\\)")))
        << sec;
    EXPECT_EQ(checksumIn(sec), fnv1a64(outputsOf(work + "/segment", 3)));
}

// The first run exists to generate the group; the second reads it through --data, so its three
// subjects come from kTinyGroup.
TEST(Bench, BothMethodsOnAnExistingGroupWithoutIterationsKeepTheOverlap)
{
    TempDir tmp;
    // First an untimed-quality run only to lay down a group in a known place.
    const std::string first = tmp.file("first");
    std::vector<std::string> gen = kTinyGroup;
    gen.insert(gen.end(), {"--method", "segment", "--iterations", "0", "--work", first});
    ASSERT_EQ(runBench(tmp, gen).status, 0);

    const std::string work = tmp.file("work");
    const Result r = runBench(tmp, {"--data", first + "/group", "--method", "both", "--iterations", "0",
                                    "--repeat", "2", "--work", work});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("repeat:      2 (figures are medians)"), std::string::npos) << r.out;
    for (const char *method : {"segment", "intensity"}) {
        SCOPED_TRACE(method);
        const std::string sec = section(r.out, method);
        expectFullSection(sec);
        // Zero fields carry every label volume through unchanged.
        for (const char *t : kTissues) {
            double before = 0, after = 0;
            // Both values start at 0 and would compare equal, so a missing row has to stop the
            // test first.
            ASSERT_TRUE(diceRow(sec, t, before, after));
            EXPECT_EQ(before, after) << t;
        }
        EXPECT_NE(sec.find("checksum stable:       yes over 2 runs"), std::string::npos) << sec;
        EXPECT_EQ(checksumIn(sec), fnv1a64(outputsOf(work + "/" + method, 3)));
    }
    // The intensity engine warps grey values, the segment engine labels.
    EXPECT_NE(checksumIn(section(r.out, "segment")), checksumIn(section(r.out, "intensity")));
}

TEST(Bench, RefusesBadInputBeforeAnyWork)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    TempDir tmp;
    // Each case should trip just the rule it names: 24 24 24 has square slices, so only the
    // minimum size is broken, while 64 48 32 is large enough but not square.
    const Case cases[] = {
        {{"--method", "affine"}, "--method expects segment, intensity or both"},
        {{"--iterations", "-1"}, "--iterations must lie between 0 and 1000"},
        // Every groupwise setting, as the groupwise command declares it.
        {{"--point-similarity", "nan"}, "--point-similarity must lie between 0 and 1, got 'nan'"},
        {{"--refine", "201"}, "--refine must lie between 0 and 200"},
        {{"--repeat", "0"}, "--repeat must lie between 1 and 100"},
        {{"--subjects", "1"}, "--subjects must lie between 2 and 99"},
        {{"--size", "24", "24", "24"}, "--size X must lie between 32 and 1024"},
        {{"--size", "64", "48", "32"}, "--size needs square slices"},
        {{"--data", tmp.file("missing")}, "not a directory"},
        {{"--data", tmp.path().string(), "--seed", "3"}, "apply to the generated group only"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--iterations"}, "--iterations needs a value"},
    };
    for (const Case &c : cases) {
        const Result r = runBench(tmp, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal must leave standard output empty; the message belongs on standard error.
        EXPECT_EQ(r.out, "") << c.message;
    }
}

TEST(Bench, ThreadsOptionPrintsTheOpenMPThreadCount)
{
    TempDir tmp;
    const Result r = runBench(tmp, {"--threads"});
    ASSERT_EQ(r.status, 0);
    // regex_match covers the entire output, so any text besides one positive number and its
    // newline fails.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[1-9][0-9]*\n"))) << r.out;
}

} // namespace
