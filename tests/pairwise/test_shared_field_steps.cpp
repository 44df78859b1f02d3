// The field steps the groupwise and the pairwise engine share: the two
// smoothers (every case runs the way each engine calls them, the pairwise
// engine one plain pass at a time with its parameter record, so a fault in
// the shared code shows from either side) and the affine fit and blend, whose
// rounding differs between the engines.
#include "AffineBlend.h"
#include "FieldSmoothing.h"
#include "errors.h"
#include "matrixQUIL.h"
#include "HE_ALG_Registration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A field and its attribute volume of N x N x N, held contiguously.
struct Scene {
    explicit Scene(int N) : field(N, N, N), attributes(N, N, N) {}
    DenseField field;
    AttributeGrid attributes;
};

struct Smoothers {
    const char *engine;
    // Plain smoothing with factor f, P passes, E edge-preserving passes.
    std::function<void(Scene &, float f, int P, int E)> plain;
    // Edge-preserving smoothing at ratio r with E passes.
    std::function<void(Scene &, float r, int E)> edgePreserving;
};

std::vector<Smoothers> bothEngines()
{
    return {
        // As the groupwise dense-field step calls them.
        {"groupwise",
         [](Scene &s, float f, int P, int E) {
             SmoothDeformationField(s.field.rows(), s.attributes.rows(), s.field.X(), s.field.Y(), s.field.Z(), E, P,
                                    f);
         },
         [](Scene &s, float r, int E) {
             SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, s.field.rows(), s.attributes.rows(),
                                                             s.field.X(), s.field.Y(), s.field.Z(), r, E);
         }},
        {"pairwise",
         [](Scene &s, float f, int P, int E) {
             HE_ALG_Registration e;
             Definition_of_KESTRA rec;
             rec.DfmSmthCoeff = f;
             rec.DfmSmthTimes = P;
             rec.EdgePreservingSmthTimes = E;
             testing::internal::CaptureStdout();
             e.SmoothDeformationField(s.field, s.attributes, &rec);
             testing::internal::GetCapturedStdout();
         },
         [](Scene &s, float r, int E) {
             HE_ALG_Registration e;
             Definition_of_KESTRA rec;
             rec.EdgePreservingSmthTimes = E;
             testing::internal::CaptureStdout();
             e.SmoothDeformationFieldWithEdgePreserving(s.field, s.attributes, r, &rec);
             testing::internal::GetCapturedStdout();
         }},
    };
}

const ImgAttribute kVentricleBoundary = {180, 250, 0, 90, 0};
const ImgAttribute kTissue = {0, 250, 0, 0, 0};

TEST(SharedSmoothing, PlainStepAndItsVentricleLimit)
{
    for (const Smoothers &s : bothEngines()) {
        for (int E : {1, 2}) {
            Scene scene(24);
            scene.field.at(20, 5, 5) = {-20.0f, 0, 0};
            scene.attributes.at(20, 5, 5) = kVentricleBoundary;
            s.plain(scene, 0.5f, 1, E);
            const Fvector3d d = scene.field.at(20, 5, 5);
            if (E == 2) {
                // The plain step (about 10 voxels towards the mean) is cut to 3.
                EXPECT_NEAR(d.x, -17.0f, 1e-5) << s.engine;
            } else {
                EXPECT_LT(d.x, -10.0f) << s.engine;
                EXPECT_GT(d.x, -10.5f) << s.engine;
            }
            EXPECT_EQ(d.y, 0.0f) << s.engine;
            EXPECT_EQ(d.z, 0.0f) << s.engine;
        }
    }
}

TEST(SharedSmoothing, ClampKeepsMappedPositionsInside)
{
    for (const Smoothers &s : bothEngines()) {
        Scene scene(8);
        scene.field.at(2, 4, 4) = {-5.0f, 0, 0};
        scene.field.at(4, 4, 6) = {0, 0, 3.0f};
        scene.field.at(4, 7, 4) = {0, 0.0f, 0};
        s.plain(scene, 0.5f, 1, 1);
        EXPECT_EQ(scene.field.at(2, 4, 4).x, -2.0f) << s.engine;
        EXPECT_EQ(scene.field.at(4, 4, 6).z, 1.0f) << s.engine;
        // The last index stays there.
        EXPECT_EQ(scene.field.at(4, 7, 4).y, 0.0f) << s.engine;
    }
}

TEST(SharedSmoothing, EdgePreservingWeightsAndVentricleBoundaries)
{
    // Only the centre voxel is tissue, so its neighbours keep 0 and its mean is 0.
    struct Case {
        float r;
        int E;
        ImgAttribute centre;
        float expected;
    };
    const std::vector<Case> cases = {
        {0.0f, 1, kTissue, -5.0f},               // weight 0.75
        {1.0f, 1, kTissue, -10.0f},              // weight 0.5
        {0.0f, 1, kVentricleBoundary, -5.0f},    // one pass: no ventricle rule
        {0.0f, 2, kVentricleBoundary, -20.0f * 0.9925f * 0.9925f}, // w / 100 per pass, two passes
        {0.0f, 2, kTissue, -1.25f},              // two ordinary passes
    };
    for (const Smoothers &s : bothEngines())
        for (const Case &c : cases) {
            Scene scene(24);
            scene.field.at(20, 10, 10) = {-20.0f, 0, 0};
            scene.field.at(1, 1, 1) = {0.5f, 0.5f, 0.5f}; // background: left alone
            scene.attributes.at(20, 10, 10) = c.centre;
            s.edgePreserving(scene, c.r, c.E);
            EXPECT_NEAR(scene.field.at(20, 10, 10).x, c.expected, 1e-4) << s.engine << " r=" << c.r << " E=" << c.E;
            EXPECT_EQ(scene.field.at(1, 1, 1).x, 0.5f) << s.engine;
        }
}

TEST(SharedSmoothing, BothEnginesGiveTheSameBytes)
{
    const int N = 10;
    std::vector<Scene> results;
    for (const Smoothers &s : bothEngines()) {
        Scene scene(N);
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    scene.field.at(x, y, z) = {0.37f * ((x * 7 + y * 3 + z) % 11) - 2.0f,
                                               0.21f * ((x + y * 5 + z * 2) % 13) - 1.0f, 0.1f * ((x * y + z) % 7)};
                    scene.attributes.at(x, y, z) = (x + y + z) % 5 == 0 ? kVentricleBoundary
                                                   : (x * z) % 4 == 1   ? ImgAttribute{0, 0, 0, 0, 0}
                                                                        : kTissue;
                }
        s.plain(scene, 0.5f, 2, 2);
        s.edgePreserving(scene, 0.3f, 2);
        results.push_back(std::move(scene));
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(std::memcmp(results[0].field.data(), results[1].field.data(), results[0].field.size() * sizeof(Fvector3d)),
              0);
}

TEST(SharedAffine, FitRecoversAnAffineMapAndRefusesFlatPoints)
{
    const std::vector<Fvector3d> from = {{0, 0, 0}, {4, 0, 0}, {0, 5, 0}, {0, 0, 6}, {3, 3, 3}, {1, 7, 2}};
    std::vector<Fvector3d> to;
    for (const Fvector3d &p : from)
        to.push_back({1.1f * p.x + 0.2f * p.y + 3.0f, p.y - 0.1f * p.z - 2.0f, 0.9f * p.z + 0.5f});
    MatrixOwner A(4, 4);
    FitAffineMap(from.data(), to.data(), 6, A, false);
    EXPECT_NEAR(A->data[0][0], 1.1, 1e-4);
    EXPECT_NEAR(A->data[0][1], 0.2, 1e-4);
    EXPECT_NEAR(A->data[0][3], 3.0, 1e-3);
    EXPECT_NEAR(A->data[1][2], -0.1, 1e-4);
    EXPECT_NEAR(A->data[2][2], 0.9, 1e-4);
    const std::vector<Fvector3d> flat = {{0, 0, 1}, {4, 0, 1}, {0, 5, 1}, {3, 3, 1}, {1, 7, 1}};
    EXPECT_THROW(FitAffineMap(flat.data(), flat.data(), 5, A, false), NumericalError);
    EXPECT_THROW(FitAffineMap(from.data(), to.data(), 3, A, false), NumericalError);
}

TEST(SharedAffine, BlendRoundsAsEachEngineDoes)
{
    const int N = 6;
    MatrixOwner A(4, 4);
    const double a[3][4] = {{1.01, 0.02, -0.03, 0.7}, {-0.01, 0.98, 0.05, -0.3}, {0.04, 0.01, 1.03, 0.11}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            A->data[r][c] = a[r][c];
    A->data[3][3] = 1.0;
    auto fill = [&](DenseField &d, DenseField &s) {
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    d.at(x, y, z) = {0.013f * (x + 2 * y) - 0.1f, 0.021f * z - 0.05f * x, 0.017f * y};
                    s.at(x, y, z) = {0.011f * z, -0.007f * y, 0.003f * x};
                }
    };
    const float r = 0.37f;
    const double w = 0.25 + 0.65 * std::exp(-8.0 * (r - 1.0) * (r - 1.0));
    DenseField gd(N, N, N), gs(N, N, N), pd(N, N, N), ps(N, N, N);
    fill(gd, gs);
    fill(pd, ps);
    const Fvector3d d0 = gd.at(2, 3, 1), s0 = gs.at(2, 3, 1);
    BlendTowardsAffine(gd.rows(), gs.rows(), A, r, N, N, N, AffineBlendRounding::WeightOverOnePointTwo);
    BlendTowardsAffine(pd.rows(), ps.rows(), A, r, N, N, N, AffineBlendRounding::WeightThenDivide);

    // Voxel (2, 3, 1), x component, written out for both engines.
    const float p[3] = {2.0f + s0.x, 3.0f + s0.y, 1.0f + s0.z};
    const double sum = a[0][0] * p[0] + a[0][1] * p[1] + a[0][2] * p[2] + a[0][3];
    const float groupwiseA = static_cast<float>(sum) - 2.0f;
    const float lambda = static_cast<float>(w / 1.2);
    EXPECT_EQ(gd.at(2, 3, 1).x, groupwiseA + (d0.x - groupwiseA) * lambda);
    const double pairwiseA = sum - 2.0;
    EXPECT_EQ(pd.at(2, 3, 1).x,
              static_cast<float>(pairwiseA + (d0.x - pairwiseA) * static_cast<float>(w) / 1.2));
    // The two roundings really differ somewhere.
    EXPECT_NE(std::memcmp(gd.data(), pd.data(), gd.size() * sizeof(Fvector3d)), 0);

    // A mask leaves zero vectors where it is 0.
    ByteGrid mask(N, N, N);
    mask.fill(1);
    mask.at(2, 3, 1) = 0;
    fill(pd, ps);
    BlendTowardsAffine(pd.rows(), ps.rows(), A, r, N, N, N, AffineBlendRounding::WeightThenDivide, mask.rows());
    EXPECT_EQ(pd.at(2, 3, 1).x, 0.0f);
    EXPECT_NE(pd.at(2, 3, 2).x, 0.0f);
}

} // namespace
