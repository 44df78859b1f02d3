// orvane-cli longitudinal: inputs refused before any work (inputs among the
// outputs, empty and one-label time points), a run of two sequences that
// writes every time point's outputs into the output directory, same-named
// time points kept apart, and an interrupted run that leaves the earlier
// results and whose rerun matches a clean run.
#include "CliRunSafety.h" // ScopedPath, WriteScript, HasStagingFolder
#include "Fnv1a64.h"
#include "InterruptProgram.h"
#include "LongitudinalFixtures.h"
#include "RunProgram.h"
#include "RunRecordFile.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the longitudinal command as a separate process and judges it by its exit status, its
// console text and the files it leaves. The fixture gives every test a fresh temporary directory
// holding two sequences of two small time points; a test assembles options and hands them to cli,
// which puts the program and the subcommand in front. The interruption test also needs to signal a
// running process, so for that run it builds the whole command line itself and uses InterruptWhen.
// Where earlier results must survive, Snapshot is taken before and after and the two maps are
// compared.
ProgramRun cli(const TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), {ORVANE_CLI_PATH, "longitudinal"});
    return RunProgram(tmp, args);
}

// SetUp runs before each test, so no test sees another's outputs. headers_ is indexed by sequence,
// then time point, both from 0, while the file names count from 1: headers_[1][0] is s2_t1.hdr.
class LongitudinalCommand : public testing::Test {
protected:
    static constexpr int N = 32;
    void SetUp() override
    {
        fs::create_directories(tmp_.path() / "in");
        const auto seqs = lgtest::PhantomSequences(2, 2, N);
        headers_ = lgtest::WriteSequences((tmp_.path() / "in").string(), seqs, 1.5f, 1.5f, 2.0f);
    }
    // SetUp does not create this directory; the refusal test relies on that to tell that nothing
    // was started.
    std::string out() const { return (tmp_.path() / "out").string(); }
    TempDir tmp_;
    std::vector<std::vector<std::string>> headers_;
};

// Goes through a table of bad command lines, each of which must end with status 1, name its reason
// on standard error and leave the disk as it was.
TEST_F(LongitudinalCommand, RefusesBadInputBeforeAnyWork)
{
    const std::string in = (tmp_.path() / "in").string();
    const std::string a1 = headers_[0][0], a2 = headers_[0][1], b1 = headers_[1][0], b2 = headers_[1][1];
    // A volume of another size, one with oblong slices, an empty one and one of a single label.
    const std::string other = gwtest::WriteAnalyze(in, "other", gwtest::LabelVolume{N, N, 16,
                                                       std::vector<unsigned char>(N * N * 16, 0)});
    const std::string oblong = gwtest::WriteAnalyze(in, "oblong", gwtest::LabelVolume{N, 40, N,
                                                        std::vector<unsigned char>(N * 40 * N, 0)});
    // A second volume of the same shape, so that the two time points agree in size and the
    // non-square slices are left as the reason to report.
    const std::string oblong2 = gwtest::WriteAnalyze(in, "oblong2", gwtest::LabelVolume{N, 40, N,
                                                         std::vector<unsigned char>(N * 40 * N, 0)});
    const std::string empty = gwtest::WriteAnalyze(in, "empty", gwtest::LabelVolume{N, N, N,
                                                       std::vector<unsigned char>(N * N * N, 0)});
    // Every voxel is 250, without any background: not empty, yet with no boundary between labels
    // to register.
    const std::string white = gwtest::WriteAnalyze(in, "white", gwtest::LabelVolume{N, N, N,
                                                       std::vector<unsigned char>(N * N * N, 250)});
    // Time points named like the first baseline's warped image and like the
    // first pairwise field in the output directory.
    const std::string named = in + "/na01_warped.hdr", field = in + "/na12_deform.hdr";
    // Copies of a valid time point, header and image together, so that only their names can be the
    // reason for a refusal.
    for (const std::string &h : {named, field}) {
        fs::copy_file(a2, h);
        fs::copy_file(ImagePathFromHeader(a2), ImagePathFromHeader(h));
    }
    // Kept to show that no case writes over this image, which sits exactly where a pairwise field
    // would go.
    const std::string fieldBytes = SlurpFile(ImagePathFromHeader(field));

    // message is only a part of the expected error text, so the wording around it may change. Two
    // cases use the input folder as the output directory, which is how an output can fall on an
    // input.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no sequence", {"--out", out()}, "give the time points of every sequence"},
        {"no output", {"--sequence", a1, a2}, "--out is required"},
        {"an empty sequence", {"--out", out(), "--sequence", "--sequence", a1, a2}, "needs the headers"},
        {"one time point", {"--out", out(), "--sequence", a1, a2, "--sequence", b1}, "sequence 2 has 1 time point"},
        {"sizes differ across sequences", {"--out", out(), "--sequence", a1, a2, "--sequence", b1, other},
         "differs"},
        {"an empty time point", {"--out", out(), "--sequence", a1, a2, "--sequence", b1, empty},
         "sequence 2, time point 2 (" + empty + ") cannot be registered: Subject 2"},
        {"a one-label time point", {"--out", out(), "--sequence", white, a2},
         "sequence 1, time point 1 (" + white + ") cannot be registered"},
        {"oblong slices", {"--out", out(), "--sequence", oblong, oblong2}, "square slices"},
        {"refinement iterations out of range", {"--out", out(), "--sequence", a1, a2, "--iterations", "-1"},
         "--iterations"},
        {"outputs over an input", {"--out", in, "--sequence", named, a2, "--sequence", b1, b2},
         "the run would overwrite its input " + in + "/na01_warped.img"},
        {"a time point named like a pairwise field", {"--out", in, "--sequence", a1, field},
         "the run would overwrite its input " + in + "/na12_deform.img"},
        {"missing header", {"--out", out(), "--sequence", a1, in + "/none.hdr"}, "none.hdr"},
        {"negative refinement", {"--out", out(), "--sequence", a1, a2, "--refine", "-2"}, "--refine"},
        {"endless refinement", {"--out", out(), "--sequence", a1, a2, "--refine", "100000"}, "--refine"},
        {"refinement not a number", {"--out", out(), "--sequence", a1, a2, "--refine", "x"}, "--refine"},
        {"unknown preset", {"--out", out(), "--sequence", a1, a2, "--preset", "quick"}, "--preset"},
        {"refinement smoothing out of range", {"--out", out(), "--sequence", a1, a2, "--refine-smoothing", "0"},
         "--refine-smoothing"},
        {"a value for --no-temporal", {"--out", out(), "--sequence", a1, a2, "--no-temporal=1"}, "--no-temporal"},
    };
    for (const auto &c : cases) {
        const ProgramRun r = cli(tmp_, c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        // All cases share one temporary directory, so a case that wrongly creates the output
        // directory makes the later ones fail here too; the first failure is the one to look at.
        EXPECT_FALSE(fs::exists(tmp_.path() / "out")) << c.what;
        // The cases that write into the input folder would not show up in the check on "out", so
        // the folder itself is checked for a changed image and for a new field.
        EXPECT_EQ(SlurpFile(ImagePathFromHeader(field)), fieldBytes) << c.what;
        EXPECT_FALSE(fs::exists(tmp_.path() / "in" / "na13_deform.img")) << c.what;
    }
}

TEST_F(LongitudinalCommand, WritesEveryTimePointsOutputsIntoTheOutputDirectory)
{
    // The iteration counts are as low as they are because this test looks at file names, sizes and
    // records, not at how well the volumes are registered.
    const ProgramRun r =
        cli(tmp_, {"--out", out(), "--sequence", headers_[0][0], headers_[0][1], "--sequence", headers_[1][0],
                   headers_[1][1], "--pairwise-iterations", "2", "2", "--iterations", "1", "--timings"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // Two time points need one pairwise registration per sequence, and the composition covers both
    // sequences, hence 4.
    for (const char *line : {"sequence 1 of 2: 1 pairwise registration", "sequence 2 of 2", "composition: 4 time points",
                             "elapsed", "groupwise of the baselines"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    const fs::path dir = tmp_.path() / "out";
    for (const char *stem : {"s1_t1", "s1_t2", "s2_t1", "s2_t2"}) {
        const std::string s = stem;
        // A field holds three 4-byte components per voxel: 32 x 32 x 32 x 12 = 393216 bytes. A
        // warped label image has one byte per voxel, 32768 in all.
        EXPECT_EQ(fs::file_size(dir / (s + "_deform_Common2Subj")), static_cast<uintmax_t>(N * N * N * 12)) << s;
        EXPECT_EQ(fs::file_size(dir / (s + "_4d_deform.img")), static_cast<uintmax_t>(N * N * N * 12)) << s;
        EXPECT_EQ(fs::file_size(dir / (s + "_warped.img")), static_cast<uintmax_t>(N * N * N)) << s;
        EXPECT_TRUE(fs::exists(dir / (s + "_warped.hdr"))) << s;
        // Nothing is written beside the inputs.
        EXPECT_FALSE(fs::exists(tmp_.path() / "in" / (s + "_warped.img"))) << s;
    }
    // The groupwise step numbers the baselines by sequence, so 02 is the first time point of
    // sequence 2. Its ending has a dot where the time points' own fields have an underscore.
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
    // Joining the names checks the number of stages and their order in one comparison. Each
    // sequence adds its own entry, so more sequences would lengthen the front of the list.
    EXPECT_EQ(stages.join(","), "sequence,sequence,LOW,MID,HIGH,composition");
    const auto files = RecordedFiles(record);
    // Asserted first because at() would throw on a missing name and hide which file was absent.
    ASSERT_TRUE(files.count("s2_t2_deform_Common2Subj"));
    // Subjects are numbered on through the sequences: the second time point of sequence 2 follows
    // the two of sequence 1, which makes it 4.
    EXPECT_EQ(files.at("s2_t2_deform_Common2Subj").value("subject").toInt(), 4);
    EXPECT_TRUE(files.count("na02_deform.Common2Subj"));
    EXPECT_EQ(files.at("longitudinal.log").value("kind").toString(), "log");
}

// The refined preset without the registrations between consecutive time
// points: no temporal field, the settings in the record.
TEST_F(LongitudinalCommand, RefinedPresetWithoutTemporalRegistrations)
{
    // The fixture's sequences have two time points, too few for this test: between 1 and 2 the
    // pair of neighbours is also the pair with the baseline. A third point adds 2 to 3, which only
    // the temporal step would register. The separate folder keeps the new s1_t1 from replacing the
    // fixture's.
    fs::create_directories(tmp_.path() / "in3");
    const auto seq = lgtest::PhantomSequences(1, 3, N);
    const auto headers = lgtest::WriteSequences((tmp_.path() / "in3").string(), seq, 1.5f, 1.5f, 2.0f)[0];
    const ProgramRun r = cli(tmp_, {"--out", out(), "--preset", "refined", "--no-temporal", "--pairwise-iterations",
                                    "2", "2", "--sequence", headers[0], headers[1], headers[2]});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const fs::path dir = tmp_.path() / "out";
    // The field from the baseline to the third time point is still needed; the one between the
    // second and third must be absent.
    EXPECT_TRUE(fs::exists(dir / "na13_deform.img"));
    EXPECT_FALSE(fs::exists(dir / "na23_deform.img"));
    EXPECT_EQ(SlurpFile((dir / "longitudinal.log").string()).find("for the temporal deformations"),
              std::string::npos);
    const QJsonObject params = ReadRunRecordFile((dir / "run.json").string()).value("parameters").toObject();
    // Neither --refine nor --refine-smoothing is given, so these values can only come from the
    // preset.
    EXPECT_EQ(params.value("refine_rounds").toInt(), 60);
    EXPECT_EQ(params.value("refine_smoothing").toDouble(), 4.0);
    // The default of true makes a missing key fail the test instead of passing as false.
    EXPECT_FALSE(params.value("temporal_registrations").toBool(true));
}

// Outputs are named after the input's file name, so t1 of both sequences would end up in one
// t1_warped.img. When names repeat, the run must give each time point a folder of its own, such as
// seq2_tp1.
TEST_F(LongitudinalCommand, TimePointsOfOneFileNameInTwoFoldersAreKeptApart)
{
    // s1_t1 and s1_t2 of sequence 1 and s2_t1 of sequence 2, copied into
    // a/ and b/ as t1, t2: every pair of one file name.
    std::vector<std::vector<std::string>> seqs(2);
    for (int s = 0; s < 2; ++s) {
        const fs::path dir = tmp_.path() / (s == 0 ? "a" : "b");
        fs::create_directories(dir);
        for (int t = 0; t < 2; ++t) {
            const std::string h = (dir / ("t" + std::to_string(t + 1) + ".hdr")).string();
            fs::copy_file(headers_[s][t], h);
            // The image has to follow its header under the new name, since it is found from the
            // header's path.
            fs::copy_file(ImagePathFromHeader(headers_[s][t]), ImagePathFromHeader(h));
            seqs[s].push_back(h);
        }
    }
    const ProgramRun r = cli(tmp_, {"--out", out(), "--sequence", seqs[0][0], seqs[0][1], "--sequence", seqs[1][0],
                                    seqs[1][1], "--pairwise-iterations", "2", "2", "--iterations", "1"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const fs::path dir = tmp_.path() / "out";
    for (const char *place : {"seq1_tp1/t1", "seq1_tp2/t2", "seq2_tp1/t1", "seq2_tp2/t2"})
        for (const char *ending : {"_deform_Common2Subj", "_4d_deform.img", "_warped.img", "_warped.hdr"})
            EXPECT_TRUE(fs::exists(dir / (std::string(place) + ending))) << place << ending;
    // With the folders in use, nothing may be left under the bare name at the top, where it could
    // belong to either sequence.
    EXPECT_FALSE(fs::exists(dir / "t1_warped.img"));
    // Each keeps its own time point: the baselines' warped labels differ.
    EXPECT_NE(SlurpFile((dir / "seq1_tp1/t1_warped.img").string()), SlurpFile((dir / "seq2_tp1/t1_warped.img").string()));
    const auto files = RecordedFiles(ReadRunRecordFile((dir / "run.json").string()));
    ASSERT_TRUE(files.count("seq2_tp1/t1_warped.img"));
    // The first time point of sequence 2 comes after the two of sequence 1. The number tells the
    // two t1 files apart in the record.
    EXPECT_EQ(files.at("seq2_tp1/t1_warped.img").value("subject").toInt(), 3);
}

// The files of a directory: results (fields, warped volumes) by their bytes,
// the rest (engines' diagnostic dumps, whichever parallel registration wrote
// them last; the log) by their presence; run.json by its bytes when asked.
std::map<std::string, std::string> Snapshot(const fs::path &dir, bool everyByte = false)
{
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        // symlink_status looks at the entry itself, so a link to a folder is listed as an entry
        // and not passed over as a directory.
        if (fs::is_directory(it->symlink_status()))
            continue;
        // Keys are relative to the directory, which lets snapshots of two different output
        // directories be equal.
        const std::string rel = it->path().lexically_relative(dir).string();
        // The record is left out when two separate runs are compared and kept when one directory
        // must prove untouched.
        if (rel == "run.json" && !everyByte)
            continue;
        const bool result = rel.find("_deform") != std::string::npos || rel.find("_warped") != std::string::npos;
        files[rel] = result || everyByte ? Fnv1a64Hex(SlurpFile(it->path().string())) : "present";
    }
    return files;
}

// Three stages share the output directory: a finished run of one sequence, a run of two that is
// stopped, and a complete rerun. The stopped run must change nothing, and the rerun must leave no
// trace of what was there before.
TEST_F(LongitudinalCommand, InterruptedRunLeavesTheEarlierResultsAndARerunMatchesACleanRun)
{
    const std::vector<std::string> sequences = {"--sequence", headers_[0][0], headers_[0][1],
                                                "--sequence", headers_[1][0], headers_[1][1]};
    // Only the directory and the iteration count vary, so the rerun and the clean run get the same
    // inputs and settings.
    auto args = [&](const std::string &dir, const char *iterations) {
        std::vector<std::string> a = {"--out", dir, "--pairwise-iterations", "2", "2", "--iterations", iterations};
        a.insert(a.end(), sequences.begin(), sequences.end());
        return a;
    };
    // An earlier run of one sequence, then one of both stopped once both
    // sequences have written their longitudinal fields (while the baselines'
    // groupwise registration runs).
    const fs::path dir = tmp_.path() / "out";
    std::vector<std::string> earlier = {"--out", out(), "--pairwise-iterations", "2", "2", "--sequence",
                                        headers_[0][0], headers_[0][1]};
    ASSERT_EQ(cli(tmp_, earlier).status, 0);
    const auto before = Snapshot(dir, true);
    // 40 iterations keep the groupwise step busy long enough for the signal to arrive while the
    // run is still going; the compared runs use 1.
    std::vector<std::string> stopped = args(out(), "40");
    stopped.insert(stopped.begin(), {ORVANE_CLI_PATH, "longitudinal"});
    // The condition looks for the file in the staging area, not in the output directory, where it
    // may not appear before the run is complete.
    const ProgramRun r = InterruptWhen(tmp_, stopped, SIGTERM,
                                       [&] { return StagedFileExists(dir, "s2_t2_4d_deform.img"); });
    // The shell's convention for a program ended by a signal: 128 + 15 = 143.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("orvane-cli longitudinal: interrupted (SIGTERM); the unfinished run was removed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(dir, true), before) << "the earlier run's files were touched";

    // The rerun into that directory gives what a run into an empty one gives.
    ASSERT_EQ(cli(tmp_, args(out(), "1")).status, 0);
    const fs::path clean = tmp_.path() / "clean";
    ASSERT_EQ(cli(tmp_, args(clean.string(), "1")).status, 0);
    const auto rerun = Snapshot(dir), fresh = Snapshot(clean);
    // Map equality compares the sets of names as well as the hashes, so a file left over from the
    // earlier one-sequence run would fail here even if every shared result matched.
    EXPECT_EQ(rerun, fresh);
    // Guards against two runs that agree only because both lack the last time point.
    EXPECT_TRUE(rerun.count("s2_t2_warped.img"));
}

// The first run does not use --linear, so it succeeds without flirt; the second differs only in
// the linear step and its time limit, and must fail without disturbing the first one's files.
TEST_F(LongitudinalCommand, FlirtOverTheToolTimeoutEndsTheRunAndLeavesTheEarlierResults)
{
    const fs::path dir = tmp_.path() / "out";
    std::vector<std::string> earlier = {"--out", out(), "--pairwise-iterations", "2", "2", "--sequence",
                                        headers_[0][0], headers_[0][1]};
    ASSERT_EQ(cli(tmp_, earlier).status, 0);
    const auto before = Snapshot(dir, true);
    // Stands in for the real tool and sleeps ten times longer than the 3 s limit, so the run can
    // only end early by stopping it.
    WriteScript(tmp_.path() / "bin/flirt", "sleep 30\n");
    // The folder goes in front of the existing search path, so this script is found before any
    // installed flirt while sleep and other programs can still be found.
    ScopedPath path((tmp_.path() / "bin").string() + ":" + std::getenv("PATH"));
    std::vector<std::string> linear = earlier;
    linear.insert(linear.begin(), {"--linear", "--tool-timeout", "3"});
    const ProgramRun r = cli(tmp_, linear);
    // An ordinary failure gives 1, unlike the 128 + signal of an interrupted run, although here
    // too a process had to be ended.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(") failed: flirt: still running after 3 s (the tool time limit), ended"), std::string::npos)
        << r.err;
    // The carriage return makes the waiting message rewrite its own line on a console; in the
    // captured text it is still there to be matched.
    EXPECT_NE(r.out.find("\r  flirt (subject 1) running for "), std::string::npos) << r.out;
    EXPECT_EQ(Snapshot(dir, true), before) << "the earlier run's files were touched";
    EXPECT_FALSE(HasStagingFolder(dir));
}

} // namespace
