// orvane-pairwise-bench on tiny generated pairs: the report's rows, fields
// kept for cmp whose checksums the report gives, one and several threads
// giving the same fields, and refused options. Nothing here looks at times.
#include "Fnv1a64.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

// The thread count travels through the environment, which the started program inherits. It is set
// before the run and removed afterwards, so one test's count does not reach the next run. With an
// empty count the variable is left alone until the run is over, then removed as well.
ProgramRun bench(const TempDir &tmp, std::vector<std::string> args, const std::string &threads = "")
{
    if (!threads.empty())
        setenv("OMP_NUM_THREADS", threads.c_str(), 1);
    args.insert(args.begin(), ORVANE_PAIRWISE_BENCH_PATH);
    ProgramRun r = RunProgram(tmp, args);
    unsetenv("OMP_NUM_THREADS");
    return r;
}

// Returns the checksums in the order of the report, so entry 0 belongs to pair 1. The pattern
// takes exactly 16 lowercase hex digits, and a report without a match gives an empty list.
std::vector<std::string> checksums(const std::string &report)
{
    std::vector<std::string> out;
    static const std::regex re("field checksum: +fnv1a64 ([0-9a-f]{16})");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

TEST(PairwiseBench, ReportsEveryPairAndKeepsItsField)
{
    TempDir tmp;
    const std::string work = tmp.file("work");
    // The grid row expected below follows from this size by halving: 48x48x24, 24x24x12, 12x12x6.
    const ProgramRun r = bench(tmp, {"--size", "48", "48", "24", "--pairs", "2", "--work", work, "-i", "2,2,2", "-N"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *row : {"Pair 1: subject02_seg.hdr -> subject01_seg.hdr (48x48x24)", "Pair 2: subject03_seg.hdr",
                            "  grid                      12x12x6   24x24x12   48x48x24", "  forces ", "  search ",
                            "  affine ", "  smoothing ", "  white matter (250) ", "folded voxels:", "peak memory:",
                            "engine args: -i 2,2,2 -N", "Mean over 2 pairs"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row;
    const std::vector<std::string> sums = checksums(r.out);
    // Stops the test here if a checksum is missing, since both entries are indexed next.
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_EQ(sums[0], Fnv1a64Hex(SlurpFile(work + "/pair01/field")));
    EXPECT_EQ(sums[1], Fnv1a64Hex(SlurpFile(work + "/pair02/field")));
    // Three 4-byte floats per voxel: 12 * 55296 = 663552 bytes.
    EXPECT_EQ(std::filesystem::file_size(work + "/pair01/field"), 12u * 48 * 48 * 24);
}

TEST(PairwiseBench, PairsAtOnceGiveTheFieldsOfOneThread)
{
    TempDir tmp;
    const std::vector<std::string> args = {"--size", "48", "48", "24", "--pairs", "3", "--parallel", "-i", "2,2,2",
                                           "-N", "-B"};
    const ProgramRun one = bench(tmp, args, "1");
    const ProgramRun two = bench(tmp, args, "2");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.out.find("all at once in one OpenMP loop"), std::string::npos);
    // Without this count, two reports lacking checksums would compare equal below.
    EXPECT_EQ(checksums(one.out).size(), 3u);
    EXPECT_EQ(checksums(one.out), checksums(two.out));
}

TEST(PairwiseBench, RefusesBadOptions)
{
    TempDir tmp;
    for (const auto &[args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-r", "40"}, "option [-r] accepts search ranges"},
             {{"-Q"}, "unknown option '-Q'"},
             {{"--pairs", "0"}, "--pairs"},
             {{"--pair", "a.hdr", "b.hdr", "--seed", "3"}, "apply to the generated group only"},
             {{"--size", "64", "32", "32"}, "square slices"}}) {
        // The message may stand anywhere in the error output; for zero pairs, naming the option is
        // enough.
        const ProgramRun r = bench(tmp, args);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_NE(r.err.find(message), std::string::npos) << message << ": " << r.err;
    }
}

} // namespace
