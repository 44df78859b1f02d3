// The brain-like phantom generator: determinism, files, anatomy, truth fields,
// grey values and longitudinal sequences.
#include "AnalyzeFileIO.h"
#include "Phantom.h"
#include "TempDir.h"
#include "common.h"
#include "overlap.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Options small enough for quick tests. Tests that need another grid, pose or sequence length
// change the returned copy before they build a generator from it; the seed is a parameter so that
// one test can ask for a different group.
PhantomGroupOptions smallOptions(uint64_t seed = 7)
{
    PhantomGroupOptions o;
    o.grid = PhantomGrid::withSize(48, 48, 24);
    o.subjects = 3;
    o.seed = seed;
    o.sequences = 1;
    o.timepoints = 3;
    return o;
}

std::string slurp(const fs::path &p)
{
    // Binary mode keeps the bytes as they are on disk, without newline translation. A file that
    // cannot be opened reads as an empty string, so callers should know that it exists before they
    // compare contents.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const fs::path &dir)
{
    // Directory iteration has no defined order. The set sorts the names, so two directories can be
    // compared directly and the expected list can be written out alphabetically.
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return {names.begin(), names.end()};
}

// The volumes below are all X x Y x Z of the small grid.
struct Grid {
    int X, Y, Z;
    explicit Grid(const PhantomGrid &g) : X(g.X), Y(g.Y), Z(g.Z) {}
};

} // namespace

// ---------------------------------------------------------------------------

TEST(PhantomRandom, DistributionsAreFixedAndSane)
{
    // The generators a and b share a seed and are drawn in step, so each pair of values must match
    // exactly. Generator c has another seed and is drawn only until its first difference, because
    // the || below stops evaluating after that.
    PhantomRandom a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const double u = a.uniform();
        EXPECT_EQ(u, b.uniform());
        differs = differs || u != c.uniform();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    EXPECT_TRUE(differs);

    PhantomRandom g(5);
    double sum = 0, sq = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double v = g.gaussian();
        sum += v;
        sq += v * v;
    }
    // With 20000 draws the standard error of the mean is about 0.007 and that of the mean square
    // about 0.01, so 0.05 leaves wide room. The mean square stands for the variance here because
    // the mean is close to 0.
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    EXPECT_NEAR(sq / n, 1.0, 0.05);
}

TEST(PhantomGroup, SameSeedGivesIdenticalBytesForAnyThreadCount)
{
    TempDir t1, t2, t3;
    const PhantomGroupOptions o = smallOptions();
    // The OpenMP thread count is a setting that outlives this test. It is saved here and put back
    // before the first assertion, so an early return cannot leave later tests running with 3
    // threads.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    PhantomGenerator(o).writeGroup(t1.path().string(), nullptr);
    omp_set_num_threads(3);
    PhantomGenerator(o).writeGroup(t2.path().string(), nullptr);
    omp_set_num_threads(threads);

    const auto names = filesIn(t1.path());
    // This must hold before the contents are compared: the loop below takes its names from the
    // first directory only and relies on the second one having the same files.
    ASSERT_EQ(names, filesIn(t2.path()));
    // common, 3 subjects, 3 time points: labels, grey values, fields, lists
    const std::vector<std::string> expected = {
        "common_seg.hdr",       "common_seg.img",       "seq1_seg.txt",         "seq1_tp1_seg.hdr",
        "seq1_tp1_seg.img",     "seq1_tp1_t1.hdr",      "seq1_tp1_t1.img",      "seq1_tp1_true.field",
        "seq1_tp2_seg.hdr",     "seq1_tp2_seg.img",     "seq1_tp2_t1.hdr",      "seq1_tp2_t1.img",
        "seq1_tp2_true.field",  "seq1_tp3_seg.hdr",     "seq1_tp3_seg.img",     "seq1_tp3_t1.hdr",
        "seq1_tp3_t1.img",      "seq1_tp3_true.field",  "subject01_seg.hdr",    "subject01_seg.img",
        "subject01_t1.hdr",     "subject01_t1.img",     "subject01_true.field", "subject02_seg.hdr",
        "subject02_seg.img",    "subject02_t1.hdr",     "subject02_t1.img",     "subject02_true.field",
        "subject03_seg.hdr",    "subject03_seg.img",    "subject03_t1.hdr",     "subject03_t1.img",
        "subject03_true.field", "subjects_seg.txt",     "subjects_t1.txt"};
    EXPECT_EQ(names, expected);
    for (const auto &n : names) {
        // The length test comes first because size() is unsigned: for a name shorter than four
        // characters, size() - 4 would wrap around to a huge position.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
            continue;  // lists hold absolute paths of their own directory
        EXPECT_EQ(slurp(t1.path() / n), slurp(t2.path() / n)) << n;
    }

    // Identical output alone would also come from a generator that ignores its seed, so seed 8
    // must change the labels, the grey values and the fields.
    PhantomGenerator(smallOptions(8)).writeGroup(t3.path().string(), nullptr);
    for (const char *n : {"common_seg.img", "subject01_seg.img", "subject01_t1.img", "subject01_true.field"})
        EXPECT_NE(slurp(t1.path() / n), slurp(t3.path() / n)) << n;
}

TEST(PhantomGroup, HeadersFilesAndListsMatchTheGrid)
{
    TempDir t;
    PhantomGroupOptions o = smallOptions();
    PhantomGenerator(o).writeGroup(t.path().string(), nullptr);
    const PhantomGrid &g = o.grid;
    // The voxel size follows from the grid: 48 voxels of 5 mm span 240 mm in the plane, and 24
    // slices of 8 mm span 192 mm.
    EXPECT_FLOAT_EQ(g.vx, 5.0f);
    EXPECT_FLOAT_EQ(g.vy, 5.0f);
    EXPECT_FLOAT_EQ(g.vz, 8.0f);

    AnalyzeFileIO io;
    for (const char *stem : {"common_seg", "subject02_seg", "subject02_t1", "seq1_tp3_seg", "seq1_tp3_t1"}) {
        dsr h;
        io.ReadHeaderFile(t.file(std::string(stem) + ".hdr").c_str(), &h);
        EXPECT_EQ(h.hk.sizeof_hdr, 348) << stem;
        EXPECT_EQ(h.dime.dim[0], 4);
        EXPECT_EQ(h.dime.dim[1], 48);
        EXPECT_EQ(h.dime.dim[2], 48);
        EXPECT_EQ(h.dime.dim[3], 24);
        // Analyze data type 2 is unsigned char, which agrees with 8 bits per voxel and with an
        // image file of exactly one byte per voxel, 48 * 48 * 24 = 55296.
        EXPECT_EQ(h.dime.datatype, 2);
        EXPECT_EQ(h.dime.bitpix, 8);
        EXPECT_FLOAT_EQ(h.dime.pixdim[1], 5.0f);
        EXPECT_FLOAT_EQ(h.dime.pixdim[2], 5.0f);
        EXPECT_FLOAT_EQ(h.dime.pixdim[3], 8.0f);
        EXPECT_EQ(fs::file_size(t.file(std::string(stem) + ".img")), 48u * 48u * 24u) << stem;
    }
    // A field file holds nothing but three 4-byte floats per voxel, hence 12 bytes times the voxel
    // count and no room for a header.
    EXPECT_EQ(fs::file_size(t.file("subject03_true.field")), 12u * 48u * 48u * 24u);
    EXPECT_EQ(fs::file_size(t.file("seq1_tp2_true.field")), 12u * 48u * 48u * 24u);

    std::ifstream list(t.file("subjects_seg.txt"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(list, l);)
        lines.push_back(l);
    // Fatal on purpose, since the loop below indexes lines[0] to lines[2].
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fs::path(lines[i]).filename().string(), NumberedName("", "subject", i + 1, "_seg.hdr"));
        EXPECT_TRUE(fs::path(lines[i]).is_absolute());
        EXPECT_TRUE(fs::exists(lines[i]));
    }

    // the preset grids
    const PhantomGrid d = PhantomGrid::defaultSize(), f = PhantomGrid::fullSize();
    // Packs the three sizes into one number so that a single comparison checks them all: 128, 128
    // and 64 become 128128064. This works because Y and Z stay below 1000.
    EXPECT_EQ(d.X * 1000000 + d.Y * 1000 + d.Z, 128128064);
    EXPECT_FLOAT_EQ(d.vx, 1.875f);
    EXPECT_FLOAT_EQ(d.vz, 3.0f);
    EXPECT_EQ(f.X * 1000000 + f.Y * 1000 + f.Z, 256256124);
    EXPECT_FLOAT_EQ(f.vy, 0.9375f);
    EXPECT_FLOAT_EQ(f.vz, 1.5f);
}

TEST(PhantomAnatomyTest, OnlyFiveLabelsWithPlausibleFractionsAndExtent)
{
    PhantomGenerator gen(smallOptions());
    const Grid g(gen.options().grid);
    // Index 0 stands for the common anatomy, and 1 and 2 for subjects, so the same bounds apply to
    // the template and to its deformed versions.
    for (int s = 0; s <= 2; ++s) {
        UCVolume v(s == 0 ? gen.commonLabels() : gen.subjectLabels(s), g.Z, g.X);
        const TissueCounts c = CountTissues(v, g.X, g.Y, g.Z);
        const double n = static_cast<double>(g.X) * g.Y * g.Z;
        EXPECT_EQ(c.other, 0) << "subject " << s;
        EXPECT_GT(c.white / n, 0.04) << s;
        EXPECT_LT(c.white / n, 0.11) << s;
        EXPECT_GT(c.grey / n, 0.025) << s;
        EXPECT_LT(c.grey / n, 0.08) << s;
        // The fractions refer to the whole grid, not to the head. With 55296 voxels these two
        // bounds allow 28 to 331 ventricle voxels.
        EXPECT_GT(c.ventricle / n, 0.0005) << s;
        EXPECT_LT(c.ventricle / n, 0.006) << s;
        EXPECT_GT(c.csf / n, 0.01) << s;
        EXPECT_LT(c.csf / n, 0.06) << s;
        EXPECT_GT(c.background / n, 0.78) << s;

        // The brain spans about 70% of the field of view front to back, fits inside
        // the grid, and the ventricles lie on both sides of the midline.
        int lo = g.X, hi = -1;
        long long ventLeft = 0, ventRight = 0;
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x)
                for (int y = 0; y < g.Y; ++y) {
                    if (v[z][x][y] != 0) {
                        // The range starts inverted, lo at X and hi at -1, so the first labelled
                        // voxel sets both ends. A volume without labels would keep them and give
                        // an extent of (-1 - 48 + 1) / 48 = -1, which fails the check below.
                        lo = std::min(lo, x);
                        hi = std::max(hi, x);
                    }
                    if (v[z][x][y] == 50)
                        (y < g.Y / 2 ? ventLeft : ventRight)++;
                    // All six faces of the grid must be background, which shows that the head is
                    // not cut off by the field of view.
                    if (x == 0 || y == 0 || z == 0 || x == g.X - 1 || y == g.Y - 1 || z == g.Z - 1) {
                        EXPECT_EQ(v[z][x][y], 0);
                    }
                }
        const double extent = (hi - lo + 1) / static_cast<double>(g.X);
        EXPECT_GT(extent, 0.6) << s;
        EXPECT_LT(extent, 0.85) << s;
        // The halves are split along y at Y / 2. Asking for more than a quarter on each side
        // allows some asymmetry but rejects ventricles that lie almost wholly on one side.
        EXPECT_GT(ventLeft, c.ventricle / 4) << s;
        EXPECT_GT(ventRight, c.ventricle / 4) << s;
    }
}

TEST(PhantomAnatomyTest, SameAnatomyOnEveryGrid)
{
    // The anatomy is defined in millimetres: a coarser grid of the same field of
    // view samples the same brain, so the tissue fractions agree closely.
    PhantomGroupOptions coarse = smallOptions(), fine = smallOptions();
    fine.grid = PhantomGrid::withSize(96, 96, 48);
    PhantomGenerator a(coarse), b(fine);
    UCVolume va(a.commonLabels(), 24, 48), vb(b.commonLabels(), 48, 96);
    const TissueCounts ca = CountTissues(va, 48, 48, 24), cb = CountTissues(vb, 96, 96, 48);
    // The fine grid has eight times as many voxels, so only fractions can be compared, not counts.
    const double na = 48.0 * 48 * 24, nb = 96.0 * 96 * 48;
    EXPECT_NEAR(ca.white / na, cb.white / nb, 0.01);
    // The tolerance is tighter than for white matter alone, because a voxel that changes between
    // white and grey matter leaves this sum unchanged.
    EXPECT_NEAR((ca.white + ca.grey + ca.ventricle) / na, (cb.white + cb.grey + cb.ventricle) / nb, 0.005);
    EXPECT_NEAR(ca.ventricle / na, cb.ventricle / nb, 0.001);
}

TEST(PhantomTruth, IdentityTransformReproducesTheCommonAnatomyExactly)
{
    PhantomGroupOptions o = smallOptions();
    // With both the deformation and the affine part at zero, a subject must be the common anatomy
    // itself. The comparisons are therefore exact, and any offset between the two rendering paths
    // would show.
    o.deformationMm = 0.0;
    o.affineScale = 0.0;
    PhantomGenerator gen(o);
    const Grid g(o.grid);
    UCVolume common(gen.commonLabels(), g.Z, g.X), subject(gen.subjectLabels(2), g.Z, g.X);
    FieldVolume f(gen.subjectField(2), g.Z, g.X);
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                ASSERT_EQ(subject[z][x][y], common[z][x][y]);
                ASSERT_EQ(f[z][x][y].x, 0.0f);
                ASSERT_EQ(f[z][x][y].y, 0.0f);
                ASSERT_EQ(f[z][x][y].z, 0.0f);
            }
}

TEST(PhantomTruth, WholeVoxelShiftIsReproducedExactlyAndFixesTheFieldsDirection)
{
    // A subject shifted by whole voxels: v + d is a grid point, where the subject
    // and the common anatomy sample the same anatomical point, so pulling the
    // common anatomy through the true field gives the subject exactly. A field of
    // the opposite direction would be off by twice the shift.
    PhantomGenerator gen(smallOptions());
    const PhantomGrid &pg = gen.options().grid;
    const Grid g(pg);
    // The shift is given in millimetres but the field is in voxels. On this grid 10, -5 and 8 mm
    // become 2, -1 and 1, so the subject's voxel x = 10, y = 10, z = 5 shows what the common
    // anatomy has at 12, 9, 6.
    const SubjectTransform t = SubjectTransform::shift(2 * pg.vx, -1 * pg.vy, 1 * pg.vz);
    UCVolume common(gen.commonLabels(), g.Z, g.X);
    UCVolume subject(gen.render(t, AnatomyState()), g.Z, g.X);
    FieldVolume f(gen.field(t), g.Z, g.X);
    UCVolume warped(WarpLabelVolume(common, f, g.X, g.Y, g.Z), g.Z, g.X);
    long long differing = 0;
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                ASSERT_EQ(f[z][x][y].x, 2.0f);
                ASSERT_EQ(f[z][x][y].y, -1.0f);
                ASSERT_EQ(f[z][x][y].z, 1.0f);
                ASSERT_EQ(warped[z][x][y], subject[z][x][y]) << z << "," << x << "," << y;
                differing += subject[z][x][y] != common[z][x][y];
            }
    // Without this, the exact match above would prove little: if the shift hardly changed the
    // labels, a wrong field could pass as well.
    EXPECT_GT(differing, 1000);  // the shift matters
}

struct TruthCase {
    const char *name;
    double poseDegrees, poseMm;
    double minMoved, maxMoved;  // mean |d| in voxels
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// TruthCase. It makes failure messages show the case's name.
void PrintTo(const TruthCase &c, std::ostream *os)
{
    *os << c.name;
}

class PhantomTruthFields : public ::testing::TestWithParam<TruthCase> {};

TEST_P(PhantomTruthFields, TrueFieldWarpsTheCommonAnatomyOntoTheSubject)
{
    // Subject voxel v shows the anatomy at v + d exactly; the common anatomy holds
    // the anatomy at grid points. Pulling the common anatomy through the field
    // (nearest neighbour) thus reproduces the subject except where a tissue
    // boundary passes between v + d and its nearest grid point. Head poses move
    // the subjects far more, but the same holds, and the head stays in view.
    const TruthCase &c = GetParam();
    PhantomGroupOptions o = smallOptions();
    o.grid = PhantomGrid::withSize(80, 80, 40);  // 3 x 3 x 4.8 mm
    o.poseDegrees = c.poseDegrees;
    o.poseMm = c.poseMm;
    PhantomGenerator gen(o);
    const Grid g(gen.options().grid);
    UCVolume common(gen.commonLabels(), g.Z, g.X);
    for (int s = 1; s <= 2; ++s) {
        UCVolume subject(gen.subjectLabels(s), g.Z, g.X);
        FieldVolume f(gen.subjectField(s), g.Z, g.X);
        UCVolume warped(WarpLabelVolume(common, f, g.X, g.Y, g.Z), g.Z, g.X);

        long long n = 0, same = 0, nearGrid = 0, nearGridSame = 0, inCell = 0;
        double moved = 0.0;
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x)
                for (int y = 0; y < g.Y; ++y) {
                    const Fvector3d d = f[z][x][y];
                    moved += std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
                    ++n;
                    same += warped[z][x][y] == subject[z][x][y];
                    // The point in the common anatomy, in voxel coordinates, that this subject
                    // voxel shows. The order is x, y, z, whereas volumes are indexed z, x, y.
                    const double p[3] = {x + d.x, y + d.y, z + d.z};
                    bool close = true;
                    // Close means within 0.1 voxel of a grid point on every axis: 12.07 is 0.07
                    // from 12 and passes, while 12.4 on any one axis rules the point out.
                    for (double c : p)
                        close = close && std::fabs(c - std::floor(c + 0.5)) < 0.1;
                    if (close) {
                        ++nearGrid;
                        nearGridSame += warped[z][x][y] == subject[z][x][y];
                    }
                    // the subject's label is found among the 8 grid points around v + d
                    bool found = false;
                    // Uses floor and not a plain cast, which rounds towards zero: a coordinate of
                    // -0.3 must fall in the cell starting at -1, not in the one starting at 0.
                    const int bx = static_cast<int>(std::floor(p[0])), by = static_cast<int>(std::floor(p[1])),
                              bz = static_cast<int>(std::floor(p[2]));
                    // The three bits of c choose the corner of the cell: c = 5 adds 1 to x, 0 to y
                    // and 1 to z. Corners outside the grid count as background, and the search
                    // stops at the first match.
                    for (int c = 0; c < 8 && !found; ++c) {
                        const int xi = bx + (c & 1), yi = by + ((c >> 1) & 1), zi = bz + ((c >> 2) & 1);
                        const unsigned char l =
                            (xi >= 0 && xi < g.X && yi >= 0 && yi < g.Y && zi >= 0 && zi < g.Z) ? common[zi][xi][yi]
                                                                                                 : 0;
                        found = l == subject[z][x][y];
                    }
                    inCell += found;
                }
        // Most of the grid is background, so the share of equal voxels can be high even if the
        // tissues fit badly. Dice on white matter and on the ventricles looks at the structures
        // themselves.
        const double dWM = DiceOverlap(warped, subject, g.X, g.Y, g.Z, 250);
        const double dV = DiceOverlap(warped, subject, g.X, g.Y, g.Z, 50);
        // the subject really is moved: a few millimetres (one to two voxels here), or
        // far more with a head pose
        EXPECT_GT(moved / n, c.minMoved) << s;
        EXPECT_LT(moved / n, c.maxMoved) << s;
        long long onBorder = 0;
        for (int z = 0; z < g.Z; ++z)
            for (int x = 0; x < g.X; ++x)
                for (int y = 0; y < g.Y; ++y)
                    if (z == 0 || z == g.Z - 1 || x == 0 || x == g.X - 1 || y == 0 || y == g.Y - 1)
                        onBorder += subject[z][x][y] != 0;
        EXPECT_EQ(onBorder, 0) << s;
        EXPECT_GT(static_cast<double>(same) / n, 0.94) << s;
        // Fatal because the next line divides by this count, and a share taken from a handful of
        // voxels would mean little.
        ASSERT_GT(nearGrid, 100) << s;
        // The bar is higher than for all voxels: here the nearest grid point is less than 0.1
        // voxel away on each axis, so a tissue boundary seldom passes between the two.
        EXPECT_GT(static_cast<double>(nearGridSame) / nearGrid, 0.98) << s;
        EXPECT_GT(static_cast<double>(inCell) / n, 0.995) << s;
        EXPECT_GT(dWM, 0.85) << s;
        EXPECT_GT(dV, 0.8) << s;
    }
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made of characters that are valid in a test name. The displacement bounds grow with the pose:
// 0.8 to 4 voxels without one, 4 to 30 with one.
INSTANTIATE_TEST_SUITE_P(
    Poses, PhantomTruthFields,
    ::testing::Values(TruthCase{"SmallAffineOnly", 0.0, 0.0, 0.8, 4.0}, TruthCase{"HeadPoses", 25.0, 15.0, 4.0, 30.0}),
    [](const ::testing::TestParamInfo<TruthCase> &i) { return std::string(i.param.name); });

TEST(PhantomTruth, SubjectsDifferFromEachOtherAndFromTheAnatomy)
{
    PhantomGenerator gen(smallOptions());
    const Grid g(gen.options().grid);
    // The volumes stay owned here while v holds the raw pointers that MeanPairwiseDice takes, so
    // this vector must outlive the call.
    std::vector<std::unique_ptr<UCVolume>> own;
    std::vector<unsigned char ***> v;
    for (int s = 1; s <= 3; ++s) {
        own.push_back(std::make_unique<UCVolume>(gen.subjectLabels(s), g.Z, g.X));
        v.push_back(own.back()->get());
    }
    const PairwiseDice wm = MeanPairwiseDice(v, g.X, g.Y, g.Z, 250);
    EXPECT_EQ(wm.pairs, 3);
    // The range has two meanings: the lower bound asks that subjects still share an anatomy, the
    // upper one that they are not near copies of each other.
    EXPECT_GT(wm.mean, 0.45);
    EXPECT_LT(wm.mean, 0.9);
}

TEST(PhantomIntensity, GreyValuesFollowTheLabels)
{
    PhantomGroupOptions o = smallOptions();
    o.grid = PhantomGrid::withSize(80, 80, 40);  // ventricles several voxels wide
    PhantomGenerator gen(o);
    const Grid g(gen.options().grid);
    UCVolume labels(gen.subjectLabels(1), g.Z, g.X);
    UCVolume grey(gen.intensityFor(labels, 17), g.Z, g.X);

    // Indexed directly by label; 256 entries cover every value of an unsigned char, so no label
    // needs a range check.
    double sum[256] = {}, cnt[256] = {};
    // Running sums for the correlation of labels and grey values, so that one pass over the volume
    // is enough: l and v alone, their squares and their product.
    double sl = 0, sg = 0, sll = 0, sgg = 0, slg = 0;
    long long n = 0;
    int farMax = 0;
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                const double l = labels[z][x][y], v = grey[z][x][y];
                sum[labels[z][x][y]] += v;
                cnt[labels[z][x][y]] += 1;
                sl += l;
                sg += v;
                sll += l * l;
                sgg += v * v;
                slg += l * v;
                ++n;
                if (x < 2 || y < 2 || z < 2)  // far from the brain
                    farMax = std::max(farMax, static_cast<int>(grey[z][x][y]));
            }
    const double cov = slg / n - (sl / n) * (sg / n);
    // Pearson's coefficient: the covariance divided by the root of the product of both variances.
    // It fits here because brighter tissues also carry larger label values.
    const double r = cov / std::sqrt((sll / n - (sl / n) * (sl / n)) * (sgg / n - (sg / n) * (sg / n)));
    EXPECT_GT(r, 0.9);
    EXPECT_LE(farMax, 5);
    // A label without voxels gives 0 / 0, which is NaN. Every comparison with NaN is false, so a
    // missing tissue fails the checks below instead of passing unnoticed.
    const double wm = sum[250] / cnt[250], gm = sum[150] / cnt[150], csf = sum[10] / cnt[10],
                 vent = sum[50] / cnt[50], bg = sum[0] / cnt[0];
    // means over all voxels of a label include the partial-volume border
    EXPECT_GT(wm, gm + 30);
    EXPECT_GT(gm, csf + 30);
    EXPECT_GT(gm, vent + 30);
    EXPECT_LT(bg, 5);

    // inside a tissue (all six neighbours alike) only bias and noise remain
    double in[256] = {}, inCnt[256] = {};
    // The loops leave out the outermost voxels so that all six neighbours exist.
    for (int z = 1; z + 1 < g.Z; ++z)
        for (int x = 1; x + 1 < g.X; ++x)
            for (int y = 1; y + 1 < g.Y; ++y) {
                const unsigned char l = labels[z][x][y];
                if (labels[z - 1][x][y] == l && labels[z + 1][x][y] == l && labels[z][x - 1][y] == l &&
                    labels[z][x + 1][y] == l && labels[z][x][y - 1] == l && labels[z][x][y + 1] == l) {
                    in[l] += grey[z][x][y];
                    inCnt[l] += 1;
                }
            }
    // These counts must hold first: they rule out a division by zero below and make sure that
    // noise averages out enough for the narrow tolerances. The ventricles are smallest, so they
    // need the fewest voxels.
    ASSERT_GT(inCnt[250], 1000);
    ASSERT_GT(inCnt[150], 50);
    ASSERT_GT(inCnt[50], 10);
    EXPECT_NEAR(in[250] / inCnt[250], 200, 15);
    EXPECT_NEAR(in[150] / inCnt[150], 130, 12);
    EXPECT_NEAR(in[50] / inCnt[50], 40, 8);

    // noise: neighbouring white-matter voxels differ, but not by much
    int differing = 0, pairs = 0;
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y + 1 < g.Y; ++y)
                if (labels[z][x][y] == 250 && labels[z][x][y + 1] == 250 && z > 0 && z + 1 < g.Z) {
                    // Pairs are neighbours along y with white matter on both sides, so a grey
                    // value change between them does not come from a tissue boundary. More than
                    // half must differ, which a constant value per tissue would not give.
                    ++pairs;
                    differing += grey[z][x][y] != grey[z][x][y + 1];
                }
    ASSERT_GT(pairs, 100);
    EXPECT_GT(differing, pairs / 2);

    // another stream gives other noise and bias
    UCVolume other(gen.intensityFor(labels, 18), g.Z, g.X);
    long long changed = 0;
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y)
                changed += other[z][x][y] != grey[z][x][y];
    EXPECT_GT(changed, n / 10);
}

TEST(PhantomSequence, VentriclesGrowAndTheBrainShrinksSlowly)
{
    PhantomGroupOptions o = smallOptions();
    o.grid = PhantomGrid::withSize(64, 64, 32);
    o.timepoints = 4;
    o.sequences = 2;
    PhantomGenerator gen(o);
    const Grid g(o.grid);
    for (int k = 1; k <= 2; ++k) {
        // Starting at -1 lets the first time point pass the strict comparison with any count; from
        // then on each time point needs more ventricle voxels than the one before.
        long long lastVent = -1, firstBrain = 0, lastBrain = 0;
        for (int tp = 1; tp <= 4; ++tp) {
            UCVolume v(gen.sequenceLabels(k, tp), g.Z, g.X);
            const TissueCounts c = CountTissues(v, g.X, g.Y, g.Z);
            EXPECT_GT(c.ventricle, lastVent) << "sequence " << k << " time point " << tp;
            lastVent = c.ventricle;
            const long long brain = c.white + c.grey;
            if (tp == 1)
                firstBrain = brain;
            lastBrain = brain;
        }
        // Only the first and last time points are compared for the brain, so small rounding
        // effects in between do not matter. The loss must be real but stay below 15% over the four
        // time points.
        EXPECT_LT(lastBrain, firstBrain) << k;
        EXPECT_GT(lastBrain, firstBrain * 0.85) << k;
    }
    // the sequences are different subjects of the group's anatomy
    UCVolume a(gen.sequenceLabels(1, 1), g.Z, g.X), b(gen.sequenceLabels(2, 1), g.Z, g.X);
    // Both volumes are first time points, so a difference cannot come from progression: if both
    // sequences used the same subject, the overlap would be 1.
    EXPECT_LT(DiceOverlap(a, b, g.X, g.Y, g.Z, 250), 0.95);
}
