// orvane-cli longitudinal: inputs refused before any work, and a run of two
// sequences that writes every time point's outputs into the output directory.
#include "LongitudinalFixtures.h"
#include "RunProgram.h"
#include "RunRecordFile.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

ProgramRun cli(const TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), {ORVANE_CLI_PATH, "longitudinal"});
    return RunProgram(tmp, args);
}

class LongitudinalCommand : public testing::Test {
protected:
    static constexpr int N = 32;
    void SetUp() override
    {
        fs::create_directories(tmp_.path() / "in");
        const auto seqs = lgtest::PhantomSequences(2, 2, N);
        headers_ = lgtest::WriteSequences((tmp_.path() / "in").string(), seqs, 1.5f, 1.5f, 2.0f);
    }
    std::string out() const { return (tmp_.path() / "out").string(); }
    TempDir tmp_;
    std::vector<std::vector<std::string>> headers_;
};

TEST_F(LongitudinalCommand, RefusesBadInputBeforeAnyWork)
{
    const std::string in = (tmp_.path() / "in").string();
    const std::string a1 = headers_[0][0], a2 = headers_[0][1], b1 = headers_[1][0], b2 = headers_[1][1];
    // A volume of another size, one with oblong slices, and a copy of a1 under the same file name elsewhere.
    const std::string other = gwtest::WriteAnalyze(in, "other", gwtest::LabelVolume{N, N, 16,
                                                       std::vector<unsigned char>(N * N * 16, 0)});
    const std::string oblong = gwtest::WriteAnalyze(in, "oblong", gwtest::LabelVolume{N, 40, N,
                                                        std::vector<unsigned char>(N * 40 * N, 0)});
    const std::string oblong2 = gwtest::WriteAnalyze(in, "oblong2", gwtest::LabelVolume{N, 40, N,
                                                         std::vector<unsigned char>(N * 40 * N, 0)});
    fs::create_directories(tmp_.path() / "elsewhere");
    const std::string twin = (tmp_.path() / "elsewhere" / "s1_t1.hdr").string();
    fs::copy_file(a1, twin);
    fs::copy_file(ImagePathFromHeader(a1), ImagePathFromHeader(twin));
    // A time point named like the first baseline's warped image in the output directory.
    const std::string named = in + "/na01_warped.hdr";
    fs::copy_file(a1, named);
    fs::copy_file(ImagePathFromHeader(a1), ImagePathFromHeader(named));

    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"no sequence", {"--out", out()}, "give the time points of every sequence"},
        {"no output", {"--sequence", a1, a2}, "--out is required"},
        {"an empty sequence", {"--out", out(), "--sequence", "--sequence", a1, a2}, "needs the headers"},
        {"one time point", {"--out", out(), "--sequence", a1, a2, "--sequence", b1}, "sequence 2 has 1 time point"},
        {"sizes differ across sequences", {"--out", out(), "--sequence", a1, a2, "--sequence", b1, other},
         "differs"},
        {"a path given twice", {"--out", out(), "--sequence", a1, a2, "--sequence", b1, a1},
         "would write the same output files"},
        {"the same file name in two folders", {"--out", out(), "--sequence", a1, a2, "--sequence", twin, b2},
         "would write the same output files"},
        {"oblong slices", {"--out", out(), "--sequence", oblong, oblong2}, "square slices"},
        {"refinement iterations out of range", {"--out", out(), "--sequence", a1, a2, "--iterations", "-1"},
         "--iterations"},
        {"outputs over an input", {"--out", in, "--sequence", named, a2, "--sequence", b1, b2}, "would be overwritten"},
        {"missing header", {"--out", out(), "--sequence", a1, in + "/none.hdr"}, "none.hdr"},
    };
    for (const auto &c : cases) {
        const ProgramRun r = cli(tmp_, c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(fs::exists(tmp_.path() / "out" / "na12_deform.img")) << c.what;
        EXPECT_FALSE(fs::exists(tmp_.path() / "in" / "na12_deform.img")) << c.what;
    }
}

TEST_F(LongitudinalCommand, WritesEveryTimePointsOutputsIntoTheOutputDirectory)
{
    const ProgramRun r =
        cli(tmp_, {"--out", out(), "--sequence", headers_[0][0], headers_[0][1], "--sequence", headers_[1][0],
                   headers_[1][1], "--pairwise-iterations", "2", "2", "--iterations", "1", "--timings"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    for (const char *line : {"sequence 1 of 2: 1 pairwise registration", "sequence 2 of 2", "composition: 4 time points",
                             "elapsed", "groupwise of the baselines"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    const fs::path dir = tmp_.path() / "out";
    for (const char *stem : {"s1_t1", "s1_t2", "s2_t1", "s2_t2"}) {
        const std::string s = stem;
        EXPECT_EQ(fs::file_size(dir / (s + "_deform_Common2Subj")), static_cast<uintmax_t>(N * N * N * 12)) << s;
        EXPECT_EQ(fs::file_size(dir / (s + "_4d_deform.img")), static_cast<uintmax_t>(N * N * N * 12)) << s;
        EXPECT_EQ(fs::file_size(dir / (s + "_warped.img")), static_cast<uintmax_t>(N * N * N)) << s;
        EXPECT_TRUE(fs::exists(dir / (s + "_warped.hdr"))) << s;
        // Nothing is written beside the inputs.
        EXPECT_FALSE(fs::exists(tmp_.path() / "in" / (s + "_warped.img"))) << s;
    }
    EXPECT_TRUE(fs::exists(dir / "na02_deform.Common2Subj"));
    // The engines' lines go to the log, not to the console.
    EXPECT_NE(SlurpFile((dir / "longitudinal.log").string()).find("alignning sequence #2"), std::string::npos);
    EXPECT_EQ(r.out.find("alignning sequence"), std::string::npos);

    // The record of the run: every time point with its files, and the stages
    // (two sequences, the baselines' three levels, the composition).
    const QJsonObject record = ReadRunRecordFile((dir / "run.json").string());
    EXPECT_EQ(record.value("pipeline").toString(), "longitudinal");
    EXPECT_EQ(record.value("parameters").toObject().value("iterations").toInt(), 1);
    EXPECT_EQ(record.value("subjects").toArray().size(), 4);
    QStringList stages;
    for (const QJsonValue &s : record.value("stages").toArray())
        stages << s.toObject().value("name").toString();
    EXPECT_EQ(stages.join(","), "sequence,sequence,LOW,MID,HIGH,composition");
    const auto files = RecordedFiles(record);
    ASSERT_TRUE(files.count("s2_t2_deform_Common2Subj"));
    EXPECT_EQ(files.at("s2_t2_deform_Common2Subj").value("subject").toInt(), 4);
    EXPECT_TRUE(files.count("na02_deform.Common2Subj"));
    EXPECT_EQ(files.at("longitudinal.log").value("kind").toString(), "log");
}

} // namespace
