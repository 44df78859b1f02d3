// Attribute vectors of label volumes: edge codes, geometric shares, the
// similarity of two vectors and the neighbourhood walk by increasing radius.
#include "GroupwiseEngine.h"
#include "TissueAttributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

namespace {

// Checks the attribute vectors built from label volumes, in the order the engine fills them. A
// first pass turns each voxel's label and its six face neighbours into an edge code, and a second
// measures, for edge voxels only, which share of a surrounding sphere is non-white, ventricle, or
// CSF and background. Later tests cover the per-subject rows that gather both results, the
// similarity that compares two vectors, and the offset list for searching outwards from a voxel.
// Expected values come from small hand-made volumes or from a plain recount.
constexpr unsigned char WM = 250, GM = 150, VN = 50, CSF = 10, BG = 0;

// An attribute volume whose Tiss bytes all hold one label.
struct AttrVol {
    // Writes Tiss only. Tests that expect zeros in fields they never set, such as Edge, rely on
    // the allocator having cleared them.
    AttrVol(int X_, int Y_, int Z_, unsigned char fill) : X(X_), Y(Y_), Z(Z_), v(ImgAttributealloc3d(X_, Y_, Z_), Z_, X_)
    {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    v[z][x][y].Tiss = fill;
    }
    // Takes x, y, z although storage is indexed z, x, y, so tests can write coordinates in the
    // usual order.
    ImgAttribute &at(int x, int y, int z) { return v[z][x][y]; }
    int X, Y, Z;
    AttributeVolume v;
};

struct EdgeCase {
    const char *name;
    unsigned char centre;
    std::vector<unsigned char> neighbours; // up to six face neighbours; the rest keep the filler
    unsigned char filler;
    unsigned char expected;
};

class EdgeCodes : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCodes, CentreVoxelGetsItsCode)
{
    const EdgeCase &c = GetParam();
    // In a 5x5x5 volume the voxel (2, 2, 2) has all six neighbours and lies off the outer shell,
    // where codes are forced to zero.
    AttrVol a(5, 5, 5, c.filler);
    a.at(2, 2, 2).Tiss = c.centre;
    // The order is -x, +x, -y, +y, -z, +z, so a label's position in the neighbour list decides on
    // which side of the centre it lands.
    const int off[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (size_t i = 0; i < c.neighbours.size(); ++i)
        a.at(2 + off[i][0], 2 + off[i][1], 2 + off[i][2]).Tiss = c.neighbours[i];
    Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(a.v, 5, 5, 5);
    EXPECT_EQ(a.at(2, 2, 2).Edge, c.expected);
}

// For a white centre the code depends on counts: more grey than ventricle neighbours gives 255, at
// least as many ventricle as grey gives 180 provided there is one, and neither gives 0. For a grey
// centre presence is enough: any ventricle neighbour gives 100, otherwise any label up to 10 gives
// 120, otherwise 0. Label 11 sits just above that limit. Centres with other labels get 0.
INSTANTIATE_TEST_SUITE_P(
    Table, EdgeCodes,
    ::testing::Values(EdgeCase{"WmOneGmOneVnEqualCounts", WM, {GM, VN}, WM, 180},
                      EdgeCase{"WmTwoGmOneVn", WM, {GM, VN, GM}, WM, 255},
                      EdgeCase{"WmOneGm", WM, {GM}, WM, 255},
                      EdgeCase{"WmOneVn", WM, {VN}, WM, 180},
                      EdgeCase{"WmTwoVnOneGm", WM, {VN, GM, VN}, WM, 180},
                      EdgeCase{"WmOnlyCsfAndBackground", WM, {CSF, BG, CSF, BG, CSF, BG}, WM, 0},
                      EdgeCase{"WmAllWm", WM, {}, WM, 0},
                      EdgeCase{"GmBackground", GM, {BG}, WM, 120},
                      EdgeCase{"GmCsf", GM, {CSF}, WM, 120},
                      EdgeCase{"GmLabelFiveCountsAsCsf", GM, {5}, WM, 120},
                      EdgeCase{"GmVentricle", GM, {VN}, WM, 100},
                      EdgeCase{"GmVentricleWinsOverBackground", GM, {BG, VN}, WM, 100},
                      EdgeCase{"GmVentricleAfterBackgroundOnOtherSide", GM, {VN, WM, WM, WM, WM, BG}, WM, 100},
                      EdgeCase{"GmOnlyWm", GM, {}, WM, 0},
                      EdgeCase{"GmOtherLabel", GM, {200, 11}, WM, 0},
                      EdgeCase{"OtherLabelCentre", 200, {GM, VN, BG}, WM, 0},
                      EdgeCase{"VentricleCentre", VN, {GM, BG}, WM, 0}),
    [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

TEST(EdgeCodesShell, OutermostShellIsZeroEvenWhereTheRuleHolds)
{
    // Grey matter everywhere with background holes: every interior GM voxel next
    // to a hole is an edge, the shell never is. Stale Edge bytes are cleared.
    AttrVol a(6, 7, 5, GM);
    for (int z = 0; z < 5; ++z)
        for (int x = 0; x < 6; ++x)
            for (int y = 0; y < 7; ++y) {
                // A nonzero start value shows that the pass writes zeros itself, on the shell as
                // well as on interior voxels that are no edge.
                a.at(x, y, z).Edge = 77;
                // A grey voxel has a coordinate sum with remainder 1 or 2, so one step down or up
                // along an axis reaches a hole. Every interior grey voxel therefore touches
                // background and must be coded.
                if ((x + y + z) % 3 == 0)
                    a.at(x, y, z).Tiss = BG;
            }
    Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(a.v, 6, 7, 5);
    int interiorEdges = 0;
    for (int z = 0; z < 5; ++z)
        for (int x = 0; x < 6; ++x)
            for (int y = 0; y < 7; ++y) {
                const bool shell = z == 0 || z == 4 || x == 0 || x == 5 || y == 0 || y == 6;
                const ImgAttribute &v = a.at(x, y, z);
                if (shell)
                    EXPECT_EQ(v.Edge, 0) << x << "," << y << "," << z;
                else if (v.Tiss == GM) {
                    // There is no ventricle label in this volume, so 120 is the only nonzero code
                    // a grey voxel can get.
                    EXPECT_EQ(v.Edge, 120) << x << "," << y << "," << z;
                    ++interiorEdges;
                } else
                    EXPECT_EQ(v.Edge, 0);
            }
    // Guards against the loop passing without having met a single edge voxel.
    EXPECT_GT(interiorEdges, 0);
}

TEST(EdgeCodesShell, SizesOfTwoOrLessGiveNoEdge)
{
    // With a size of 2 both indices on that axis belong to the shell, and with a size of 1 the
    // only index does, so no interior voxel is left. The labels below still put grey next to
    // ventricle and background.
    for (auto [X, Y, Z] : {std::tuple{2, 6, 6}, std::tuple{6, 2, 6}, std::tuple{6, 6, 2}, std::tuple{1, 5, 5}}) {
        AttrVol a(X, Y, Z, GM);
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    if ((x + y + z) % 2)
                        a.at(x, y, z).Tiss = (y % 2) ? VN : BG;
        Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(a.v, X, Y, Z);
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    ASSERT_EQ(a.at(x, y, z).Edge, 0) << X << "x" << Y << "x" << Z;
    }
}

// ---------------------------------------------------------------------------
// Geometric features

TEST(SphereOffsets, CountsOfTheDriverRadii)
{
    EXPECT_EQ(SphereOffsets(3, 1, 1, 1).size(), 123u);
    EXPECT_EQ(SphereOffsets(7, 1, 1, 1).size(), 1419u);
    EXPECT_EQ(SphereOffsets(13, 1, 1, 1).size(), 9171u); // the largest radius that fits 10000 entries
    // Radius 1 leaves the origin and its six face neighbours. In loop order they are (-1,0,0),
    // (0,-1,0), (0,0,-1), (0,0,0), (0,0,1), (0,1,0) and (1,0,0).
    const auto s = SphereOffsets(1, 1, 1, 1);
    ASSERT_EQ(s.size(), 7u);
    // x outermost, y middle, z innermost.
    EXPECT_FLOAT_EQ(s[0].x, -1);
    EXPECT_FLOAT_EQ(s[1].x, 0);
    EXPECT_FLOAT_EQ(s[1].y, -1);
    EXPECT_FLOAT_EQ(s[2].z, -1);
    EXPECT_FLOAT_EQ(s[3].z, 0);
    EXPECT_FLOAT_EQ(s[4].z, 1);
}

// A 9x9x9 volume whose centre is an edge voxel with exactly `other` non-white
// voxels in its radius-3 sphere (of which `vn` ventricle and `cb` CSF or
// background); returns the centre's attribute vector.
ImgAttribute CentreFeatures(int other, int vn, int cb)
{
    AttrVol a(9, 9, 9, WM);
    // The same offsets the engine counts with, so placing a label on the first `other` entries
    // fixes the counts exactly.
    const auto sphere = SphereOffsets(3, 1, 1, 1);
    int placed = 0;
    for (const Fvector3d &o : sphere) {
        if (placed == other)
            break;
        // Ventricle labels go first, then CSF and background in turn, and grey fills the rest, so
        // vn + cb must not exceed other. The origin is entry 61 of the 123; from other = 62 on,
        // the centre voxel itself is relabelled and counted too.
        unsigned char l = GM;
        if (placed < vn)
            l = VN;
        else if (placed < vn + cb)
            l = (placed % 2) ? CSF : BG;
        a.at(4 + static_cast<int>(o.x), 4 + static_cast<int>(o.y), 4 + static_cast<int>(o.z)).Tiss = l;
        ++placed;
    }
    // Voxels outside the sphere must not count: make them all non-white.
    for (int z = 0; z < 9; ++z)
        for (int x = 0; x < 9; ++x)
            for (int y = 0; y < 9; ++y) {
                const int dx = x - 4, dy = y - 4, dz = z - 4;
                if (dx * dx + dy * dy + dz * dz > 9)
                    a.at(x, y, z).Tiss = CSF;
            }
    // Shares are computed only where Edge is nonzero. Setting it by hand keeps the result
    // independent of the edge pass, and of the centre's label.
    a.at(4, 4, 4).Edge = 255;
    // With size 9 and radius 3 the measured region is 3 to 5 on each axis, so the centre
    // qualifies.
    Compute_GeometricFeatures_Groupwise(a.v, 3, 9, 9, 9, 1, 1, 1);
    return a.at(4, 4, 4);
}

TEST(GeometricFeatures, SaturationAtFiveSixthsWithRadiusThree)
{
    // The share is scaled by 255 * 1.2 = 306 and capped at 255, so the cap is reached at 5/6 of
    // the sphere, or 102.5 of 123 voxels. 103 voxels give 256.2, capped to 255; 102 give 253.75,
    // truncated to 253.
    EXPECT_EQ(CentreFeatures(103, 0, 0).Geom, 255);
    EXPECT_EQ(CentreFeatures(102, 0, 0).Geom, 253);
    EXPECT_EQ(CentreFeatures(123, 0, 0).Geom, 255);
    EXPECT_EQ(CentreFeatures(0, 0, 0).Geom, 0);
    // floor((41/123 as float) * 255 * 1.2) = floor(102.0) = 101 or 102 depending on
    // single precision: pin the documented arithmetic.
    const float share = 41.0f / 123.0f;
    // Repeats the mix of float division and double scaling step by step. The exact result is the
    // whole number 102, so a rounding error in the share can move the truncated value down by one.
    EXPECT_EQ(CentreFeatures(41, 0, 0).Geom, static_cast<int>(static_cast<double>(share * 255.0f) * 1.2));
}

TEST(GeometricFeatures, VentricleAndCsfShares)
{
    const ImgAttribute a = CentreFeatures(103, 30, 40);
    EXPECT_EQ(a.Geom, 255);
    EXPECT_EQ(a.VNvlm, static_cast<int>(30 * 255 * 1.2 / 123)); // 74
    EXPECT_EQ(a.CSFBG, static_cast<int>(40 * 255 * 1.2 / 123)); // 99
    // Written as plain numbers as well, so that the test does not rest only on repeating the
    // formula: 74.6 and 99.5 are cut, not rounded.
    EXPECT_EQ(a.VNvlm, 74);
    EXPECT_EQ(a.CSFBG, 99);
    // 110 ventricle voxels would give 273.7 and are capped, while the 13 others give 32. Each
    // share has its own cap.
    const ImgAttribute b = CentreFeatures(123, 110, 13);
    EXPECT_EQ(b.VNvlm, 255);
    EXPECT_EQ(b.CSFBG, static_cast<int>(13 * 255 * 1.2 / 123));
}

TEST(GeometricFeatures, EdgeVoxelCloserThanRadiusToTheBorderKeepsZeros)
{
    // A grey cube from 2 to 9 inside CSF. Its faces are edge voxels, and some of them lie closer
    // to the border than the radius of 3.
    AttrVol a(12, 12, 12, CSF);
    for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y)
            for (int z = 0; z < 12; ++z)
                if (x >= 2 && x <= 9 && y >= 2 && y <= 9 && z >= 2 && z <= 9)
                    a.at(x, y, z).Tiss = GM;
    Get_WMedge_GmVnEdge_FromSegmentedImg_Groupwise(a.v, 12, 12, 12);
    Compute_GeometricFeatures_Groupwise(a.v, 3, 12, 12, 12, 1, 1, 1);
    // (2, 5, 5) is an edge voxel two voxels from the border: untouched.
    ASSERT_EQ(a.at(2, 5, 5).Edge, 120);
    EXPECT_EQ(a.at(2, 5, 5).Geom, 0);
    EXPECT_EQ(a.at(2, 5, 5).VNvlm, 0);
    EXPECT_EQ(a.at(2, 5, 5).CSFBG, 0);
    ASSERT_EQ(a.at(5, 5, 9).Edge, 120);
    EXPECT_EQ(a.at(5, 5, 9).Geom, 0); // 9 >= 12 - 3
    // The edge voxel at (3, 5, 5) lies inside the margin and gets its shares.
    // Its sphere reaches x = 0..6: x = 0, 1 are CSF (label <= 10).
    ASSERT_EQ(a.at(3, 5, 5).Edge, 0); // interior GM of the slab at x = 3 is not an edge...
    // (5, 2, 5) lies on the cube's y face and touches CSF; (5, 3, 5) is one voxel deeper and has
    // only grey neighbours.
    ASSERT_EQ(a.at(5, 2, 5).Edge, 120);
    ASSERT_EQ(a.at(5, 3, 5).Edge, 0);
    // ... so make (3, 5, 5) an edge by hand and run again.
    a.at(3, 5, 5).Edge = 120;
    // The first run left this voxel at zero because it was no edge then; with the flag set by hand
    // the same call now measures it.
    Compute_GeometricFeatures_Groupwise(a.v, 3, 12, 12, 12, 1, 1, 1);
    const ImgAttribute &e = a.at(3, 5, 5);
    int csf = 0;
    // Only x can leave the cube, since y and z stay within 2 to 8. The offset -3 contributes 1
    // voxel and -2 contributes 21, which makes 22.
    for (const Fvector3d &o : SphereOffsets(3, 1, 1, 1))
        csf += (3 + static_cast<int>(o.x)) < 2;
    EXPECT_EQ(e.Geom, 255); // every neighbour is GM or CSF
    ASSERT_EQ(csf, 22);
    EXPECT_EQ(e.CSFBG, 54); // floor(22 * 255 * 1.2 / 123)
    EXPECT_GT(e.CSFBG, 0);
    EXPECT_EQ(e.VNvlm, 0);
}

TEST(GeometricFeatures, EveryEdgeVoxelGetsTheSharesOfItsSphereCountedVoxelByVoxel)
{
    // Random labels and edge flags; the shares of every voxel inside the
    // margins must be those of the sphere's voxels counted one by one, for
    // unit voxels (counted row by row) and for coarser z voxels whose offsets
    // repeat voxels (counted one by one).
    struct Case {
        // R is a length and is divided by the voxel size per axis. With R = 4 and zres = 2 the
        // margins are 4, 4 and 2 voxels.
        int R;
        float xres, yres, zres;
        bool perAxis;
    };
    for (const Case &c : {Case{3, 1, 1, 1, false}, Case{2, 1, 1, 1, true}, Case{4, 1, 1, 2, true}}) {
        const int X = 17, Y = 15, Z = 13;
        AttrVol a(X, Y, Z, WM);
        const unsigned char labels[] = {WM, GM, VN, CSF, BG, WM, GM};
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same volume on
        // every run, so a failing position can be reproduced.
        unsigned h = 12345;
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    h = h * 1103515245u + 12345u;
                    // About two thirds of the voxels become edges. The three shares start at 7, so
                    // a value that should have been cleared, or one that should have been left
                    // alone, shows up in the comparison.
                    a.at(x, y, z) = ImgAttribute{static_cast<unsigned char>((h >> 20) % 3 ? 120 : 0),
                                                 labels[(h >> 8) % 7], 7, 7, 7};
                }
        const int mx = static_cast<int>(c.R / c.xres), my = static_cast<int>(c.R / c.yres),
                  mz = static_cast<int>(c.R / c.zres);
        const std::vector<Fvector3d> sphere = SphereOffsets(c.R, c.xres, c.yres, c.zres);
        AttrVol expected(X, Y, Z, WM);
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    ImgAttribute e = a.at(x, y, z);
                    // The upper bounds are exclusive: with X = 17 and a margin of 3, x runs from 3
                    // to 13. Voxels outside keep all their bytes, including the 7s copied into e.
                    const bool inside = z >= mz && z < Z - mz && x >= mx && x < X - mx && y >= my && y < Y - my;
                    if (inside && e.Edge == 0) {
                        e.Geom = e.VNvlm = e.CSFBG = 0;
                    } else if (inside) {
                        int other = 0, vn = 0, cb = 0;
                        for (const Fvector3d &o : sphere) {
                            const unsigned char l = a.at(x + static_cast<int>(o.x), y + static_cast<int>(o.y),
                                                         z + static_cast<int>(o.z))
                                                        .Tiss;
                            // The counts overlap: a ventricle voxel also counts as non-white, and
                            // so does CSF or background.
                            other += l != WM;
                            vn += l == VN;
                            cb += l <= CSF;
                        }
                        const int N = static_cast<int>(sphere.size());
                        // This share is formed in float before the double scaling, unlike the two
                        // below, which are computed in double throughout. Using one formula for
                        // all three could differ by one after truncation.
                        const float share = static_cast<float>(other) / static_cast<float>(N);
                        // The cap has to come before the narrowing cast; a full sphere gives 306,
                        // which would wrap to 50 in an unsigned char.
                        e.Geom = static_cast<unsigned char>(
                            std::min(255, static_cast<int>(static_cast<double>(share * 255.0f) * 1.2)));
                        e.VNvlm = static_cast<unsigned char>(std::min(255, static_cast<int>(vn * 255 * 1.2 / N)));
                        e.CSFBG = static_cast<unsigned char>(std::min(255, static_cast<int>(cb * 255 * 1.2 / N)));
                    }
                    expected.at(x, y, z) = e;
                }
        if (c.perAxis)
            Compute_GeometricFeatures_PerAxisMargins(a.v, c.R, X, Y, Z, c.xres, c.yres, c.zres);
        else
            Compute_GeometricFeatures_Groupwise(a.v, c.R, X, Y, Z, c.xres, c.yres, c.zres);
        int shared = 0;
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    // Compares the whole struct, so it also checks that the pass leaves Edge and
                    // Tiss as they were.
                    ASSERT_EQ(std::memcmp(&a.at(x, y, z), &expected.at(x, y, z), sizeof(ImgAttribute)), 0)
                        << "R " << c.R << " zres " << c.zres << " at " << x << "," << y << "," << z;
                    shared += expected.at(x, y, z).Geom > 0 && expected.at(x, y, z).Geom < 255;
                }
        EXPECT_GT(shared, 0) << c.R;
    }
}

TEST(GeometricFeatures, NonEdgeVoxelsInsideTheMarginAreZeroed)
{
    AttrVol a(9, 9, 9, GM);
    a.at(4, 4, 4).Geom = 9;
    a.at(4, 4, 4).VNvlm = 9;
    a.at(4, 4, 4).CSFBG = 9;
    // Edge was never set, so the centre is no edge, yet it lies inside the margin. The pass must
    // clear its old shares, not skip it.
    Compute_GeometricFeatures_Groupwise(a.v, 3, 9, 9, 9, 1, 1, 1);
    EXPECT_EQ(a.at(4, 4, 4).Geom, 0);
    EXPECT_EQ(a.at(4, 4, 4).VNvlm, 0);
    EXPECT_EQ(a.at(4, 4, 4).CSFBG, 0);
}

TEST(PrepareSubjectFeature, RowsHoldTheVolumeAtTheBrainPoints)
{
    // Two subjects, a few brain points: the rows copy Edge, Tiss and the shares.
    const int N = 12;
    UCVolume s1(UCalloc3d(N, N, N), N, N), s2(UCalloc3d(N, N, N), N, N);
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                s1[z][x][y] = (x < 6) ? WM : GM;
                s2[z][x][y] = (y < 5) ? GM : BG;
            }
    // Plain pointers for the call; s1 and s2 keep owning the memory and must outlive it.
    unsigned char ***images[2] = {s1, s2};
    // Each point probes one situation. (5,5,5) is the last white layer of subject 1, (6,5,5) the
    // grey layer next to it and (4,4,4) lies deep in white. (6,4,6) is the last grey layer of
    // subject 2 before background. The corner (0,0,0) can carry no edge or shares but must still
    // deliver its label.
    std::vector<Ivector3d> bp = {{5, 5, 5}, {6, 5, 5}, {4, 4, 4}, {6, 4, 6}, {0, 0, 0}};
    // Indexed by subject first, then by position in bp.
    AttributeRows rows(ImgAttributealloc2d(2, 5), 2);
    PrepareSubjectFeature(images, rows, 2, bp.data(), 5, 3, N, N, N, 1, 1, 1);
    EXPECT_EQ(rows[0][0].Edge, 255);
    EXPECT_EQ(rows[0][0].Tiss, WM);
    EXPECT_GT(rows[0][0].Geom, 0);
    EXPECT_EQ(rows[0][1].Edge, 0); // GM next to WM only
    EXPECT_EQ(rows[0][1].Tiss, GM);
    EXPECT_EQ(rows[0][2].Edge, 0);
    EXPECT_EQ(rows[0][4].Tiss, WM);
    EXPECT_EQ(rows[1][3].Edge, 120);
    EXPECT_EQ(rows[1][3].Tiss, GM);
    EXPECT_GT(rows[1][3].CSFBG, 0);
    EXPECT_EQ(rows[1][0].Tiss, BG);
}

// ---------------------------------------------------------------------------
// Similarity

struct SimCase {
    const char *name;
    ImgAttribute a, b;
    float expected;
};

class Similarity : public ::testing::TestWithParam<SimCase> {};

// Both argument orders are tried because the similarity has to be symmetric.
TEST_P(Similarity, MatchesTheFormula)
{
    const SimCase &c = GetParam();
    EXPECT_FLOAT_EQ(SimilarityBetweenTwoGMIs(c.a, c.b), c.expected);
    EXPECT_FLOAT_EQ(SimilarityBetweenTwoGMIs(c.b, c.a), c.expected);
    // The comparer the segment-based engine matches with is this similarity.
    EXPECT_EQ(AttributeComparer{}(c.a, c.b), SimilarityBetweenTwoGMIs(c.a, c.b));
}

// Different Edge codes give 0 at once, whatever the rest holds. Otherwise the result is the
// product of 1 - |difference| / 255 over the other four bytes, so a single difference of 255 also
// gives 0. In AllFactors the differences are 100, 30, 60 and 140, which gives about 0.185. The
// nested casts round to float after each factor.
INSTANTIATE_TEST_SUITE_P(
    Table, Similarity,
    ::testing::Values(SimCase{"DifferentEdge", {255, 250, 10, 0, 0}, {180, 250, 10, 0, 0}, 0.0f},
                      SimCase{"DifferentEdgeOtherwiseEqual", {100, 150, 9, 9, 9}, {120, 150, 9, 9, 9}, 0.0f},
                      SimCase{"Equal", {255, 250, 40, 3, 70}, {255, 250, 40, 3, 70}, 1.0f},
                      SimCase{"EqualNonEdge", {0, 150, 0, 0, 0}, {0, 150, 0, 0, 0}, 1.0f},
                      SimCase{"WmVersusGm", {0, 250, 0, 0, 0}, {0, 150, 0, 0, 0},
                              static_cast<float>(1.0 - 100 / 255.0)},
                      SimCase{"AllFactors",
                              {120, 150, 200, 10, 60},
                              {120, 10, 100, 40, 0},
                              static_cast<float>(static_cast<float>(static_cast<float>(
                                                     static_cast<float>(1.0 - 100 / 255.0) * (1.0 - 30 / 255.0)) *
                                                                     (1.0 - 60 / 255.0)) *
                                                 (1.0 - 140 / 255.0))},
                      SimCase{"FullGeomDifference", {255, 250, 255, 0, 0}, {255, 250, 0, 0, 0}, 0.0f}),
    [](const ::testing::TestParamInfo<SimCase> &i) { return std::string(i.param.name); });

TEST(SimilarityFactor, WmAgainstGmIsAbout0608)
{
    // The labels differ by 100, so the single factor below one is 155 / 255 = 0.6078.
    EXPECT_NEAR(SimilarityBetweenTwoGMIs({0, 250, 0, 0, 0}, {0, 150, 0, 0, 0}), 0.608, 0.0005);
}

// ---------------------------------------------------------------------------
// Neighbourhood by increasing radius

TEST(HoodByIncreasingRadius, SizeOneIsOnlyTheOrigin)
{
    // The odd start values of the entry and of count show that the call writes both.
    Ivector3d hood[1] = {{9, 9, 9}};
    int count = -1;
    calculate_hood_byIncreasingRadius(hood, 1, &count, 1, 1, 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(hood[0].x, 0);
    EXPECT_EQ(hood[0].y, 0);
    EXPECT_EQ(hood[0].z, 0);
    // Size 2 already has half-width 1: the 3x3x3 cube.
    std::vector<Ivector3d> two(27);
    // The buffer must hold (2 * (size / 2) + 1) cubed entries, which for an even size is more than
    // size cubed: 27 here, not 8.
    calculate_hood_byIncreasingRadius(two.data(), 2, &count, 1, 1, 1);
    EXPECT_EQ(count, 27);
}

TEST(HoodByIncreasingRadius, SizeFortyOneCoversTheCubeShellByShell)
{
    // The half-width is 41 / 2 = 20, and 41 cubed is 68921.
    std::vector<Ivector3d> hood(68921);
    int count = 0;
    calculate_hood_byIncreasingRadius(hood.data(), 41, &count, 1, 1, 1);
    ASSERT_EQ(count, 68921);
    std::set<std::tuple<int, int, int>> seen;
    int lastRadius = 0;
    for (int i = 0; i < count; ++i) {
        const Ivector3d &h = hood[i];
        // Radius means the largest absolute coordinate, so a shell is the surface of a cube, not
        // of a sphere.
        const int r = std::max({std::abs(h.x), std::abs(h.y), std::abs(h.z)});
        ASSERT_GE(r, lastRadius) << "entry " << i;
        ASSERT_LE(r, 20);
        lastRadius = r;
        seen.insert({h.x, h.y, h.z});
        // A walk that stops after shell r has seen the whole cube of radius r.
        const int w = 2 * r + 1;
        if (i + 1 < count) {
            const Ivector3d &n = hood[i + 1];
            const int rn = std::max({std::abs(n.x), std::abs(n.y), std::abs(n.z)});
            // When the next entry opens a new shell, the entries so far must fill the cube
            // exactly; leaving shell 1, for example, happens after 3 * 3 * 3 = 27.
            if (rn > r) {
                ASSERT_EQ(i + 1, w * w * w);
            }
        }
    }
    // As many distinct offsets as the cube has cells, all within radius 20, means that each cell
    // occurs exactly once.
    EXPECT_EQ(seen.size(), 68921u);
}

TEST(HoodByIncreasingRadius, FirstShellOrder)
{
    const std::vector<Ivector3d> h = HoodByIncreasingRadius(3);
    ASSERT_EQ(h.size(), 27u);
    // Shell 1 comes as its two z faces with 9 entries each, then the two x sides at z = 0 with 3
    // each, then the 2 entries left on y. With the origin that makes 27. Code that takes the first
    // of several equal matches would depend on this order.
    std::vector<std::tuple<int, int, int>> expected = {{0, 0, 0}};
    for (int z : {-1, 1})
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                expected.push_back({x, y, z});
    for (int x : {-1, 1})
        for (int y = -1; y <= 1; ++y)
            expected.push_back({x, y, 0});
    expected.push_back({0, -1, 0});
    expected.push_back({0, 1, 0});
    for (size_t i = 0; i < 27; ++i)
        EXPECT_EQ(std::make_tuple(h[i].x, h[i].y, h[i].z), expected[i]) << "entry " << i;
    // The first 27 entries of the wide list are the same 3x3x3 cube.
    const std::vector<Ivector3d> wide = HoodByIncreasingRadius(41);
    for (size_t i = 0; i < 27; ++i)
        EXPECT_EQ(std::make_tuple(wide[i].x, wide[i].y, wide[i].z), expected[i]);
}

TEST(HoodByIncreasingRadius, VoxelSizeFactorsDivideAndTruncate)
{
    std::vector<Ivector3d> h(125);
    int count = 0;
    calculate_hood_byIncreasingRadius(h.data(), 5, &count, 2.0f, 1.0f, 3.0f);
    // Division maps several offsets onto the same vector, but repeats are kept: 125 entries remain
    // although only 3 * 5 * 1 = 15 of them differ.
    ASSERT_EQ(count, 125);
    for (int i = 0; i < count; ++i) {
        EXPECT_LE(std::abs(h[i].x), 1); // +-2 / 2
        EXPECT_LE(std::abs(h[i].y), 2);
        EXPECT_EQ(h[i].z, 0); // +-2 / 3 truncates to 0
    }
    // Entry 1 is (x, y, z) = (-1, -1, -1) before division.
    EXPECT_EQ(h[1].x, 0);
    EXPECT_EQ(h[1].y, -1);
    EXPECT_EQ(h[1].z, 0);
}

} // namespace
