// Dense field from the driving voxels (affine blend), the two smoothers, the
// per-subject regularisation and the field inversion.
#include "FieldInversion.h"
#include "FieldSmoothing.h"
#include "GroupwiseEngine.h"
#include "errors.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Dense displacement volume used as input and expected result. The volume is addressed [z][x][y],
// so y runs contiguously, while at() takes x, y, z. Tests that set only a few voxels count on the
// remaining ones starting at zero.
struct Field {
    Field(int X_, int Y_, int Z_) : X(X_), Y(Y_), Z(Z_), v(Fvector3dalloc3d(X_, Y_, Z_), Z_, X_) {}
    Fvector3d &at(int x, int y, int z) { return v[z][x][y]; }
    void fill(Fvector3d d)
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    v[z][x][y] = d;
    }
    // Copies one y row at a time, because only a row is used here as a contiguous block. Both
    // volumes must have the same extents: only this object's X, Y and Z bound the loops.
    void copyFrom(const Field &o)
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                std::memcpy(v[z][x], o.v[z][x], sizeof(Fvector3d) * static_cast<size_t>(Y));
    }
    int X, Y, Z;
    FieldVolume v;
};

// Attribute volume with one tissue value everywhere. Only Tiss is written here, so tests that
// treat the other voxels as lying on no edge rely on Edge starting at zero.
struct Attrs {
    Attrs(int X_, int Y_, int Z_, unsigned char tiss) : X(X_), Y(Y_), Z(Z_), v(ImgAttributealloc3d(X_, Y_, Z_), Z_, X_)
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    v[z][x][y].Tiss = tiss;
    }
    ImgAttribute &at(int x, int y, int z) { return v[z][x][y]; }
    int X, Y, Z;
    AttributeVolume v;
};

// Expected form of the border clamp: shortens each axis of d on its own so that the mapped
// position lies in [0, extent - 1]. With X = 10, x = 6 and d.x = 3.5, the position 9.5 passes 9
// and d.x becomes 3; with x = 2 and d.x = -5 it becomes -2.
Fvector3d Clamped(Fvector3d d, int x, int y, int z, int X, int Y, int Z)
{
    if (x + d.x < 0) d.x = static_cast<float>(-x);
    if (y + d.y < 0) d.y = static_cast<float>(-y);
    if (z + d.z < 0) d.z = static_cast<float>(-z);
    if (x + d.x >= X - 1) d.x = static_cast<float>(X - 1 - x);
    if (y + d.y >= Y - 1) d.y = static_cast<float>(Y - 1 - y);
    if (z + d.z >= Z - 1) d.z = static_cast<float>(Z - 1 - z);
    return d;
}

// Weight that the current field keeps in the blend; the affine prediction gets the remainder. It
// rises with r: r = 1 gives (0.25 + 0.65) / 1.2 = 0.75, and r = 0.3 gives about 0.22.
float Lambda(float r)
{
    return static_cast<float>((0.25 + 0.65 * std::exp(-8.0 * (r - 1.0) * (r - 1.0))) / 1.2);
}

// ---------------------------------------------------------------------------
// Affine blend

struct BlendCase {
    Field cur{10, 10, 10}, ref{10, 10, 10};
    // These points do not lie in one plane, which the affine fit needs. The differences of the
    // second, third and fourth point from the first, (5,-1,1), (1,5,-2) and (4,3,3), have
    // determinant 99.
    std::vector<Ivector3d> driving = {{2, 3, 4}, {7, 2, 5}, {3, 8, 2}, {6, 6, 7}, {4, 4, 4}, {8, 7, 1}};
    BlendCase()
    {
        // The fixed seed makes every BlendCase identical, so the tolerances below are tested
        // against the same numbers on each run.
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> u(-0.4f, 0.4f);
        for (int z = 0; z < 10; ++z)
            for (int x = 0; x < 10; ++x)
                for (int y = 0; y < 10; ++y) {
                    ref.at(x, y, z) = {u(gen), u(gen), u(gen)};
                    const Fvector3d &s = ref.at(x, y, z);
                    // The current field is the reference plus noise of at most 0.4 per axis, so
                    // away from the driving points the two differ and the blend weight shows in
                    // the result.
                    cur.at(x, y, z) = {s.x + u(gen), s.y + u(gen), s.z + u(gen)};
                }
    }
};

// When both fields agree at the driving points, the fitted affine map is the identity and predicts
// the reference field itself. Each voxel must then end at s + (d - s) * lambda, clamped to the
// volume.
TEST(AffineBlend, CurrentEqualToReferenceAtTheDrivingPointsGivesIdentity)
{
    BlendCase c;
    for (const Ivector3d &v : c.driving)
        c.cur.at(v.x, v.y, v.z) = c.ref.at(v.x, v.y, v.z);
    // The blend overwrites the current field in place, so the expected values need a copy taken
    // after the driving points are set and before the call.
    Field before(10, 10, 10);
    before.copyFrom(c.cur);
    GroupwiseEngine e;
    const float r = 0.3f;
    e.GenerateDeformationFieldFromDrivingPoint(nullptr, c.driving.data(), static_cast<int>(c.driving.size()),
                                               c.cur.v, c.ref.v, r, 10, 10, 10, nullptr);
    const float lambda = Lambda(r);
    // Checks the helper against the formula written out for r = 0.3, where (r - 1) squared is
    // 0.49, so that an error in Lambda cannot hide in the comparison below.
    EXPECT_NEAR(lambda, 0.25 / 1.2 + 0.65 / 1.2 * std::exp(-8 * 0.49), 1e-6);
    for (int z = 0; z < 10; ++z)
        for (int x = 0; x < 10; ++x)
            for (int y = 0; y < 10; ++y) {
                const Fvector3d s = c.ref.at(x, y, z), d = before.at(x, y, z);
                const Fvector3d want = Clamped({s.x + (d.x - s.x) * lambda, s.y + (d.y - s.y) * lambda,
                                                s.z + (d.z - s.z) * lambda},
                                               x, y, z, 10, 10, 10);
                const Fvector3d got = c.cur.at(x, y, z);
                // The tolerance leaves room for the affine fit, whose coefficients are only
                // approximately the identity.
                ASSERT_NEAR(got.x, want.x, 2e-3) << x << "," << y << "," << z;
                ASSERT_NEAR(got.y, want.y, 2e-3);
                ASSERT_NEAR(got.z, want.z, 2e-3);
            }
}

TEST(AffineBlend, PureTranslationAtTheEndOfALevel)
{
    BlendCase c;
    const Fvector3d T = {0.5f, -0.25f, 0.75f};
    for (const Ivector3d &v : c.driving) {
        const Fvector3d s = c.ref.at(v.x, v.y, v.z);
        c.cur.at(v.x, v.y, v.z) = {s.x + T.x, s.y + T.y, s.z + T.z};
    }
    // Taken after the shift is written, since the expected value at the driving points also starts
    // from the shifted vectors.
    Field before(10, 10, 10);
    before.copyFrom(c.cur);
    GroupwiseEngine e;
    e.GenerateDeformationFieldFromDrivingPoint(nullptr, c.driving.data(), static_cast<int>(c.driving.size()),
                                               c.cur.v, c.ref.v, 1.0f, 10, 10, 10, nullptr);
    EXPECT_FLOAT_EQ(Lambda(1.0f), 0.75f);
    for (int z = 0; z < 10; ++z)
        for (int x = 0; x < 10; ++x)
            for (int y = 0; y < 10; ++y) {
                const Fvector3d s = c.ref.at(x, y, z), d = before.at(x, y, z);
                const Fvector3d want =
                    Clamped({0.75f * d.x + 0.25f * (s.x + T.x), 0.75f * d.y + 0.25f * (s.y + T.y),
                             0.75f * d.z + 0.25f * (s.z + T.z)},
                            x, y, z, 10, 10, 10);
                const Fvector3d got = c.cur.at(x, y, z);
                ASSERT_NEAR(got.x, want.x, 2e-3) << x << "," << y << "," << z;
                ASSERT_NEAR(got.y, want.y, 2e-3);
                ASSERT_NEAR(got.z, want.z, 2e-3);
            }
}

TEST(AffineBlend, NoDrivingPointIsASingularFit)
{
    BlendCase c;
    GroupwiseEngine e;
    // The pointer is valid and only the count is zero, so what is tested is the empty fit: no
    // point fixes any affine coefficient, and the caller must see NumericalError.
    EXPECT_THROW(e.GenerateDeformationFieldFromDrivingPoint(nullptr, c.driving.data(), 0, c.cur.v, c.ref.v, 0.5f,
                                                            10, 10, 10, nullptr),
                 NumericalError);
}

TEST(AffineBlend, CoplanarDrivingPointsAreASingularFit)
{
    Field cur(10, 10, 10), ref(10, 10, 10);
    // Five points are more than the four a 3D affine map needs, so the failure comes from their
    // position and not from their number. With zero fields they stay at z = 5, where the z column
    // is just a multiple of the constant one.
    std::vector<Ivector3d> plane = {{1, 1, 5}, {8, 1, 5}, {1, 8, 5}, {8, 8, 5}, {4, 3, 5}};
    GroupwiseEngine e;
    EXPECT_THROW(e.GenerateDeformationFieldFromDrivingPoint(nullptr, plane.data(), 5, cur.v, ref.v, 0.5f, 10, 10,
                                                            10, nullptr),
                 NumericalError);
    // Two points span a line only.
    std::vector<Ivector3d> two = {{2, 3, 4}, {7, 1, 6}};
    EXPECT_THROW(e.GenerateDeformationFieldFromDrivingPoint(nullptr, two.data(), 2, cur.v, ref.v, 0.5f, 10, 10, 10,
                                                            nullptr),
                 NumericalError);
}

// ---------------------------------------------------------------------------
// Smoothing

TEST(Smoothing, ConstantFieldIsUnchangedByThePlainSmootherApartFromClamping)
{
    // Only a z component: the clamp acts on the last slice alone, which is
    // visited after every other slice of the pass.
    Field f(8, 9, 7);
    const Fvector3d c = {0.0f, 0.0f, 0.45f};
    f.fill(c);
    Attrs a(8, 9, 7, 150);
    // The three last arguments are the edge-preserving pass count, the number of plain passes and
    // the step coefficient. One plain pass matters here: a second would average the zeroed last
    // slice into slice 5.
    SmoothDeformationField(f.v, a.v, 8, 9, 7, 1, 1, 0.5f);
    for (int z = 0; z < 7; ++z)
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 9; ++y) {
                const Fvector3d got = f.at(x, y, z);
                ASSERT_EQ(got.x, 0.0f);
                ASSERT_EQ(got.y, 0.0f);
                // Slice 5 maps to 5.45, still below the limit of 6, and was averaged before slice
                // 6 was clamped. Slice 6 maps to 6.45 and loses its whole z component.
                if (z < 6)
                    ASSERT_NEAR(got.z, 0.45f, 1e-6) << x << "," << y << "," << z;
                else
                    ASSERT_EQ(got.z, 0.0f) << "clamped onto the last slice";
            }
}

TEST(Smoothing, ConstantFieldIsUnchangedByTheEdgePreservingSmoother)
{
    // Background on the outer shell (untouched, never clamped), tissue inside
    // (whose mapped positions stay inside): nothing changes, whatever E.
    const Fvector3d c = {0.3f, -0.7f, 0.45f};
    for (int E : {1, 2, 3}) {
        Field f(8, 9, 7);
        f.fill(c);
        Attrs a(8, 9, 7, 0);
        for (int z = 1; z < 6; ++z)
            for (int x = 1; x < 7; ++x)
                for (int y = 1; y < 8; ++y)
                    a.at(x, y, z).Tiss = 150;
        // The two edge values bring in the special weights at E of 2 and more. A weighted mean of
        // equal vectors is still that vector, so the step is zero whatever the weights are.
        a.at(3, 3, 3).Edge = 100;
        a.at(4, 4, 4).Edge = 180;
        SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, f.v, a.v, 8, 9, 7, 0.4f, E);
        for (int z = 0; z < 7; ++z)
            for (int x = 0; x < 8; ++x)
                for (int y = 0; y < 9; ++y) {
                    ASSERT_NEAR(f.at(x, y, z).x, c.x, 1e-6) << E << ": " << x << "," << y << "," << z;
                    ASSERT_NEAR(f.at(x, y, z).y, c.y, 1e-6);
                    ASSERT_NEAR(f.at(x, y, z).z, c.z, 1e-6);
                }
    }
}

TEST(Smoothing, ClampKeepsMappedPositionsInside)
{
    // f = 0: the plain smoother changes nothing but the clamp.
    Field f(10, 10, 10);
    Attrs a(10, 10, 10, 150);
    f.at(2, 5, 5) = {-5.0f, 0.0f, 0.0f};   // -> -2
    f.at(7, 5, 5) = {2.0f, 0.0f, 0.0f};    // exactly on X - 1: stays
    f.at(6, 5, 5) = {3.5f, 0.0f, 0.0f};    // -> 3
    f.at(5, 1, 5) = {0.0f, -1.5f, 0.0f};   // -> -1
    f.at(5, 5, 8) = {0.0f, 0.0f, 4.0f};    // -> 1
    f.at(5, 5, 3) = {0.0f, 0.0f, -3.0f};   // exactly on 0: stays
    // The zero coefficient cancels the smoothing step, which lets the clamp results be compared
    // exactly.
    SmoothDeformationField(f.v, a.v, 10, 10, 10, 1, 1, 0.0f);
    EXPECT_EQ(f.at(2, 5, 5).x, -2.0f);
    EXPECT_EQ(f.at(7, 5, 5).x, 2.0f);
    EXPECT_EQ(f.at(6, 5, 5).x, 3.0f);
    EXPECT_EQ(f.at(5, 1, 5).y, -1.0f);
    EXPECT_EQ(f.at(5, 5, 8).z, 1.0f);
    EXPECT_EQ(f.at(5, 5, 3).z, -3.0f);
}

TEST(Smoothing, PlainPassIsInPlaceInVolumeOrder)
{
    // A single non-zero vector at the first voxel: its neighbours visited
    // later see its already smoothed value.
    Field f(4, 4, 4);
    Attrs a(4, 4, 4, 150);
    // The vector maps z = 1 to 2, inside the volume, so no clamp disturbs the hand-computed
    // values.
    f.at(1, 1, 1) = {0.0f, 0.0f, 1.0f};
    // A single pass with coefficient 0.5 keeps the dependence on visiting order traceable by hand.
    SmoothDeformationField(f.v, a.v, 4, 4, 4, 1, 1, 0.5f);
    // (0,0,0) is visited first: 7 neighbours, one of them (1,1,1) with dz = 1.
    const float first = 0.0f + (1.0f / 7.0f - 0.0f) * 0.5f;
    EXPECT_FLOAT_EQ(f.at(0, 0, 0).z, first);
    // (0,1,0) next: its neighbours (0,0,0) (already updated) and (1,1,1), 11 in all.
    EXPECT_FLOAT_EQ(f.at(0, 1, 0).z, ((first + 1.0f) / 11.0f) * 0.5f);
}

TEST(Smoothing, VentricleBoundaryRuleOnlyWithTwoPasses)
{
    // Builds new volumes for each call, because smoothing works in place, and returns the one
    // voxel that starts non-zero. Edge 0 gives the plain result to compare with. The y extent of
    // 20 leaves room for long y vectors without clamping.
    auto run = [](unsigned char edge, int E, Fvector3d d0) {
        Field f(9, 20, 9);
        Attrs a(9, 20, 9, 250);
        f.at(4, 4, 4) = d0;
        a.at(4, 4, 4).Edge = edge;
        SmoothDeformationField(f.v, a.v, 9, 20, 9, E, 1, 0.5f);
        return f.at(4, 4, 4);
    };
    const Fvector3d big = {-3.0f, 4.0f, 0.0f}; // x + dx = 1 stays inside
    // E = 1: a ventricle-boundary voxel is smoothed like any other.
    for (unsigned char edge : {100, 180}) {
        const Fvector3d a = run(edge, 1, big), b = run(0, 1, big);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
    // E = 2: a plain step longer than 3 is shortened to 3, same direction.
    for (unsigned char edge : {100, 180}) {
        // Its length is about 7.59, so half of it, the approximate plain step, is about 3.8 and
        // exceeds the limit. The mapped position (1.6, 11.2, 4) stays inside, so the clamp does
        // not alter the step.
        const Fvector3d d0 = {-2.4f, 7.2f, 0.0f};
        const Fvector3d p = run(0, 2, d0); // not a ventricle-boundary voxel
        // The step is the change from the starting vector and not the smoothed vector itself; the
        // limit of 3 applies to this difference.
        const Fvector3d s = {p.x - d0.x, p.y - d0.y, p.z - d0.z};
        const float len = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
        // Precondition for the checks below: a plain step of 3 or less would leave nothing to
        // shorten.
        ASSERT_GT(len, 3.0f);
        const Fvector3d v = run(edge, 2, d0);
        const Fvector3d t = {v.x - d0.x, v.y - d0.y, v.z - d0.z};
        EXPECT_NEAR(std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z), 3.0f, 1e-5);
        // Scaling all components by 3 / len keeps the direction, whereas limiting each axis
        // separately would turn the step.
        EXPECT_NEAR(t.x, s.x * 3.0f / len, 1e-5);
        EXPECT_NEAR(t.y, s.y * 3.0f / len, 1e-5);
        // A short step is not changed.
        const Fvector3d small = {0.8f, -1.0f, 0.5f};
        const Fvector3d ps = run(0, 2, small), vs = run(edge, 2, small);
        EXPECT_EQ(std::memcmp(&ps, &vs, sizeof ps), 0);
    }
}

TEST(Smoothing, StepOfTenIsShortenedToThree)
{
    // All neighbours zero, d = (0, 20, 0) at y = 2 of a wide volume: the plain
    // step is (m - d) * 0.5 with m the mean of the (partly updated) neighbours.
    Field f(9, 30, 9), g(9, 30, 9);
    Attrs plain(9, 30, 9, 250), vb(9, 30, 9, 250);
    vb.at(4, 2, 4).Edge = 180;
    f.at(4, 2, 4) = {0.0f, 20.0f, 0.0f};
    g.at(4, 2, 4) = {0.0f, 20.0f, 0.0f};
    SmoothDeformationField(f.v, plain.v, 9, 30, 9, 2, 1, 0.5f);
    SmoothDeformationField(g.v, vb.v, 9, 30, 9, 2, 1, 0.5f);
    const float plainStep = f.at(4, 2, 4).y - 20.0f;
    // Thirteen of the 26 neighbours are visited earlier and have each picked up roughly 20 / 26 *
    // 0.5 = 0.38. The mean is thus slightly above zero and the step slightly shorter than 10,
    // which the margin of 0.5 covers.
    EXPECT_NEAR(plainStep, -10.0f, 0.5f);
    // The limited step takes y from 20 to 17, while the plain smoother takes it to about 10.
    EXPECT_NEAR(g.at(4, 2, 4).y - 20.0f, -3.0f, 1e-5);
    EXPECT_NEAR(g.at(4, 2, 4).x, 0.0f, 1e-6);
}

TEST(EdgePreservingSmoothing, WeightFallsFromThreeQuartersToHalf)
{
    // The three pairs lie on 0.75 - 0.25 * r * r; for r = 0.5 that is 0.75 - 0.0625 = 0.6875.
    for (auto [r, w] : {std::pair{0.0f, 0.75f}, std::pair{1.0f, 0.5f}, std::pair{0.5f, 0.6875f}}) {
        // Only the centre is tissue; all neighbours are zero and untouched.
        Field f(5, 5, 5);
        Attrs a(5, 5, 5, 0);
        a.at(2, 2, 2).Tiss = 150;
        f.at(2, 2, 2) = {1.0f, -0.5f, 0.25f};
        SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, f.v, a.v, 5, 5, 5, r, 1);
        // The neighbour mean is zero, so one pass leaves v + (0 - v) * w = v * (1 - w). At r = 0
        // the x component drops from 1 to 0.25.
        EXPECT_FLOAT_EQ(f.at(2, 2, 2).x, 1.0f * (1.0f - w)) << r;
        EXPECT_FLOAT_EQ(f.at(2, 2, 2).y, -0.5f * (1.0f - w)) << r;
        EXPECT_FLOAT_EQ(f.at(2, 2, 2).z, 0.25f * (1.0f - w)) << r;
    }
}

TEST(EdgePreservingSmoothing, BackgroundVoxelsAreUntouchedAndNotClamped)
{
    Field f(6, 6, 6);
    Attrs a(6, 6, 6, 0);
    f.at(2, 3, 3) = {-5.0f, 0.0f, 0.0f}; // outside, but Tiss = 0: left alone
    f.at(3, 3, 3) = {0.5f, 0.5f, 0.5f};
    a.at(3, 3, 3).Tiss = 250;
    SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, f.v, a.v, 6, 6, 6, 0.0f, 3);
    EXPECT_EQ(f.at(2, 3, 3).x, -5.0f);
    // The background neighbour is read although it is not written: its -5 pulls the mean down, and
    // the tissue voxel moves.
    EXPECT_NE(f.at(3, 3, 3).x, 0.5f);
    for (int z = 0; z < 6; ++z)
        for (int x = 0; x < 6; ++x)
            for (int y = 0; y < 6; ++y)
                if (!((x == 2 || x == 3) && y == 3 && z == 3)) {
                    ASSERT_EQ(f.at(x, y, z).x, 0.0f);
                    ASSERT_EQ(f.at(x, y, z).y, 0.0f);
                }
}

// Covers both effects of E = 2: boundary neighbours get double weight in the mean, and a boundary
// centre hardly moves. The neighbours are background and stay fixed, so every pass sees the same
// mean and the results can be computed by hand.
TEST(EdgePreservingSmoothing, VentricleBoundaryWithTwoPasses)
{
    // Centre: tissue, not a boundary voxel; one boundary neighbour counts twice.
    auto run = [](int E, unsigned char centreEdge) {
        Field f(5, 5, 5);
        Attrs a(5, 5, 5, 0);
        a.at(2, 2, 2).Tiss = 150;
        a.at(2, 2, 2).Edge = centreEdge;
        // The 100 marks the neighbour as a boundary voxel. With zero tissue its vector still
        // enters the mean, but keeps its value between passes.
        a.at(3, 2, 2).Edge = 100; // Tiss 0: never updated itself
        f.at(3, 2, 2) = {2.7f, 0.0f, 0.0f};
        f.at(2, 2, 2) = {0.0f, 1.0f, 0.0f};
        SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, f.v, a.v, 5, 5, 5, 0.0f, E);
        return f.at(2, 2, 2);
    };
    // E = 1: plain mean over 26 neighbours.
    Fvector3d d = run(1, 0);
    EXPECT_FLOAT_EQ(d.x, (2.7f / 26.0f) * 0.75f);
    EXPECT_FLOAT_EQ(d.y, 1.0f + (0.0f - 1.0f) * 0.75f);
    // E = 2, one pass checked by hand: the boundary neighbour counts twice (divisor 27).
    // Two passes are run; the second starts from the first's result.
    float x1 = (5.4f / 27.0f) * 0.75f, y1 = 1.0f - 0.75f;
    // The second pass closes three quarters of the remaining gap: x = 0.15 + 0.05 * 0.75 = 0.1875
    // and y = 0.25 * 0.25 = 0.0625.
    float x2 = x1 + (5.4f / 27.0f - x1) * 0.75f, y2 = y1 - y1 * 0.75f;
    d = run(2, 0);
    EXPECT_FLOAT_EQ(d.x, x2);
    EXPECT_FLOAT_EQ(d.y, y2);
    // E = 2 and the centre itself a ventricle-boundary voxel: weight w / 100.
    const float k = 0.75f / 100.0f;
    x1 = (5.4f / 27.0f) * k;
    y1 = 1.0f - k;
    x2 = x1 + (5.4f / 27.0f - x1) * k;
    y2 = y1 - y1 * k;
    d = run(2, 180);
    EXPECT_FLOAT_EQ(d.x, x2);
    EXPECT_FLOAT_EQ(d.y, y2);
}

// ---------------------------------------------------------------------------
// Per-subject regularisation

TEST(EmployGaussian, IsTheAffineBlendThenBothSmoothersAtTheBrainPoints)
{
    const int N = 10;
    BlendCase c;
    // Brain points: a ball; driving points the blend case's.
    IVolume index(Ialloc3d(N, N, N), N, N);
    std::vector<Ivector3d> bp;
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                const int dx = x - 5, dy = y - 5, dz = z - 5;
                // The bound of 30 is just wide enough for the driving points: (8,7,1) lies at
                // squared distance 9 + 4 + 16 = 29 from the centre (5,5,5).
                if (dx * dx + dy * dy + dz * dz <= 30) {
                    index[z][x][y] = static_cast<int>(bp.size());
                    bp.push_back({x, y, z});
                } else
                    index[z][x][y] = -1;
            }
    // A driving point outside the ball would have no entry in the brain lists, so its vectors
    // would be missing from the gathered input.
    for (const Ivector3d &v : c.driving)
        ASSERT_GE(index[v.z][v.x][v.y], 0);
    const int B = static_cast<int>(bp.size());
    std::vector<ImgAttribute> attr(static_cast<size_t>(B));
    std::vector<Fvector3d> cur(static_cast<size_t>(B)), ref(static_cast<size_t>(B));
    for (int k = 0; k < B; ++k) {
        const Ivector3d &p = bp[k];
        // The periods 7 and 5 share no factor, so all four combinations occur: k = 7 has only the
        // 180, k = 5 only the zero in second place, k = 0 and 35 both, and k = 1 neither.
        attr[k] = ImgAttribute{static_cast<unsigned char>(k % 7 == 0 ? 180 : 0),
                               static_cast<unsigned char>(k % 5 == 0 ? 0 : 250), 0, 0, 0};
        cur[k] = c.cur.at(p.x, p.y, p.z);
        ref[k] = c.ref.at(p.x, p.y, p.z);
    }
    // E = 0 covers the branch without the edge-preserving smoother, and E = 2 brings in the
    // boundary rules.
    for (int E : {0, 1, 2}) {
        Definition_of_Groupwise d;
        d.EdgePreservingSmthTimes = E;
        d.DfmSmthTimes = 2;
        d.DfmSmthCoeff = 0.3f;
        const float r = 0.4f;
        GroupwiseEngine e;
        std::vector<Fvector3d> out(static_cast<size_t>(B));
        // cur and ref are read again below and for the next E, so the comparison depends on this
        // call leaving them as they are.
        e.EmployGaussian_OPENMP(out.data(), nullptr, 0, attr.data(), cur.data(), ref.data(), c.driving.data(),
                                static_cast<int>(c.driving.size()), index, bp.data(), r, N, N, N, B, &d);
        // The same steps by hand on dense volumes.
        Field dc(N, N, N), dr(N, N, N);
        Attrs da(N, N, N, 0);
        // Scatters the lists into dense volumes. Voxels outside the ball keep a zero vector and
        // zero tissue, and the smoothers read them as neighbours at the rim of the ball.
        for (int k = 0; k < B; ++k) {
            const Ivector3d &p = bp[k];
            dc.at(p.x, p.y, p.z) = cur[k];
            dr.at(p.x, p.y, p.z) = ref[k];
            da.at(p.x, p.y, p.z) = attr[k];
        }
        e.GenerateDeformationFieldFromDrivingPoint(da.v, c.driving.data(), static_cast<int>(c.driving.size()),
                                                   dc.v, dr.v, r, N, N, N, &d);
        // The literals 2 and 0.3f repeat DfmSmthTimes and DfmSmthCoeff from above and must be
        // changed together with them. This pass works in place on the blended field, so it has to
        // follow the blend.
        SmoothDeformationField(dc.v, da.v, N, N, N, E, 2, 0.3f);
        if (E > 0)
            SmoothDeformationFieldWithEdgePreserving_OPENMP(nullptr, 0, dc.v, da.v, N, N, N, r, E);
        for (int k = 0; k < B; ++k) {
            const Ivector3d &p = bp[k];
            const Fvector3d want = dc.at(p.x, p.y, p.z);
            ASSERT_EQ(std::memcmp(&out[k], &want, sizeof want), 0) << "E=" << E << " k=" << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Inversion

struct InverseCase {
    int N;
    IVolume index;
    std::vector<Ivector3d> bp;
    explicit InverseCase(int N_) : N(N_), index(Ialloc3d(N_, N_, N_), N_, N_)
    {
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    index[z][x][y] = static_cast<int>(bp.size());
                    bp.push_back({x, y, z});
                }
    }
    std::vector<Fvector3d> invert(const std::vector<Fvector3d> &cur)
    {
        // The 7s are a marker: an entry that the engine leaves unwritten would show up as 7 and
        // not pass for a valid zero.
        std::vector<Fvector3d> inv(bp.size(), Fvector3d{7, 7, 7});
        GroupwiseEngine e;
        // The engine takes a non-const pointer for the input field, hence the cast; the tests
        // still use cur as the unchanged input afterwards.
        e.ReverseDeformationField_OPENMP(const_cast<Fvector3d *>(cur.data()), inv.data(), 0, 1, bp.data(), index,
                                         static_cast<int>(bp.size()), N, N, N, nullptr);
        return inv;
    }
};

// The inversion rule written out plainly, one sub-sample after another, with
// a separate weight volume: the engine must give the same bytes.
std::vector<Fvector3d> PlainInverse(const std::vector<Fvector3d> &cur, const std::vector<Ivector3d> &bp, int N)
{
    auto at = [N](int z, int x, int y) { return (static_cast<size_t>(z) * N + x) * N + y; };
    // Two extra cells on each side let targets just outside the volume be spread without a border
    // test for each corner. Voxel 0 sits at padded index 2.
    const int P = N + 4;
    auto pat = [P](int z, int x, int y) { return (static_cast<size_t>(z) * P + x) * P + y; };
    std::vector<Fvector3d> D(static_cast<size_t>(N) * N * N, Fvector3d{0, 0, 0});
    for (size_t k = 0; k < bp.size(); ++k)
        D[at(bp[k].z, bp[k].x, bp[k].y)] = cur[k];
    std::vector<float> W(static_cast<size_t>(P) * P * P, 0.0f);
    std::vector<Fvector3d> A(W.size(), Fvector3d{0, 0, 0});
    // Linear factors (1 - f, f) per axis of a position in the cell at base.
    auto factors = [](const float *pos, std::array<float, 3> base, float wa[3][2]) {
        for (int a = 0; a < 3; ++a) {
            const float f = pos[a] - base[a];
            wa[a][0] = 1.0f - f;
            wa[a][1] = f;
        }
    };
    for (const Ivector3d &v : bp)
        for (int i = -2; i <= 2; ++i)
            for (int j = -2; j <= 2; ++j)
                for (int l = -2; l <= 2; ++l) {
                    const float q[3] = {static_cast<float>(v.x) + 0.2f * static_cast<float>(i),
                                        static_cast<float>(v.y) + 0.2f * static_cast<float>(j),
                                        static_cast<float>(v.z) + 0.2f * static_cast<float>(l)};
                    // The cast truncates toward zero, unlike the floor used for the target. At v.x
                    // = 0 and i = -2, q is -0.4 and the base is 0, so f = -0.4 and the factors are
                    // 1.4 and -0.4: the sample extrapolates from the first two voxels.
                    const int c0[3] = {static_cast<int>(q[0]), static_cast<int>(q[1]), static_cast<int>(q[2])};
                    Fvector3d d = {0, 0, 0};
                    // Interpolation needs the corner at base + 1, which does not exist from N - 1
                    // on. If any one axis is there, the whole sample takes the vector at its base
                    // voxel, without interpolating along the other axes either.
                    if (c0[0] >= N - 1 || c0[1] >= N - 1 || c0[2] >= N - 1) {
                        d = D[at(std::min(c0[2], N - 1), std::min(c0[0], N - 1), std::min(c0[1], N - 1))];
                    } else {
                        float wa[3][2];
                        factors(q, {static_cast<float>(c0[0]), static_cast<float>(c0[1]), static_cast<float>(c0[2])},
                                wa);
                        for (int cz = 0; cz < 2; ++cz)
                            for (int cx = 0; cx < 2; ++cx)
                                for (int cy = 0; cy < 2; ++cy) {
                                    // The factors are multiplied in x, y, z order although the
                                    // loops run z, x, y; regrouping them could change the last
                                    // bit.
                                    const float w = wa[0][cx] * wa[1][cy] * wa[2][cz];
                                    const Fvector3d &c = D[at(c0[2] + cz, c0[0] + cx, c0[1] + cy)];
                                    d.x += w * c.x;
                                    d.y += w * c.y;
                                    d.z += w * c.z;
                                }
                    }
                    const float t[3] = {q[0] + d.x, q[1] + d.y, q[2] + d.z};
                    // Floor keeps the fraction in [0, 1) for negative targets as well, so the
                    // spreading weights are not negative: -0.4 gives base -1 and fraction 0.6.
                    const float fl[3] = {std::floor(t[0]), std::floor(t[1]), std::floor(t[2])};
                    const int cell[3] = {static_cast<int>(fl[0]) + 2, static_cast<int>(fl[1]) + 2,
                                         static_cast<int>(fl[2]) + 2};
                    // Keeps cell and cell + 1 within the padded volume: the largest base N + 2
                    // reaches N + 3 = P - 1. Samples that land further out are dropped whole and
                    // add neither weight nor displacement.
                    if (cell[0] < 0 || cell[1] < 0 || cell[2] < 0 || cell[0] > N + 2 || cell[1] > N + 2 ||
                        cell[2] > N + 2)
                        continue;
                    float wa[3][2];
                    factors(t, {fl[0], fl[1], fl[2]}, wa);
                    for (int oz = 0; oz < 2; ++oz)
                        for (int ox = 0; ox < 2; ++ox)
                            for (int oy = 0; oy < 2; ++oy) {
                                const float w = wa[0][ox] * wa[1][oy] * wa[2][oz];
                                const size_t c = pat(cell[2] + oz, cell[0] + ox, cell[1] + oy);
                                W[c] += w;
                                A[c].x += w * d.x;
                                A[c].y += w * d.y;
                                A[c].z += w * d.z;
                            }
                }
    std::vector<Fvector3d> inv(bp.size());
    for (size_t k = 0; k < bp.size(); ++k) {
        const size_t c = pat(bp[k].z + 2, bp[k].x + 2, bp[k].y + 2);
        // The guard avoids dividing by zero where nothing arrived and gives plain zero there. A
        // voxel reached only by zero displacements gets -0.0 instead, which equals zero in a
        // comparison but has different bytes.
        inv[k] = W[c] > 0.0f ? Fvector3d{-A[c].x / W[c], -A[c].y / W[c], -A[c].z / W[c]} : Fvector3d{0, 0, 0};
    }
    return inv;
}

TEST(Inversion, GivesTheBytesOfThePlainRuleOnAnUnevenField)
{
    // Every voxel a brain point, so the sub-samples at the low borders
    // extrapolate and those at the last indices take the lower corner; the
    // field swirls by up to three voxels and pushes some targets off the volume.
    InverseCase c(13);
    std::vector<Fvector3d> cur(c.bp.size());
    for (size_t k = 0; k < c.bp.size(); ++k) {
        const Ivector3d &p = c.bp[k];
        cur[k] = {3.0f * std::sin(0.7f * p.y + 0.3f * p.z), 2.5f * std::cos(0.5f * p.x - 0.4f * p.z) - 0.3f,
                  -2.75f * std::sin(0.6f * p.x + 0.9f * p.y) + 0.125f * (p.z % 3)};
    }
    const std::vector<Fvector3d> inv = c.invert(cur);
    const std::vector<Fvector3d> plain = PlainInverse(cur, c.bp, c.N);
    ASSERT_EQ(inv.size(), plain.size());
    int nonZero = 0;
    for (size_t k = 0; k < inv.size(); ++k) {
        ASSERT_EQ(std::memcmp(&inv[k], &plain[k], sizeof(Fvector3d)), 0)
            << c.bp[k].x << "," << c.bp[k].y << "," << c.bp[k].z << ": " << inv[k].x << " " << plain[k].x;
        nonZero += inv[k].x != 0.0f;
    }
    // Rules out a match in which both sides return almost nothing but zeros.
    EXPECT_GT(nonZero, static_cast<int>(inv.size()) / 2);
}

TEST(Inversion, SlabsAndThreadsGiveTheBytesOfThePlainRule)
{
    // Large z motion in one corner of the volume and small motion elsewhere,
    // so that rows reach across several slab borders while others stay in
    // their slab; the low-border rows extrapolate.
    InverseCase c(14);
    std::vector<Fvector3d> cur(c.bp.size());
    for (size_t k = 0; k < c.bp.size(); ++k) {
        const Ivector3d &p = c.bp[k];
        // Selects x from 0 to 4 and y from 9 to 13, where z displacements reach up to 5.5, against
        // 0.3 in the rest of the volume.
        const bool far = p.x < 5 && p.y > 8;
        cur[k] = {0.8f * std::sin(0.9f * p.z + 0.2f * p.y), -0.6f * std::cos(0.4f * p.x + 0.7f * p.z),
                  far ? 5.5f * std::sin(0.5f * p.y + 0.3f * p.z) : 0.3f * std::cos(1.1f * p.x - 0.2f * p.y)};
    }
    const std::vector<Fvector3d> plain = PlainInverse(cur, c.bp, c.N);
    const int n = static_cast<int>(c.bp.size());
    // The thread count is changed inside the loop and outlives it, so the previous setting is kept
    // and put back at the end for later tests.
    const int threadsBefore = omp_get_max_threads();
    for (int threads : {1, 2})
        for (int slabs : {0, 1, 2, 3, 5, 18}) {
            omp_set_num_threads(threads);
            // Filled again for every combination, so that values from the previous run cannot
            // satisfy the comparison.
            std::vector<Fvector3d> inv(c.bp.size(), Fvector3d{7, 7, 7});
            InvertFieldBySplatting(cur.data(), inv.data(), c.bp.data(), n, c.N, c.N, c.N, slabs);
            for (size_t k = 0; k < inv.size(); ++k)
                ASSERT_EQ(std::memcmp(&inv[k], &plain[k], sizeof(Fvector3d)), 0)
                    << "threads " << threads << " slabs " << slabs << " at " << c.bp[k].x << "," << c.bp[k].y
                    << "," << c.bp[k].z;
        }
    omp_set_num_threads(threadsBefore);
}

TEST(Inversion, ConstantShiftOverABlob)
{
    InverseCase c(20);
    std::vector<Fvector3d> cur(c.bp.size(), Fvector3d{0, 0, 0});
    auto dist2 = [](const Ivector3d &p) {
        const int dx = p.x - 10, dy = p.y - 10, dz = p.z - 10;
        return dx * dx + dy * dy + dz * dz;
    };
    for (size_t k = 0; k < c.bp.size(); ++k)
        if (dist2(c.bp[k]) <= 36)
            cur[k] = {1.0f, 0.0f, 0.0f};
    const std::vector<Fvector3d> inv = c.invert(cur);
    int inside = 0, outside = 0;
    for (size_t k = 0; k < c.bp.size(); ++k) {
        const Ivector3d &p = c.bp[k];
        const int d2 = dist2(p);
        if (d2 <= 9) { // well inside the blob
            ASSERT_NEAR(inv[k].x, -1.0f, 1e-5) << p.x << "," << p.y << "," << p.z;
            ASSERT_NEAR(inv[k].y, 0.0f, 1e-5);
            ASSERT_NEAR(inv[k].z, 0.0f, 1e-5);
            ++inside;
        } else if (d2 >= 81 && p.x > 0 && p.y > 0 && p.z > 0 && p.x < 19 && p.y < 19 && p.z < 19) {
            ASSERT_EQ(inv[k].x, 0.0f) << p.x << "," << p.y << "," << p.z;
            ASSERT_EQ(inv[k].y, 0.0f);
            ASSERT_EQ(inv[k].z, 0.0f);
            ++outside;
        }
    }
    // The counts make sure that both branches were really exercised, since an empty selection
    // would pass unnoticed.
    EXPECT_GT(inside, 100);
    EXPECT_GT(outside, 1000);
}

TEST(Inversion, UnreachedVoxelsGetZero)
{
    // A shift of 3 along x everywhere: nothing lands on the first two x slices.
    InverseCase c(12);
    std::vector<Fvector3d> cur(c.bp.size(), Fvector3d{3.0f, 0.0f, 0.0f});
    const std::vector<Fvector3d> inv = c.invert(cur);
    for (size_t k = 0; k < c.bp.size(); ++k) {
        const Ivector3d &p = c.bp[k];
        // The lowest sub-sample starts at -0.4 and lands at 2.6, so x = 2 is the first slice that
        // receives any weight. Extrapolation does not change this, as its factors 1.4 and -0.4
        // still add up to 1 and give a shift of 3.
        if (p.x <= 1) {
            ASSERT_EQ(inv[k].x, 0.0f) << p.x << "," << p.y << "," << p.z;
            ASSERT_EQ(inv[k].y, 0.0f);
            ASSERT_EQ(inv[k].z, 0.0f);
        } else if (p.x >= 4 && p.x <= 10 && p.y >= 1 && p.y <= 10 && p.z >= 1 && p.z <= 10) {
            ASSERT_NEAR(inv[k].x, -3.0f, 1e-5) << p.x << "," << p.y << "," << p.z;
        }
    }
}

TEST(Inversion, OnlyBrainPointsAreWritten)
{
    // Brain points: one x line. The inverse list has exactly their entries.
    const int N = 8;
    IVolume index(Ialloc3d(N, N, N), N, N);
    std::vector<Ivector3d> bp;
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                const bool in = y == 4 && z == 4;
                index[z][x][y] = in ? static_cast<int>(bp.size()) : -1;
                if (in)
                    bp.push_back({x, y, z});
            }
    ASSERT_EQ(bp.size(), static_cast<size_t>(N));
    // The lists have only N entries, one for each brain point, and not one for each voxel of the
    // volume.
    std::vector<Fvector3d> cur(static_cast<size_t>(N), Fvector3d{0.0f, 0.0f, 0.0f});
    // The 5s mark unwritten entries: a zero field has a zero inverse, so a 5 left in the list
    // would reveal a brain point that was skipped.
    std::vector<Fvector3d> inv(static_cast<size_t>(N), Fvector3d{5, 5, 5});
    GroupwiseEngine e;
    e.ReverseDeformationField_OPENMP(cur.data(), inv.data(), 0, 1, bp.data(), index, static_cast<int>(bp.size()),
                                     N, N, N, nullptr);
    for (const Fvector3d &v : inv) {
        EXPECT_EQ(v.x, 0.0f);
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(v.z, 0.0f);
    }
}

} // namespace
