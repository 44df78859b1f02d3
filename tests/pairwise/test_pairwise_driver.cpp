// The three-level pairwise run on small phantom pairs: level sizes, the files
// it leaves, that the subject moves towards the template, and several runs at
// once in OpenMP threads (identical fields, failures carried out of the loop).
#include "HE_ALG_Registration.h"

#include "FieldJacobian.h"
#include "GroupwiseTestSupport.h"
#include "TempDir.h"
#include "TrilinearSampling.h"
#include "common.h"
#include "errors.h"
#include "overlap.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using gwtest::LabelVolume;

// A label volume as rows for the engine's in-memory inputs.
struct Rows {
    // The labels are copied as one block of bytes, so the grid has to use the same voxel order as
    // LabelVolume and hold at least l.v.size() one-byte voxels.
    explicit Rows(const LabelVolume &l) : v(l.X, l.Y, l.Z)
    {
        std::memcpy(v.data(), l.v.data(), l.v.size());
    }
    ByteGrid v;
};

// Runs the engine and returns what it printed. GoogleTest allows one stdout capture at a time, so
// the capture has to be closed on the failing path too; left open, it would abort the next test
// that starts one.
std::string quietRun(HE_ALG_Registration &e)
{
    testing::internal::CaptureStdout();
    try {
        e.DoMethod();
    } catch (...) {
        // The captured text is dropped and the exception passed on unchanged, so callers can still
        // match its type.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// Writes straight into the record instead of going through ParseCommand, with a cube of side N and
// the same iteration count for the three levels.
void setSmallRun(Definition_of_KESTRA &r, int N, int iterations)
{
    r.ImageSizeX = r.ImageSizeY = r.ImageSizeZ = N;
    r.iter[0] = r.iter[1] = r.iter[2] = iterations;
}

// The sizes come from a, so b must have at least the same extent in each direction.
double dice(ByteGrid &a, unsigned char ***b, unsigned char label)
{
    return DiceOverlap(a.rows(), b, a.X(), a.Y(), a.Z(), label);
}

TEST(PairwiseDriver, LevelSizesScalesAndTheFilesOfARun)
{
    TempDir tmp;
    const LabelVolume t = gwtest::PhantomLabels(1, 22)[0];
    Rows templ(t), subj(t);
    HE_ALG_Registration e;
    // Zero iterations per level: the run must still report its levels and write a field. The image
    // names are placeholders for the parser, as SetInputs supplies the voxels.
    e.ParseCommand({"KESTRA", "t.img", "s.img", tmp.file("result.field"), "-i", "0,0,0", "-X", "22,22,22"}, 3);
    e.SetInputs({templ.v.rows(), subj.v.rows()});
    e.SetWorkingDirectory(tmp.path().string());
    const std::string out = quietRun(e);
    // The levels use a quarter, a half and the whole of the size with the remainder dropped: 22 /
    // 4 = 5, 22 / 2 = 11, then 22.
    for (const char *line : {"image_x_size=5\n image_y_size=5 z_size=5\n", "image_x_size=11\n image_y_size=11 z_size=11\n",
                             "image_x_size=22\n image_y_size=22 z_size=22\n", "scale=7\n",
                             "Deformation step on scale 4 has been finished!\n",
                             "Deformation step on scale 1 has been finished!\n", "Computation Time is "})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // A field voxel takes 12 bytes, three 4-byte floats, so 22 * 22 * 22 = 10648 voxels give
    // 127776 bytes. The edge volume below has one byte per voxel.
    EXPECT_EQ(fs::file_size(tmp.file("result.field")), 12u * 22 * 22 * 22);
    EXPECT_EQ(fs::file_size(tmp.file("MdlImg_FocuedEdges")), 22u * 22 * 22);
    EXPECT_EQ(e.ResultField().X(), 22);
}

TEST(PairwiseDriver, RegistersAPhantomPairAndLeavesTheLevelFiles)
{
    TempDir tmp;
    const int N = 48;
    const std::vector<LabelVolume> pair = gwtest::PhantomLabels(2, N, 11);
    const std::string T = gwtest::WriteAnalyze(tmp.path().string(), "templ", pair[0]);
    const std::string S = gwtest::WriteAnalyze(tmp.path().string(), "subj", pair[1]);
    // A grey-value original of the subject, warped alongside.
    const std::string O = gwtest::WriteAnalyze(tmp.path().string(), "orig", gwtest::GreyFromLabels(pair[1]));
    const std::string result = tmp.file("r.field");
    HE_ALG_Registration e;
    const std::string size = std::to_string(N) + "," + std::to_string(N) + "," + std::to_string(N);
    e.ParseCommand({"KESTRA", ImagePathFromHeader(T), ImagePathFromHeader(S), result, "-i", "6,6,6", "-X", size,
                    "-O", ImagePathFromHeader(O), "-N", "-B"},
                   3);
    e.SetWorkingDirectory(tmp.path().string());
    // Records the callbacks of the run: one string per started stage (name, X size, steps), the
    // number of finished steps, the summed times and the reported output paths.
    struct Counter : RunObserver {
        std::vector<std::string> stages, outputs;
        int steps = 0;
        double phaseSeconds = 0, levelSeconds = 0;
        void stageStarted(const RunStage &s) override
        {
            stages.push_back(s.name + " " + std::to_string(s.X) + " " + std::to_string(s.steps));
        }
        void stepDone(const RunStage &, int) override { ++steps; }
        void stageFinished(const RunStage &, double seconds, const std::vector<PhaseTime> &phases) override
        {
            levelSeconds += seconds;
            for (const PhaseTime &p : phases)
                phaseSeconds += p.seconds;
        }
        void outputWritten(const std::string &path) override { outputs.push_back(path); }
    } counter;
    // The engine calls back through this pointer during DoMethod, so counter has to stay alive
    // until the run has ended.
    e.SetObserver(&counter);
    quietRun(e);
    // Three levels of 6 iterations give 18 steps; the stage strings below carry the sizes 48 / 4 =
    // 12, 48 / 2 = 24 and 48.
    EXPECT_EQ(counter.steps, 18);
    EXPECT_EQ(counter.stages, (std::vector<std::string>{"LOW 12 6", "MID 24 6", "HIGH 48 6"}));
    EXPECT_EQ(counter.outputs, std::vector<std::string>(3, result));
    EXPECT_GT(counter.phaseSeconds, 0.0);
    // Phases are timed inside their level, so their sum may not exceed the level total; a larger
    // sum would mean time counted twice.
    EXPECT_LE(counter.phaseSeconds, counter.levelSeconds);

    // The level files: warped subjects per level, the last iteration's field.
    for (const char *name : {"Res.img.sample4.5", "Res.img.sample2.5", "Res.img.sample1.5",
                             "Warped.OriginalImg.sample1.5", "DeformationField-5.img", "MdlImg_FocuedEdges",
                             "objforce_kestra.txt", "objectforce.txt"})
        EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
    EXPECT_EQ(fs::file_size(tmp.path() / "Res.img.sample4.5"), static_cast<uintmax_t>(12 * 12 * 12));
    // The result file holds the final field.
    DenseField &field = e.ResultField();
    const std::vector<char> resultBytes = gwtest::ReadBytes(result);
    // Must be an ASSERT: memcmp below would read past the end of the shorter buffer if the sizes
    // differed.
    ASSERT_EQ(resultBytes.size(), field.size() * sizeof(Fvector3d));
    EXPECT_EQ(std::memcmp(resultBytes.data(), field.data(), resultBytes.size()), 0);

    // The subject pulled through the field overlaps the template better.
    Rows templ(pair[0]), subj(pair[1]), orig(gwtest::GreyFromLabels(pair[1]));
    UCVolume warped(WarpLabelVolume(subj.v.rows(), field.rows(), N, N, N), N, N);
    // Each label is scored against the template before and after warping, and has to gain more
    // than 0.01 so that a negligible change does not pass.
    for (unsigned char label : {250, 150}) {
        const double before = dice(templ.v, subj.v.rows(), label);
        const double after = dice(templ.v, warped, label);
        EXPECT_GT(after, before + 0.01) << int(label) << ": " << before << " -> " << after;
    }
    const FoldingShare folds = NonPositiveJacobianShare(field.rows(), templ.v.rows(), N, N, N);
    EXPECT_LT(folds.share(), 0.01);

    // The warped original of the last level is the original pulled through
    // the field before the final smoothing: the file's field.
    FieldVolume last(Fvector3dalloc3d(N, N, N), N, N);
    // Iterations count from 0, so with 6 of them the last field is number 5.
    ReadDeformationField(tmp.file("DeformationField-5.img").c_str(), last, N, N, N, false);
    UCVolume expected(UCalloc3d(N, N, N), N, N);
    RewarpTrilinear(orig.v.rows(), last, expected, N, N, N);
    ByteGrid written(N, N, N);
    ReadUCImg(tmp.file("Warped.OriginalImg.sample1.5").c_str(), written.rows(), N, N, N);
    // Mismatches are counted and checked once, since a check per voxel could print up to 48 * 48 *
    // 48 = 110592 failures. ByteGrid is indexed (x, y, z), the raw volume [z][x][y].
    int differing = 0;
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                differing += written.at(x, y, z) != expected[z][x][y];
    EXPECT_EQ(differing, 0);
}

TEST(PairwiseDriver, SeveralRunsInThreadsGiveTheFieldsOfSingleRuns)
{
    TempDir tmp;
    const int N = 40;
    const std::vector<LabelVolume> group = gwtest::PhantomLabels(4, N, 5);
    std::vector<std::unique_ptr<Rows>> rows;
    for (const LabelVolume &l : group)
        rows.push_back(std::make_unique<Rows>(l));
    const int pairs = 3; // subjects 2, 3, 4 to subject 1

    auto runAll = [&](int threads) {
        // Sized before the loop so that each iteration writes only its own element and needs no
        // lock.
        std::vector<std::vector<Fvector3d>> fields(pairs);
        // An exception may not leave an OpenMP loop body. failure.run keeps it inside the
        // iteration, and rethrow raises it again after the loop.
        ParallelFailure failure;
        // The capture is global to the process, so it is opened and closed outside the parallel
        // loop.
        testing::internal::CaptureStdout();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int p = 0; p < pairs; ++p) {
            failure.run([&] {
                // Each iteration builds its own engine, so runs share no engine state. They do
                // share the template rows[0], which a run therefore must not modify.
                HE_ALG_Registration e;
                setSmallRun(e.Record(), N, 3);
                e.Record().ResultFile.clear();
                e.Record().InverseForce = true;
                e.SetInputs({rows[0]->v.rows(), rows[p + 1]->v.rows()});
                e.SetWorkingDirectory(tmp.path().string());
                e.DoMethod();
                // The field is copied out because the engine that holds it is destroyed at the end
                // of this iteration.
                fields[p].assign(e.ResultField().data(), e.ResultField().data() + e.ResultField().size());
            });
        }
        testing::internal::GetCapturedStdout();
        // Comes after the capture is closed; throwing earlier would leave it open for the next
        // test.
        failure.rethrow();
        return fields;
    };
    const auto one = runAll(1);
    const auto two = runAll(2);
    for (int p = 0; p < pairs; ++p) {
        ASSERT_EQ(one[p].size(), static_cast<size_t>(N) * N * N);
        // Compares bytes, which is stricter than comparing floats: even 0.0 against -0.0 would
        // count as a difference.
        EXPECT_EQ(std::memcmp(one[p].data(), two[p].data(), one[p].size() * sizeof(Fvector3d)), 0) << p;
    }
    // The pairs really differ, so equal fields are not an accident.
    EXPECT_NE(std::memcmp(one[0].data(), one[1].data(), one[0].size() * sizeof(Fvector3d)), 0);
    // Shared diagnostic names hold one run's complete data.
    EXPECT_EQ(fs::file_size(tmp.file("MdlImg_FocuedEdges")), static_cast<uintmax_t>(N) * N * N);
}

TEST(PairwiseDriver, AFailingRunIsCarriedOutOfTheParallelLoop)
{
    const int N = 32;
    const LabelVolume brain = gwtest::PhantomLabels(1, N, 3)[0];
    Rows full(brain);
    ByteGrid empty(N, N, N);
    // int rather than bool: vector<bool> packs its flags into shared words, so two threads setting
    // neighbouring flags would race.
    std::vector<int> finished(4, 0);
    TempDir tmp;
    ParallelFailure failure;
    testing::internal::CaptureStdout();
#pragma omp parallel for schedule(static) num_threads(2)
    for (int p = 0; p < 4; ++p) {
        failure.run([&] {
            HE_ALG_Registration e;
            setSmallRun(e.Record(), N, 2);
            e.Record().ResultFile.clear();
            // Pair 2 has an empty template: no driving points, no affine fit.
            e.SetInputs({p == 2 ? empty.rows() : full.v.rows(), full.v.rows()});
            e.SetWorkingDirectory(tmp.path().string());
            e.DoMethod();
            // Reached only when DoMethod returns normally, so a failed pair keeps its 0.
            finished[p] = 1;
        });
    }
    testing::internal::GetCapturedStdout();
    try {
        failure.rethrow();
        FAIL() << "no failure carried out";
    } catch (const RegistrationError &e) {
        EXPECT_NE(std::string(e.what()).find("do not span 3D space"), std::string::npos) << e.what();
    }
    // Pair 3 must finish although pair 2 failed: a stored failure does not stop the remaining
    // iterations.
    EXPECT_EQ(finished, (std::vector<int>{1, 1, 0, 1}));
}

TEST(PairwiseDriver, AnObserverCanStopTheRun)
{
    const int N = 32;
    const LabelVolume brain = gwtest::PhantomLabels(1, N, 3)[0];
    Rows labels(brain);
    struct StopAfterTwo : RunObserver {
        int steps = 0;
        void stepDone(const RunStage &, int) override { ++steps; }
        // Asks to stop from the second finished step on. Of the 3 * 5 = 15 planned steps exactly 2
        // may run, so the engine has to ask before starting a third.
        bool cancelRequested() override { return steps >= 2; }
    } stop;
    TempDir tmp;
    HE_ALG_Registration e;
    setSmallRun(e.Record(), N, 5);
    // A result name is set so that the missing file at the end shows the effect of the
    // cancellation.
    e.Record().ResultFile = tmp.file("r.field");
    e.SetInputs({labels.v.rows(), labels.v.rows()});
    e.SetWorkingDirectory(tmp.path().string());
    e.SetObserver(&stop);
    EXPECT_THROW(quietRun(e), RunCancelled);
    EXPECT_EQ(stop.steps, 2);
    EXPECT_FALSE(fs::exists(tmp.file("r.field")));
}

// A record set in memory bypasses the argument ranges; a step size that
// makes the field overflow ends the run before the field is written.
TEST(PairwiseDriver, AFieldThatIsNotFiniteIsAnErrorNotAResult)
{
    const int N = 32;
    const std::vector<LabelVolume> pair = gwtest::PhantomLabels(2, N, 2);
    Rows templ(pair[0]), subj(pair[1]);
    TempDir tmp;
    HE_ALG_Registration e;
    setSmallRun(e.Record(), N, 1);
    // The rate itself is a finite float (the limit is about 3.4e38); it is the arithmetic on the
    // field that overflows.
    e.Record().Deform_RATE = 1e30f;
    e.Record().ResultFile = tmp.file("r.field");
    e.SetInputs({templ.v.rows(), subj.v.rows()});
    e.SetWorkingDirectory(tmp.path().string());
    try {
        quietRun(e);
        FAIL() << "no error";
    } catch (const RegistrationError &err) {
        EXPECT_NE(std::string(err.what()).find("gave a field that is not finite at "), std::string::npos) << err.what();
        EXPECT_NE(std::string(err.what()).find("at level 0; no field was written"), std::string::npos) << err.what();
    }
    EXPECT_FALSE(fs::exists(tmp.file("r.field")));
}

TEST(PairwiseDriver, MissingInputFileIsAFileError)
{
    HE_ALG_Registration e;
    testing::internal::CaptureStdout();
    // Parsing stands outside the try block because it must accept names of missing files; the
    // error is expected from DoMethod. Both files are missing, and the template is the one to be
    // named.
    e.ParseCommand({"KESTRA", "/nonexistent/t.img", "/nonexistent/s.img", "", "-X", "8,8,8"}, 3);
    testing::internal::GetCapturedStdout();
    try {
        e.DoMethod();
        FAIL() << "no error";
    } catch (const FileError &err) {
        EXPECT_EQ(err.path(), "/nonexistent/t.img");
    }
}

TEST(PairwiseDriver, DumpTemporaryWritesEveryIteration)
{
    TempDir tmp;
    const int N = 32;
    const std::vector<LabelVolume> pair = gwtest::PhantomLabels(2, N, 2);
    Rows templ(pair[0]), subj(pair[1]);
    HE_ALG_Registration e;
    testing::internal::CaptureStdout();
    e.ParseCommand({"KESTRA", "t", "s", "", "-X", "32,32,32", "-i", "2,2,2", "-T", "-D", "dump"}, 3);
    testing::internal::GetCapturedStdout();
    // The dump directory is given as a relative name, so it is created below the working directory
    // before the run.
    fs::create_directories(tmp.path() / "dump");
    e.SetInputs({templ.v.rows(), subj.v.rows()});
    e.SetWorkingDirectory(tmp.path().string());
    quietRun(e);
    // Two iterations per level give the numbers 0 and 1. In sample4.0 the 4 is the level's scale
    // and the 0 the iteration.
    for (const char *name : {"Deformation-0.img", "Deformation-1.img", "dump/Res.img.sample4.0", "dump/Res.img.sample1.1",
                             "dump/DeformationField-0.img", "dump/MdlImg_Tissue", "dump/MdlImg_Edge",
                             "dump/MdlImg_Geometric", "dump/MdlImg_VNvolume", "dump/ObjImg_CSFBG"})
        EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
    // The tissue file holds the template's labels of the last level.
    EXPECT_EQ(gwtest::ReadBytes(tmp.file("dump/MdlImg_Tissue")),
              std::vector<char>(pair[0].v.begin(), pair[0].v.end()));
}

} // namespace
