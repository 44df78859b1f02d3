// orvane-cli pairwise: help with the option table, inputs refused before any
// work, and a run that writes the field, the warped subject and its files.
#include "GroupwiseTestSupport.h"
#include "RunProgram.h"
#include "RunRecordFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Puts the program path and the subcommand before the arguments, so the tests state only what
// follows "pairwise". The tests then judge the command from outside, by its exit status, its two
// output streams and the files it leaves.
ProgramRun cli(const TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), {ORVANE_CLI_PATH, "pairwise"});
    return RunProgram(tmp, args);
}

TEST(PairwiseCommand, HelpListsTheEngineOptionsWithDefaults)
{
    TempDir tmp;
    const ProgramRun r = cli(tmp, {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *text : {"Usage: orvane-cli pairwise [options] TEMPLATE SUBJECT --out FIELD",
                             "--warped OUT.hdr", "-r R0,R1,R2", "(4,4,4)", "-i N0,N1,N2", "(50,50,50)", "-N ",
                             "-tps_l N", "-MS FILE", "-c WEIGHT"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// One refused command line: the label names the case in a failure report, and the message need
// only occur somewhere in the error output.
struct Refused {
    const char *label;
    std::vector<std::string> args;
    const char *message;
};

TEST(PairwiseCommand, RefusesBadInputBeforeAnyWork)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const auto pair = gwtest::PhantomLabels(2, 16);
    const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
    // Half as deep as the other two volumes, so its header disagrees with theirs and its image
    // holds 16 * 16 * 8 = 2048 bytes, where a mask for this pair needs 4096.
    gwtest::LabelVolume other{16, 16, 8, std::vector<unsigned char>(16 * 16 * 8, 0)};
    const std::string O = gwtest::WriteAnalyze(dir, "other", other);
    // All the cases name this same output, so a file left by one of them would also fail the cases
    // after it.
    const std::string F = dir + "/f.field";
    // Each row departs from a valid command line in one respect, so the message can be traced to
    // that check. In 0.o5 the second character after the zero is a letter: a number that is
    // readable only at its beginning must be refused too.
    const std::vector<Refused> cases = {
        {"unknown option", {"-Q", T, S, "--out", F}, "unknown option '-Q'"},
        {"one header", {T, "--out", F}, "needs a template and a subject header, got 1 file name"},
        {"three headers", {T, S, S, "--out", F}, "got 3 file names"},
        {"no output", {T, S}, "--out is required"},
        {"search range beyond the table", {"-r", "40", T, S, "--out", F}, "option [-r] accepts search ranges"},
        {"unreadable number", {"-R", "0.o5", T, S, "--out", F}, "option [-R] expects a number, got [0.o5]"},
        {"missing argument", {T, S, "--out", F, "-i"}, "-i needs a value"},
        {"size from the headers", {"-X", "8,8,8", T, S, "--out", F}, "drop -X"},
        {"sizes differ", {T, O, "--out", F}, "image size 16x16x8 differs"},
        {"not a header", {ImagePathFromHeader(T), S, "--out", F}, "is not an Analyze header"},
        {"missing header", {dir + "/none.hdr", S, "--out", F}, "none.hdr"},
        {"original of another size", {"-O", O, T, S, "--out", F}, "image size 16x16x8 differs"},
        {"raw mask of the wrong length", {"-MT", ImagePathFromHeader(O), T, S, "--out", F}, "bytes"},
        {"warped not a header", {T, S, "--out", F, "--warped", dir + "/w.img"}, "--warped must name"},
    };
    for (const Refused &c : cases) {
        const ProgramRun r = cli(tmp, c.args);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
        // The status alone would not show whether the engine had already begun writing, so the
        // field must be absent as well.
        EXPECT_FALSE(fs::exists(F)) << c.label;
    }
    // Usage mistakes show the synopsis.
    const ProgramRun r = cli(tmp, {"-Q", T, S, "--out", F});
    EXPECT_NE(r.err.find("Usage: orvane-cli pairwise"), std::string::npos) << r.err;
}

TEST(PairwiseCommand, WritesTheFieldTheWarpedSubjectAndTheLevelFiles)
{
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const int N = 40;
    const auto pair = gwtest::PhantomLabels(2, N, 4);
    const std::string T = gwtest::WriteAnalyze(dir, "t", pair[0]);
    const std::string S = gwtest::WriteAnalyze(dir, "s", pair[1]);
    // The test does not create the directory "out"; the command has to do so before it can write
    // there.
    const std::string F = dir + "/out/pair.field";
    const ProgramRun r = cli(tmp, {"-i", "3,3,3", "-B", "-N", "-r", "6", T, S, "--out", F, "--warped", dir + "/w.hdr"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A field takes 12 bytes per voxel, 12 * 64000 = 768000, and the warped labels one byte,
    // 64000.
    EXPECT_EQ(fs::file_size(F), 12u * N * N * N);
    EXPECT_EQ(fs::file_size(dir + "/w.img"), static_cast<uintmax_t>(N) * N * N);
    // 348 bytes is the fixed length of an Analyze header.
    EXPECT_EQ(fs::file_size(dir + "/w.hdr"), 348u);
    // A finished run must not leave a file under the .part name beside the field.
    EXPECT_FALSE(fs::exists(F + ".part"));
    // The engine's lines went to the log, its fixed-name files beside the field.
    EXPECT_NE(gwtest::ReadBytes(F + ".log").size(), 0u);
    // Iterations are counted from 0, so with three per level the last warped subject of the
    // full-size level ends in 1.2.
    for (const char *name : {"Res.img.sample1.2", "DeformationField-2.img", "MdlImg_FocuedEdges", "objectforce.txt"})
        EXPECT_TRUE(fs::exists(dir + "/out/" + std::string(name))) << name;
    EXPECT_NE(r.out.find("Non-positive Jacobian determinant"), std::string::npos) << r.out;
    // The record of the run beside the field: the engine's options, the three
    // levels with their iterations, the field (the warped subject lies elsewhere).
    const QJsonObject record = ReadRunRecordFile(F + ".run.json");
    EXPECT_EQ(record.value("pipeline").toString(), "pairwise");
    const std::string engineArgs =
        record.value("parameters").toObject().value("engine_arguments").toString().toStdString();
    // Each option is looked for separately, so the order in which the record lists them is left
    // open.
    for (const char *a : {"-i 3,3,3", "-r 6", "-B", "-N"})
        EXPECT_NE(engineArgs.find(a), std::string::npos) << engineArgs;
    EXPECT_EQ(record.value("stages").toArray().size(), 3);
    const auto files = RecordedFiles(record);
    // Stops the test if the entry is missing, because at() below would throw on an absent key.
    ASSERT_TRUE(files.count("pair.field"));
    EXPECT_EQ(files.at("pair.field").value("bytes").toDouble(), 12.0 * N * N * N);
    EXPECT_EQ(files.at("pair.field").value("subject").toInt(), 2);
    EXPECT_TRUE(files.count("pair.field.log"));

    // The warped subject is the subject pulled through the field.
    FieldVolume field(Fvector3dalloc3d(N, N, N), N, N);
    // Field and subject are read back from disk and warped here, so the comparison covers the
    // files as written, not values still in the engine's memory.
    ReadDeformationField(F.c_str(), field, N, N, N, false);
    UCVolume subject(UCalloc3d(N, N, N), N, N);
    ReadUCImg(ImagePathFromHeader(S).c_str(), subject, N, N, N);
    UCVolume expected(WarpLabelVolume(subject, field, N, N, N), N, N);
    std::vector<char> want;
    // The warped voxels are collected with y running fastest, then x, then z, which is the byte
    // order of the image file. Another nesting would hold the same values in the wrong places.
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                want.push_back(static_cast<char>(expected[z][x][y]));
    EXPECT_EQ(gwtest::ReadBytes(dir + "/w.img"), want);
}

} // namespace
