// The failure types of the data layer: their reports, their streams, and the
// collection of a failure thrown inside an OpenMP loop.
#include "common.h"
#include "errors.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <omp.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks that failures of the data layer put the right text on the right stream, and that they
// keep their type when carried out of an OpenMP loop. ReportOf captures both streams around
// printReport, so a test can compare the full text and also require the other stream to be empty.
// The parallel tests pass throwing lambdas to run inside the loop and call rethrow only after it,
// because an exception must not leave an OpenMP region.
struct Report {
    std::string out, err;
};

Report ReportOf(const OrvaneError &e)
{
    // GoogleTest allows one active capture per stream, so both are started and both are ended
    // here; a capture left open would break the next test that starts its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    e.printReport();
    Report r;
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

} // namespace

TEST(Errors, MyopenOfMissingFileReportsPathAndSystemTextOnStderr)
{
    TempDir dir;
    const std::string path = dir.file("nowhere/subj1.img");
    try {
        myopen(path.c_str(), "rb");
        FAIL() << "missing file opened";
    } catch (const OrvaneError &base) {
        // Catching the base and then casting shows both that the thrown object is a FileError and
        // that its report works through a base reference.
        const FileError *e = dynamic_cast<const FileError *>(&base);
        ASSERT_NE(e, nullptr) << "a FileError";
        Report r = ReportOf(base);
        EXPECT_EQ(r.err, path + ": No such file or directory\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(base.message(), path + ": No such file or directory");
    }
}

TEST(Errors, MyopenOpensWithTheGivenMode)
{
    TempDir dir;
    const std::string path = dir.file("made.txt");
    FILE *f = myopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    f = myopen(path.c_str(), "rb");
    // Three bytes are read into four zeroed ones, so the last stays as the terminator the string
    // comparison needs.
    char buf[4] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
    std::fclose(f);
    EXPECT_STREQ(buf, "abc");
    // A directory cannot be opened for writing.
    try {
        myopen(dir.path().string().c_str(), "wb");
        ADD_FAILURE() << "directory opened for writing";
    } catch (const FileError &e) {
        EXPECT_EQ(e.systemText(), "Is a directory");
    }
}

TEST(Errors, FileErrorFromErrno)
{
    // fromErrno reads the global errno, so nothing that could change it may come between this
    // assignment and the call.
    errno = EACCES;
    FileError e = FileError::fromErrno("/x/y.hdr");
    EXPECT_EQ(e.path(), "/x/y.hdr");
    EXPECT_EQ(e.systemText(), "Permission denied");
    EXPECT_EQ(ReportOf(e).err, "/x/y.hdr: Permission denied\n");

    // This constructor takes its text directly, for failures such as a short file for which the
    // system has no error code.
    FileError plain("a.img", "file is shorter than expected");
    Report r = ReportOf(plain);
    EXPECT_EQ(r.err, "a.img: file is shorter than expected\n");
    EXPECT_EQ(r.out, "");
}

TEST(Errors, NumericalErrorIsThreeLinesOnStderr)
{
    NumericalError e("gaussj: Singular Matrix-1");
    EXPECT_EQ(e.detail(), "gaussj: Singular Matrix-1");
    Report r = ReportOf(e);
    EXPECT_EQ(r.err, "Numerical Recipes run-time error...\ngaussj: Singular Matrix-1\n...now exiting to system...\n");
    EXPECT_EQ(r.out, "");
    // The same three-line text can be had without an error object, from the detail string alone.
    EXPECT_EQ(NumericalError::reportText("allocation failure in CreateMatrix()"),
              "Numerical Recipes run-time error...\nallocation failure in CreateMatrix()\n"
              "...now exiting to system...\n");
}

TEST(Errors, MatrixShapeErrorIsOneLineOnStdout)
{
    MatrixShapeError e;
    Report r = ReportOf(e);
    EXPECT_EQ(r.out, "Matrix operation error!\n");
    EXPECT_EQ(r.err, "");
}

TEST(ParallelFailureTest, FirstExceptionInLoopIsRethrownAfterIt)
{
    const int n = 64;
    // Each iteration writes only its own int, so threads never touch the same element. A
    // vector<bool> would pack neighbours into shared words and make these writes race.
    std::vector<int> done(n, 0);
    ParallelFailure failure;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
        // The throw leaves the lambda before done[17] is set, and run keeps the exception from
        // reaching the loop, so the thread's remaining iterations still execute.
        failure.run([&] {
            if (i == 17)
                throw FileError("subject17.img", "No such file or directory");
            done[i] = 1;
        });
    }
    // Every other iteration ran to completion.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(done[i], i == 17 ? 0 : 1) << i;
    try {
        failure.rethrow();
        FAIL() << "the failure was lost";
    } catch (const FileError &e) {
        EXPECT_EQ(e.path(), "subject17.img");
    }
}

TEST(ParallelFailureTest, NoFailureRethrowsNothing)
{
    ParallelFailure failure;
    int sum = 0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
    // The lambda captures the thread's private reduction copy by reference; the copies are added
    // up after the loop, 0 + 1 + ... + 9 = 45.
    for (int i = 0; i < 10; ++i)
        failure.run([&] { sum += i; });
    EXPECT_NO_THROW(failure.rethrow());
    EXPECT_EQ(sum, 45);
}

TEST(ParallelFailureTest, OneOfManyFailuresSurvivesWithItsType)
{
    // Asks the runtime not to shrink the team, so that the four requested threads really compete
    // to record a failure.
    omp_set_dynamic(0);
    const int n = 40;
    ParallelFailure failure;
#pragma omp parallel for schedule(static) num_threads(4)
    for (int i = 0; i < n; ++i) {
        failure.run([&] {
            // Odd indices throw one type; 0, 10, 20 and 30 throw the other. With four threads the
            // static schedule gives each ten consecutive indices, so every thread begins with a
            // "ten" failure and meets an odd one next. Which is kept depends on timing, hence the
            // two handlers below.
            if (i % 2)
                throw NumericalError("odd " + std::to_string(i));
            if (i % 10 == 0)
                throw std::runtime_error("ten " + std::to_string(i));
        });
    }
    try {
        failure.rethrow();
        FAIL() << "no failure rethrown";
    } catch (const NumericalError &e) {
        // The number starts after the four characters of "odd ", so "odd 7" gives 7.
        int i = std::stoi(e.detail().substr(4));
        EXPECT_EQ(i % 2, 1);
    } catch (const std::runtime_error &e) {
        std::string what = e.what();
        ASSERT_EQ(what.rfind("ten ", 0), 0u) << what;
    }
    // Rethrowing again gives the same failure, not a later one.
    std::string first, second;
    try { failure.rethrow(); } catch (const std::exception &e) { first = e.what(); }
    try { failure.rethrow(); } catch (const std::exception &e) { second = e.what(); }
    EXPECT_EQ(first, second);
    // Two calls that threw nothing would leave both strings empty and equal, so the comparison
    // above needs this check as well.
    EXPECT_FALSE(first.empty());
}

TEST(ParallelFailureTest, SerialFailureIsTheFirstThrown)
{
    // Outside a parallel region the order is defined: the earliest failure wins.
    ParallelFailure failure;
    // Iterations 2, 3 and 4 all throw; s2 must be kept and the later two dropped.
    for (int i = 0; i < 5; ++i)
        failure.run([&] {
            if (i >= 2)
                throw FileError("s" + std::to_string(i), "boom");
        });
    try {
        failure.rethrow();
        FAIL();
    } catch (const FileError &e) {
        EXPECT_EQ(e.path(), "s2");
    }
}
