// The steps of one pairwise iteration on small volumes built in code: the
// rotating subset of searched points, sub-volume matching, the exhaustive and
// soft searches, forces from the subject, the affine fit and blend, the
// smoothers and the driving-point selection.
#include "HE_ALG_Registration.h"
#include "TempDir.h"
#include "TissueAttributes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

namespace {

const ImgAttribute kEdgeWM = {255, 250, 120, 30, 40};

// A volume whose every voxel holds the same attribute vector.
AttributeGrid uniform(int N, ImgAttribute a)
{
    AttributeGrid g(N, N, N);
    g.fill(a);
    return g;
}

Structure_Definition_of_SubVolumnParm parmFor(int N, int s)
{
    Structure_Definition_of_SubVolumnParm p{};
    const int M = 2 * s + 3;
    p.SearchRadius = s;
    p.SearchStep = std::max(1, s / 3);
    p.SimilarityThreshold = 0.8f;
    p.SampleStep = std::max(1, M * M * M / 20);
    p.ImageX = p.ImageY = p.ImageZ = N;
    p.SubVolumeSize = static_cast<float>(M);
    p.BestSimilarity = 0.0f;
    p.MinDist = 1.0e9f;
    p.smoothFactor = 0.1f;
    p.DeformRate = 0.05f;
    p.RegionSimilarity = 0.6f;
    return p;
}

// Quiet engine calls: the steps print their diagnostics on standard output.
template <typename F>
void quietly(F f)
{
    testing::internal::CaptureStdout();
    f();
    testing::internal::GetCapturedStdout();
}

// Template driving points in general position inside an N^3 volume.
TemplateDrivingPoints spreadPoints(int count, int N)
{
    TemplateDrivingPoints mdl;
    for (int i = 0; i < count; ++i) {
        const Ivector3d v = {2 + (i * 5) % (N - 4), 2 + (i * 3) % (N - 4), 2 + (i * 7) % (N - 4)};
        mdl.add({static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}, v, kEdgeWM);
    }
    return mdl;
}

TEST(PairwiseIteration, SearchesARotatingThirdOfTheTemplatePoints)
{
    for (const auto &[n, first, later] : std::vector<std::tuple<int, std::vector<int>, std::vector<int>>>{
             {9, {0, 3, 6}, {0, 3, 6}}, {10, {0, 3, 6, 9}, {2, 5, 8, 1}}, {11, {0, 3, 6, 9}, {1, 4, 7, 10}}}) {
        const int N = 16;
        HE_ALG_Registration e;
        Definition_of_KESTRA rec;
        AttributeGrid templ = uniform(N, kEdgeWM), subj = uniform(N, kEdgeWM);
        DenseField field(N, N, N);
        TemplateDrivingPoints mdl = spreadPoints(n, N);
        SubjectDrivingPoints obj;
        e.Force().assign(n, Fvector3d{0, 0, 0});
        e.ForceWeight().assign(n, 0.0f);
        e.SetPointThreshold(0.8f);
        quietly([&] { e.HierarchicalDeform3D(mdl, field, templ, obj, subj, 4, &rec); });
        EXPECT_EQ(e.VisitedPoints(), first) << n;
        EXPECT_EQ(e.StartOffset(), 3 * ((n + 2) / 3)) << n;
        quietly([&] { e.HierarchicalDeform3D(mdl, field, templ, obj, subj, 4, &rec); });
        EXPECT_EQ(e.VisitedPoints(), later) << n;
        quietly([&] { e.HierarchicalDeform3D(mdl, field, templ, obj, subj, 4, &rec); });
        EXPECT_EQ(e.VisitedPoints(), later) << n;
    }
}

TEST(PairwiseSubVolume, EdgeNeighboursCountTwelveTenthsAndTheWalkStopsEarly)
{
    const int N = 12;
    HE_ALG_Registration e;
    AttributeGrid templ = uniform(N, kEdgeWM), subj = uniform(N, kEdgeWM);
    DenseField field(N, N, N);
    const std::vector<Ivector3d> cube = HoodByIncreasingRadius(7);
    Structure_Definition_of_SubVolumnParm p = parmFor(N, 2);
    float dist = 0.0f;
    // Every compared neighbour is an identical edge voxel: 1 x 1.2.
    const float same = e.SubVolumnMatching(templ, subj, {6, 6, 6}, cube.data(), {0, 0, 0}, 343, field, &dist, &p);
    EXPECT_FLOAT_EQ(same, 1.2f);
    EXPECT_LT(dist, 0.0f);

    // A subject of another tissue: each sample adds 1 / q to the distance;
    // against a best distance of 0 the walk stops after the first sample.
    AttributeGrid grey = uniform(N, ImgAttribute{255, 150, 120, 30, 40});
    const float full = e.SubVolumnMatching(templ, grey, {6, 6, 6}, cube.data(), {0, 0, 0}, 343, field, &dist, &p);
    const float sampled = static_cast<float>((343 + 16) / 17);
    EXPECT_NEAR(dist, sampled * (1.0f - full) / (343 / 17), 1e-4);
    p.MinDist = 0.0f;
    const float stopped =
        e.SubVolumnMatching(templ, grey, {6, 6, 6}, cube.data(), {0, 0, 0}, 343, field, &dist, &p);
    EXPECT_EQ(stopped, 0.0f); // one neighbour compared, its similarity not summed
    EXPECT_GT(dist, 0.0f);
}

TEST(PairwiseSubVolume, NothingInsideTheVolumeGivesZero)
{
    const int N = 8;
    HE_ALG_Registration e;
    AttributeGrid templ = uniform(N, kEdgeWM), subj = uniform(N, kEdgeWM);
    DenseField field(N, N, N);
    const std::vector<Ivector3d> cube = HoodByIncreasingRadius(7);
    Structure_Definition_of_SubVolumnParm p = parmFor(N, 2);
    float dist = -1.0f;
    // The cube around a voxel far outside holds no voxel of the volume.
    EXPECT_EQ(e.SubVolumnMatching(templ, subj, {40, 40, 40}, cube.data(), {0, 0, 0}, 343, field, &dist, &p), 0.0f);
    EXPECT_EQ(dist, 0.0f);
    // Moved beyond the upper border every neighbour compares nothing.
    EXPECT_EQ(e.SubVolumnMatching(templ, subj, {4, 4, 4}, cube.data(), {30, 30, 30}, 343, field, &dist, &p), 0.0f);
    EXPECT_GT(dist, 0.0f);
}

TEST(PairwiseSearch, TiesGoToTheFirstCandidateAndEdgeCodesMustAgree)
{
    const int N = 16;
    HE_ALG_Registration e;
    AttributeGrid templ = uniform(N, kEdgeWM), subj = uniform(N, kEdgeWM);
    DenseField field(N, N, N);
    const std::vector<Ivector3d> cube = HoodByIncreasingRadius(7);
    Structure_Definition_of_SubVolumnParm p = parmFor(N, 2);
    const ImgAttribute points[1] = {kEdgeWM};
    Fvector3d out = {9, 9, 9};
    e.CorrespondenceDetection(templ, subj, points, field, {8, 8, 8}, 0, &out, cube.data(), 343, &p);
    EXPECT_FLOAT_EQ(p.BestSimilarity, 1.2f);
    EXPECT_EQ(out.x, -2.0f);
    EXPECT_EQ(out.y, -2.0f);
    EXPECT_EQ(out.z, -2.0f);

    // Candidates whose edge code differs fail the point test...
    for (int z = 5; z <= 11; ++z)
        for (int x = 5; x <= 11; ++x)
            for (int y = 5; y <= 11; ++y)
                subj.at(x, y, z).Edge = 180;
    p = parmFor(N, 2);
    out = {9, 9, 9};
    e.CorrespondenceDetection(templ, subj, points, field, {8, 8, 8}, 0, &out, cube.data(), 343, &p);
    EXPECT_EQ(p.BestSimilarity, 0.0f);
    EXPECT_EQ(out.x, 0.0f);
    // ... unless big ventricles let both ventricle shares through.
    p = parmFor(N, 2);
    p.BigVentricle = true;
    e.CorrespondenceDetection(templ, subj, points, field, {8, 8, 8}, 0, &out, cube.data(), 343, &p);
    EXPECT_GT(p.BestSimilarity, 0.0f);
}

TEST(PairwiseSearch, SoftSearchAveragesAndCopesWithARadiusOfZero)
{
    // Non-edge voxels: every candidate matches with similarity 1 and the
    // accumulated distance stays 0, so no walk stops early.
    const int N = 16;
    const ImgAttribute inner = {0, 250, 0, 0, 0};
    HE_ALG_Registration e;
    AttributeGrid templ = uniform(N, inner), subj = uniform(N, inner);
    DenseField field(N, N, N);
    const std::vector<Ivector3d> cube = HoodByIncreasingRadius(7);
    const ImgAttribute points[1] = {inner};
    // A symmetric set of equal candidates averages to no displacement.
    Structure_Definition_of_SubVolumnParm p = parmFor(N, 2);
    Fvector3d out = {9, 9, 9};
    e.SoftCorrespondenceDetection(templ, subj, points, field, {8, 8, 8}, 0, &out, cube.data(), 343, 0.0f, &p);
    EXPECT_NEAR(out.x, 0.0f, 1e-6);
    EXPECT_NEAR(out.z, 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(p.BestSimilarity, 0.601f);
    // Late in a finer level the best candidate itself is taken (the first, on ties).
    p = parmFor(N, 2);
    p.ResolutionLevel = 1;
    e.SoftCorrespondenceDetection(templ, subj, points, field, {8, 8, 8}, 0, &out, cube.data(), 343, 0.9f, &p);
    EXPECT_EQ(out.x, -2.0f);
    // Search radius 0: the only candidate has Gaussian weight 0; the offset is 0, not NaN.
    p = parmFor(N, 2);
    p.SearchRadius = 0;
    out = {9, 9, 9};
    e.SoftCorrespondenceDetection(templ, subj, points, field, {8, 8, 8}, 0, &out, cube.data(), 343, 0.0f, &p);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.0f);
    // Nothing above the region similarity: no offset and similarity 0.
    p = parmFor(N, 2);
    p.RegionSimilarity = 5.0f;
    e.SoftCorrespondenceDetection(templ, subj, points, field, {8, 8, 8}, 0, &out, cube.data(), 343, 0.0f, &p);
    EXPECT_EQ(p.BestSimilarity, 0.0f);
    EXPECT_EQ(out.x, 0.0f);
}

TEST(PairwiseForces, DisplacementFromAForce)
{
    // A force of length 20 with M = 7 at r = 0 is shortened to length 3.
    const Fvector3d d = HE_ALG_Registration::ForceDisplacement({20, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0f, 7, false);
    EXPECT_FLOAT_EQ(d.x, 3.0f);
    // The change the field has already made is taken off, then (r + 2) / 2 applies.
    const Fvector3d e = HE_ALG_Registration::ForceDisplacement({1, 0, 0}, {0.5f, 0, 0}, {1, 0, 0}, 0.5f, 7, false);
    EXPECT_FLOAT_EQ(e.x, 0.5f * 1.25f);
    // Soft correspondence keeps the plain difference.
    const Fvector3d s = HE_ALG_Registration::ForceDisplacement({20, 0, 0}, {0, 1, 0}, {0, 0, 0}, 0.0f, 7, true);
    EXPECT_FLOAT_EQ(s.x, 20.0f);
    EXPECT_FLOAT_EQ(s.y, 1.0f);
}

TEST(PairwiseForces, SubjectPointsFindTheirTemplatePoint)
{
    const int N = 12;
    HE_ALG_Registration e;
    Definition_of_KESTRA rec;
    AttributeGrid templ = uniform(N, kEdgeWM), subj = uniform(N, kEdgeWM);
    DenseField field(N, N, N);
    TemplateDrivingPoints mdl;
    mdl.add({1, 1, 1}, {1, 1, 1}, kEdgeWM);
    mdl.add({9, 9, 9}, {9, 9, 9}, kEdgeWM);
    SubjectDrivingPoints obj;
    // A subject point in the corner: most of its offsets leave the volume.
    obj.voxel.push_back({0, 0, 0});
    obj.attribute.push_back(kEdgeWM);
    TempDir tmp;
    e.SetWorkingDirectory(tmp.path().string());
    e.SetPointThreshold(0.8f);
    quietly([&] { e.FindForceFromObject(obj, subj, mdl, templ, field, 3, &rec); });
    ASSERT_EQ(e.Force().size(), 2u);
    EXPECT_FLOAT_EQ(e.Force()[0].x, -1.0f);
    EXPECT_FLOAT_EQ(e.Force()[0].z, -1.0f);
    EXPECT_EQ(e.ForceWeight()[0], 1.0f);
    EXPECT_EQ(e.ForceWeight()[1], 0.0f);
}

TEST(PairwiseForces, TooFewPointsSkipTheSearch)
{
    const int N = 10;
    Definition_of_KESTRA rec;
    AttributeGrid templ = uniform(N, kEdgeWM), subj = uniform(N, kEdgeWM);
    DenseField field(N, N, N);
    TempDir tmp;
    for (const auto &[templatePoints, subjectPoints] : std::vector<std::pair<int, int>>{{5, 0}, {1, 4}, {0, 0}}) {
        HE_ALG_Registration e;
        e.SetWorkingDirectory(tmp.path().string());
        TemplateDrivingPoints mdl = spreadPoints(templatePoints, N);
        SubjectDrivingPoints obj;
        for (int j = 0; j < subjectPoints; ++j) {
            obj.voxel.push_back({j + 2, j + 2, j + 2});
            obj.attribute.push_back(kEdgeWM);
        }
        e.SetPointThreshold(0.8f);
        testing::internal::CaptureStdout();
        e.FindForceFromObject(obj, subj, mdl, templ, field, 3, &rec);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("nan"), std::string::npos) << out;
        EXPECT_EQ(out.find("inf"), std::string::npos) << out;
        EXPECT_EQ(e.Force().size(), static_cast<size_t>(templatePoints));
        for (const Fvector3d &f : e.Force())
            EXPECT_EQ(Fvector3dmag(f), 0.0);
    }
}

TEST(PairwiseAffine, FitRecoversATranslationAndRefusesPointsThatDoNotSpanSpace)
{
    HE_ALG_Registration e;
    std::vector<Fvector3d> start = {{0, 0, 0}, {4, 0, 0}, {0, 5, 0}, {0, 0, 6}, {3, 3, 3}};
    std::vector<Fvector3d> moved;
    for (const Fvector3d &p : start)
        moved.push_back({p.x + 1.0f, p.y - 2.0f, p.z + 0.5f});
    quietly([&] { e.GlobalAffineUpdatePlusLocalDeformation(moved.data(), start.data(), 5); });
    EXPECT_NEAR(e.AffineMatrix()->data[0][3], 1.0, 1e-3);
    EXPECT_NEAR(e.AffineMatrix()->data[1][3], -2.0, 1e-3);
    EXPECT_NEAR(e.AffineMatrix()->data[0][0], 1.0, 1e-4);
    EXPECT_NEAR(start[1].x, 5.0f, 1e-3); // the start positions are overwritten with A P

    std::vector<Fvector3d> three = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<Fvector3d> flat = {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {5, 5, 2}, {3, 1, 2}, {7, 2, 2}};
    std::vector<Fvector3d> none;
    for (std::vector<Fvector3d> *points : {&three, &flat, &none}) {
        std::vector<Fvector3d> copy = *points;
        testing::internal::CaptureStdout();
        EXPECT_THROW(e.GlobalAffineUpdatePlusLocalDeformation(copy.data(), points->data(),
                                                              static_cast<int>(points->size())),
                     RegistrationError)
            << points->size();
        testing::internal::GetCapturedStdout();
    }
}

void identityFit(HE_ALG_Registration &e)
{
    std::vector<Fvector3d> start = {{0, 0, 0}, {4, 0, 0}, {0, 5, 0}, {0, 0, 6}};
    std::vector<Fvector3d> same = start;
    quietly([&] { e.GlobalAffineUpdatePlusLocalDeformation(same.data(), start.data(), 4); });
}

TEST(PairwiseAffine, BlendWeightFollowsTheRatioAndTheMaskZeroes)
{
    const int N = 6;
    for (const auto &[r, w] : std::vector<std::pair<float, double>>{
             {0.0f, 0.65 * std::exp(-8.0) + 0.25}, {0.5f, 0.65 * std::exp(-2.0) + 0.25}, {0.98f, 0.65 * std::exp(-8.0 * 0.02 * 0.02) + 0.25}}) {
        HE_ALG_Registration e;
        identityFit(e);
        e.SetRatio(r);
        DenseField field(N, N, N), start(N, N, N);
        field.at(2, 2, 2) = {1.0f, 0, 0};
        e.AffineBlend(field, start, nullptr);
        // With the identity fit and a zero start field a = 0: what is left is
        // the local deviation times w / 1.2.
        EXPECT_NEAR(field.at(2, 2, 2).x, static_cast<float>(w) / 1.2, 1e-6) << r;
    }
    // r = 0: about 79 % of the local deviation is removed.
    EXPECT_NEAR(1.0 - (0.65 * std::exp(-8.0) + 0.25) / 1.2, 0.79, 0.01);

    HE_ALG_Registration e;
    identityFit(e);
    DenseField field(N, N, N), start(N, N, N);
    field.fill({0.5f, 0.5f, 0.5f});
    start.fill({0.5f, 0.5f, 0.5f});
    ByteGrid mask(N, N, N);
    mask.fill(1);
    mask.at(3, 3, 3) = 0;
    e.AffineBlend(field, start, mask.rows());
    EXPECT_EQ(field.at(3, 3, 3).x, 0.0f);
    EXPECT_FLOAT_EQ(field.at(2, 3, 3).x, 0.5f);
    // Positions are kept inside the volume.
    field.fill({-3.0f, 0, 9.0f});
    start.fill({-3.0f, 0, 9.0f});
    e.AffineBlend(field, start, nullptr);
    EXPECT_EQ(field.at(1, 0, 0).x, -1.0f);
    EXPECT_EQ(field.at(1, 0, 0).z, 5.0f);
}

TEST(PairwiseSelection, TemplateAndSubjectDrivingPoints)
{
    const int N = 8;
    HE_ALG_Registration e;
    TempDir tmp;
    AttributeGrid templ(N, N, N);
    templ.at(2, 2, 2) = {255, 250, 235, 0, 0}; // Geom above 229
    templ.at(3, 2, 2) = {255, 250, 100, 0, 0}; // in the band 92 < Geom < 102
    templ.at(4, 2, 2) = {255, 250, 102, 0, 0}; // at the band's top: not selected
    templ.at(5, 2, 2) = {120, 150, 0, 30, 0};  // VNvlm above 21, not above 63
    templ.at(6, 2, 2) = {0, 250, 255, 255, 255}; // no edge
    DenseField field(N, N, N);
    field.at(3, 2, 2) = {0.5f, 0, 0};
    TemplateDrivingPoints mdl;
    e.SetWorkingDirectory(tmp.path().string());
    quietly([&] { e.Select3DEdgePointsInModelTO1D(templ, field, Threshold{229, 102, 21, 0, 63}, mdl); });
    ASSERT_EQ(mdl.size(), 3);
    EXPECT_EQ(mdl.voxel[1].x, 3);
    EXPECT_FLOAT_EQ(mdl.position[1].x, 3.5f);
    SubjectDrivingPoints obj;
    quietly([&] { e.Select3DEdgePointsInObjectTO1D(templ, obj); });
    EXPECT_EQ(obj.size(), 2); // the subject's VNvlm bound is 63

    // With a mask: only voxels inside it, and its boundary always.
    ByteGrid mask(N, N, N);
    for (int z = 1; z < 7; ++z)
        for (int x = 1; x < 7; ++x)
            for (int y = 1; y < 7; ++y)
                mask.at(x, y, z) = 1;
    mask.at(2, 2, 2) = 0;
    quietly([&] { e.Select3DEdgePointsInModelTO1D_withMask(templ, field, mask, Threshold{229, 102, 21, 0, 63}, mdl); });
    // Inside: (3,2,2) and (5,2,2) qualify; the corner and edge voxels of the
    // mask cube touch two or more outside faces.
    bool hasBandPoint = false, hasMaskedOut = false;
    int boundary = 0;
    for (const Ivector3d &v : mdl.voxel) {
        hasBandPoint |= v.x == 3 && v.y == 2 && v.z == 2;
        hasMaskedOut |= v.x == 2 && v.y == 2 && v.z == 2;
        boundary += (v.x == 1 || v.x == 6) + (v.y == 1 || v.y == 6) + (v.z == 1 || v.z == 6) >= 2;
    }
    EXPECT_TRUE(hasBandPoint);
    EXPECT_FALSE(hasMaskedOut);
    EXPECT_EQ(boundary, 8 + 12 * 4); // the cube's corners and edges
    // Every selection is written as a 0/255 volume.
    EXPECT_EQ(std::filesystem::file_size(tmp.file("MdlImg_FocuedEdges")), static_cast<uintmax_t>(N * N * N));
}

} // namespace
