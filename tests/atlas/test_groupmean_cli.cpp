// orvane-cli groupmean: inputs refused before any work, and a short run that
// writes only into its output directory, with one progress line per round.
#include "AtlasFixtures.h"
#include "AtlasFiles.h"
#include "RunProgram.h"
#include "RunRecordFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Each case runs the built command on the same group and compares the output directory with one
// listing taken before the loop, so a file left by one case also fails the cases after it.
TEST(GroupMeanCommand, RefusesInputsBeforeAnyWork)
{
    HeadGroup group(ThreeHeads());
    const std::string out = group.run().string();
    const std::string a = group.headers[0], b = group.headers[1];
    // A subject of another size.
    TempDir other;
    {
        AnalyzeFileIO io;
        io.WriteHeaderFile(other.file("small.hdr").c_str(), "CHAR", 8, 8, 8, 1, 1, 1);
        // One byte per voxel, 8 * 8 * 8 = 512 in all, so the data agrees with the header and the
        // size of the volume is what sets this subject apart.
        std::vector<unsigned char> bytes(8 * 8 * 8, 0);
        FileHandle f(other.file("small.img").c_str(), "wb");
        f.writeExactly(bytes.data(), bytes.size());
        f.finish();
    }
    // An old result in the output directory picked as an input.
    fs::copy_file(b, group.run() / "na02_warped.hdr");
    // The copy has to be named for subject 2: results carry the subject's place in the argument
    // list, and the case below passes this file second, so the run would write na02_warped over
    // it.
    fs::copy_file(ImagePathFromHeader(b), group.run() / "na02_warped.img");
    const std::string oldResult = (group.run() / "na02_warped.hdr").string();

    // args holds what follows the subcommand, and message is a fragment looked for in the error
    // output, not the whole text.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *message;
    };
    // Each row should break one rule only, or another refusal could answer first. Temperature 0
    // therefore comes with --sharp, since a temperature without it is refused whatever its value,
    // as the next row shows with 1.5.
    const Case cases[] = {
        {"one subject", {"--out", out, a}, "at least 2 subjects"},
        {"no output directory", {a, b}, "--out is required"},
        {"temperature 0", {"--out", out, "--sharp", "--temperature", "0", a, b}, "above 0"},
        {"temperature for the fuzzy mean", {"--out", out, "--temperature", "1.5", a, b}, "--sharp"},
        {"relative distances for the fuzzy mean", {"--out", out, "--relative-distances", a, b},
         "--relative-distances applies to the sharp mean"},
        {"both means", {"--out", out, "--sharp", "--fuzzy", a, b}, "one of --sharp and --fuzzy"},
        {"negative iterations", {"--out", out, "--demons-iterations", "4", "-1", "2", a, b}, "between 0 and 99"},
        {"sizes differ", {"--out", out, a, other.file("small.hdr")}, "differs"},
        {"input the run overwrites", {"--out", out, a, oldResult}, "would overwrite its input"},
    };
    // Taken after the old result was copied in, so that pair belongs to the expected listing.
    const std::vector<std::string> before = FileNames(group.run());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {ORVANE_CLI_PATH, "groupmean"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun r = RunProgram(group.dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // This compares names only; a file rewritten under its old name would not show here.
        EXPECT_EQ(FileNames(group.run()), before);
    }
}

TEST(GroupMeanCommand, ShortRunsWriteIntoTheOutputDirectoryOnly)
{
    // The element type is spelled out because a range-for cannot deduce it from nested braces.
    // Every pass builds its own group, so no run sees the results of another.
    for (const std::vector<std::string> &method :
         {std::vector<std::string>{"--fuzzy", "--mst"}, std::vector<std::string>{"--sharp"},
          std::vector<std::string>{"--sharp", "--centre-mean", "--relative-distances"}}) {
        // Only the first option is shown, so both sharp runs carry the same trace text.
        SCOPED_TRACE(method[0]);
        HeadGroup group(ThreeHeads());
        const std::vector<std::string> inputsBefore = FileNames(group.inputs());
        const std::string out = (group.dir.path() / "results").string();
        std::vector<std::string> args = {ORVANE_CLI_PATH, "groupmean", "--out", out, "--rounds", "2",
                                         "--demons-iterations", "4", "3", "2"};
        args.insert(args.end(), method.begin(), method.end());
        args.insert(args.end(), group.headers.begin(), group.headers.end());
        const ProgramRun r = RunProgram(group.dir, args);
        // Stops the test here on failure, since everything below reads the output of a finished
        // run.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("round 1/2: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("round 2/2: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("mean distance to the mean"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("elapsed"), std::string::npos) << r.out;
        // The tree over three distinct heads joins each to the mean: the fuzzy mean says it changes nothing.
        const bool tree = std::find(method.begin(), method.end(), "--mst") != method.end();
        // Comparing two booleans checks both directions: the line must appear with --mst and must
        // be absent without it.
        EXPECT_EQ(r.out.find("The spanning tree joins every subject directly to the mean") != std::string::npos, tree)
            << r.out;
        const bool centred = std::find(method.begin(), method.end(), "--centre-mean") != method.end();
        EXPECT_EQ(r.out.find("mean moved by") != std::string::npos, centred) << r.out;
        EXPECT_EQ(FileNames(group.inputs()), inputsBefore);
        // Rounds count from 0 in file names, so GR-1 is the mean of the second round. The list
        // holds for the fuzzy and the sharp runs alike.
        for (const char *f : {"GR.hdr", "GR.img", "GR-1.img", "na01_warped.hdr", "na03_deform.mhd",
                              "SharpMean_Profile.txt", "groupmean.log"})
            EXPECT_TRUE(fs::exists(fs::path(out) / f)) << f;

        // The record of the run: its parameters, a stage per round with a
        // step per subject, and the files it wrote.
        const QJsonObject record = ReadRunRecordFile(out + "/run.json");
        EXPECT_EQ(record.value("pipeline").toString(), "groupmean");
        // Testing method[0] works only while --sharp stands first in its option lists.
        EXPECT_EQ(record.value("method").toString(), method[0] == "--sharp" ? "sharp" : "fuzzy");
        EXPECT_EQ(record.value("parameters").toObject().value("rounds").toInt(), 2);
        // A missing key reads as 0 in Qt, so this also fails when the value was never recorded.
        EXPECT_GT(record.value("peak_memory_bytes").toDouble(), 0.0);
        const QJsonArray stages = record.value("stages").toArray();
        // A sharp run records one stage more than its rounds: 2 + 1 = 3, against 2 for the fuzzy
        // mean.
        ASSERT_EQ(stages.size(), method[0] == "--sharp" ? 3 : 2);
        for (const QJsonValue &stage : stages) {
            // The 3 is the number of subjects, not one of the demons iteration counts 4, 3, 2
            // given above.
            EXPECT_EQ(stage.toObject().value("iterations").toInt(), 3);
            EXPECT_GT(stage.toObject().value("phases").toObject().value("demons").toDouble(), 0.0);
        }
        const auto files = RecordedFiles(record);
        // Guards the lookups below, as at() throws for a name that is not recorded.
        ASSERT_TRUE(files.count("na03_deform.mhd"));
        EXPECT_EQ(files.at("na03_deform.mhd").value("subject").toInt(), 3);
        EXPECT_EQ(files.at("na03_deform.mhd").value("kind").toString(), "field_metaimage");
        EXPECT_EQ(files.at("GR-1.img").value("bytes").toDouble(), double(fs::file_size(fs::path(out) / "GR-1.img")));
        EXPECT_EQ(files.at("groupmean.log").value("kind").toString(), "log");
        EXPECT_FALSE(files.count("GR-2.img")); // two rounds: GR-0 and GR-1

        // The run leaves exactly the files it declares: every result, and
        // nothing undeclared (no staging folder, no stray temporary file).
        const std::vector<AtlasFiles::RunFile> declared = AtlasFiles::GroupMeanRunFiles(3, 2, method[0] == "--sharp");
        std::vector<std::string> names = AtlasFiles::RunFileNames(declared);
        names.push_back("groupmean.log");
        names.push_back("run.json");
        // Only entries marked as results have to exist; the other declared names are allowed but
        // not required.
        for (const AtlasFiles::RunFile &f : declared) {
            if (f.result) {
                EXPECT_TRUE(fs::exists(fs::path(out) / f.name)) << f.name;
            }
        }
        // The opposite direction: whatever is found in the directory must be in the list, which is
        // why the log and run.json were added to it.
        for (const std::string &f : FileNames(out))
            EXPECT_NE(std::find(names.begin(), names.end(), f), names.end()) << f << " is not declared";
    }
}
