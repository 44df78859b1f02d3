// Intensity attribute vectors: sphere, statistics, minimal edge value,
// normalisation, and the whole per-subject computation on a small phantom.
#include "Alg_CannyEdgeDetection.h"
#include "IntensityAttributes.h"
#include "IntensityTestSupport.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

// Owns a byte volume whose three sizes may differ and frees it on leaving the scope, also when an
// ASSERT returns early from a test. Copying is disabled because both copies would free the same
// memory.
struct UCBox {
    unsigned char ***v;
    int X, Y, Z;
    UCBox(int X_, int Y_, int Z_) : v(UCalloc3d(X_, Y_, Z_)), X(X_), Y(Y_), Z(Z_) {}
    // Takes over a volume that already exists. It must have been allocated with these same sizes,
    // and the caller must not free it afterwards.
    explicit UCBox(unsigned char ***owned, int X_, int Y_, int Z_) : v(owned), X(X_), Y(Y_), Z(Z_) {}
    ~UCBox() { UCfree3d(v, Z, X); }
    UCBox(const UCBox &) = delete;
    UCBox &operator=(const UCBox &) = delete;
    void fill(unsigned char value)
    {
        // Each v[z][x] is a run of Y bytes and is set on its own, so nothing is assumed about how
        // the runs lie relative to each other in memory.
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                std::memset(v[z][x], value, static_cast<size_t>(Y));
    }
};

// The same ownership scheme for attribute records. The tests below also expect 0 in the statistics
// of voxels that the computation passes over.
struct AttrBox {
    ImgAttribute ***v;
    int X, Y, Z;
    AttrBox(int X_, int Y_, int Z_) : v(ImgAttributealloc3d(X_, Y_, Z_)), X(X_), Y(Y_), Z(Z_) {}
    ~AttrBox() { ImgAttributefree3d(v, Z, X); }
    AttrBox(const AttrBox &) = delete;
    AttrBox &operator=(const AttrBox &) = delete;
};

} // namespace

// ---------------------------------------------------------------- sphere

TEST(IntensityBubble, SizesAndSqueezedZ)
{
    struct Case {
        int R, N, zReach;
    };
    // Lattice points of the ball: 123 for radius 3, 1419 for radius 7; the
    // truncated z offsets reach floor(R / 1.5).
    for (const Case &c : {Case{3, 123, 2}, Case{7, 1419, 4}}) {
        // The entries are the lattice points (i, j, k) with i*i + j*j + k*k <= R*R, and the z
        // offset is stored as k / 1.5. Squeezing does not merge entries, so N stays the full
        // lattice count.
        const std::vector<Fvector3d> bubble = BuildIntensityBubble(c.R);
        ASSERT_EQ(static_cast<int>(bubble.size()), c.N) << "R " << c.R;
        int lowest = 0, highest = 0;
        for (const Fvector3d &o : bubble) {
            // The cast truncates toward zero, so both ends have the same reach: for R = 7 the
            // offset 7 / 1.5 = 4.67 becomes 4 and -4.67 becomes -4, where rounding down would give
            // -5.
            lowest = std::min(lowest, static_cast<int>(o.z));
            highest = std::max(highest, static_cast<int>(o.z));
        }
        EXPECT_EQ(lowest, -c.zReach);
        EXPECT_EQ(highest, c.zReach);
        // i outermost, k innermost: first (-R, 0, 0), then (-R+1, -j, -k) ...
        EXPECT_EQ(bubble.front().x, -c.R);
        // At i = -R the ball contains the single point j = k = 0, so the first entry is fully
        // determined.
        EXPECT_EQ(bubble.front().y, 0.0f);
        EXPECT_EQ(bubble.back().x, c.R);
    }
    const std::vector<Fvector3d> three = BuildIntensityBubble(3);
    // Along z at i = j = 0 the entries are k / 1.5 for k = -3 .. 3.
    std::vector<float> axis;
    // Entries are collected in sphere order, so axis[k + 3] belongs to k. After truncation k = -1,
    // 0 and 1 all land on z offset 0, which is why the centre voxel counts three times in the
    // statistics.
    for (const Fvector3d &o : three)
        if (o.x == 0.0f && o.y == 0.0f)
            axis.push_back(o.z);
    ASSERT_EQ(axis.size(), 7u);
    EXPECT_FLOAT_EQ(axis[0], -2.0f);
    EXPECT_FLOAT_EQ(axis[1], static_cast<float>(-2 / 1.5));
    EXPECT_FLOAT_EQ(axis[3], 0.0f);
}

// ---------------------------------------------------------------- statistics

TEST(IntensityStatistics, SingleBrightVoxelByHand)
{
    // One voxel of 100 in a dark volume, R = 3 (N = 123). Three sphere entries
    // (k = -1, 0, 1) land on the voxel itself: sum 300, mean 2,
    // deviation sqrt((3*98^2 + 120*2^2) / 123) = 15.43, contrast 100 - 0.
    UCBox image(16, 16, 12);
    // The voxel lies inside the margins of 3 in x and y and 2 in z, so it is eligible for
    // statistics.
    image.v[6][8][8] = 100;
    AttrBox attr(16, 16, 12);
    ComputeIntensityStatistics(image.v, attr.v, 3, 16, 16, 12);
    const ImgAttribute &a = attr.v[6][8][8];
    EXPECT_EQ(a.Tiss, 100);
    // The mean is cut to a whole number before the deviations are taken: 300 / 123 = 2.44 becomes
    // 2.
    EXPECT_EQ(a.Geom, 2);
    EXPECT_EQ(a.Edge, 15);
    EXPECT_EQ(a.VNvlm, 100);
    // The statistics step receives no edge volume, so this field has to remain as it was
    // allocated.
    EXPECT_EQ(a.CSFBG, 0);
    // Dark voxels are not tissue and get no statistics.
    EXPECT_EQ(attr.v[6][8][9].Geom, 0);
    EXPECT_EQ(attr.v[6][8][9].Edge, 0);
}

TEST(IntensityStatistics, UniformSphereHasNoContrast)
{
    UCBox image(16, 16, 12);
    image.fill(80);
    AttrBox attr(16, 16, 12);
    ComputeIntensityStatistics(image.v, attr.v, 3, 16, 16, 12);
    const ImgAttribute &a = attr.v[6][8][8];
    EXPECT_EQ(a.Geom, 80);
    EXPECT_EQ(a.Edge, 0);
    // No entry is strictly above the mean, so the bright group is empty. The contrast must then be
    // 0 and not the difference between an empty group and 80.
    EXPECT_EQ(a.VNvlm, 0);
}

TEST(IntensityStatistics, OnlyTheBoxInsideTheMarginsGetsStatistics)
{
    struct Case {
        int R, z, x;
        bool inside;
    };
    // Margins: R in x and y, floor(R / 1.5) in z (2 for R = 3, 4 for R = 7).
    const Case cases[] = {{3, 1, 10, false}, {3, 2, 10, true},  {3, 9, 10, true}, {3, 10, 10, false},
                          {3, 6, 2, false},  {3, 6, 3, true},   {3, 6, 16, true}, {3, 6, 17, false},
                          {7, 3, 10, false}, {7, 4, 10, true},  {7, 7, 10, true}, {7, 8, 10, false},
                          {7, 6, 6, false},  {7, 6, 7, true}};
    for (const Case &c : cases) {
        const int X = 20, Y = 20, Z = 12;
        UCBox image(X, Y, Z);
        // The single bright voxel is the one being tested, and y = 10 lies within the margins for
        // both radii, so only z and x decide the outcome.
        image.v[c.z][c.x][10] = 200;
        AttrBox attr(X, Y, Z);
        ComputeIntensityStatistics(image.v, attr.v, c.R, X, Y, Z);
        const ImgAttribute &a = attr.v[c.z][c.x][10];
        // The intensity is copied for voxels outside the box as well; only the statistics depend
        // on the margins.
        EXPECT_EQ(a.Tiss, 200);
        // The deviation is large enough to survive truncation even for R = 7: three entries of 200
        // among 1419 give mean 0 and sqrt(120000 / 1419) = 9.2, so inside voxels cannot read 0 by
        // accident.
        EXPECT_EQ(a.Edge != 0, c.inside) << "R " << c.R << " z " << c.z << " x " << c.x;
        EXPECT_EQ(a.VNvlm != 0, c.inside) << "R " << c.R << " z " << c.z << " x " << c.x;
    }
}

TEST(IntensityStatistics, EqualTheSinglePrecisionSumsInSphereOrder)
{
    // Every tissue voxel of the box against the statistics summed term by
    // term in single precision in sphere order, on volumes whose spheres span
    // both small deviations and deviations so large that their sum of squares
    // leaves the range where single precision holds every whole number.
    struct Case {
        int R;
        int low, spread, step; // intensities low + step * (0 ... spread - 1)
        int zeros;             // one voxel in `zeros` is 0 (not tissue)
    };
    // The widest case draws 0 or 255 with a mean near 127. Each squared deviation is then about
    // 16256, and 1419 of them add up to about 23 million, beyond 2^24 = 16777216.
    const Case cases[] = {{3, 100, 20, 1, 5}, {7, 100, 20, 1, 7}, {7, 0, 256, 1, 9},
                          {7, 0, 2, 255, 0},  {7, 5, 2, 250, 4},  {7, 250, 6, 1, 0}};
    for (const Case &c : cases) {
        const int X = 22, Y = 21, Z = 14;
        UCBox image(X, Y, Z);
        unsigned state = 12345u + static_cast<unsigned>(c.R * 7 + c.spread);
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    state = state * 1664525u + 1013904223u;
                    const unsigned r = state >> 8;
                    // A `zeros` of 0 switches the forced zeros off, and the test on the left must
                    // come first to avoid a remainder by zero. The value uses r shifted by 4, so
                    // it does not simply follow the bits that decide on the zero.
                    image.v[z][x][y] = static_cast<unsigned char>(
                        c.zeros > 0 && r % c.zeros == 0 ? 0 : c.low + c.step * static_cast<int>((r >> 4) % c.spread));
                }
        AttrBox attr(X, Y, Z);
        ComputeIntensityStatistics(image.v, attr.v, c.R, X, Y, Z);
        const std::vector<Fvector3d> bubble = BuildIntensityBubble(c.R);
        const int N = static_cast<int>(bubble.size());
        // The cast matches the truncated z offsets, giving 2 for R = 3 and 4 for R = 7. With these
        // margins every access z + o.z stays inside the volume.
        const int mz = static_cast<int>(c.R / 1.5);
        int large = 0, checked = 0;
        for (int z = mz; z < Z - mz; ++z)
            for (int x = c.R; x < X - c.R; ++x)
                for (int y = c.R; y < Y - c.R; ++y) {
                    if (image.v[z][x][y] == 0)
                        continue;
                    std::vector<int> v;
                    float sum = 0.0f;
                    for (const Fvector3d &o : bubble) {
                        v.push_back(image.v[z + static_cast<int>(o.z)][x + static_cast<int>(o.x)]
                                           [y + static_cast<int>(o.y)]);
                        // This sum is exact in any order, as 1419 * 255 = 361845 is far below
                        // 2^24. The order of the terms only starts to matter for the squares.
                        sum += static_cast<float>(v.back());
                    }
                    const int mean = static_cast<int>(sum / static_cast<float>(N));
                    float squares = 0.0f, above = 0.0f, below = 0.0f;
                    int na = 0, nb = 0;
                    long long exact = 0;
                    for (int u : v) {
                        // Once the running sum passes 2^24, each addition may round, and the
                        // result then depends on the order of the terms. The values must therefore
                        // be added in sphere order, as they were collected in v.
                        squares += static_cast<float>((u - mean) * (u - mean));
                        // An integer twin of the float sum, used only to find out whether this
                        // sphere reaches the range where rounding begins.
                        exact += (u - mean) * (u - mean);
                        // Entries equal to the mean belong to the lower group. With a uniform
                        // sphere that leaves na at 0 and the contrast at 0.
                        if (u > mean) {
                            ++na;
                            above += static_cast<float>(u);
                        } else {
                            ++nb;
                            below += static_cast<float>(u);
                        }
                    }
                    large += exact > (1LL << 24);
                    // The division is done in single precision and only its result is widened for
                    // the square root. Dividing in double could cross a whole number and change
                    // the truncated byte.
                    const int edge = std::min(
                        255, static_cast<int>(std::sqrt(static_cast<double>(squares / static_cast<float>(N)))));
                    int contrast = 0;
                    if (na > 0) {
                        above /= static_cast<float>(na);
                        if (nb > 0)
                            below /= static_cast<float>(nb);
                        contrast = std::min(255, static_cast<int>(std::floor(above - below)));
                    }
                    const ImgAttribute &a = attr.v[z][x][y];
                    ASSERT_EQ(a.Geom, std::min(255, mean)) << "R " << c.R << " at " << x << "," << y << "," << z;
                    ASSERT_EQ(a.Edge, edge) << "R " << c.R << " at " << x << "," << y << "," << z;
                    ASSERT_EQ(a.VNvlm, static_cast<unsigned char>(contrast))
                        << "R " << c.R << " at " << x << "," << y << "," << z;
                    ++checked;
                }
        // Guards against a box or tissue pattern that leaves almost nothing to compare.
        EXPECT_GT(checked, 20) << "R " << c.R;
        if (c.step > 1)
            EXPECT_GT(large, 0) << "R " << c.R; // the case reaches the large sums
    }
}

// ---------------------------------------------------------------- minimal edge value

TEST(MinimalEdgeValue, QuantileOfTheNonZeroEdges)
{
    // 10 voxels of 5, 10 of 20, 20 of 100 among zeros: T = 40.
    UCBox edges(8, 8, 4);
    int placed = 0;
    for (int z = 0; z < 4; ++z)
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 8; ++y, ++placed) {
                // Edges occupy every third cell, so counting has to skip the zeros in between. The
                // last one, k = 39, is placed at cell 117, and the rest stays 0.
                if (placed % 3 != 0)
                    continue;
                const int k = placed / 3;
                if (k < 10)
                    edges.v[z][x][y] = 5;
                else if (k < 20)
                    edges.v[z][x][y] = 20;
                else if (k < 40)
                    edges.v[z][x][y] = 100;
            }
    struct Case {
        float quantile;
        int expected;
    };
    // The result is the smallest value from 1 upward whose cumulative count reaches quantile * T.
    // For 0.25 the target is 10, met by the ten voxels of 5. For 0.26 it is 10.4, which needs the
    // 20s. A quantile of 0 is met at once by 1, and 1.01 asks for 40.4 of 40 voxels, so the result
    // is 0.
    const Case cases[] = {{0.0f, 1}, {0.1f, 5}, {0.25f, 5}, {0.26f, 20}, {0.5f, 20}, {0.51f, 100}, {1.0f, 100},
                          {1.01f, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(MinimalRequiredEdgeValue(edges.v, 8, 8, 4, c.quantile), c.expected) << "quantile " << c.quantile;

    UCBox none(8, 8, 4);
    // With no edges there is no distribution to take a quantile of, and the result is 0 although
    // the quantile is valid.
    EXPECT_EQ(MinimalRequiredEdgeValue(none.v, 8, 8, 4, 0.25f), 0);
}

// ---------------------------------------------------------------- normalisation

TEST(IntensityNormalisation, ScalesTissueOfTheBoxByTheMaxima)
{
    const int X = 12, Y = 12, Z = 8, R = 3; // box: x, y in 3..8, z in 2..5
    AttrBox attr(X, Y, Z);
    auto set = [&](int z, int x, int y, int tiss, int edge, int geom, int vn, int csf) {
        // The braces fill the record by position, with Edge before Tiss, whereas the lambda takes
        // tiss first. A change to the field order of the record has to be repeated here.
        attr.v[z][x][y] = {static_cast<unsigned char>(edge), static_cast<unsigned char>(tiss),
                           static_cast<unsigned char>(geom), static_cast<unsigned char>(vn),
                           static_cast<unsigned char>(csf)};
    };
    set(3, 4, 4, 255, 1, 200, 0, 40);
    set(3, 4, 5, 128, 0, 100, 0, 10);
    set(4, 8, 8, 7, 1, 1, 0, 3);
    set(2, 3, 3, 0, 250, 250, 250, 250);  // no tissue: neither scaled nor counted
    set(1, 4, 4, 90, 3, 30, 4, 200);      // outside the box (z margin)
    set(3, 2, 4, 90, 3, 30, 4, 200);      // outside the box (x margin)
    // The decoy records carry large values on purpose. If the 250 without tissue counted as a
    // maximum, Geom 100 would become 102 instead of 127; if the 200 outside the box counted, CSFBG
    // 10 would become 12 instead of 63.
    NormaliseIntensityAttributes(attr.v, R, X, Y, Z);

    auto expectBytes = [&](int z, int x, int y, int tiss, int edge, int geom, int vn, int csf) {
        const ImgAttribute &a = attr.v[z][x][y];
        EXPECT_EQ(a.Tiss, tiss) << z << "," << x << "," << y;
        EXPECT_EQ(a.Edge, edge) << z << "," << x << "," << y;
        EXPECT_EQ(a.Geom, geom) << z << "," << x << "," << y;
        EXPECT_EQ(a.VNvlm, vn) << z << "," << x << "," << y;
        EXPECT_EQ(a.CSFBG, csf) << z << "," << x << "," << y;
    };
    // Tiss: maximum 255 keeps values. Edge: maximum 1 scales by 255.
    // Geom: maximum 200 (100 -> 127.5 -> 127). VNvlm: maximum starts at 1.
    // CSFBG: maximum 40 (10 -> 63.75 -> 63, 3 -> 19.125 -> 19).
    expectBytes(3, 4, 4, 255, 255, 255, 0, 255);
    expectBytes(3, 4, 5, 128, 0, 127, 0, 63);
    expectBytes(4, 8, 8, 7, 255, 1, 0, 19);
    // From here on the records must come back byte for byte, since voxels without tissue or
    // outside the box are not scaled.
    expectBytes(2, 3, 3, 0, 250, 250, 250, 250);
    expectBytes(1, 4, 4, 90, 3, 30, 4, 200);
    expectBytes(3, 2, 4, 90, 3, 30, 4, 200);
}

// ---------------------------------------------------------------- whole computation

namespace {

// PX and PY must stay equal because the feature computation rejects slices that are not square.
// Radius 3 gives margins of 3 in x and y and 2 in z.
constexpr int PX = 32, PY = 32, PZ = 16, PR = 3;

// Owns one ellipsoid per subject. Subject s gets shell 40 + 5s and core 75 - 5s and is moved s
// voxels along x, so subjects 0 to 2 have 40/75, 45/70 and 50/65. Beyond four subjects the core
// would no longer be the brighter part.
struct PhantomGroup {
    std::vector<unsigned char ***> volumes;
    int S;
    explicit PhantomGroup(int subjects) : S(subjects)
    {
        for (int s = 0; s < S; ++s)
            volumes.push_back(MakeEllipsoidPhantom(PX, PY, PZ, static_cast<unsigned char>(40 + 5 * s),
                                                   static_cast<unsigned char>(75 - 5 * s), 1.0 * s));
    }
    ~PhantomGroup()
    {
        for (auto v : volumes)
            UCfree3d(v, PZ, PX);
    }
    PhantomGroup(const PhantomGroup &) = delete;
    PhantomGroup &operator=(const PhantomGroup &) = delete;
    // Lends out the array of volume pointers; the group still owns the volumes and has to outlive
    // the use.
    unsigned char ****data() { return volumes.data(); }
};

// Union of all subjects' tissue, as the mask step sees it.
unsigned char ***UnionVolume(PhantomGroup &group)
{
    // The caller must free this volume. Taking the maximum makes a voxel non-zero as soon as one
    // subject has tissue there, so a single point list covers all subjects.
    unsigned char ***u = UCalloc3d(PX, PY, PZ);
    for (auto v : group.volumes)
        for (int z = 0; z < PZ; ++z)
            for (int x = 0; x < PX; ++x)
                for (int y = 0; y < PY; ++y)
                    u[z][x][y] = std::max(u[z][x][y], v[z][x][y]);
    return u;
}

// Rows are stored one subject after the other with B records each, so subject s starts at s * B
// and whole runs can be compared as one block.
struct FeatureRun {
    std::vector<ImgAttribute> rows;
    std::vector<IntensityKESTRAAttributeThreshold> thresholds;
};

// Wraps the raw row buffers of the computation. The results are copied into vectors before the
// rows are freed, so the returned run depends on neither the buffers nor the group.
FeatureRun RunFeatures(PhantomGroup &group, BrainPoints &bp, const IntensityFeatureSettings &settings)
{
    const int B = bp.count();
    FeatureRun run;
    ImgAttribute **rows = ImgAttributealloc2d(group.S, B);
    run.thresholds.assign(group.S, IntensityKESTRAAttributeThreshold{0, 0, 0});
    PrepareIntensitySubjectFeature(group.data(), rows, run.thresholds.data(), group.S, bp.data(), B, PR, PX, PY, PZ,
                                   settings);
    for (int s = 0; s < group.S; ++s)
        run.rows.insert(run.rows.end(), rows[s], rows[s] + B);
    ImgAttributefree2d(rows, group.S);
    return run;
}

int CountDriving(const ImgAttribute *row, int B, const IntensityKESTRAAttributeThreshold &t)
{
    int c = 0;
    // A point drives when either its deviation or its edge value is strictly above the limit. A
    // limit of 255 therefore shuts out its criterion altogether, as the attributes are bytes.
    for (int k = 0; k < B; ++k)
        c += row[k].Edge > t.Variance_UP || row[k].CSFBG > t.CannyEdge_UP;
    return c;
}

} // namespace

using IntensityFeatures = InWorkingDirectory;

TEST_F(IntensityFeatures, PhantomAttributesFollowTheirDefinitions)
{
    PhantomGroup group(2);
    unsigned char ***unionVolume = UnionVolume(group);
    BrainPoints bp(unionVolume, PX, PY, PZ);
    // The point list keeps its own coordinates and index, so the union volume is no longer needed
    // once the constructor has run.
    UCfree3d(unionVolume, PZ, PX);
    const int B = bp.count();
    ASSERT_GT(B, 0);

    const IntensityFeatureSettings settings;
    const FeatureRun run = RunFeatures(group, bp, settings);
    // The dump has one byte per voxel, 32 * 32 * 16 = 16384, and holds a single volume although
    // two subjects are processed.
    EXPECT_EQ(std::filesystem::file_size("diagnostics/Canny.img"), static_cast<uintmax_t>(PX * PY * PZ));

    const int marginZ = 2;
    for (int s = 0; s < group.S; ++s) {
        unsigned char ***image = group.volumes[s];
        const ImgAttribute *row = &run.rows[static_cast<size_t>(s) * B];
        const IntensityKESTRAAttributeThreshold &t = run.thresholds[s];

        // The edge volume the computation saw, and its maximum over the box tissue.
        UCBox edges(PX, PY, PZ);
        Alg_CannyEdgeDetection canny;
        // The edges are computed again here, independently of the run. Width 1.5, switch 0 and the
        // quantile 0.25 below have to agree with the default settings, or the comparisons fail.
        canny.Cubic_edgeDetectionBythree2DcannyMethod(image, edges.v, 1.5f, 0, PX, PZ);
        // The maxima start at 1, as in the normalisation, so the scaling never divides by zero.
        int maxEdge = 1, maxTiss = 1, tissue = 0;
        auto inBox = [&](const Ivector3d &p) {
            return p.z >= marginZ && p.z < PZ - marginZ && p.x >= PR && p.x < PX - PR && p.y >= PR && p.y < PY - PR;
        };
        for (int z = 0; z < PZ; ++z)
            for (int x = 0; x < PX; ++x)
                for (int y = 0; y < PY; ++y) {
                    // Tissue is counted over the whole volume, not just the box, because it is the
                    // denominator of the driving share checked at the end.
                    tissue += image[z][x][y] != 0;
                    if (image[z][x][y] && inBox({x, y, z})) {
                        maxEdge = std::max(maxEdge, static_cast<int>(edges.v[z][x][y]));
                        maxTiss = std::max(maxTiss, static_cast<int>(image[z][x][y]));
                    }
                }
        // If no edge reached the box tissue, the scaling of CSFBG would not be tested in earnest.
        ASSERT_GT(maxEdge, 1);
        EXPECT_EQ(t.CannyMinimalRequiredEdgeValue, MinimalRequiredEdgeValue(edges.v, PX, PY, PZ, 0.25f));

        for (int k = 0; k < B; ++k) {
            const Ivector3d p = bp.points[k];
            const ImgAttribute &a = row[k];
            const int v = image[p.z][p.x][p.y];
            const int e = edges.v[p.z][p.x][p.y];
            // Voxels without tissue or outside the box keep their raw intensity and raw edge
            // value, and their statistics stay 0.
            if (v == 0 || !inBox(p)) {
                EXPECT_EQ(a.Tiss, v) << "point " << k;
                EXPECT_EQ(a.CSFBG, e) << "point " << k;
                EXPECT_EQ(a.Edge, 0) << "point " << k;
                EXPECT_EQ(a.Geom, 0) << "point " << k;
                EXPECT_EQ(a.VNvlm, 0) << "point " << k;
            } else {
                // The product is formed in double, narrowed to float, capped and then truncated,
                // and the order matters for the last unit. In subject 0 the shell becomes 40 * 255
                // / 75 = 136.
                EXPECT_EQ(a.Tiss, static_cast<int>(std::min(255.0f, static_cast<float>(v * 255.0 / maxTiss))));
                EXPECT_EQ(a.CSFBG, static_cast<int>(std::min(255.0f, static_cast<float>(e * 255.0 / maxEdge))));
            }
        }
        // The core of the ellipsoid is uniform: brightest mean, no spread, no contrast.
        const int centre = bp.index[PZ / 2][PX / 2 + s][PY / 2];
        ASSERT_GE(centre, 0);
        EXPECT_EQ(row[centre].Geom, 255);
        EXPECT_EQ(row[centre].Edge, 0);
        EXPECT_EQ(row[centre].VNvlm, 0);
        EXPECT_EQ(row[centre].Tiss, 255);

        // The search made just more than TopPercentInitial of the tissue drive.
        const int driving = CountDriving(row, B, t);
        EXPECT_GT(static_cast<float>(driving) / tissue, settings.TopPercentInitial);
        // Checks the other side of the search result: raising the limits by one step must bring
        // the share down to the target or below. The edge limit is raised only when the deviation
        // limit is already at the top of the byte range.
        IntensityKESTRAAttributeThreshold tighter = t;
        if (t.Variance_UP < 255)
            ++tighter.Variance_UP;
        else
            ++tighter.CannyEdge_UP;
        EXPECT_LE(static_cast<float>(CountDriving(row, B, tighter)) / tissue, settings.TopPercentInitial);
    }
    // Guards against one subject's attributes being written to every row.
    EXPECT_NE(std::memcmp(run.rows.data(), run.rows.data() + B, static_cast<size_t>(B) * sizeof(ImgAttribute)), 0)
        << "different subjects must give different rows";
}

TEST_F(IntensityFeatures, SameBytesWithOneAndTwoThreads)
{
    // Three subjects cannot be split evenly over two threads, so at least one thread handles more
    // than one subject when both take part.
    PhantomGroup group(3);
    unsigned char ***unionVolume = UnionVolume(group);
    BrainPoints bp(unionVolume, PX, PY, PZ);
    UCfree3d(unionVolume, PZ, PX);
    const int B = bp.count();

    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const FeatureRun one = RunFeatures(group, bp, IntensityFeatureSettings{});
    omp_set_num_threads(2);
    const FeatureRun two = RunFeatures(group, bp, IntensityFeatureSettings{});
    // Restored before the assertions, since a failing ASSERT would leave the test with the changed
    // thread count still in force.
    omp_set_num_threads(before);

    ASSERT_EQ(one.rows.size(), static_cast<size_t>(3 * B));
    // The sizes must agree before the byte comparison, which reads the length of the first run
    // from both buffers.
    ASSERT_EQ(two.rows.size(), one.rows.size());
    EXPECT_EQ(std::memcmp(one.rows.data(), two.rows.data(), one.rows.size() * sizeof(ImgAttribute)), 0);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(one.thresholds[s].Variance_UP, two.thresholds[s].Variance_UP);
        EXPECT_EQ(one.thresholds[s].CannyEdge_UP, two.thresholds[s].CannyEdge_UP);
        EXPECT_EQ(one.thresholds[s].CannyMinimalRequiredEdgeValue, two.thresholds[s].CannyMinimalRequiredEdgeValue);
    }
    // The dump holds one whole edge volume.
    EXPECT_EQ(std::filesystem::file_size("diagnostics/Canny.img"), static_cast<uintmax_t>(PX * PY * PZ));
}

TEST_F(IntensityFeatures, NonSquareSlicesAreRejectedBeforeAnyWork)
{
    // Slices of 32 by 30 break the requirement, while the rest of the input is well formed, with
    // one tissue voxel and one matching point.
    unsigned char ***v = UCalloc3d(32, 30, 8);
    v[4][10][10] = 100;
    // The computation expects an array of volumes, and the address of a single pointer serves as
    // an array of one.
    unsigned char ****list = &v;
    Ivector3d point{10, 10, 4};
    // A single record is enough because the call has to throw before it writes any attributes.
    ImgAttribute **rows = ImgAttributealloc2d(1, 1);
    IntensityKESTRAAttributeThreshold t{0, 0, 0};
    EXPECT_THROW(PrepareIntensitySubjectFeature(list, rows, &t, 1, &point, 1, 3, 32, 30, 8, IntensityFeatureSettings{}),
                 std::invalid_argument);
    // Neither dump may exist: together they show that the sizes are checked before the first slice
    // is processed, so a rejected run leaves no partial output behind.
    EXPECT_FALSE(std::filesystem::exists("diagnostics/Canny.img"));
    EXPECT_FALSE(std::filesystem::exists("diagnostics/canny2D.img"));
    ImgAttributefree2d(rows, 1);
    UCfree3d(v, 8, 32);
}
