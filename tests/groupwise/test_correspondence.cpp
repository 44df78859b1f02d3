// Correspondence detection: the Gaussian weights, the search for the best
// offset, sub-volume matching, sub-volume deformation and the per-subject
// procedure over the driving voxels.
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "BrainPointIndex.h"
#include "CorrespondenceSearch.h"
#include "GroupwiseEngine.h"
#include "SubVolumeDeformation.h"
#include "SubVolumeMatching.h"
#include "TissueAttributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

class TestEngine : public GroupwiseEngine {
public:
    using GroupwiseEngine::SetIterationSimilarity;
};

class IntensityTestEngine : public Alg_Intensity_GroupwiseRegistration {
public:
    using Alg_Intensity_GroupwiseRegistration::SetIterationSimilarity;
};

// ---------------------------------------------------------------------------
// Gaussian weights

TEST(GaussianTable, RowZeroIsZeroAndEntriesFollowTheFormula)
{
    const GaussianWeightTable table;
    for (int j = 0; j < 500; ++j)
        ASSERT_EQ(table.entry(0, j), 0.0f) << j;
    for (int i = 1; i < 100; ++i)
        for (int j = 0; j < 500; ++j)
            ASSERT_EQ(table.entry(i, j),
                      static_cast<float>(std::exp(-static_cast<double>(j * j) / (2.0 * i * i))))
                << i << "," << j;
    EXPECT_EQ(table.entry(7, 0), 1.0f);
    EXPECT_NEAR(table.entry(1, 1), std::exp(-0.5), 1e-7);
}

TEST(GaussianWeight, TableBranchTruncatesWidthAndDistance)
{
    const GaussianWeightTable table;
    // D = (3 + 4 + 2) / 3 = 3.
    EXPECT_EQ(table.weight(15.0f, {3, -4, 2}), table.entry(15, 3));
    EXPECT_EQ(table.weight(15.9f, {3, -4, 2}), table.entry(15, 3));
    // D = 2 / 3 truncates to column 0.
    EXPECT_EQ(table.weight(7.0f, {1, 1, 0}), 1.0f);
    // D = 8 / 3 = 2.67 -> column 2.
    EXPECT_EQ(table.weight(7.0f, {-3, 3, 2}), table.entry(7, 2));
    // Width below 1 falls on row 0.
    EXPECT_EQ(table.weight(0.5f, {1, 0, 0}), 0.0f);
    EXPECT_EQ(table.weight(99.9f, {0, 0, 0}), table.entry(99, 0));
}

TEST(GaussianWeight, ExpBranchForWideSigmaOrFarOffsets)
{
    const GaussianWeightTable table;
    auto expected = [](float sigma, Ivector3d h) {
        const float D = static_cast<float>(std::abs(h.x) + std::abs(h.y) + std::abs(h.z)) / 3.0f;
        const float negD2 = -D * D;
        return static_cast<float>(std::exp(negD2 / (2.0 * static_cast<double>(sigma) * sigma)));
    };
    for (float sigma : {100.0f, 150.0f, 1000.0f}) {
        for (Ivector3d h : {Ivector3d{3, 4, 2}, Ivector3d{1, 1, 0}, Ivector3d{50, -60, 70}}) {
            const float got = table.weight(sigma, h);
            EXPECT_EQ(got, expected(sigma, h)) << sigma;
        }
    }
    // Unlike the table, the exp branch does not truncate the distance.
    EXPECT_LT(table.weight(100.0f, {1, 1, 0}), 1.0f);
    EXPECT_EQ(table.weight(100.0f, {1, 1, 0}), expected(100.0f, {1, 1, 0}));
    // A distance of 500 or more leaves the table even for a narrow width.
    EXPECT_EQ(table.weight(60.0f, {600, 600, 300}), expected(60.0f, {600, 600, 300}));
    EXPECT_GT(table.weight(600.0f, {600, 600, 300}), 0.0f);
}

// ---------------------------------------------------------------------------
// A small world: every voxel of an N^3 volume is a brain point.

struct World {
    explicit World(int N_, int subjects) : N(N_), S(subjects), index(Ialloc3d(N_, N_, N_), N_, N_)
    {
        n = N * N * N;
        int k = 0;
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    index[z][x][y] = k;
                    bp.push_back({x, y, z});
                    ++k;
                }
        attr.assign(static_cast<size_t>(S), std::vector<ImgAttribute>(static_cast<size_t>(n)));
        s2c.assign(static_cast<size_t>(S), std::vector<Fvector3d>(static_cast<size_t>(n), Fvector3d{0, 0, 0}));
        c2s = s2c;
    }
    int at(int x, int y, int z) const { return (z * N + x) * N + y; }
    // Distinct attribute vectors that depend on all three coordinates.
    static ImgAttribute Pattern(int x, int y, int z)
    {
        const unsigned h = static_cast<unsigned>(x * 73856093 ^ y * 19349663 ^ z * 83492791);
        return ImgAttribute{255, 250, static_cast<unsigned char>(h % 251), static_cast<unsigned char>((h >> 8) % 97),
                            static_cast<unsigned char>((h >> 16) % 113)};
    }
    // Subject s shows the pattern shifted by shift[s] along x: its voxel
    // x + shift holds what the pattern has at x.
    void fillShifted(int s, int shift)
    {
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y)
                    attr[s][at(x, y, z)] = Pattern(x - shift, y, z);
    }
    // Uneven displacements in both fields, different for every subject, that
    // carry some lookups off the volume.
    void bendFields()
    {
        for (int s = 0; s < S; ++s)
            for (int z = 0; z < N; ++z)
                for (int x = 0; x < N; ++x)
                    for (int y = 0; y < N; ++y) {
                        const float fx = static_cast<float>(x), fy = static_cast<float>(y),
                                    fz = static_cast<float>(z);
                        c2s[s][at(x, y, z)] = {1.5f * std::sin(0.4f * fy + s), 1.25f * std::cos(0.3f * fz - s),
                                               0.75f * std::sin(0.5f * fx + 0.2f * s)};
                        s2c[s][at(x, y, z)] = {0.5f * std::cos(0.6f * fz), -0.4f * std::sin(0.7f * fx + s), 0.3f};
                    }
    }
    Structure_Definition_of_SubVolumnParm parm(int radius) const
    {
        Structure_Definition_of_SubVolumnParm p{};
        p.SearchRadius = radius;
        const int hr = std::max(1, radius);
        p.SearchStep = std::max(1, hr / 3);
        p.SimilarityThreshold = 0.0f;
        p.ImageX = p.ImageY = p.ImageZ = N;
        const int M = 2 * hr + 3;
        p.SubVolumeSize = static_cast<float>(M);
        p.SampleStep = std::max(1, M * M * M / 20);
        p.smoothFactor = 0.5f;
        p.DeformRate = 0.05f;
        p.RegionSimilarity = 0.6f;
        return p;
    }
    int N, S, n;
    IVolume index;
    std::vector<Ivector3d> bp;
    std::vector<std::vector<ImgAttribute>> attr;
    std::vector<std::vector<Fvector3d>> s2c, c2s;
};

// What searchAll reads of a world: the subjects' attribute and
// common-to-subject lists and the rows of what each shows at each brain point.
struct SharedLists {
    SharedLists(World &w, const FlatIndex &flat)
    {
        for (int s = 0; s < w.S; ++s) {
            attr.push_back(w.attr[s].data());
            c2s.push_back(w.c2s[s].data());
        }
        rows.build(attr.data(), c2s.data(), w.S, w.bp.data(), w.n, flat, w.N, w.N, w.N);
    }
    std::vector<ImgAttribute *> attr;
    std::vector<Fvector3d *> c2s;
    PulledRows rows;

    // searchAll from subject 0's brain point at pos: similarity and offset
    // per subject, -1 and (9, 9, 9) where the subject is not a partner.
    struct Found {
        std::vector<float> similarity;
        std::vector<Fvector3d> offset;
    };
    Found searchAll(CorrespondenceSearch<FlatIndex, AttributeComparer> &search, World &w, Ivector3d pos,
                    const std::vector<Ivector3d> &sub, const Structure_Definition_of_SubVolumnParm &p,
                    const std::vector<char> &partner)
    {
        const int c = w.index[pos.z][pos.x][pos.y];
        search.prepare(w.attr[0].data(), w.s2c[0].data(), pos, c, sub.data(), static_cast<int>(sub.size()), p);
        Found f{std::vector<float>(static_cast<size_t>(w.S), -1.0f),
                std::vector<Fvector3d>(static_cast<size_t>(w.S), Fvector3d{9, 9, 9})};
        search.searchAll(attr.data(), c2s.data(), rows, partner, f.similarity.data(), f.offset.data());
        return f;
    }
};

TEST(CorrespondenceSearch, FindsTheShiftOfTheOtherSubject)
{
    World w(16, 2);
    w.fillShifted(0, 0);
    w.fillShifted(1, 1);
    Structure_Definition_of_SubVolumnParm p = w.parm(2);
    const std::vector<Ivector3d> sub = HoodByIncreasingRadius(7);
    GroupwiseEngine e;
    Fvector3d out{9, 9, 9};
    e.CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                          w.c2s[1].data(), {8, 8, 8}, w.index, &out,
                                                          const_cast<Ivector3d *>(sub.data()),
                                                          static_cast<int>(sub.size()), &p);
    EXPECT_EQ(out.x, 1.0f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.0f);
    EXPECT_GT(p.BestSimilarity, 0.9f);
    EXPECT_LE(p.BestSimilarity, 0.99f);
    EXPECT_EQ(p.MinDist, 1.0e9f);
    // The search scores candidates with the same rule as sub-volume matching.
    const float atBest = e.SubVolumnMatching_Groupwise_FreeStyle(
        w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(), w.c2s[1].data(), {8, 8, 8}, out,
        const_cast<Ivector3d *>(sub.data()), static_cast<int>(sub.size()), w.index, &p);
    EXPECT_EQ(p.BestSimilarity, std::min(atBest, 0.99f));

    // The subject's own displacements are the starting point: with s2c =
    // (1, 0, 0) over the whole sub-volume the match is already there.
    for (auto &v : w.s2c[0])
        v = {1.0f, 0.0f, 0.0f};
    e.CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                          w.c2s[1].data(), {8, 8, 8}, w.index, &out,
                                                          const_cast<Ivector3d *>(sub.data()),
                                                          static_cast<int>(sub.size()), &p);
    EXPECT_EQ(out.x, 0.0f);
}

TEST(CorrespondenceSearch, AllPartnersAtOnceMatchOneSubjectAtATime)
{
    // Four subjects with few distinct attribute values (so that candidates
    // tie), edge and non-edge samples, and uneven displacements that carry
    // some lookups off the volume. Searching every partner at once from the
    // shared rows gives, subject by subject, the offset and similarity of the
    // search against that subject alone, for every radius and partner choice.
    const int N = 16, S = 4;
    World w(N, S);
    for (int s = 0; s < S; ++s)
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y) {
                    const unsigned h = static_cast<unsigned>((x + s) * 73856093 ^ y * 19349663 ^ z * 83492791);
                    const unsigned char edge = (h >> 3) % 5 == 0 ? 100 : 0;
                    w.attr[s][w.at(x, y, z)] = ImgAttribute{edge, static_cast<unsigned char>(150 + 50 * (h % 3)),
                                                            static_cast<unsigned char>(40 * ((h >> 5) % 4)),
                                                            static_cast<unsigned char>((h >> 9) % 2 ? 50 : 0),
                                                            static_cast<unsigned char>(20 * ((h >> 11) % 3))};
                }
    w.bendFields();
    const FlatIndex flat(w.index, N, N, N);
    const AttributeComparer comparer;
    GroupwiseEngine e;
    SharedLists shared(w, flat);
    int compared = 0, found = 0;
    for (int radius : {1, 3, 6}) {
        Structure_Definition_of_SubVolumnParm p = w.parm(radius);
        p.SimilarityThreshold = 0.2f;
        const std::vector<Ivector3d> sub = HoodByIncreasingRadius(static_cast<int>(p.SubVolumeSize));
        CorrespondenceSearch<FlatIndex, AttributeComparer> search(flat, comparer, e.gaussianWeights());
        for (const std::vector<char> &partner :
             {std::vector<char>{0, 1, 1, 1}, std::vector<char>{0, 0, 1, 0}, std::vector<char>{0, 1, 0, 1}})
            for (Ivector3d pos : {Ivector3d{8, 8, 8}, Ivector3d{1, 14, 7}, Ivector3d{5, 2, 13}, Ivector3d{0, 0, 0}}) {
                const SharedLists::Found all = shared.searchAll(search, w, pos, sub, p, partner);
                const std::vector<float> &similarity = all.similarity;
                const std::vector<Fvector3d> &offset = all.offset;
                for (int j = 0; j < S; ++j) {
                    if (!partner[j]) {
                        EXPECT_EQ(similarity[j], -1.0f); // left alone
                        continue;
                    }
                    Structure_Definition_of_SubVolumnParm one = p;
                    Fvector3d out{7, 7, 7};
                    e.CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(
                        w.attr[0].data(), w.s2c[0].data(), w.attr[j].data(), w.c2s[j].data(), pos, w.index, &out,
                        const_cast<Ivector3d *>(sub.data()), static_cast<int>(sub.size()), &one);
                    ASSERT_EQ(std::memcmp(&out, &offset[j], sizeof out), 0)
                        << radius << " j=" << j << " at " << pos.x << "," << pos.y << "," << pos.z;
                    ASSERT_EQ(one.BestSimilarity, similarity[j]) << radius << " j=" << j;
                    ++compared;
                    found += similarity[j] > 0.0f && (out.x != 0 || out.y != 0 || out.z != 0);
                }
            }
    }
    EXPECT_EQ(compared, 3 * 4 * 6);
    EXPECT_GT(found, 10); // most searches move somewhere
}

// The plain rule of the search against subject j, written out without any
// of the search's shortcuts: every candidate in a, b, e order, the point
// check at the candidate voxel, the full sub-volume mean, the first strictly
// higher mean wins; the similarity is capped at 0.99.
struct PlainResult {
    Fvector3d out;
    float similarity;
};
template <class Comparer>
PlainResult PlainSearch(GroupwiseEngine &e, const Comparer &similarity, World &w, int i, int j, Ivector3d p,
                        const std::vector<Ivector3d> &sub, Structure_Definition_of_SubVolumnParm parm)
{
    const int N = w.N;
    auto round = [](float v) { return static_cast<int>(static_cast<double>(v) + 0.5); };
    auto inside = [N](int x, int y, int z) { return x >= 0 && x < N && y >= 0 && y < N && z >= 0 && z < N; };
    const int c = w.index[p.z][p.x][p.y];
    const ImgAttribute centre = w.attr[i][c];
    const Fvector3d d = w.s2c[i][c];
    const float q0[3] = {static_cast<float>(p.x) + d.x, static_cast<float>(p.y) + d.y,
                         static_cast<float>(p.z) + d.z};
    float best = 0.0f;
    Fvector3d out{0, 0, 0};
    const int r = parm.SearchRadius, step = parm.SearchStep;
    for (int a = -r; a <= r; a += step)
        for (int b = -r; b <= r; b += step)
            for (int ee = -r; ee <= r; ee += step) {
                const float q[3] = {q0[0] + static_cast<float>(a), q0[1] + static_cast<float>(b),
                                    q0[2] + static_cast<float>(ee)};
                const int vx = round(q[0]), vy = round(q[1]), vz = round(q[2]);
                if (!inside(vx, vy, vz) || w.index[vz][vx][vy] < 0)
                    continue;
                const Fvector3d back = w.c2s[j][w.index[vz][vx][vy]];
                const int tx = round(q[0] + back.x), ty = round(q[1] + back.y), tz = round(q[2] + back.z);
                if (!inside(tx, ty, tz) || w.index[tz][tx][ty] < 0)
                    continue;
                const ImgAttribute aj = w.attr[j][w.index[tz][tx][ty]];
                const bool passes = similarity(centre, aj) > parm.SimilarityThreshold ||
                                    (parm.BigVentricle && centre.VNvlm > 0 && aj.VNvlm > 0);
                if (!passes)
                    continue;
                const Fvector3d o{static_cast<float>(a), static_cast<float>(b), static_cast<float>(ee)};
                const float m = e.SubVolumnMatching_Groupwise_FreeStyle(
                    w.attr[i].data(), w.s2c[i].data(), w.attr[j].data(), w.c2s[j].data(), p, o,
                    const_cast<Ivector3d *>(sub.data()), static_cast<int>(sub.size()), w.index, &parm);
                if (m > best) {
                    best = m;
                    out = o;
                }
            }
    return {out, static_cast<float>(std::min(static_cast<double>(best), 0.99))};
}

TEST(CorrespondenceSearch, EveryPartnerGetsTheWinnerAndMeanOfThePlainRule)
{
    // Worlds where the shortcuts of the search (candidates stopped early,
    // the pipelined point checks) could go wrong: few distinct attribute
    // values so that means tie, all-equal vectors (every candidate ties, the
    // first must win), holes in the brain points, displacements that carry
    // lookups off the volume, the large-deformation rule, and the intensity
    // similarity with its gate.
    struct Case {
        const char *name;
        int values;        // distinct values per byte (1: every vector alike)
        bool holes;        // some voxels are not brain points
        bool bigVentricle;
        bool intensity;
        float threshold;
    };
    const Case cases[] = {
        {"few values", 3, false, false, false, 0.2f},     {"all alike", 1, false, false, false, 0.0f},
        {"holes", 3, true, false, false, 0.1f},           {"large deformation", 2, true, true, false, 0.9f},
        {"intensity", 4, false, false, true, 0.5f},       {"intensity, holes", 2, true, false, true, 0.8f},
    };
    const int N = 14, S = 4;
    for (const Case &cs : cases) {
        World w(N, S);
        for (int s = 0; s < S; ++s)
            for (int z = 0; z < N; ++z)
                for (int x = 0; x < N; ++x)
                    for (int y = 0; y < N; ++y) {
                        const unsigned h = static_cast<unsigned>((x + 2 * s) * 73856093 ^ y * 19349663 ^
                                                                 z * 83492791);
                        auto pick = [&](unsigned bits, int scale) {
                            return static_cast<unsigned char>(scale * ((h >> bits) % cs.values));
                        };
                        const unsigned char edge = cs.intensity         ? pick(2, 30)
                                                  : cs.values == 1 ? 0
                                                  : ((h >> 3) % 4 == 0 ? 100 : 0);
                        w.attr[s][w.at(x, y, z)] =
                            ImgAttribute{edge, static_cast<unsigned char>(150 + pick(5, 50)), pick(7, 40),
                                         pick(9, 50), pick(11, 25)};
                    }
        w.bendFields();
        if (cs.holes)
            for (int z = 0; z < N; ++z)
                for (int x = 0; x < N; ++x)
                    for (int y = 0; y < N; ++y)
                        if ((x * 7 + y * 3 + z * 5) % 11 == 0 && !(x == 7 && y == 7 && z == 7))
                            w.index[z][x][y] = -1;
        const FlatIndex flat(w.index, N, N, N);
        IntensityTestEngine intensityEngine;
        TestEngine segmentEngine;
        GroupwiseEngine &e = cs.intensity ? static_cast<GroupwiseEngine &>(intensityEngine) : segmentEngine;
        AttributeComparer comparer;
        comparer.intensity = cs.intensity;
        if (cs.intensity) {
            intensityEngine.SetIterationSimilarity(0.7f); // gate (1 - 0.7) * 255
            comparer.gate = intensityEngine.edgeDifferenceGate();
        }
        SharedLists shared(w, flat);
        const std::vector<char> partner{0, 1, 1, 1};
        int moved = 0;
        for (int radius : {2, 4}) {
            Structure_Definition_of_SubVolumnParm p = w.parm(radius);
            p.SimilarityThreshold = cs.threshold;
            p.BigVentricle = cs.bigVentricle;
            const std::vector<Ivector3d> sub = HoodByIncreasingRadius(static_cast<int>(p.SubVolumeSize));
            CorrespondenceSearch<FlatIndex, AttributeComparer> search(flat, comparer, e.gaussianWeights());
            for (Ivector3d pos : {Ivector3d{7, 7, 7}, Ivector3d{1, 12, 6}, Ivector3d{0, 0, 13}}) {
                if (w.index[pos.z][pos.x][pos.y] < 0)
                    continue;
                const SharedLists::Found all = shared.searchAll(search, w, pos, sub, p, partner);
                const std::vector<float> &similarity = all.similarity;
                const std::vector<Fvector3d> &offset = all.offset;
                for (int j = 1; j < S; ++j) {
                    const PlainResult plain = PlainSearch(e, comparer, w, 0, j, pos, sub, p);
                    ASSERT_EQ(std::memcmp(&plain.out, &offset[j], sizeof plain.out), 0)
                        << cs.name << " radius " << radius << " j=" << j << " at " << pos.x << "," << pos.y << ","
                        << pos.z;
                    ASSERT_EQ(plain.similarity, similarity[j]) << cs.name << " radius " << radius << " j=" << j;
                    moved += plain.out.x != 0 || plain.out.y != 0 || plain.out.z != 0;
                }
            }
        }
        EXPECT_GT(moved, 0) << cs.name; // the winners are not all the origin
    }
}

TEST(CorrespondenceSearch, RadiusZeroTriesOnlyTheOrigin)
{
    World w(12, 2);
    w.fillShifted(0, 0);
    w.fillShifted(1, 1);
    Structure_Definition_of_SubVolumnParm p = w.parm(0);
    const std::vector<Ivector3d> sub = HoodByIncreasingRadius(5);
    GroupwiseEngine e;
    Fvector3d out{9, 9, 9};
    e.CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                          w.c2s[1].data(), {6, 6, 6}, w.index, &out,
                                                          const_cast<Ivector3d *>(sub.data()),
                                                          static_cast<int>(sub.size()), &p);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.0f);
}

TEST(CorrespondenceSearch, TiesGoToTheFirstCandidateInABEOrderAndSimilarityIsCapped)
{
    // Identical non-edge vectors everywhere: every candidate matches perfectly
    // (sub-volume similarity 1.0), so the order of the walk decides.
    World w(16, 2);
    for (int s = 0; s < 2; ++s)
        for (auto &a : w.attr[s])
            a = ImgAttribute{0, 150, 0, 0, 0};
    Structure_Definition_of_SubVolumnParm p = w.parm(2);
    const std::vector<Ivector3d> sub = HoodByIncreasingRadius(7);
    GroupwiseEngine e;
    auto search = [&](Ivector3d pos) {
        Fvector3d out{9, 9, 9};
        p.BestSimilarity = 0.0f;
        e.CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                              w.c2s[1].data(), pos, w.index, &out,
                                                              const_cast<Ivector3d *>(sub.data()),
                                                              static_cast<int>(sub.size()), &p);
        return out;
    };
    Fvector3d o = search({8, 8, 8});
    EXPECT_EQ(o.x, -2.0f);
    EXPECT_EQ(o.y, -2.0f);
    EXPECT_EQ(o.z, -2.0f);
    EXPECT_EQ(p.BestSimilarity, 0.99f); // 1.0 is reported as 0.99
    // At the low border: q = -2 rounds to trunc(-1.5) = -1 and leaves the
    // volume, q = -1 rounds to trunc(-0.5) = 0 and stays.
    o = search({0, 8, 1});
    EXPECT_EQ(o.x, -1.0f);
    EXPECT_EQ(o.y, -2.0f);
    EXPECT_EQ(o.z, -2.0f);
    EXPECT_EQ(p.BestSimilarity, 0.99f);
}

TEST(CorrespondenceSearch, PointSimilarityGateAndLargeDeformation)
{
    // The other subject has different Tiss everywhere (similarity 0.608): with a
    // threshold of 0.7 no candidate is evaluated, unless both ventricle
    // shares are non-zero and large deformation is on.
    World w(12, 2);
    for (auto &a : w.attr[0])
        a = ImgAttribute{180, 250, 40, 30, 0};
    for (auto &a : w.attr[1])
        a = ImgAttribute{180, 150, 40, 30, 0};
    Structure_Definition_of_SubVolumnParm p = w.parm(1);
    p.SimilarityThreshold = 0.7f;
    const std::vector<Ivector3d> sub = HoodByIncreasingRadius(5);
    GroupwiseEngine e;
    Fvector3d out{};
    p.BestSimilarity = 0.5f;
    e.CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                          w.c2s[1].data(), {6, 6, 6}, w.index, &out,
                                                          const_cast<Ivector3d *>(sub.data()),
                                                          static_cast<int>(sub.size()), &p);
    EXPECT_EQ(p.BestSimilarity, 0.0f);
    p.BigVentricle = true;
    e.CorrespondenceDetection_Groupwise_FreeStyle_OPENMP(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                          w.c2s[1].data(), {6, 6, 6}, w.index, &out,
                                                          const_cast<Ivector3d *>(sub.data()),
                                                          static_cast<int>(sub.size()), &p);
    // Every sample of an edge voxel adds min(1.2 * 0.608, 0.99).
    EXPECT_NEAR(p.BestSimilarity, 1.2 * (1.0 - 100 / 255.0), 1e-5);
}

// Subject j is read at the common-space voxel plus j's common-to-subject
// displacement rounded to the nearest voxel: a small negative displacement
// must not read the voxel below (that bias made identical subjects drift).
TEST(SubVolumeMatching, SubjectIsReadAtTheNearestVoxel)
{
    const int X = 4, Y = 4, Z = 4, n = X * Y * Z;
    auto index = [=](int z, int x, int y) { return (z * X + x) * Y + y; };
    std::vector<ImgAttribute> attr(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        attr[static_cast<size_t>(k)].Tiss = static_cast<unsigned char>(k);
    struct Case {
        Fvector3d back;
        int x, y, z; // voxel read for the common-space voxel (2, 2, 2)
    };
    for (const Case &c : {Case{{-0.3f, 0.0f, 0.0f}, 2, 2, 2}, Case{{0.3f, -0.4f, 0.2f}, 2, 2, 2},
                          Case{{-0.7f, 0.6f, 0.0f}, 1, 3, 2}, Case{{0.0f, 0.0f, -0.51f}, 2, 2, 1}}) {
        std::vector<Fvector3d> c2s(static_cast<size_t>(n), c.back);
        const PulledOnDemand<decltype(index)> pulled(attr.data(), c2s.data(), index, X, Y, Z);
        const ImgAttribute *a = pulled.at(index(2, 2, 2), 2, 2, 2);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a - attr.data(), index(c.z, c.x, c.y)) << c.back.x << "," << c.back.y << "," << c.back.z;
    }
}

TEST(SubVolumeMatching, EdgeBonusAndYoungBrainDiscount)
{
    World w(12, 2);
    const std::vector<Ivector3d> sub = HoodByIncreasingRadius(5);
    Structure_Definition_of_SubVolumnParm p = w.parm(1);
    GroupwiseEngine e;
    auto match = [&]() {
        return e.SubVolumnMatching_Groupwise_FreeStyle(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                       w.c2s[1].data(), {6, 6, 6}, {0, 0, 0},
                                                       const_cast<Ivector3d *>(sub.data()),
                                                       static_cast<int>(sub.size()), w.index, &p);
    };
    // Edge voxels: min(1.2 U, 0.99).
    for (auto &a : w.attr[0])
        a = ImgAttribute{255, 250, 0, 0, 0};
    for (auto &a : w.attr[1])
        a = ImgAttribute{255, 150, 0, 0, 0};
    EXPECT_NEAR(match(), 1.2 * (1.0 - 100 / 255.0), 1e-6);
    // Non-edge voxels: U itself; young brain keeps U >= 0.6 ...
    for (auto &a : w.attr[0])
        a = ImgAttribute{0, 250, 0, 0, 0};
    for (auto &a : w.attr[1])
        a = ImgAttribute{0, 150, 0, 0, 0};
    EXPECT_NEAR(match(), 1.0 - 100 / 255.0, 1e-6);
    p.YoungBrain = true;
    EXPECT_NEAR(match(), 1.0 - 100 / 255.0, 1e-6);
    // ... and drops U < 0.6 to 0 (the sample still counts).
    for (auto &a : w.attr[1])
        a = ImgAttribute{0, 100, 0, 0, 0};
    EXPECT_EQ(match(), 0.0f);
    p.YoungBrain = false;
    EXPECT_NEAR(match(), 1.0 - 150 / 255.0, 1e-6);
    // Positions outside the brain points are skipped: none left gives 0.
    for (int z = 0; z < 12; ++z)
        for (int x = 0; x < 12; ++x)
            for (int y = 0; y < 12; ++y)
                if (!(x == 6 && y == 6 && z == 6))
                    w.index[z][x][y] = -1;
    w.index[6][6][6] = w.at(6, 6, 6);
    EXPECT_NEAR(match(), 1.0 - 150 / 255.0, 1e-6); // only the centre sample
    w.index[6][6][6] = -1;
    EXPECT_EQ(match(), 0.0f);
}

TEST(SubVolumeMatching, IntensityFaceComparesWithTheIntensitySimilarityAndItsGate)
{
    // Grey-value vectors with different local deviations (Edge) and edge
    // strengths (CSFBG) 40 apart. As tissue attributes they never match (the
    // edge codes differ); as intensity attributes they do while the gate is open.
    World w(12, 2);
    const ImgAttribute a{20, 120, 60, 40, 100}, b{30, 140, 70, 40, 140};
    for (auto &v : w.attr[0])
        v = a;
    for (auto &v : w.attr[1])
        v = b;
    const std::vector<Ivector3d> sub = HoodByIncreasingRadius(5);
    Structure_Definition_of_SubVolumnParm p = w.parm(1);
    auto match = [&](GroupwiseEngine &e) {
        return e.SubVolumnMatching_Groupwise_FreeStyle(w.attr[0].data(), w.s2c[0].data(), w.attr[1].data(),
                                                       w.c2s[1].data(), {6, 6, 6}, {0, 0, 0},
                                                       const_cast<Ivector3d *>(sub.data()),
                                                       static_cast<int>(sub.size()), w.index, &p);
    };
    IntensityTestEngine intensity;
    intensity.SetIterationSimilarity(0.8f); // gate (1 - 0.8) * 255 = 51 > 40
    ASSERT_GT(intensity.edgeDifferenceGate(), 40.0f);
    const float U = IntensitySimilarity(a, b, intensity.edgeDifferenceGate());
    ASSERT_GT(U, 0.5f);
    // Every sample is an "edge" sample (Edge != 0): it adds min(1.2 U, 0.99).
    EXPECT_FLOAT_EQ(match(intensity), static_cast<float>(std::min(1.2 * U, 0.99)));
    intensity.SetIterationSimilarity(0.9f); // gate 25.5: the edge strengths are too far apart
    EXPECT_EQ(match(intensity), 0.0f);
    GroupwiseEngine segment;
    EXPECT_EQ(SimilarityBetweenTwoGMIs(a, b), 0.0f);
    EXPECT_EQ(match(segment), 0.0f);
}

TEST(WarpSubVolume, FirstStepsFollowTheUpdateRule)
{
    World w(16, 1);
    const std::vector<Ivector3d> wide = HoodByIncreasingRadius(41);
    Structure_Definition_of_SubVolumnParm p = w.parm(2); // M = 7
    GroupwiseEngine e;
    const float ratio = 0.5f;
    std::vector<Fvector3d> L = w.s2c[0];
    e.WarpSubVolume_Groupwise(L.data(), {1.0f, -2.0f, 0.0f}, {8, 8, 8}, const_cast<Ivector3d *>(wide.data()),
                              w.index, 7 * 7 * 7, 7, ratio, &p);
    const float rate = 0.05f + static_cast<float>(0.005 * ratio);
    // Centre: g = 1, neighbour mean 0.
    const Fvector3d c = L[w.at(8, 8, 8)];
    EXPECT_FLOAT_EQ(c.x, rate * 1.0f);
    EXPECT_FLOAT_EQ(c.y, rate * -2.0f);
    EXPECT_EQ(c.z, 0.0f);
    // Second entry (-1, -1, -1): g = table[7][1]; the mean sees the centre's new value.
    const float g = e.gaussianWeights().entry(7, 1);
    const Fvector3d d = L[w.at(7, 7, 7)];
    EXPECT_FLOAT_EQ(d.x, rate * (1.0f * g + (c.x / 26.0f) * 0.5f));
    EXPECT_FLOAT_EQ(d.y, rate * (-2.0f * g + (c.y / 26.0f) * 0.5f));
    // Nothing beyond Chebyshev radius 3 moves.
    for (int z = 0; z < 16; ++z)
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 16; ++y) {
                const int r = std::max({std::abs(x - 8), std::abs(y - 8), std::abs(z - 8)});
                const Fvector3d v = L[w.at(x, y, z)];
                if (r > 3)
                    ASSERT_TRUE(v.x == 0 && v.y == 0 && v.z == 0) << x << "," << y << "," << z;
                else
                    ASSERT_NE(v.x, 0.0f) << x << "," << y << "," << z;
            }
}

TEST(WarpSubVolume, BrainPointDeformerRepeatsTheListOrderBitForBit)
{
    // The deformer updates the cube wave by wave, four voxels at a time, and
    // counts neighbours by box sums: on an uneven field with holes, isolated
    // brain points and the volume's faces in reach, several deformations in
    // a row must give the bytes (and the isolated-voxel reports) of the plain
    // update in list order.
    const int N = 16;
    World w(N, 1);
    w.bendFields();
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                const bool hole = (x * 7 + y * 3 + z * 5) % 11 == 0;
                // A corner where only voxels with even coordinates are brain
                // points: none of them has a brain-point neighbour.
                const bool sparse = x < 6 && y < 6 && z < 6 && (x % 2 || y % 2 || z % 2);
                if (hole || sparse)
                    w.index[z][x][y] = -1;
            }
    const std::vector<Ivector3d> wide = HoodByIncreasingRadius(41);
    GroupwiseEngine e;
    const PointerIndex index{w.index};
    for (int M : {5, 7}) {
        Structure_Definition_of_SubVolumnParm p = w.parm(M / 2);
        std::vector<Fvector3d> plain = w.s2c[0], fast = w.s2c[0];
        BrainPointSubVolumeDeformer deformer(wide.data(), M * M * M, static_cast<float>(M), e.gaussianWeights());
        std::vector<Ivector3d> plainIsolated, fastIsolated;
        const Ivector3d positions[] = {{8, 8, 8}, {2, 2, 2}, {0, 15, 7}, {9, 8, 8}, {15, 15, 15}, {4, 3, 1}};
        int step = 0;
        for (const Ivector3d &pos : positions) {
            const Fvector3d force = {0.7f - 0.3f * step, -1.1f + 0.4f * step, 0.25f * step};
            const float ratio = 0.1f * step++;
            WarpSubVolume(
                [&](int x, int y, int z) {
                    const int k = w.index[z][x][y];
                    return k >= 0 ? &plain[k] : nullptr;
                },
                force, pos, wide.data(), M * M * M, static_cast<float>(M), ratio, p, e.gaussianWeights(),
                [&](int x, int y, int z) { plainIsolated.push_back({x, y, z}); });
            deformer.apply(fast.data(), index, force, pos, ratio, p,
                           [&](int x, int y, int z) { fastIsolated.push_back({x, y, z}); });
            ASSERT_EQ(std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(Fvector3d)), 0)
                << "M " << M << " at " << pos.x << "," << pos.y << "," << pos.z;
        }
        ASSERT_EQ(plainIsolated.size(), fastIsolated.size()) << M;
        EXPECT_FALSE(plainIsolated.empty()) << M;
        for (size_t i = 0; i < plainIsolated.size(); ++i)
            EXPECT_TRUE(plainIsolated[i].x == fastIsolated[i].x && plainIsolated[i].y == fastIsolated[i].y &&
                        plainIsolated[i].z == fastIsolated[i].z)
                << M << " report " << i;
        EXPECT_NE(std::memcmp(plain.data(), w.s2c[0].data(), plain.size() * sizeof(Fvector3d)), 0);
    }
}

// ---------------------------------------------------------------------------
// The per-subject procedure

struct TopCase {
    World w{14, 2};
    std::vector<Ivector3d> driving0, driving1;
    Definition_of_Groupwise record;
    TopCase()
    {
        w.fillShifted(0, 0);
        w.fillShifted(1, 1);
        for (int z = 4; z < 10; z += 2)
            for (int x = 4; x < 10; x += 2)
                for (int y = 4; y < 10; y += 2) {
                    driving0.push_back({x, y, z});
                    driving1.push_back({x + 1, y, z});
                }
        record.SubjectNumber = 2;
        record.ResolutionLevel = 0;
    }
    // Runs one correspondence step; returns the new s2c lists.
    std::vector<std::vector<Fvector3d>> run(int range, TestEngine &e, int subjects = 2)
    {
        record.SubjectNumber = subjects;
        std::vector<ImgAttribute *> attr = {w.attr[0].data(), w.attr[1].data()};
        std::vector<std::vector<Fvector3d>> s2c = w.s2c;
        std::vector<Fvector3d *> s = {s2c[0].data(), s2c[1].data()};
        std::vector<Fvector3d *> c = {w.c2s[0].data(), w.c2s[1].data()};
        std::vector<Ivector3d *> d = {driving0.data(), driving1.data()};
        int count[2] = {static_cast<int>(driving0.size()), static_cast<int>(driving1.size())};
        e.DetermineCorrespondence_Top_GUI(attr.data(), s.data(), c.data(), s.data(), d.data(), count, w.index,
                                          w.bp.data(), w.n, range, 0, 0.0f, 4, 14, 14, 14, &record);
        return s2c;
    }
};

bool Same(const std::vector<Fvector3d> &a, const std::vector<Fvector3d> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Fvector3d)) == 0;
}

TEST(DetermineCorrespondence, MovesTheSubjectsTowardsEachOther)
{
    TopCase t;
    TestEngine e;
    e.SetIterationSimilarity(0.5f);
    const auto s2c = t.run(4, e);
    EXPECT_FALSE(Same(s2c[0], t.w.s2c[0]));
    EXPECT_FALSE(Same(s2c[1], t.w.s2c[1]));
    // Subject 0 is pulled towards +x (its pattern sits one voxel further in
    // subject 1), subject 1 towards -x.
    EXPECT_GT(s2c[0][t.w.at(4, 4, 4)].x, 0.0f);
    EXPECT_LT(s2c[1][t.w.at(5, 4, 4)].x, 0.0f);
}

TEST(DetermineCorrespondence, SearchRangeZeroOrOneMovesNothing)
{
    for (int range : {0, 1}) {
        TopCase t;
        TestEngine e;
        e.SetIterationSimilarity(0.5f);
        const auto s2c = t.run(range, e);
        EXPECT_TRUE(Same(s2c[0], t.w.s2c[0])) << range;
        EXPECT_TRUE(Same(s2c[1], t.w.s2c[1])) << range;
    }
}

TEST(DetermineCorrespondence, BelowTheRegionSimilarityNoForce)
{
    TopCase t;
    TestEngine e;
    e.SetIterationSimilarity(0.5f);
    t.record.MatchingDegreeOfMdlOnImgEdge = 0.995f; // above every reported similarity (at most 0.99)
    const auto s2c = t.run(4, e);
    EXPECT_TRUE(Same(s2c[0], t.w.s2c[0]));
    EXPECT_TRUE(Same(s2c[1], t.w.s2c[1]));
}

TEST(DetermineCorrespondence, OneSubjectMovesNothing)
{
    TopCase t;
    TestEngine e;
    e.SetIterationSimilarity(0.5f);
    const auto s2c = t.run(4, e, 1);
    EXPECT_TRUE(Same(s2c[0], t.w.s2c[0]));
}

} // namespace
