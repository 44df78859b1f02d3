// The field smoothers are one piece of code behind the groupwise and the
// pairwise engine: every case runs through both engines' entry points, so a
// fault in the shared code shows from either side.
#include "GroupwiseEngine.h"
#include "HE_ALG_Registration.h"

#include <gtest/gtest.h>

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
        {"groupwise",
         [](Scene &s, float f, int P, int E) {
             GroupwiseEngine e;
             e.SmoothDeformationField(s.field.rows(), s.attributes.rows(), s.field.X(), s.field.Y(), s.field.Z(), E,
                                      P, f);
         },
         [](Scene &s, float r, int E) {
             GroupwiseEngine e;
             e.SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, s.field.rows(), s.attributes.rows(),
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

} // namespace
