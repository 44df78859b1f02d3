// The multiple-sequence driver: the interpolation and composition rule, a
// run of two sequences (progress, status lines, composed fields, warped
// volumes and headers), the one-sequence path, refused input, and
// byte-identical files with one and two threads (the second run of a driver
// counting its progress afresh).
#include "alg_multiplesequence4dregistration.h"

#include "ContiguousVolume.h"
#include "LongitudinalFixtures.h"
#include "OutputNames.h"
#include "TrilinearSampling.h"

#include <QStringList>

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lgtest::LabelVolume;

// A field whose record at (x, y, z) is (x + 10y + 100z, -x, 2z).
struct RampField {
    // The first component holds the position in decimal digits: (1, 2, 3) gives 1 + 20 + 300 =
    // 321, so a wrong voxel or swapped axes show in the value. The field is linear in x, y and z,
    // so exact trilinear interpolation reproduces the same formula between voxels.
    RampField(int X, int Y, int Z) : v(X, Y, Z)
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    v.at(x, y, z) = {static_cast<float>(x + 10 * y + 100 * z), static_cast<float>(-x),
                                     static_cast<float>(2 * z)};
    }
    ContiguousVolume<Fvector3d> v;
};

// Checks the sampling rule first, then the composition built on the same field, so a failure in
// the second part alone points at how the two fields are added.
TEST(LongitudinalComposition, InterpolationInsideOnTheLastPlanesAndOutside)
{
    // Three different sizes, so that mixing up two dimensions moves the last planes and fails a
    // case below.
    RampField f(4, 5, 6); // X = 4, Y = 5, Z = 6
    // The expected rule by position: inside, the interpolated record; on exactly one last plane,
    // the floor voxel's record with no interpolation even along the other axes; on two last planes
    // at once or outside, zero. With Y = 5, the point (1.5, 4, 3) is on the last y plane, so it
    // gives voxel (1, 4, 3), 1 + 40 + 300 = 341, where interpolating along x would give 341.5.
    struct Case {
        const char *what;
        float px, py, pz;
        Fvector3d want;
    } cases[] = {
        {"a voxel", 1, 2, 3, {321, -1, 6}},
        {"between voxels (linear field)", 1.5f, 2.25f, 3.75f, {1.5f + 22.5f + 375, -1.5f, 7.5f}},
        {"last x plane", 3, 2, 3, {323, -3, 6}},
        {"last y plane, between x", 1.5f, 4, 3, {341, -1, 6}}, // the floor voxel's record
        {"last z plane", 1, 2, 5, {521, -1, 10}},
        {"last x and y planes", 3, 4, 3, {0, 0, 0}},
        {"below zero", -0.5f, 2, 3, {0, 0, 0}},
        {"beyond", 4.2f, 2, 3, {0, 0, 0}},
        {"far beyond", 1e12f, 2, 3, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        const Fvector3d got = SampleFieldTrilinear(f.v.rows(), 4, 5, 6, c.px, c.py, c.pz);
        // The first component reaches several hundred and gets a wider tolerance than the other
        // two, which stay within about ten.
        EXPECT_NEAR(got.x, c.want.x, 1e-3) << c.what;
        EXPECT_NEAR(got.y, c.want.y, 1e-4) << c.what;
        EXPECT_NEAR(got.z, c.want.z, 1e-4) << c.what;
    }

    // C = G + F~(v + G): a shift by one voxel along y reads the next record;
    // a baseline position outside the volume leaves G alone.
    ContiguousVolume<Fvector3d> G(4, 5, 6), C(4, 5, 6);
    G.fill({0, 1, 0});
    // This voxel alone points to x = -2, outside the volume, where the sampled field is zero.
    G.at(0, 0, 0) = {-2, 0, 0};
    ComposeLongitudinalField(C.rows(), G.rows(), f.v.rows(), 4, 5, 6);
    // Voxel (1, 2, 3) moves by (0, 1, 0) to (1, 3, 3), whose record is (331, -1, 6); adding G
    // gives (331, 0, 6). The y component is the one that shows that G itself is added and not just
    // used to find the position.
    const Fvector3d a = C.at(1, 2, 3), b = C.at(0, 0, 0);
    EXPECT_FLOAT_EQ(a.x, 331);
    EXPECT_FLOAT_EQ(a.y, 1 - 1);
    EXPECT_FLOAT_EQ(a.z, 6);
    EXPECT_FLOAT_EQ(b.x, -2);
    EXPECT_FLOAT_EQ(b.y, 0);
}

// Records what the driver reports.
struct Reports {
    // The lambdas hold a pointer to this object and the connections last as long as the driver,
    // not as long as this object. The driver must therefore emit nothing more once a Reports has
    // gone out of scope; the tests keep it alive to the end of their last run.
    explicit Reports(Alg_MultipleSequence4DRegistration &d)
    {
        QObject::connect(&d, &Alg_MultipleSequence4DRegistration::valueChanged, [this](int v) { values.push_back(v); });
        QObject::connect(&d, &Alg_MultipleSequence4DRegistration::sourceChanged,
                         [this](const QString &s) { lines << s; });
    }
    std::vector<int> values;
    QStringList lines;
};

// Records the stages of a run: "name:steps seen/steps".
struct StageLog : RunObserver {
    // Starting again from zero keeps a stage that reports no step from showing the count of the
    // stage before it.
    void stageStarted(const RunStage &) override { seen = 0; }
    // Keeps the last step number reported, not the number of calls, so "3/3" means that the final
    // report reached the stage's step count.
    void stepDone(const RunStage &, int step) override { seen = step; }
    void stageFinished(const RunStage &s, double, const std::vector<PhaseTime> &) override
    {
        stages.push_back(s.name + ":" + std::to_string(seen) + "/" + std::to_string(s.steps));
    }
    void outputWritten(const std::string &path) override { outputs.push_back(path); }
    int seen = 0;
    std::vector<std::string> stages, outputs;
};

// Every test gets a fresh driver and its own temporary directory with two short sequences. The
// members are destroyed in reverse order, so the driver is gone before the directory that holds
// its files.
class MultipleSequences : public testing::Test {
protected:
    static constexpr int N = 32;
    void SetUp() override
    {
        const auto seqs = lgtest::PhantomSequences(2, 3, N);
        // Sequence 1 with 2 time points, sequence 2 with 3.
        headers_ = lgtest::WriteSequences(tmp_.path().string(), {{seqs[0][0], seqs[0][1]}, seqs[1]}, 1.5f, 1.25f, 2.0f);
        // Two iterations on each of the three levels, which the stage log shows as LOW:2/2,
        // MID:2/2 and HIGH:2/2.
        input_.iter[0] = input_.iter[1] = input_.iter[2] = 2;
        driver_.LongitudinalEngine().SetPairwiseIterations(3, 2);
    }
    // Hands the driver one flat list of paths and one count per sequence: sequences of 2 and 3
    // time points become five names and the counts {2, 3}. The working directory is dir for the
    // length of the call, because outputs without stems are named relative to it. A
    // RegistrationError passes through to the caller, which the refusal tests rely on.
    void run(const std::vector<std::vector<std::string>> &sequences, const fs::path &dir)
    {
        std::vector<std::string> flat;
        std::vector<int> counts;
        for (const auto &s : sequences) {
            flat.insert(flat.end(), s.begin(), s.end());
            counts.push_back(static_cast<int>(s.size()));
        }
        gwtest::NameList names(flat);
        ScopedWorkingDirectory cwd(dir);
        lgtest::Quietly([&] {
            driver_.DoMethod(&input_, names.get(), counts.data(), static_cast<int>(counts.size()), N, N, N);
        });
    }
    std::vector<Fvector3d> field(const fs::path &p) const { return gwtest::ReadFieldList(p.string(), N, N, N); }

    TempDir tmp_;
    std::vector<std::vector<std::string>> headers_;
    Definition_of_Groupwise input_;
    Alg_MultipleSequence4DRegistration driver_;
};

TEST_F(MultipleSequences, TwoSequencesIntoOneCommonSpace)
{
    Reports reports(driver_);
    StageLog log;
    driver_.SetObserver(&log);
    run(headers_, tmp_.path());
    // The log is local to the test while the driver belongs to the fixture, so the pointer is
    // taken back before the log goes away.
    driver_.SetObserver(nullptr);
    // One value more than there are sequences, counted from 2: two sequences give 2, 3, 4, and a
    // single one gives 2, 3.
    EXPECT_EQ(reports.values, (std::vector<int>{2, 3, 4}));
    // A sequence's steps are its registrations: each later time point to the baseline, and from
    // the third on also to the time point before. Two time points take 1 step, three take 2 + 1 =
    // 3. The composition takes one step per time point, 2 + 3 = 5.
    EXPECT_EQ(log.stages, (std::vector<std::string>{"sequence:1/1", "sequence:3/3", "LOW:2/2", "MID:2/2", "HIGH:2/2",
                                                    "composition:5/5"}));
    // The texts are compared exactly, spelling and line ends included, so rewording a status line
    // in the driver means changing it here too.
    EXPECT_EQ(reports.lines, (QStringList{"aliging sequence\n", "aliging sequence\n", "do groupwise registraiton",
                                          "Compositing the defromation field\n", "DONE.\n"}));

    const std::vector<std::string> stems = {"s1_t1", "s1_t2", "s2_t1", "s2_t2", "s2_t3"};
    std::vector<std::string> results;
    for (const std::string &s : stems)
        for (const char *end : {"_deform_Common2Subj", "_warped.img", "_warped.hdr"})
            results.push_back(s + end);
    // The results must come in this order, time point by time point. The observer's list is only
    // searched, since it may hold other outputs and another order.
    EXPECT_EQ(driver_.Results(), results);
    for (const std::string &r : results)
        EXPECT_NE(std::find(log.outputs.begin(), log.outputs.end(), r), log.outputs.end()) << r;

    // Every time point: C = G + F~(v + G) from its baseline's groupwise field
    // and its own longitudinal field; its labels pulled through C.
    for (size_t t = 0; t < stems.size(); ++t) {
        // Turns the flat index into a sequence, numbered from 1 as in the groupwise field's name,
        // and a place in it: t = 3 is the second time point of sequence 2, headers_[1][1].
        const int sequence = t < 2 ? 1 : 2;
        const std::string header = t < 2 ? headers_[0][t] : headers_[1][t - 2];
        ContiguousVolume<Fvector3d> G(N, N, N), F(N, N, N), C(N, N, N);
        ReadDeformationField(tmp_.file(Common2SubjFieldName("", sequence)).c_str(), G.rows(), N, N, N, false);
        ReadDeformationField(tmp_.file(stems[t] + "_4d_deform.img").c_str(), F.rows(), N, N, N, false);
        ComposeLongitudinalField(C.rows(), G.rows(), F.rows(), N, N, N);
        const std::vector<char> composed = lgtest::Bytes(tmp_.path() / (stems[t] + "_deform_Common2Subj"));
        // The size is settled first because memcmp below reads as many bytes as the file has, and
        // a longer file would run past the end of C.
        ASSERT_EQ(composed.size(), C.size() * sizeof(Fvector3d));
        EXPECT_EQ(std::memcmp(composed.data(), C.data(), composed.size()), 0) << stems[t];

        ContiguousVolume<unsigned char> labels(N, N, N);
        ReadUCImg(ImagePathFromHeader(header).c_str(), labels.rows(), N, N, N);
        UCVolume warped(WarpLabelVolume(labels.rows(), C.rows(), N, N, N), N, N);
        const std::vector<char> written = lgtest::Bytes(tmp_.path() / (stems[t] + "_warped.img"));
        // The file is one flat block while the warped volume is reached through row pointers, so
        // it is compared one row of N voxels along y at a time, each starting at y = 0.
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                ASSERT_EQ(std::memcmp(&written[gwtest::Flat(x, 0, z, N, N)], warped[z][x], N), 0) << stems[t];

        AnalyzeFileIO io;
        dsr hdr;
        io.ReadHeaderFile(tmp_.file(stems[t] + "_warped.hdr").c_str(), &hdr);
        int x, y, z, type;
        float vx, vy, vz;
        io.GetImageSize(&hdr, &x, &y, &z);
        io.GetImageResolution(&hdr, &vx, &vy, &vz);
        io.GetImageType(&hdr, &type);
        // The three sizes packed into one number, 323232 for N = 32, so one comparison covers them
        // all.
        EXPECT_EQ(x * 10000 + y * 100 + z, N * 10000 + N * 100 + N);
        EXPECT_FLOAT_EQ(vx, 1.5f);
        EXPECT_FLOAT_EQ(vy, 1.25f);
        EXPECT_FLOAT_EQ(vz, 2.0f);
        EXPECT_EQ(type, 2);
    }
    // The baseline's composed field is its groupwise field.
    const std::vector<Fvector3d> baseline = field(tmp_.path() / "s2_t1_deform_Common2Subj");
    const std::vector<Fvector3d> groupwise = field(tmp_.path() / Common2SubjFieldName("", 2));
    // Compared as numbers and not as bytes, so that a zero and a negative zero count as equal:
    // adding a zero displacement can turn -0 into +0.
    for (size_t i = 0; i < baseline.size(); ++i)
        ASSERT_TRUE(baseline[i].x == groupwise[i].x && baseline[i].y == groupwise[i].y &&
                    baseline[i].z == groupwise[i].z)
            << i;
}

TEST_F(MultipleSequences, OneSequenceKeepsItsLongitudinalFields)
{
    Reports reports(driver_);
    // Sequence 2 run alone, so its file names still begin with s2 although it is the driver's
    // first sequence.
    run({headers_[1]}, tmp_.path());
    EXPECT_EQ(reports.values, (std::vector<int>{2, 3}));
    EXPECT_FALSE(reports.lines.contains("do groupwise registraiton"));
    EXPECT_FALSE(fs::exists(tmp_.path() / Common2SubjFieldName("", 1)));
    for (const char *stem : {"s2_t1", "s2_t2", "s2_t3"})
        EXPECT_EQ(lgtest::Bytes(tmp_.path() / (std::string(stem) + "_deform_Common2Subj")),
                  lgtest::Bytes(tmp_.path() / (std::string(stem) + "_4d_deform.img")))
            << stem;
    // The baseline comes through unchanged while the last time point does not, which shows that
    // the volumes are really warped and not just copied.
    EXPECT_EQ(lgtest::Bytes(tmp_.path() / "s2_t1_warped.img"), lgtest::Bytes(tmp_.path() / "s2_t1.img"));
    EXPECT_NE(lgtest::Bytes(tmp_.path() / "s2_t3_warped.img"), lgtest::Bytes(tmp_.path() / "s2_t3.img"));
}

TEST_F(MultipleSequences, InputItCannotWorkWithIsRefusedBeforeAnyWork)
{
    // Time points without tissue boundaries: empty, and one label throughout.
    const std::string empty =
        lgtest::WriteVolume(tmp_.path().string(), "empty", LabelVolume{N, N, N, std::vector<unsigned char>(N * N * N, 0)});
    const std::string white = lgtest::WriteVolume(tmp_.path().string(), "white",
                                                  LabelVolume{N, N, N, std::vector<unsigned char>(N * N * N, 250)});
    // All cases go to the same driver, so each refusal must leave it able to judge the next input.
    // Messages are matched by a part of their text; sequences and time points are numbered from 1
    // in them, so the empty volume at index 1 is time point 2.
    const struct {
        const char *what;
        std::vector<std::vector<std::string>> sequences;
        std::string message;
    } cases[] = {
        {"one path in two sequences", {headers_[0], {headers_[1][0], headers_[0][1]}}, "would write the same"},
        {"no sequence", {}, "1 to 100 sequences"},
        {"an empty sequence", {headers_[0], {}}, "sequence 2 has 0 time points"},
        {"an empty time point", {headers_[0], {headers_[1][0], empty, headers_[1][2]}},
         "sequence 2, time point 2 (" + empty + ") cannot be registered: Subject 2 (" + empty +
             ") has too few driving voxels at level 0"},
        {"a one-label baseline", {{white, headers_[0][1]}, headers_[1]},
         "sequence 1, time point 1 (" + white + ") cannot be registered"},
    };
    for (const auto &c : cases) {
        try {
            run(c.sequences, tmp_.path());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RegistrationError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        // The directory is shared by all cases, so a file left by one of them would fail the later
        // ones too.
        EXPECT_FALSE(fs::exists(tmp_.path() / "na12_deform.img")) << c.what;
    }
}

// With stems every time point's outputs go where they say, folders made as
// needed, and time points of one file name are told apart by them; the
// results are the bytes of a run without stems.
TEST_F(MultipleSequences, StemsPlaceEveryTimePointsOutputs)
{
    const fs::path plain = tmp_.path() / "plain", placed = tmp_.path() / "placed";
    fs::create_directories(plain);
    fs::create_directories(placed);
    // The reference run comes first, while the driver has no stems yet.
    run(headers_, plain);
    std::vector<std::string> stems;
    for (const auto &s : headers_)
        for (const std::string &h : s)
            stems.push_back((placed / "sub" / LongitudinalOutputStem(h)).string());
    // Index 4 in the flat list is the third time point of sequence 2, whose own name would be
    // s2_t3.
    stems[4] = (placed / "other" / "s1_t1").string(); // a name shared with the first time point, in its own folder
    driver_.SetTimePointStems(stems);
    run(headers_, placed);
    for (size_t k = 0; k < stems.size(); ++k) {
        const std::string name = LongitudinalOutputStem(headers_[k < 2 ? 0 : 1][k < 2 ? k : k - 2]);
        const TimePointOutputNames want = TimePointOutputsAt(stems[k]);
        const TimePointOutputNames was = TimePointOutputsAt((plain / name).string());
        for (const auto &[a, b] : {std::make_pair(want.common2Subj, was.common2Subj),
                                   std::make_pair(want.warpedImage, was.warpedImage),
                                   std::make_pair(want.longitudinalField, was.longitudinalField)})
            EXPECT_EQ(lgtest::Bytes(a), lgtest::Bytes(b)) << a;
        EXPECT_TRUE(fs::exists(want.warpedHeader)) << want.warpedHeader;
        // The stems replace the default places: nothing may also appear directly in the working
        // directory under the name taken from the header.
        EXPECT_FALSE(fs::exists(placed / (name + "_warped.img"))) << name;
    }
    EXPECT_EQ(driver_.Results().front(), stems[0] + "_deform_Common2Subj");

    // Two time points given one stem are refused before any work.
    stems[4] = stems[0];
    driver_.SetTimePointStems(stems);
    EXPECT_THROW(run(headers_, placed), RegistrationError);
}

TEST_F(MultipleSequences, OneAndTwoThreadsWriteTheSameBytes)
{
    const fs::path one = tmp_.path() / "one", two = tmp_.path() / "two";
    fs::create_directories(one);
    fs::create_directories(two);
    Reports reports(driver_);
    // The thread count holds beyond this test, so it is remembered here and put back after the two
    // runs.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    run(headers_, one);
    omp_set_num_threads(2);
    run(headers_, two);
    omp_set_num_threads(threads);
    // The second run counts its progress afresh.
    EXPECT_EQ(reports.values, (std::vector<int>{2, 3, 4, 2, 3, 4}));
    // Fields and warped volumes; the engines' fixed-name diagnostic files
    // hold whichever registration wrote them last.
    int compared = 0;
    for (const auto &entry : fs::directory_iterator(one)) {
        const std::string name = entry.path().filename().string();
        const bool result = name.find("_deform") != std::string::npos || name.find("_warped") != std::string::npos;
        if (!result)
            continue;
        const fs::path other = two / entry.path().filename();
        ASSERT_TRUE(fs::exists(other)) << other;
        EXPECT_EQ(lgtest::Bytes(entry.path()), lgtest::Bytes(other)) << entry.path().filename();
        ++compared;
    }
    // Guards against a loop that matched few files or none. The first product is the five time
    // points with four files each: the longitudinal field, the composed field, and the warped
    // image and header.
    EXPECT_GE(compared, 5 * 4 + 3 + 2 * 3);
}

} // namespace
