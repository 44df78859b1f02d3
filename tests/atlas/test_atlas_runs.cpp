// Group-mean runs on tiny grey-value heads through the bundled stand-in
// tools: fuzzy and sharp means, directly and along the spanning tree, the
// tree round's tool sequence at depth 2, the sharp mean's rules, and runs
// that must be refused or must fail loudly.
#include "Alg_AtlasBuilding.h"
#include "AtlasFiles.h"
#include "OutputNames.h"
#include "AtlasFixtures.h"
#include "Interruption.h"
#include "AtlasVolumes.h"
#include "ProcessScope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace AtlasFiles;

namespace {

// The first folder stays empty, so all tools, the demons program included, come from the second.
// The failure tests put a fake demons program into the first folder instead.
ToolLocations BundledTools()
{
    return ToolLocations{"", ORVANE_TOOLS_DIR};
}

// Builds the record shared by most runs here. The few demons iterations per level keep a run short
// and are still enough for the distances to fall measurably.
Definition_of_Atlas SmallRecord(int subjects, int rounds)
{
    Definition_of_Atlas a;
    // Takes the sizes in the order y, x, z, the same order in which WriteHead() passes them to the
    // header writer.
    a.SetImageSizeFromHeader(kHeadY, kHeadX, kHeadZ);
    a.SubjectNum = subjects;
    a.IterationNum = rounds;
    a.DemonsIterLow = 6;
    a.DemonsIterMid = 4;
    a.DemonsIterHigh = 2;
    return a;
}

// An engine on the bundled tools that keeps every stage report.
struct RecordingEngine {
    Alg_AtlasBuilding engine;
    // The report made before the first round is at index 0 and round r is at r + 1; a sharp mean
    // run with rounds adds a closing report at the end.
    std::vector<AtlasStageReport> stages;
    RecordingEngine()
    {
        engine.setToolLocations(BundledTools());
        // The lambda keeps the address of this object, so the struct has to stay where it was made
        // for as long as its engine can report.
        QObject::connect(&engine, &Alg_AtlasBuilding::stageFinished,
                         [this](const AtlasStageReport &r) { stages.push_back(r); });
    }
};

// A file that does not exist gives an empty string and no error, so a missing profile fails in the
// search that follows.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The truncated plain mean of raw byte volumes.
std::vector<unsigned char> TruncatedMean(const std::vector<std::string> &images)
{
    // All images are held in memory at once; there must be at least one, and the others at least
    // as long as the first, whose length sets that of the result.
    std::vector<std::vector<unsigned char>> v;
    for (const auto &i : images)
        v.push_back(ReadBytes(i));
    std::vector<unsigned char> mean(v[0].size());
    for (size_t k = 0; k < mean.size(); ++k) {
        float s = 0.0f;
        for (const auto &img : v)
            s += static_cast<float>(img[k]);
        // The cast to int cuts off the fraction: bytes 10, 10 and 12 sum to 32, divided by 3 gives
        // 10.67, and 10 is stored. Rounding would give 11 and miss the engine's bytes.
        mean[k] = static_cast<unsigned char>(static_cast<int>(s / static_cast<float>(v.size())));
    }
    return mean;
}

} // namespace

// ---------------------------------------------------------------- fuzzy mean

TEST(FuzzyMean, DirectRoundsBringTheSubjectsToTheirPlainMean)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(3, 2);
    // Starting at 5 shows that the run adds to the counter instead of resetting it: two rounds
    // lead to 7.
    r.engine.setProgress(5);
    r.engine.FuzzyMeanRegistration(&a, group.names.data());

    EXPECT_EQ(r.engine.toolFailures(), 0);
    EXPECT_EQ(r.engine.toolRuns(), 2 * (3 + 3));  // per round a demons run and a conversion per subject
    EXPECT_EQ(r.engine.progress(), 7);             // one step per round, counting on
    // The working buffers are released once the run has ended.
    EXPECT_FALSE(r.engine.buffersAllocated());
    // One report before the rounds and one after each of the two.
    ASSERT_EQ(r.stages.size(), 3u);
    // Asks for a fall of at least a fifth, so that a tiny change by chance does not pass as
    // registration.
    EXPECT_LT(r.stages[2].meanDistance, 0.8 * r.stages[0].meanDistance);
    EXPECT_LT(r.stages[2].groupSpread, 0.8 * r.stages[0].groupSpread);

    for (int n = 1; n <= 3; ++n) {
        EXPECT_TRUE(fs::exists(WarpedHeaderName(n)));
        EXPECT_TRUE(fs::exists(GroupMeanFieldName(n)));
        // Rounds count from 0, so 1 is the last of the two. The second kind of round copy belongs
        // to the sharp mean and must not appear here.
        EXPECT_FALSE(fs::exists(RoundSecondCopyName(1, n)));
    }
    // With three subjects numbered from 1, number 4 is the node of the mean.
    EXPECT_TRUE(fs::exists(WarpedHeaderName(4)));
    EXPECT_TRUE(fs::exists(RoundMeanHeaderName(1)));
    // The profile is created by a fuzzy run too but stays empty; file_size() would throw if it
    // were missing.
    EXPECT_EQ(fs::file_size(kSharpMeanProfileName), 0u);
    // The mean of a round is the truncated plain mean of that round's subjects,
    // and it is the next registration target (the mean's node).
    EXPECT_EQ(ReadBytes(RoundMeanImageName(1)),
              TruncatedMean({RoundImageCopyName(1, 1), RoundImageCopyName(1, 2), RoundImageCopyName(1, 3)}));
    EXPECT_EQ(ReadBytes(kGroupMeanImageName), ReadBytes(RoundMeanImageName(1)));
    EXPECT_EQ(ReadBytes(WarpedImageName(4)), ReadBytes(kGroupMeanImageName));
    // The copy kept for the last round has to match the subject's current warped image, or the
    // mean checked above would belong to other images.
    EXPECT_EQ(ReadBytes(WarpedImageName(2)), ReadBytes(RoundImageCopyName(1, 2)));
}

TEST(FuzzyMean, TreeRoundsWriteTheImagesTheyRegisterTo)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(3, 1);
    a.UseMST = true;
    r.engine.FuzzyMeanRegistration(&a, group.names.data());
    EXPECT_EQ(r.engine.toolFailures(), 0);
    // Three subjects and the mean as the fourth node each need a tree image.
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(fs::exists(TreeHeaderName(n))) << n;
    // The depth correction registers to a copy of the mean's tree image.
    EXPECT_TRUE(fs::exists(DepthCorrectionHeaderName(4)));
    // Compared by content, since the name alone would not show that the registration ran towards
    // the mean's current image.
    EXPECT_EQ(ReadBytes(DepthCorrectionImageName(4)), ReadBytes(TreeImageName(4)));
    ASSERT_EQ(r.stages.size(), 2u);
    EXPECT_LT(r.stages[1].meanDistance, r.stages[0].meanDistance);
}

TEST(FuzzyMean, TheCentredMeanIsTheNextTargetAndTheMeanFilesStayPlain)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(3, 2);
    a.CentreMean = true;
    r.engine.FuzzyMeanRegistration(&a, group.names.data());
    ASSERT_EQ(r.engine.toolFailures(), 0);
    ASSERT_EQ(r.stages.size(), 3u);
    EXPECT_GT(r.stages[1].averageFieldMean, 0.0);
    EXPECT_GE(r.stages[1].averageFieldLargest, r.stages[1].averageFieldMean);
    // Before the first round there are no fields, so their average is 0.
    EXPECT_EQ(r.stages[0].averageFieldMean, 0.0);

    // The round's mean files are the plain mean of the round's subjects ...
    const std::vector<unsigned char> plain =
        TruncatedMean({RoundImageCopyName(1, 1), RoundImageCopyName(1, 2), RoundImageCopyName(1, 3)});
    EXPECT_EQ(ReadBytes(RoundMeanImageName(1)), plain);
    EXPECT_EQ(ReadBytes(kGroupMeanImageName), plain);

    // ... and the target (the mean's node) is the mean of the inputs pulled,
    // once, through their last fields composed after the inverse of the
    // fields' average.
    const int X = a.ImageSizeX, Y = a.ImageSizeY, Z = a.ImageSizeZ;
    // From here the test computes the target itself from the files the run left behind, with the
    // same volume helpers, and compares byte by byte at the end.
    std::vector<std::unique_ptr<FieldVolume>> fields;
    // First takes the sum of the three fields and is then divided by 3 in place.
    FieldVolume average(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int n = 1; n <= 3; ++n) {
        // A name relative to the run folder, which is the working directory here; each subject
        // overwrites the file after the one before has been read.
        const std::string raw = "check_field.raw";
        // The field is stored as .mha, while ReadDeformationField() reads raw vectors, so the
        // bundled converter runs first. A result other than 0 ends the test before an old file
        // could be read.
        ASSERT_EQ(std::system((std::string(ORVANE_TOOLS_DIR) + "/MhaToRaw " + GroupMeanFieldName(n) + " " + raw).c_str()), 0);
        fields.push_back(std::make_unique<FieldVolume>(Fvector3dalloc3d(X, Y, Z), Z, X));
        ReadDeformationField(raw.c_str(), *fields.back(), X, Y, Z, false);
        AddField(*fields.back(), average, X, Y, Z);
    }
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                average[z][x][y] = {average[z][x][y].x / 3.0f, average[z][x][y].y / 3.0f, average[z][x][y].z / 3.0f};
    FieldVolume inverse(Fvector3dalloc3d(X, Y, Z), Z, X), composed(Fvector3dalloc3d(X, Y, Z), Z, X);
    // Needs the finished average: inverting the sum would describe a shift three times too large.
    InverseDisplacement(average, inverse, X, Y, Z, 20);
    FVolume total(Falloc3d(X, Y, Z), Z, X);
    UCVolume input(UCalloc3d(X, Y, Z), Z, X), pulled(UCalloc3d(X, Y, Z), Z, X);
    for (int n = 1; n <= 3; ++n) {
        // Swaps the last four characters, ".hdr", for ".img" to reach the voxels of the original
        // input, not those of an already warped copy.
        ReadUCImg(group.headers[n - 1].substr(0, group.headers[n - 1].size() - 4).append(".img").c_str(), input, X, Y, Z);
        // Composing the two fields first means the input is interpolated just once; warping it
        // twice would blur it and give other bytes.
        ComposeAfter(*fields[n - 1], inverse, composed, X, Y, Z);
        RewarpTrilinear(input, composed, pulled, X, Y, Z);
        // The pulled images are bytes already, so their rounding happens before the averaging.
        // Averaging unrounded values would be more exact but would not reproduce the target.
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    total[z][x][y] += (1.0f / 3.0f) * static_cast<float>(pulled[z][x][y]);
    }
    UCVolume bytes(UCalloc3d(X, Y, Z), Z, X);
    FloatsToBytes(total, bytes, X, Y, Z);
    std::vector<unsigned char> expected;
    // Flattens in the order z, x, y with y running fastest, which is the order of the voxels in
    // the image file.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                expected.push_back(bytes[z][x][y]);
    const std::vector<unsigned char> target = ReadBytes(WarpedImageName(4));
    EXPECT_EQ(target, expected);
    // Guards against a centring that does nothing, in which case the target would simply equal the
    // plain mean.
    EXPECT_NE(target, plain);
}

TEST(FuzzyMean, TreeThatJoinsEverySubjectToTheMeanSaysItChangesNothing)
{
    // Three distinct heads: the mean is nearer to each than they are to each
    // other, so every subject hangs on the mean. Two near copies and a third
    // head: one copy hangs on the other.
    struct Case {
        const char *what;
        std::vector<HeadShape> heads;
        // True where every subject is expected to hang directly on the mean, which makes the tree
        // one level deep.
        bool star;
    };
    const Case cases[] = {
        {"three distinct heads", ThreeHeads(), true},
        {"two near copies", {{0.0f, 0.0f, 1.0f}, {0.05f, 0.0f, 1.0f}, {2.5f, -2.0f, 1.15f}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeadGroup group(c.heads);
        ScopedWorkingDirectory here(group.run());
        RecordingEngine r;
        std::vector<std::string> lines;
        QObject::connect(&r.engine, &Alg_AtlasBuilding::sourceChanged,
                         [&lines](const QString &t) { lines.push_back(t.toStdString()); });
        // No rounds are needed: the tree is built for the starting report, so no tool has to run.
        Definition_of_Atlas a = SmallRecord(3, 0);
        a.UseMST = true;
        r.engine.FuzzyMeanRegistration(&a, group.names.data());
        ASSERT_EQ(r.stages.size(), 1u);
        // Compares two truth values, so the case with near copies fails too if its tree turns out
        // flat.
        EXPECT_EQ(r.stages[0].treeDepth == 1, c.star);
        // A result of 0 from find() means that the line begins with the sentence, not merely
        // contains it.
        const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("The spanning tree joins every subject directly to the mean") == 0;
        });
        // The message has to appear for the flat tree and stay away for the deeper one; a run that
        // always printed it would fail the second case.
        EXPECT_EQ(said, c.star);
    }
}

TEST(FuzzyMean, NoRoundsLeavesThePlainMeanOfTheInputs)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(3, 0);
    r.engine.FuzzyMeanRegistration(&a, group.names.data());
    std::vector<std::string> inputs;
    for (const auto &h : group.headers)
        inputs.push_back(ImagePathFromHeader(h));
    // Without rounds the group mean is made from the untouched inputs, so they are averaged here
    // and not the warped copies.
    EXPECT_EQ(ReadBytes(kGroupMeanImageName), TruncatedMean(inputs));
    EXPECT_EQ(r.engine.toolRuns(), 0);
    // Round 0 would be the first round, so its mean file may not exist when no round was asked
    // for.
    EXPECT_FALSE(fs::exists(RoundMeanImageName(0)));
}

// ---------------------------------------------------------------- tree rounds

// Subject 1 (node 0) hangs from the mean (node 2), subject 2 (node 1) from
// subject 1: depth 2, so it gets the composition with its parent's field and
// a registration to the mean on top.
TEST(TreeRound, EveryToolOfADepthTwoPathRunsInFirstAndLaterRounds)
{
    // Histogram matching swaps some registration calls for other variants, but the number of tool
    // runs has to stay the same.
    for (bool histogram : {false, true}) {
        SCOPED_TRACE(histogram ? "with histogram matching" : "without histogram matching");
        HeadGroup group({{0.0f, 0.0f, 1.0f}, {1.5f, -1.0f, 1.08f}});
        ScopedWorkingDirectory here(group.run());
        Definition_of_Atlas a = SmallRecord(2, 1);
        a.HistogramMatching = histogram;
        // A round reads the current warped image of every node, so they have to be in place first.
        // The mean's node, number 3, gets a copy of subject 1.
        for (int n = 1; n <= 2; ++n)
            Alg_AtlasBuilding::CopyFile(ImagePathFromHeader(group.headers[n - 1]).c_str(),
                                        WarpedImageName(n).c_str(), a.ImageSizeX, a.ImageSizeY, a.ImageSizeZ);
        Alg_AtlasBuilding::CopyFile(ImagePathFromHeader(group.headers[0]).c_str(), WarpedImageName(3).c_str(),
                                    a.ImageSizeX, a.ImageSizeY, a.ImageSizeZ);
        // Walk positions (node, parent, depth); Order belongs to the node of
        // the record's index: node 0 at position 1, node 1 at 2, node 2 at 0.
        std::vector<PARENTS> path = {{2, -1, 0, 1}, {0, 2, 1, 2}, {1, 0, 2, 0}};
        // One set per node: sigma 1.5, then 4, 3 and 2 iterations for the low, middle and high
        // level.
        std::vector<DEMONS_PARMS> parms(3, DEMONS_PARMS{1.5f, 4, 3, 2});

        // A new engine for each pass of the loop, so the run counts below start at 0.
        Alg_AtlasBuilding engine;
        engine.setToolLocations(BundledTools());
        EXPECT_EQ(engine.RegistrationInOneRound(path.data(), parms.data(), group.names.data(), 3, &a, true), 0);
        // Subject 1 at depth 1 needs one registration. Subject 2 at depth 2 needs three: to its
        // parent, the composition, and the correction to the mean. Together that makes 4.
        EXPECT_EQ(engine.toolRuns(), 1 + 3);  // D1 | D1, C2, D3 (or D4)
        EXPECT_EQ(engine.RegistrationInOneRound(path.data(), parms.data(), group.names.data(), 3, &a, false), 0);
        // The counter runs on from the first call: 4 + 3 + 5 = 12. Later rounds cost more because
        // each subject's earlier field has to be composed in.
        EXPECT_EQ(engine.toolRuns(), 4 + 3 + 5);  // D2, C1, D3 | D2, C1, D3, C2, D3 (or D4)
        EXPECT_EQ(engine.toolFailures(), 0);
        for (int n = 1; n <= 2; ++n) {
            EXPECT_TRUE(fs::exists(GroupMeanFieldName(n)));
            EXPECT_TRUE(fs::exists(WarpedImageName(n)));
        }
    }
}

TEST(TreeRound, ASingleNodeIsOnlyCopied)
{
    HeadGroup group({{0.0f, 0.0f, 1.0f}});
    ScopedWorkingDirectory here(group.run());
    Definition_of_Atlas a = SmallRecord(1, 1);
    Alg_AtlasBuilding::CopyFile(ImagePathFromHeader(group.headers[0]).c_str(), WarpedImageName(1).c_str(),
                                a.ImageSizeX, a.ImageSizeY, a.ImageSizeZ);
    // A root without a parent, at depth 0 and walk position 0: nothing is left to register it to.
    PARENTS path[1] = {{0, -1, 0, 0}};
    DEMONS_PARMS parms[1];
    Alg_AtlasBuilding engine;
    engine.setToolLocations(BundledTools());
    // A lone node is reported with 1, while the rounds above that registered something return 0.
    EXPECT_EQ(engine.RegistrationInOneRound(path, parms, group.names.data(), 1, &a, true), 1);
    EXPECT_EQ(engine.toolRuns(), 0);
    // The node still gets its tree image, as a plain copy of its warped image.
    EXPECT_EQ(ReadBytes(TreeImageName(1)), ReadBytes(WarpedImageName(1)));
}

// ---------------------------------------------------------------- sharp mean

TEST(SharpMean, RoundsWriteTheProfileRoundCopiesAndAClosingTreeRound)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(3, 2);
    r.engine.SharpMeanRegistration(&a, group.names.data());

    EXPECT_EQ(r.engine.toolFailures(), 0);
    // Start, two rounds and the closing tree round, which comes although this record does not set
    // UseMST.
    ASSERT_EQ(r.stages.size(), 4u);
    EXPECT_EQ(r.stages[0].kind, AtlasStageReport::Kind::Start);
    EXPECT_EQ(r.stages[3].kind, AtlasStageReport::Kind::Final);
    EXPECT_GE(r.stages[3].toolRuns, 3 * 3);  // at least D2, C1, D3 per subject
    EXPECT_FLOAT_EQ(r.stages[1].temperature, 2.0f);
    // Round 1 of 2 adds sqrt(1/2) + 1 to the 2.0 left by round 0, which gives about 3.71.
    EXPECT_FLOAT_EQ(r.stages[2].temperature, 2.0f + std::sqrt(0.5f) + 1.0f);
    EXPECT_LT(r.stages[2].meanDistance, r.stages[0].meanDistance);

    const std::string profile = ReadText(kSharpMeanProfileName);
    EXPECT_NE(profile.find("0th iteration: 1-th miniman="), std::string::npos) << profile;
    EXPECT_NE(profile.find("1th iteration: 1-th miniman="), std::string::npos) << profile;
    EXPECT_NE(profile.find("temperature=2.000000, Scale=1.000000\n"), std::string::npos) << profile;
    // Round copies of the second kind hold the warped image too, never field bytes.
    for (int round = 0; round < 2; ++round)
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(ReadBytes(RoundSecondCopyName(round, n)), ReadBytes(RoundImageCopyName(round, n)));
    // One byte per voxel: 24 x 24 x 12 = 6912. A displacement field holds three components per
    // voxel and would be larger.
    EXPECT_EQ(fs::file_size(RoundSecondCopyName(1, 1)), static_cast<uintmax_t>(kHeadX * kHeadY * kHeadZ));
    EXPECT_TRUE(fs::exists(RoundMeanHeaderName(1)));
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(fs::exists(TreeHeaderName(n)));
}

// Both subjects have the same distance to the mean, so both weights are 0.5, and the zero distance
// between the two must not keep the tree from being built.
TEST(SharpMean, IdenticalSubjectsWeighHalfEachAndStillFormATree)
{
    HeadGroup group({{0.5f, 0.0f, 1.0f}, {0.5f, 0.0f, 1.0f}});
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(2, 1);
    a.UseMST = true;
    r.engine.SharpMeanRegistration(&a, group.names.data());
    EXPECT_EQ(r.engine.toolFailures(), 0);
    // The weights of a round stand on one line, each followed by a tab, with a blank line after
    // them.
    EXPECT_NE(ReadText(kSharpMeanProfileName).find("0.500000\t0.500000\t\n\n"), std::string::npos) << ReadText(kSharpMeanProfileName);
}

TEST(SharpMean, NoRoundsRunsNoToolAndNoClosingRound)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(3, 0);
    r.engine.SharpMeanRegistration(&a, group.names.data());
    EXPECT_EQ(r.engine.toolRuns(), 0);
    // Only the starting report: without rounds the closing tree round is left out as well.
    ASSERT_EQ(r.stages.size(), 1u);
    EXPECT_TRUE(fs::exists(kGroupMeanImageName));
    EXPECT_TRUE(fs::exists(kInitialMeanImageName));
    EXPECT_EQ(fs::file_size(kSharpMeanProfileName), 0u);
    EXPECT_FALSE(fs::exists(GroupMeanFieldName(1)));
}

// Runs 12 rounds, numbered 0 to 11. Rounds 0 to 9 rebuild the mean; 10 and 11 go on registering to
// the one from round 9.
TEST(SharpMean, TheMeanStopsChangingAfterTenRounds)
{
    HeadGroup group({{0.0f, 0.0f, 1.0f}, {1.5f, -1.0f, 1.08f}});
    ScopedWorkingDirectory here(group.run());
    RecordingEngine r;
    Definition_of_Atlas a = SmallRecord(2, 12);
    r.engine.SharpMeanRegistration(&a, group.names.data());
    EXPECT_EQ(r.engine.toolFailures(), 0);
    // Shows that the last rebuilding round still changed the mean; otherwise the equalities below
    // would also hold for a mean that had settled by itself.
    EXPECT_NE(ReadBytes(RoundMeanImageName(8)), ReadBytes(RoundMeanImageName(9)));
    EXPECT_EQ(ReadBytes(RoundMeanImageName(10)), ReadBytes(RoundMeanImageName(9)));
    EXPECT_EQ(ReadBytes(RoundMeanImageName(11)), ReadBytes(RoundMeanImageName(9)));
    // Weights are written to the profile only while the mean is rebuilt.
    const std::string profile = ReadText(kSharpMeanProfileName);
    size_t weightLines = 0;
    // The tab and two line breaks occur where a line of weights ends, so counting them counts the
    // rounds that wrote weights. Going on from at + 1 keeps the loop from finding the same place
    // again.
    for (size_t at = profile.find("\t\n\n"); at != std::string::npos; at = profile.find("\t\n\n", at + 1))
        ++weightLines;
    EXPECT_EQ(weightLines, 10u);
    // The distances are still logged in the last round, although the weights have stopped.
    EXPECT_NE(profile.find("11th iteration: 1-th miniman="), std::string::npos);
}

TEST(SharpMeanRules, TemperatureRisesByTheSchedule)
{
    float T = 1.0f;
    // The values follow T + sqrt(r / 10) + 1: round 0 gives 1 + 0 + 1 = 2, round 1 gives 2 +
    // 0.3162 + 1 = 3.3162, and round 2 adds 1.4472.
    const float expected[4] = {2.0f, 3.3162f, 4.7634f, 6.3111f};
    for (int r = 0; r < 4; ++r) {
        // Each result is the input of the next round, so an error in one step carries over into
        // all later ones.
        T = SharpMeanTemperature(T, r, 10, 1.0f);
        EXPECT_NEAR(T, expected[r], 1e-4) << "after round " << r;
    }
}

TEST(SharpMeanRules, DemonsScheduleWithItsLowerSigmaBound)
{
    struct Row {
        int round;
        float sigma;
        DEMONS_PARMS expected;
    };
    // Sigma falls by an amount that grows with the round but not below 1: in round 4, 2.0 becomes
    // 1.85; in round 7, 1.2 - 0.25 = 0.95 is raised to 1.0; from round 8 on the drop is 0.5. The
    // iteration counts rise in steps, and round 30 shows that the last step holds.
    const Row rows[] = {
        {0, 2.0f, {2.0f, 8, 8, 5}},    {1, 0.5f, {1.0f, 8, 8, 5}},   {2, 1.1f, {1.0f, 10, 8, 5}},
        {4, 2.0f, {1.85f, 10, 8, 5}},  {5, 2.0f, {1.75f, 10, 8, 6}}, {7, 1.2f, {1.0f, 10, 8, 6}},
        {8, 2.0f, {1.5f, 15, 10, 10}}, {30, 3.0f, {2.5f, 15, 10, 10}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("after round " + std::to_string(row.round));
        const DEMONS_PARMS p = SharpMeanDemonsSchedule(row.round, row.sigma);
        EXPECT_FLOAT_EQ(p.Sigma, row.expected.Sigma);
        EXPECT_EQ(p.IterLow, row.expected.IterLow);
        EXPECT_EQ(p.IterMid, row.expected.IterMid);
        EXPECT_EQ(p.IterHigh, row.expected.IterHigh);
    }
}

TEST(SharpMeanRules, WeightsFollowTheDistancesAndNeverBecomeNaN)
{
    float w[3];
    TemperatureWeights({0.02, 0.02}, {true, true}, 1.0f, w);
    // Equal distances have to give equal weights, whatever the temperature.
    EXPECT_FLOAT_EQ(w[0], 0.5f);
    EXPECT_FLOAT_EQ(w[1], 0.5f);

    // Too deep in the walk: no weight.
    TemperatureWeights({0.01, 0.03, 0.02}, {true, false, true}, 2.0f, w);
    // Exactly 0, not just small. The other two share the whole weight, and the nearer one gets
    // more of it.
    EXPECT_EQ(w[1], 0.0f);
    EXPECT_GT(w[0], w[2]);
    EXPECT_FLOAT_EQ(w[0] + w[2], 1.0f);

    // A temperature so low that every exp underflows still gives the limit.
    TemperatureWeights({0.3, 0.1, 0.2}, {true, true, true}, 1e-5f, w);
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    // At 1e-5 even the nearest subject has exp(-10000), which is 0 in floating point, so dividing
    // by the sum would be 0 / 0. The limit gives all the weight to the smallest distance.
    EXPECT_FLOAT_EQ(w[1], 1.0f);
    EXPECT_FLOAT_EQ(w[2], 0.0f);
}

TEST(SharpMeanRules, RelativeDistancesLetTheTemperatureTellSubjectsApart)
{
    // Distances as real groups give them: the described weights are all but equal.
    const std::vector<double> d = {0.001, 0.002, 0.0015};
    float w[3];
    TemperatureWeights(d, {true, true, true}, 2.0f, w);
    // At temperature 2 the factors are exp(-0.0005) and exp(-0.001), both about 1, so distances of
    // this size hardly affect the weights.
    EXPECT_NEAR(w[0], 1.0 / 3.0, 1e-3);
    EXPECT_NEAR(w[1], 1.0 / 3.0, 1e-3);

    // Divides by the smallest distance, 0.001, so the weights depend on the ratios between
    // subjects and no longer on the scale of the distances.
    const std::vector<double> r = RelativeToSmallest(d, {true, true, true});
    EXPECT_DOUBLE_EQ(r[0], 1.0);
    EXPECT_DOUBLE_EQ(r[1], 2.0);
    EXPECT_DOUBLE_EQ(r[2], 1.5);
    TemperatureWeights(r, {true, true, true}, 2.0f, w);
    // The relative distances 1, 2 and 1.5 divided by the temperature 2. The factors 0.607, 0.368
    // and 0.472 give weights of about 0.42, 0.25 and 0.33.
    const double e1 = std::exp(-0.5), e2 = std::exp(-1.0), e3 = std::exp(-0.75);
    EXPECT_NEAR(w[0], e1 / (e1 + e2 + e3), 1e-6);
    EXPECT_NEAR(w[1], e2 / (e1 + e2 + e3), 1e-6);

    // The smallest is taken among the subjects that count and above 0; with none, d stays.
    const std::vector<double> some = RelativeToSmallest({0.004, 0.001, 0.0, 0.002}, {true, false, true, true});
    // 0.001 does not count, because its subject is marked false, and 0.0 is not above 0. So 0.002
    // is the smallest, and 0.004 becomes 2.
    EXPECT_DOUBLE_EQ(some[0], 2.0);
    EXPECT_DOUBLE_EQ(some[3], 1.0);
    // No distance is above 0, so there is nothing to divide by and the values come back unchanged.
    EXPECT_EQ(RelativeToSmallest({0.0, 0.0}, {true, true}), (std::vector<double>{0.0, 0.0}));
}

// ---------------------------------------------------------------- refusals and failures

TEST(AtlasRunChecks, RecordsNoRunCanUseAreRefusedBeforeAnyFile)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    struct Case {
        const char *what;
        int subjects;
        float temperature;
        int rounds;
        bool sharp;
    };
    const Case cases[] = {
        {"one subject", 1, 1.0f, 1, false},
        {"no subject", 0, 1.0f, 1, true},
        {"temperature 0", 3, 0.0f, 1, true},
        {"negative temperature", 3, -1.0f, 1, true},
        {"negative rounds", 3, 1.0f, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Definition_of_Atlas a = SmallRecord(c.subjects, c.rounds);
        // PopulationSigma is the field that carries the starting temperature; the two sharp mean
        // cases with 0 and -1 are refused because of it.
        a.PopulationSigma = c.temperature;
        Alg_AtlasBuilding engine;
        engine.setToolLocations(BundledTools());
        if (c.sharp)
            EXPECT_THROW(engine.SharpMeanRegistration(&a, group.names.data()), AtlasError);
        else
            EXPECT_THROW(engine.FuzzyMeanRegistration(&a, group.names.data()), AtlasError);
        // The refusal has to come before the first file is written, so a rejected record leaves
        // the folder as it was.
        EXPECT_TRUE(FileNames(group.run()).empty());
    }
}

TEST(AtlasRunChecks, AnInputTheRunWouldOverwriteIsRefused)
{
    HeadGroup group(ThreeHeads());
    // An old result picked as input, and a link in the run folder to an input.
    fs::copy_file(group.headers[1], group.run() / "na02_warped.hdr");
    fs::copy_file(ImagePathFromHeader(group.headers[1]), group.run() / "na02_warped.img");
    const std::vector<unsigned char> before = ReadBytes((group.run() / "na02_warped.img").string());
    ScopedWorkingDirectory here(group.run());
    {
        // The old result stands second in the list, so the run would write subject 2's output,
        // na02_warped, over its own input.
        std::vector<std::string> store = {group.headers[0], (group.run() / "na02_warped.hdr").string()};
        std::vector<char *> names = {store[0].data(), store[1].data()};
        Definition_of_Atlas a = SmallRecord(2, 1);
        Alg_AtlasBuilding engine;
        EXPECT_THROW(engine.FuzzyMeanRegistration(&a, names.data()), AtlasError);
        // The exception alone is not enough: the input's bytes must also be the same as before the
        // attempt.
        EXPECT_EQ(ReadBytes("na02_warped.img"), before);
    }
    // The old result is removed so that the link made next is the only conflict left.
    fs::remove("na02_warped.hdr");
    fs::remove("na02_warped.img");
    // The run writes a file of this name, and writing through the link would change the third
    // subject's image in another folder. The check therefore has to follow links and not just
    // compare names.
    fs::create_symlink(ImagePathFromHeader(group.headers[2]), "GR-0.img");
    EXPECT_EQ(InputsOverwrittenByRun(group.headers, group.run(), false), std::vector<std::string>{group.headers[2]});
    // Whether this name is reserved depends on the flag; a file name without the numbered "na"
    // prefix is not reserved in either case.
    EXPECT_TRUE(IsRunOutputName("na07_linear.hdr", true));
    EXPECT_FALSE(IsRunOutputName("na07_linear.hdr", false));
    EXPECT_FALSE(IsRunOutputName("subject_warped.hdr", true));
}

TEST(AtlasRunFailures, AToolThatWritesNothingStopsTheRunInsteadOfReusingOldFields)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    {
        // A real run first, in a block of its own, leaves complete fields in the folder. The
        // second run must not take these for the result of its own tool.
        RecordingEngine r;
        Definition_of_Atlas a = SmallRecord(3, 1);
        r.engine.FuzzyMeanRegistration(&a, group.names.data());
        ASSERT_EQ(r.engine.toolFailures(), 0);
        ASSERT_TRUE(fs::exists(GroupMeanFieldName(1)));
    }
    // A demons program that reports success and writes nothing.
    const fs::path fake = group.dir.path() / "fake";
    fs::create_directories(fake);
    {
        // The block closes the script before it is used: a file that is still open for writing may
        // be refused when the system tries to execute it.
        std::ofstream script(fake / "DemonsRegistration");
        script << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(fake / "DemonsRegistration", fs::perms::owner_all);
    Alg_AtlasBuilding engine;
    // Only the demons program is replaced; the other tools still come from the bundled folder.
    engine.setToolLocations(ToolLocations{fake.string(), ORVANE_TOOLS_DIR});
    std::vector<QString> lines;
    QObject::connect(&engine, &Alg_AtlasBuilding::sourceChanged, [&](const QString &t) { lines.push_back(t); });
    Definition_of_Atlas a = SmallRecord(3, 1);
    try {
        engine.FuzzyMeanRegistration(&a, group.names.data());
        FAIL() << "a run without fields finished";
    } catch (const ToolRunError &e) {
        // Exit status 0 does not count as success by itself: the expected output is checked as
        // well, and the message names the round, the subject, the tool and the file.
        EXPECT_NE(std::string(e.what()).find("round 1, subject 1: DemonsRegistration: did not write na01_warped.hdr"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(engine.toolFailures(), 1); // the first failure ends the run
    // The buffers have to be freed on the way out through the exception too, not just at a normal
    // end.
    EXPECT_FALSE(engine.buffersAllocated());
    ASSERT_FALSE(lines.empty());
    // The failure must also reach the listener of the signal, not only the caller who catches the
    // exception.
    bool named = false;
    for (const QString &l : lines)
        named = named || l.contains("DemonsRegistration: did not write na0");
    EXPECT_TRUE(named);
}

TEST(AtlasRunFailures, AMissingToolIsReportedAndStopsTheRun)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    Alg_AtlasBuilding engine;
    engine.setToolLocations(ToolLocations{"", (group.dir.path() / "nothing-here").string()});
    Definition_of_Atlas a = SmallRecord(3, 1);
    try {
        engine.SharpMeanRegistration(&a, group.names.data());
        FAIL() << "a run without tools finished";
    } catch (const ToolRunError &e) {
        // The message has to say that the program was not found, which is a different cause from a
        // tool that ran and wrote nothing.
        EXPECT_NE(std::string(e.what()).find("DemonsRegistration: command not found"), std::string::npos) << e.what();
    }
    EXPECT_EQ(engine.toolFailures(), 1); // the first demons run ends the run
    EXPECT_FALSE(engine.buffersAllocated());
}

TEST(AtlasRunFailures, AStopWhileAToolRunsEndsTheRunAsStoppedNotAsAToolFailure)
{
    HeadGroup group(ThreeHeads());
    ScopedWorkingDirectory here(group.run());
    const fs::path fake = group.dir.path() / "fake";
    fs::create_directories(fake);
    // Sleeps far longer than the stop needs to arrive, so the run is certain to be waiting for the
    // tool at that moment. The temporary stream closes at the end of the statement.
    std::ofstream(fake / "DemonsRegistration") << "#!/bin/sh\nsleep 30\n";
    fs::permissions(fake / "DemonsRegistration", fs::perms::owner_all);

    RunCancellation cancellation;
    // Refers to the cancellation object, and the engine refers to the observer; declared in this
    // order, each outlives the one that uses it.
    CancellationObserver observer(cancellation);
    Alg_AtlasBuilding engine;
    engine.setToolLocations(ToolLocations{fake.string(), ORVANE_TOOLS_DIR});
    engine.setObserver(&observer);
    // The dialog's Stop, pressed while the demons program runs.
    std::atomic<bool> running{false};
    // The watcher is called while a tool is running, so the flag tells the other thread that the
    // demons program has started.
    engine.setToolWatcher([&](const std::string &, double) { running = true; });
    // The request comes from a second thread because the run keeps this one busy until it ends.
    // Waiting for the flag makes sure that it hits a running tool and not the preparation before
    // it.
    std::thread stop([&] {
        while (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancellation.request();
    });
    Definition_of_Atlas a = SmallRecord(3, 1);
    // The stopped tool did not finish its work either, yet the caller must see RunCancelled and
    // not a ToolRunError, so that a stop is not reported as a fault.
    EXPECT_THROW(engine.FuzzyMeanRegistration(&a, group.names.data()), RunCancelled);
    // A thread that is still joinable when it is destroyed ends the whole program, so it is joined
    // before the test returns.
    stop.join();
    EXPECT_FALSE(engine.buffersAllocated());
}
