// The sequence engine: the names it writes, the registrations it runs and
// their argument vectors, the longitudinal fields of a real run, the
// refusals checked before any work and failures carried out of the pool.
#include "Alg_4DRegistration.h"
#include "LongitudinalFixtures.h"
#include "OutputNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lgtest::LabelVolume;

// Each table row pairs a name built by the code with the exact text expected. A spatial name has a
// fixed 1 before the subject number, so 2 gives na12 and 11 gives na111. A temporal name writes
// both numbers without a separator, so 10 and 11 give na1011. Common2SubjFieldName pads to two
// digits: 9 becomes 09, while 10 stays as it is.
TEST(LongitudinalNames, NumberedAndTimePointNames)
{
    struct Case {
        std::string got, want;
    } cases[] = {
        {SpatialFieldName("na", 2, "_deform.img"), "na12_deform.img"},
        {SpatialFieldName("na", 11, "_deform.img"), "na111_deform.img"},
        {TemporalFieldName("na", 2, 3, "_deform.img"), "na23_deform.img"},
        {TemporalFieldName("na", 10, 11, "_deform.img"), "na1011_deform.img"},
        {LongitudinalOutputStem("/d/s1_t2.hdr"), "s1_t2"},
        {LongitudinalOutputStem("a.hdr"), "a"},
        {LongitudinalFieldName("/d/s1_t2.hdr"), "s1_t2_4d_deform.img"},
        {TimePointCommon2SubjName("/d/s1_t2.hdr"), "s1_t2_deform_Common2Subj"},
        {TimePointWarpedImageName("/d/s1_t2.hdr"), "s1_t2_warped.img"},
        {TimePointWarpedHeaderName("/d/s1_t2.hdr"), "s1_t2_warped.hdr"},
        {Common2SubjFieldName("", 9), "na09_deform.Common2Subj"},
        {Common2SubjFieldName("", 10), "na10_deform.Common2Subj"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);

    // Where time points' outputs go: beside their headers, or into a folder
    // with time points of one file name in sub-folders of their own.
    const std::vector<std::vector<std::string>> sequences = {{"/d/a.hdr", "/e/t1.hdr"}, {"/f/t1.hdr", "/f/b.hdr"}};
    // With no output folder each stem keeps its header's own folder. The result is one flat list,
    // the first sequence's time points followed by the second's.
    EXPECT_EQ(TimePointOutputStems(sequences, ""), (std::vector<std::string>{"/d/a", "/e/t1", "/f/t1", "/f/b"}));
    // The file name t1 occurs in both sequences, so both of its time points move into sub-folders
    // numbered from 1: seq1_tp2 is the second time point of the first sequence. The names a and b
    // occur once and stay directly in the folder.
    EXPECT_EQ(TimePointOutputStems(sequences, "/out"),
              (std::vector<std::string>{"/out/a", "/out/seq1_tp2/t1", "/out/seq2_tp1/t1", "/out/b"}));
    // The current folder adds no "./" in front of a stem.
    EXPECT_EQ(TimePointOutputStems(sequences, "."), (std::vector<std::string>{"a", "seq1_tp2/t1", "seq2_tp1/t1", "b"}));
    // Sub-folders are not used beside the headers, so one header listed twice yields two equal
    // stems. FirstSharedStem is what detects such a pair.
    EXPECT_EQ(TimePointOutputStems({{"/d/a.hdr", "/d/a.hdr"}}, ""), (std::vector<std::string>{"/d/a", "/d/a"}));
    // The pair holds zero-based positions: entry 2 repeats entry 0.
    EXPECT_EQ(FirstSharedStem({"/d/a", "/d/b", "/d/a"}), std::make_pair(0, 2));
    const TimePointOutputNames names = TimePointOutputsAt("/d/s1_t2");
    EXPECT_EQ(names.all(), (std::vector<std::string>{"/d/s1_t2_deform_Common2Subj", "/d/s1_t2_warped.img",
                                                     "/d/s1_t2_warped.hdr", "/d/s1_t2_4d_deform.img"}));
}

// Checks the plan of a sequence and the arguments made from it without any image: the frame names
// below belong to no real files.
TEST(SequenceEngine, RegistrationsOfASequenceAndTheirArgumentVectors)
{
    // Neither the engine nor the record is adjusted here, so the 50 and 30 iterations expected
    // below are the values in force when nothing sets them.
    Alg_4DRegistration engine;
    Definition_of_Groupwise record;
    // Four frames: b, c, d against a (spatial, 50 iterations), c against b and
    // d against c (temporal, 30).
    const std::vector<PairwiseRegistrationJob> jobs = engine.RegistrationJobs(record, 4);
    // Three spatial and two temporal jobs. This must be an ASSERT, because the loop below indexes
    // the five expected rows by job number.
    ASSERT_EQ(jobs.size(), 5u);
    // Frames are counted from 0 but file names from 1, so the temporal job with template 1 and
    // subject 2 writes na23. The order matters too: the spatial jobs come first, then the temporal
    // ones.
    const struct {
        bool spatial;
        int templ, subj;
        const char *file;
        int iterations;
    } want[] = {{true, 0, 1, "na12_deform.img", 50}, {true, 0, 2, "na13_deform.img", 50},
                {true, 0, 3, "na14_deform.img", 50}, {false, 1, 2, "na23_deform.img", 30},
                {false, 2, 3, "na34_deform.img", 30}};
    for (size_t j = 0; j < jobs.size(); ++j) {
        EXPECT_EQ(jobs[j].spatial, want[j].spatial) << j;
        EXPECT_EQ(jobs[j].templateFrame, want[j].templ) << j;
        EXPECT_EQ(jobs[j].subjectFrame, want[j].subj) << j;
        EXPECT_EQ(jobs[j].resultFile, want[j].file) << j;
        EXPECT_EQ(jobs[j].iterations, want[j].iterations) << j;
    }
    // Temporal pairs begin with the second frame as template, so two frames give the one spatial
    // job. A single frame has nothing to register against and gives an empty list.
    EXPECT_EQ(engine.RegistrationJobs(record, 2).size(), 1u);
    EXPECT_TRUE(engine.RegistrationJobs(record, 1).empty());

    const std::vector<std::string> frames = {"/d/a.img", "/d/b.img", "/d/c.img", "/d/d.img"};
    // Job 1 is spatial, from frame a to frame c. The iteration count is repeated for three levels,
    // and the step size after -R is printed with six decimals. A temporal job, such as jobs[4]
    // below, ends after the image size and carries no -R.
    EXPECT_EQ(engine.RegistrationArguments(jobs[1], frames, 256, 200, 124),
              (std::vector<std::string>{"KESTRA_Dev", "/d/a.img", "/d/c.img", "na13_deform.img", "-N", "-B", "-F",
                                        "-i", "50,50,50", "-X", "256,200,124", "-R", "0.050000"}));
    EXPECT_EQ(engine.RegistrationArguments(jobs[4], frames, 256, 200, 124),
              (std::vector<std::string>{"KESTRA_Dev", "/d/c.img", "/d/d.img", "na34_deform.img", "-N", "-B", "-F",
                                        "-i", "30,30,30", "-X", "256,200,124"}));
}

// A record as the multiple-sequence driver sets it for one sequence.
Definition_of_Groupwise SequenceRecord(int N, int frames)
{
    // The volume is a cube of N voxels a side. InitialSubjectID names the template time point
    // counted from 1, so 1 is the baseline.
    Definition_of_Groupwise d;
    d.ImageSizeX = d.ImageSizeY = d.ImageSizeZ = N;
    d.SubjectNumber = frames;
    d.InitialSubjectID = 1;
    d.ReadFieldFromFile = false;
    // These are the counts of the refinement stage, which the engine refuses unless they are 0.
    for (int l = 0; l < 3; ++l)
        d.iter[l] = 0;
    return d;
}

// Gives each test its own folder with a three-frame phantom sequence on disk, and an engine with
// small iteration counts. Engine settings last for the whole test: a switch set before one run
// still holds in the next run of the same test.
class SequenceRun : public testing::Test {
protected:
    static constexpr int N = 32;
    void SetUp() override
    {
        // PhantomSequences returns a list of sequences; one of three frames is requested, and [0]
        // takes it out. WriteSequences likewise returns one header list per sequence.
        seq_ = lgtest::PhantomSequences(1, 3, N)[0];
        headers_ = lgtest::WriteSequences(tmp_.path().string(), {seq_})[0];
        // Replaces the 50 and 30 iterations that apply otherwise.
        engine_.SetPairwiseIterations(3, 2);
    }
    // Takes the record by value, so nothing the engine writes into it reaches the caller. The name
    // list is built from headers_ at the time of the call, which lets a test swap a header before
    // running.
    void run(Definition_of_Groupwise record)
    {
        gwtest::NameList names(headers_);
        // Pairwise fields have names without a folder, so the working directory decides where they
        // land. It has to be set before DoMethod, since the tests look for the files in tmp_.
        ScopedWorkingDirectory cwd(tmp_.path());
        lgtest::Quietly([&] { engine_.DoMethod(&record, names.get()); });
    }
    // Returns the N*N*N vectors of a field in file order, which gwtest::Flat indexes.
    std::vector<Fvector3d> field(const std::string &name) const
    {
        return gwtest::ReadFieldList(tmp_.file(name), N, N, N);
    }

    TempDir tmp_;
    std::vector<LabelVolume> seq_;
    std::vector<std::string> headers_;
    Alg_4DRegistration engine_;
};

TEST_F(SequenceRun, LongitudinalFieldsAreTheSpatialFieldsAtTheBrainPoints)
{
    std::vector<int> finished;
    // Packs both counts into one number: the second of three jobs gives 2 * 10 + 3 = 23. The
    // vector has no lock, so the engine must not let two of these calls overlap.
    engine_.SetRegistrationDone(
        [&](const PairwiseRegistrationJob &, int done, int total) { finished.push_back(done * 10 + total); });
    run(SequenceRecord(N, 3));
    // Three frames make two spatial jobs and one temporal job, reported with a rising count.
    EXPECT_EQ(finished, (std::vector<int>{13, 23, 33}));

    for (const char *name : {"na12_deform.img", "na13_deform.img", "na23_deform.img", "Template_DP.img",
                             "Obj_Driving_Point.img", "s1_t1_4d_deform.img", "s1_t2_4d_deform.img",
                             "s1_t3_4d_deform.img"})
        EXPECT_TRUE(fs::exists(tmp_.path() / name)) << name;
    // Comparing sets demands that both values occur: a mask that is entirely 0 or entirely 255
    // fails.
    EXPECT_EQ(gwtest::ValuesOf(lgtest::Bytes(tmp_.path() / "Template_DP.img")), (std::set<unsigned char>{0, 255}));

    // Brain points: within 5 voxels (Chebyshev) of tissue in any frame.
    std::vector<char> brain(static_cast<size_t>(N) * N * N, 0);
    // Rebuilds the expected mask independently of the engine, as a union over the three frames.
    // The window is clamped to the volume: z = 2 marks slices 0 to 7, and z = 30 marks 25 to 31.
    for (const LabelVolume &f : seq_)
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y)
                    if (f.at(x, y, z))
                        for (int c = std::max(0, z - 5); c <= std::min(N - 1, z + 5); ++c)
                            for (int a = std::max(0, x - 5); a <= std::min(N - 1, x + 5); ++a)
                                for (int b = std::max(0, y - 5); b <= std::min(N - 1, y + 5); ++b)
                                    brain[gwtest::Flat(a, b, c, N, N)] = 1;
    // The baseline is its own template, so its longitudinal field must be zero at every voxel.
    const std::vector<Fvector3d> first = field("s1_t1_4d_deform.img");
    for (const Fvector3d &v : first)
        ASSERT_TRUE(v.x == 0 && v.y == 0 && v.z == 0);
    // The frame number k counts from 1 in both names: k = 2 compares na12 with s1_t2.
    for (int k = 2; k <= 3; ++k) {
        const std::vector<Fvector3d> pairwise = field("na1" + std::to_string(k) + "_deform.img");
        const std::vector<Fvector3d> longitudinal = field("s1_t" + std::to_string(k) + "_4d_deform.img");
        int inside = 0, moved = 0;
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    const size_t i = gwtest::Flat(x, y, z, N, N);
                    const Fvector3d want = brain[i] ? pairwise[i] : Fvector3d{0, 0, 0};
                    // Compares bytes, not values, so the vectors must be exact copies and even a
                    // negative zero would differ from zero. ASSERT stops at the first wrong voxel
                    // instead of reporting thousands.
                    ASSERT_EQ(std::memcmp(&longitudinal[i], &want, sizeof want), 0) << x << "," << y << "," << z;
                    inside += brain[i];
                    moved += want.x != 0 || want.y != 0 || want.z != 0;
                }
        // Guards against an empty success: two zero fields would pass the voxel comparison.
        // Likewise some voxels must lie outside the mask, or the zeroing there would go untested.
        EXPECT_GT(moved, 100) << k;
        EXPECT_LT(inside, N * N * N) << "some voxels lie outside the brain points";
    }

    // Reading the pairwise fields of that run instead of registering again
    // gives the same longitudinal fields.
    const std::vector<char> before = lgtest::Bytes(tmp_.path() / "s1_t3_4d_deform.img");
    // The old file must go first, or its bytes would match even if the second run wrote nothing.
    fs::remove(tmp_.path() / "s1_t3_4d_deform.img");
    // The callback is still installed, so an empty list after the second run shows that no
    // registration finished in it.
    finished.clear();
    Definition_of_Groupwise again = SequenceRecord(N, 3);
    again.ReadFieldFromFile = true;
    run(again);
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(lgtest::Bytes(tmp_.path() / "s1_t3_4d_deform.img"), before);
}

// The lines of the fields read (spatial and temporal, from the registrations
// or from their files) and of every frame's features; a missing temporal
// field is noticed when the fields are read from files. With stems, the
// longitudinal fields go where they say.
TEST_F(SequenceRun, ConsoleLinesOfTheFieldsAndFeatures)
{
    // Two stems share the file name x in different folders. The test creates neither a nor b, so
    // the engine has to.
    const std::vector<std::string> stems = {tmp_.file("a/x"), tmp_.file("b/x"), tmp_.file("c")};
    engine_.SetOutputStems(stems);
    std::string log;
    {
        // Calls DoMethod directly instead of through run(), which sends the call through Quietly,
        // because the console text is what this test examines.
        gwtest::NameList names(headers_);
        Definition_of_Groupwise record = SequenceRecord(N, 3);
        ScopedWorkingDirectory cwd(tmp_.path());
        testing::internal::CaptureStdout();
        engine_.DoMethod(&record, names.get());
        log = testing::internal::GetCapturedStdout();
    }
    // na12 appears twice: once as a spatial field and once more as the first temporal entry, ahead
    // of na23. The joined literals also fix the order of these lines. The text ending in "with No.
    // " leaves the number that follows open.
    const char *lines[] = {"Reading na12_deform.img\nReading na13_deform.img\nReading na12_deform.img\n"
                           "Reading na23_deform.img\nReading temporal deformation done.\n"
                           "Computing the geometric features using OPENMP\n",
                           "Processing subject feature on No. 3 subject with No. ", "Preparing the features for subject 3\n",
                           "Preparing the features for subject 1\n"};
    for (const char *line : lines)
        EXPECT_NE(log.find(line), std::string::npos) << line;
    for (const std::string &stem : stems)
        EXPECT_TRUE(fs::exists(stem + "_4d_deform.img")) << stem;
    // The stems replace the default place; no second copy is written under the header's name.
    EXPECT_FALSE(fs::exists(tmp_.path() / "s1_t2_4d_deform.img"));

    // na12 and na13 remain from the first run, so na23 is the one pairwise field that cannot be
    // read. The error must name it.
    fs::remove(tmp_.path() / "na23_deform.img");
    Definition_of_Groupwise again = SequenceRecord(N, 3);
    again.ReadFieldFromFile = true;
    try {
        run(again);
        ADD_FAILURE() << "a missing temporal field was not noticed";
    } catch (const FileError &e) {
        EXPECT_NE(std::string(e.what()).find("na23_deform.img"), std::string::npos) << e.what();
    }
}

// Without the temporal registrations: no temporal field file, only frame 2's
// spatial field listed as T[0], and the same longitudinal fields. With the
// refinement: the refined spatial field is the one written and gathered.
TEST_F(SequenceRun, WithoutTemporalRegistrationsAndWithRefinement)
{
    run(SequenceRecord(N, 3));
    const std::vector<char> plain3 = lgtest::Bytes(tmp_.path() / "s1_t3_4d_deform.img");
    ASSERT_TRUE(fs::exists(tmp_.path() / "na23_deform.img"));
    // Left in place, the file would make the later check that no temporal field is written fail.
    fs::remove(tmp_.path() / "na23_deform.img");

    engine_.SetTemporalRegistrations(false);
    // Four frames give three spatial jobs, against five with the temporal ones.
    EXPECT_EQ(engine_.RegistrationJobs(SequenceRecord(N, 4), 4).size(), 3u);
    std::string log;
    {
        gwtest::NameList names(headers_);
        Definition_of_Groupwise record = SequenceRecord(N, 3);
        ScopedWorkingDirectory cwd(tmp_.path());
        testing::internal::CaptureStdout();
        engine_.DoMethod(&record, names.get());
        log = testing::internal::GetCapturedStdout();
    }
    // The closing line follows directly on the second na12, so no na23 was read in between.
    EXPECT_NE(log.find("Reading na12_deform.img\nReading na13_deform.img\nReading na12_deform.img\n"
                       "Reading temporal deformation done.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("for the temporal deformations"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp_.path() / "na23_deform.img"));
    // Identical bytes show that the temporal field has no influence on the longitudinal result.
    EXPECT_EQ(lgtest::Bytes(tmp_.path() / "s1_t3_4d_deform.img"), plain3);

    // Temporal registrations are still switched off here, so the comparison with plain3 differs by
    // the refinement alone.
    engine_.SetPairwiseRefinement(20);
    run(SequenceRecord(N, 3));
    EXPECT_NE(lgtest::Bytes(tmp_.path() / "s1_t3_4d_deform.img"), plain3);
    // The brain points' displacements are those of the refined pairwise field in its file.
    const std::vector<Fvector3d> pairwise = field("na13_deform.img");
    const std::vector<Fvector3d> longitudinal = field("s1_t3_4d_deform.img");
    int same = 0, moved = 0;
    for (size_t i = 0; i < pairwise.size(); ++i) {
        const Fvector3d &l = longitudinal[i];
        // Zero vectors are skipped, because points outside the mask are zero in the longitudinal
        // field whatever the pairwise field holds. Each remaining vector must equal the pairwise
        // one byte for byte.
        if (l.x == 0 && l.y == 0 && l.z == 0)
            continue;
        ++moved;
        same += std::memcmp(&l, &pairwise[i], sizeof l) == 0;
    }
    EXPECT_GT(moved, 100);
    EXPECT_EQ(same, moved);
}

TEST_F(SequenceRun, InputItCannotWorkWithIsRefusedBeforeAnyWork)
{
    // Each row spoils one thing in an otherwise valid input and gives a part of the expected
    // message. The template number 4 is one past the three frames, ".hdr" has 4 characters where 5
    // are needed, and the folder of "/elsewhere/s1_t2.hdr" does not keep its outputs apart from
    // the second frame's.
    struct Case {
        const char *what;
        void (*change)(Definition_of_Groupwise &, std::vector<std::string> &);
        const char *message;
    } cases[] = {
        {"refinement iterations", [](Definition_of_Groupwise &d, std::vector<std::string> &) { d.iter[2] = 5; },
         "no spatial-temporal refinement stage: its iteration count must be 0, not 5"},
        {"the same file name twice",
         [](Definition_of_Groupwise &, std::vector<std::string> &h) { h[2] = "/elsewhere/s1_t2.hdr"; },
         "would write the same output files (s1_t2_*)"},
        {"template beyond the frames", [](Definition_of_Groupwise &d, std::vector<std::string> &) {
             d.InitialSubjectID = 4;
         }, "template time point 4"},
        {"a name too short", [](Definition_of_Groupwise &, std::vector<std::string> &h) { h[1] = ".hdr"; },
         "must have 5 to 299 characters"},
    };
    for (const Case &c : cases) {
        // Record and headers are fresh copies for each case, so one case's change cannot leak into
        // the next.
        Definition_of_Groupwise record = SequenceRecord(N, 3);
        record.SamplingFactor = 1.0f;
        record.ResolutionLevel = 2;
        std::vector<std::string> headers = headers_;
        c.change(record, headers);
        gwtest::NameList names(headers);
        ScopedWorkingDirectory cwd(tmp_.path());
        try {
            // Enters below DoMethod, which is why the test fills in the sampling factor and
            // resolution level itself.
            lgtest::Quietly([&] { engine_.GroupwiseRegistration_Core(&record, names.get()); });
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RegistrationError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        // na12 is the first job's result, so its absence shows that the refusal came before any
        // registration wrote a field.
        EXPECT_FALSE(fs::exists(tmp_.path() / "na12_deform.img")) << c.what;
    }
}

// An exception that escaped a worker thread would end the process, so it has to be caught there
// and thrown again in the caller. Both halves check that it arrives with its own type.
TEST_F(SequenceRun, AFailedRegistrationIsCarriedOutOfThePool)
{
    // An empty baseline: no spatial registration finds template driving points.
    LabelVolume empty = seq_[0];
    std::fill(empty.v.begin(), empty.v.end(), 0);
    // Replaces the header of the baseline alone; the later frames keep their tissue.
    headers_[0] = lgtest::WriteVolume(tmp_.path().string(), "empty", empty);
    try {
        run(SequenceRecord(N, 3));
        ADD_FAILURE() << "an empty baseline was registered";
    } catch (const RegistrationError &e) {
        EXPECT_NE(std::string(e.what()).find("do not span"), std::string::npos) << e.what();
    }
    // The failure also has to stop the gathering step, so no longitudinal field may exist.
    EXPECT_FALSE(fs::exists(tmp_.path() / "s1_t2_4d_deform.img"));

    // A missing frame is a file error, not the end of the process.
    headers_[0] = tmp_.file("missing.hdr");
    EXPECT_THROW(run(SequenceRecord(N, 3)), FileError);
}

} // namespace
