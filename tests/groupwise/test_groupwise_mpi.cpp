// `orvane-cli groupwise` spread over several processes with mpirun: every
// result is byte for byte the one a single process writes, whatever the
// number of processes (shares of unequal size included), and a subject that
// fails on a process other than the root ends every process with that
// subject's message and status 1.
#include "OutputNames.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kN = 32; // the smallest size a three-level run takes

// Open MPI refuses to start as root without these; oversubscribing lets three
// processes share the machine's cores.
void AllowMpirunHere()
{
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 0);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 0);
}

// `orvane-cli groupwise ARGS`, alone (processes 0) or under mpirun -np processes,
// ended by force after a generous limit so that a hang fails instead of blocking.
ProgramRun Groupwise(const TempDir &tmp, int processes, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"/usr/bin/timeout", "-s", "KILL", "300"};
    if (processes > 0) {
        AllowMpirunHere();
        all.insert(all.end(), {ORVANE_MPIEXEC, "--oversubscribe", "-np", std::to_string(processes)});
    }
    all.insert(all.end(), {ORVANE_CLI_PATH, "groupwise"});
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(tmp, all);
}

// A sample group of `subjects` phantoms of kN^3 voxels in dir (orvane-cli
// sample): header paths of the label volumes, or of the grey-value volumes.
std::vector<std::string> SampleGroup(const TempDir &tmp, int subjects, bool grey)
{
    const std::string dir = tmp.file("group");
    const ProgramRun r = RunProgram(tmp, {ORVANE_CLI_PATH, "sample", "--out", dir, "--subjects",
                                          std::to_string(subjects), "--size", std::to_string(kN),
                                          std::to_string(kN), std::to_string(kN)});
    if (r.status != 0)
        throw std::runtime_error("orvane-cli sample failed: " + r.err);
    std::vector<std::string> headers;
    for (int i = 1; i <= subjects; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/subject%02d_%s.hdr", i, grey ? "t1" : "seg");
        headers.push_back(dir + name);
    }
    return headers;
}

// Every result file of a run (the log and run record say how it ran).
std::vector<std::string> ResultFiles(int subjects)
{
    std::vector<std::string> files = GroupwiseOutputFiles(subjects);
    for (int i = 1; i <= subjects; ++i)
        files.push_back(WarpedHeaderName(i));
    return files;
}

struct SpreadCase {
    const char *method;
    int subjects;
    int iterations;
    std::vector<int> processes; // each compared with one process
};

void PrintTo(const SpreadCase &c, std::ostream *os)
{
    *os << c.method << ", " << c.subjects << " subjects, " << c.iterations << " iterations";
}

class GroupwiseMpi : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(GroupwiseMpi, EveryResultIsTheSingleProcessResult)
{
    const SpreadCase &c = GetParam();
    const bool intensity = std::string(c.method) == "intensity";
    TempDir tmp;
    const std::vector<std::string> headers = SampleGroup(tmp, c.subjects, intensity);
    auto args = [&](const std::string &out) {
        std::vector<std::string> a = {"--method", c.method, "--iterations", std::to_string(c.iterations), "--out", out};
        a.insert(a.end(), headers.begin(), headers.end());
        return a;
    };

    const ProgramRun alone = Groupwise(tmp, 0, args(tmp.file("alone")));
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const int p : c.processes) {
        const std::string out = tmp.file("np" + std::to_string(p));
        const ProgramRun spread = Groupwise(tmp, p, args(out));
        ASSERT_EQ(spread.status, 0) << p << " processes\n" << spread.out << spread.err;
        EXPECT_NE(spread.out.find("Spread over " + std::to_string(p) + " processes: "), std::string::npos)
            << spread.out;
        for (const std::string &f : ResultFiles(c.subjects)) {
            const std::string a = SlurpFile(tmp.file("alone/" + f)), b = SlurpFile(out + "/" + f);
            EXPECT_FALSE(a.empty()) << f;
            EXPECT_TRUE(a == b) << f << " differs with " << p << " processes";
        }
        EXPECT_TRUE(fs::exists(out + "/run.json"));
    }
}

// Five iterations reach the late part of a level (driving voxels chosen again,
// no mean removal); three processes share four subjects as 2, 1, 1.
INSTANTIATE_TEST_SUITE_P(Methods, GroupwiseMpi,
                         ::testing::Values(SpreadCase{"segment", 4, 5, {2, 3}}, SpreadCase{"intensity", 5, 1, {2}}),
                         [](const auto &info) { return std::string(info.param.method); });

TEST(GroupwiseMpiFailure, SubjectOfAnotherProcessEndsTheWholeRunWithItsMessage)
{
    TempDir tmp;
    const std::vector<std::string> headers = SampleGroup(tmp, 4, false);
    // Subject 4, on the second process, has no tissue: its driving voxels
    // cannot carry the affine fit.
    const std::string image = headers[3].substr(0, headers[3].size() - 4) + ".img";
    const size_t bytes = fs::file_size(image);
    fs::remove(image);
    std::ofstream(image, std::ios::binary) << std::string(bytes, '\0');
    std::vector<std::string> args = {"--iterations", "2", "--out", tmp.file("out")};
    args.insert(args.end(), headers.begin(), headers.end());

    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r = Groupwise(tmp, 2, args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(seconds, 120.0);
    const std::string message = "Subject 4 (" + headers[3] + ") has too few driving voxels";
    const size_t at = r.err.find(message);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << "reported once:\n" << r.err;
    EXPECT_FALSE(fs::exists(tmp.file("out/" + Subj2CommonFieldName("", 1))));
}

} // namespace
