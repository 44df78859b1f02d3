// The level driver end to end on tiny groups: the files of every level, the
// warped label volumes, starting fields, numbering, failures, the iteration
// schedule, the three faces (signals, headless, intensity) and thread counts.
#include "Alg_GroupwiseRegistration.h"
#include "Alg_GroupwiseRegistration_noGUI.h"
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "DrivingVoxels.h"
#include "OutputNames.h"
#include "QuickPartners.h"
#include "GroupwiseTestSupport.h"
#include "TempDir.h"
#include "errors.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace gwtest;

namespace {

// The tests reach each level's size as kN >> (2 - level), so 40 gives 10, 20 and 40. The size has
// to divide by 4, because LevelIndex takes every fourth voxel at level 0 and every second one at
// level 1.
constexpr int kN = 40; // subject size of the end-to-end groups: level 0 is 10^3

// Every file of a directory with its bytes.
using Snapshot = std::map<std::string, std::vector<char>>;

// The result files of a directory (fields and warped volumes) with their
// bytes; diagnostic dumps such as "Canny.img" are left out (with several
// threads the last subject to write one is not fixed).
Snapshot TakeSnapshot(const fs::path &dir)
{
    Snapshot s;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // rfind with start position 0 can match at the front of the name alone, so it works as a
        // prefix test. A copy such as "prevna01_deform.Subj2Common" would therefore not count as a
        // result file.
        const bool result = name.rfind("na", 0) == 0 && (name.find("_deform.") != std::string::npos ||
                                                          name.find("_warped.img") != std::string::npos);
        if (e.is_regular_file() && result)
            s[name] = ReadBytes(e.path().string());
    }
    return s;
}

// Runs the engine with a fixed number of OpenMP threads.
class ThreadCount {
public:
    // The old limit is read in the initializer list, before the body changes it. The destructor
    // can then put it back even when the engine throws, and later tests in the same process do not
    // inherit this thread count.
    explicit ThreadCount(int n) : previous_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(previous_); }

private:
    int previous_;
};

// Three levels in dir (working directory, OutputDirectory ""); returns the
// directory's files after each level.
template <typename Engine>
std::vector<Snapshot> RunThreeLevels(Engine &engine, const fs::path &dir, const std::vector<std::string> &headers,
                                     Definition_of_Groupwise d, int threads)
{
    // Both guards live until the function returns, so all three levels share one thread count and
    // one directory. The engine's output names are relative here, which is why the working
    // directory decides where the files land.
    ThreadCount tc(threads);
    ScopedWorkingDirectory cd(dir);
    NameList names(headers);
    std::vector<Snapshot> out;
    // The order matters: a later level starts from the field files its predecessor left in this
    // directory, and it writes its own results under the same names. The snapshot has to be taken
    // right after each level, or the coarser fields would be lost.
    for (int level = 0; level < 3; ++level) {
        SetGroupwiseLevel(d, level);
        // The same engine object runs all three levels, so anything it keeps between calls is
        // exercised as well.
        engine.GroupwiseRegistration_Core(&d, names.get());
        out.push_back(TakeSnapshot(dir));
    }
    return out;
}

// Field file bytes as a flat list.
std::vector<Fvector3d> AsField(const std::vector<char> &bytes)
{
    // The element count comes from the byte count, 12 bytes to a vector: a 10^3 field of 12000
    // bytes gives 1000 vectors. A trailing partial vector would be dropped silently, so the file
    // size has to be checked separately where it matters.
    std::vector<Fvector3d> f(bytes.size() / sizeof(Fvector3d));
    // Copying the bytes avoids reading floats through a char pointer, which could break the
    // alignment and aliasing rules.
    std::memcpy(f.data(), bytes.data(), f.size() * sizeof(Fvector3d));
    return f;
}

// Brain-point mask of a group at one level (every s-th voxel).
std::vector<int> LevelIndex(const std::vector<LabelVolume> &group, int level, int &B)
{
    // The step s is 4, 2, 1 and the edge n is 10, 20, 40 for levels 0, 1, 2. Voxel (3, 5, 7) of
    // level 0 thus takes the full-size label at (12, 20, 28).
    const int s = 1 << (2 - level);
    const int n = kN >> (2 - level);
    // vols owns the reduced volumes while ptrs holds the raw pointers that SetupMaskImage expects.
    // Both must stay alive until that call is done.
    std::vector<std::unique_ptr<UCVolume>> vols;
    std::vector<unsigned char ***> ptrs;
    for (const auto &l : group) {
        vols.push_back(std::make_unique<UCVolume>(UCalloc3d(n, n, n), n, n));
        for (int z = 0; z < n; ++z)
            for (int x = 0; x < n; ++x)
                for (int y = 0; y < n; ++y)
                    (*vols.back())[z][x][y] = l.at(x * s, y * s, z * s);
        ptrs.push_back(vols.back()->get());
    }
    IVolume index(Ialloc3d(n, n, n), n, n);
    // Sized for the extreme case in which every voxel of the level is a brain point.
    std::vector<Ivector3d> bp(static_cast<size_t>(n) * n * n);
    // B receives the returned count, and index tells for each voxel whether it belongs to the
    // mask. The callers treat a negative entry as a voxel outside the brain points.
    B = SetupMaskImage(ptrs.data(), static_cast<int>(ptrs.size()), index, bp.data(), n, n, n, 5);
    // The mask is flattened with the same Flat order that the field files are read in, so entry k
    // of this list and vector k of a field belong to the same voxel.
    std::vector<int> flat(static_cast<size_t>(n) * n * n);
    for (int z = 0; z < n; ++z)
        for (int x = 0; x < n; ++x)
            for (int y = 0; y < n; ++y)
                flat[Flat(x, y, z, n, n)] = index[z][x][y];
    return flat;
}

// Proves that two runs wrote the same files with the same bytes. Equal file counts together with
// every name of a being found in b means that b has no extra file either. An ASSERT in here ends
// this helper but not the calling test, so callers that go on to index the snapshots need their
// own checks.
void ExpectSameSnapshots(const std::vector<Snapshot> &a, const std::vector<Snapshot> &b, const char *what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t level = 0; level < a.size(); ++level) {
        ASSERT_EQ(a[level].size(), b[level].size()) << what << ", level " << level;
        for (const auto &[name, bytes] : a[level]) {
            auto it = b[level].find(name);
            ASSERT_NE(it, b[level].end()) << what << ": " << name << " missing at level " << level;
            // EXPECT_TRUE on the comparison keeps a mismatch readable; EXPECT_EQ would try to
            // print the contents of the byte vectors.
            EXPECT_TRUE(bytes == it->second) << what << ": " << name << " differs at level " << level;
        }
    }
}

// Trilinear sample of a flat field at a real position (zero outside).
Fvector3d Sample(const std::vector<Fvector3d> &f, int n, float px, float py, float pz)
{
    // floor is needed instead of a plain cast because displaced positions can be negative. For px
    // = -0.25 it gives x0 = -1 and fx = 0.75, whereas a cast would give 0 and a negative fraction.
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py)),
              z0 = static_cast<int>(std::floor(pz));
    const float fx = px - x0, fy = py - y0, fz = pz - z0;
    Fvector3d r = {0, 0, 0};
    for (int dz = 0; dz < 2; ++dz)
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy) {
                const int x = x0 + dx, y = y0 + dy, z = z0 + dz;
                // A corner outside the volume adds nothing and the other weights are not scaled
                // up, so values fade to zero across the border. At px = n - 1 exactly, the skipped
                // corner has weight 0 and the border voxel keeps its full value.
                if (x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n)
                    continue;
                // The eight weights sum to 1. For px = 2.25 the corner at x = 2 gets the factor
                // 0.75 and the one at x = 3 gets 0.25, and likewise along y and z.
                const float w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
                const Fvector3d &v = f[Flat(x, y, z, n, n)];
                r.x += w * v.x;
                r.y += w * v.y;
                r.z += w * v.z;
            }
    return r;
}

// ---------------------------------------------------------------------------
// A three-level run of the headless engine on three phantom subjects.

TEST(GroupwiseDriver, ThreeLevelRunWritesTheLevelFilesAndWarpedLabels)
{
    // Inputs and results live in separate directories, so that the count of files in run further
    // down sees nothing but what the engine wrote.
    TempDir in, run;
    const std::vector<LabelVolume> group = PhantomLabels(3, kN);
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    Definition_of_Groupwise d = GroupRecord(kN, kN, kN, 3, 3);
    d.iter[0] = 2; // r = 0, 0.5: the group mean is removed in every iteration
    d.iter[1] = 3; // r = 0, 0.33, 0.67: not in the last one
    d.iter[2] = 2;
    d.search_resolution[2] = 4; // keeps the finest level quick
    Alg_GroupwiseRegistration_noGUI engine;
    testing::internal::CaptureStdout();
    std::vector<Snapshot> levels;
    try {
        levels = RunThreeLevels(engine, run.path(), headers, d, 2);
    } catch (...) {
        // Google Test allows one stdout capture at a time. Without ending it here, an exception
        // from the engine would leave the capture open and the next test that starts one would
        // abort.
        testing::internal::GetCapturedStdout();
        throw;
    }
    const std::string console = testing::internal::GetCapturedStdout();

    // Console of the headless face: reading lines, brain-point total, banner without line break.
    for (const auto &h : headers)
        EXPECT_NE(console.find("reading " + ImagePathFromHeader(h) + "\n"), std::string::npos);
    // 1000 is the full 10 x 10 x 10 grid of level 0, hence the 100 percent.
    EXPECT_NE(console.find("Total brain point number is 1000 (1000-->100.000000%)\n"), std::string::npos);
    EXPECT_NE(console.find("****************iter = 0: (LOW)  resolution = 12  ratio_iteration = 0.000000************"),
              std::string::npos);
    // Level 2 has two iterations, so the second one runs at ratio 1 / 2. By then the search range
    // has shrunk from the 4 set above to 2.
    EXPECT_NE(console.find("****************iter = 1: (HIGH)  resolution = 2  ratio_iteration = 0.500000************"),
              std::string::npos);
    // These two messages must not show up on the headless console.
    EXPECT_EQ(console.find("Processing correspondence detection"), std::string::npos);
    EXPECT_EQ(console.find("in this round"), std::string::npos);

    ASSERT_EQ(levels.size(), 3u);
    for (int level = 0; level < 3; ++level) {
        const int n = kN >> (2 - level);
        // Three 4-byte floats per voxel: 12000, 96000 and 768000 bytes for the three levels.
        const size_t fieldBytes = static_cast<size_t>(n) * n * n * 12;
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE("level " + std::to_string(level) + " subject " + std::to_string(i));
            const Snapshot &s = levels[level];
            ASSERT_EQ(s.count(Subj2CommonFieldName("", i)), 1u);
            ASSERT_EQ(s.count(Common2SubjFieldName("", i)), 1u);
            EXPECT_EQ(s.at(Subj2CommonFieldName("", i)).size(), fieldBytes);
            EXPECT_EQ(s.at(Common2SubjFieldName("", i)).size(), fieldBytes);
            // Warped label volumes belong to the finest level, so the two coarser ones must not
            // leave any.
            EXPECT_EQ(s.count(WarpedImageName(i)), level == 2 ? 1u : 0u);
        }
        // Two fields for each of three subjects make 6 files, and the three warped volumes of the
        // last level bring that to 9.
        EXPECT_EQ(levels[level].size(), level == 2 ? 9u : 6u);
    }
    // The snapshots keep result files and drop everything else. Counting the raw directory entries
    // is what reveals a stray diagnostic dump.
    EXPECT_EQ(std::distance(fs::directory_iterator(run.path()), fs::directory_iterator()), 9)
        << "no other file is written";
    EXPECT_EQ(Subj2CommonFieldName("", 2), "na02_deform.Subj2Common");
    EXPECT_EQ(Common2SubjFieldName("", 3), "na03_deform.Common2Subj");
    EXPECT_EQ(WarpedImageName(1), "na01_warped.img");

    // Fields are zero outside the brain points, and the registration moved something.
    for (int level = 0; level < 3; ++level) {
        int B = 0;
        // The mask is rebuilt from the input labels instead of being taken from the engine, which
        // makes it an independent reference for where vectors may be non-zero.
        const std::vector<int> index = LevelIndex(group, level, B);
        // Absolute values are summed over all subjects and both directions, so opposite
        // displacements cannot cancel. The later check needs just one non-zero vector at this
        // level.
        double moved = 0;
        for (int i = 1; i <= 3; ++i)
            for (const std::string &name : {Subj2CommonFieldName("", i), Common2SubjFieldName("", i)}) {
                const std::vector<Fvector3d> f = AsField(levels[level].at(name));
                for (size_t k = 0; k < f.size(); ++k) {
                    if (index[k] < 0)
                        ASSERT_TRUE(f[k].x == 0 && f[k].y == 0 && f[k].z == 0) << name << " level " << level;
                    else
                        moved += std::fabs(f[k].x) + std::fabs(f[k].y) + std::fabs(f[k].z);
                }
            }
        EXPECT_GT(moved, 0.0) << "level " << level;
    }

    // Levels whose last iteration removed the group mean: the subjects'
    // subject-to-common vectors sum to zero at every brain point.
    for (int level : {0, 2}) {
        std::vector<std::vector<Fvector3d>> s2c;
        for (int i = 1; i <= 3; ++i)
            s2c.push_back(AsField(levels[level].at(Subj2CommonFieldName("", i))));
        // The loop runs over the whole grid. Outside the brain points the three vectors are zero,
        // so the sum holds there trivially. Inside, the small tolerance covers what
        // single-precision rounding leaves after the mean is subtracted.
        for (size_t k = 0; k < s2c[0].size(); ++k) {
            const float sx = s2c[0][k].x + s2c[1][k].x + s2c[2][k].x;
            const float sy = s2c[0][k].y + s2c[1][k].y + s2c[2][k].y;
            const float sz = s2c[0][k].z + s2c[1][k].z + s2c[2][k].z;
            ASSERT_NEAR(sx, 0.0f, 1e-4) << "level " << level << " voxel " << k;
            ASSERT_NEAR(sy, 0.0f, 1e-4);
            ASSERT_NEAR(sz, 0.0f, 1e-4);
        }
    }

    // Warped volumes: the subject's labels pulled through its common-to-subject
    // field, holding only labels of the input.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("subject " + std::to_string(i));
        const std::vector<char> &warped = levels[2].at(WarpedImageName(i));
        ASSERT_EQ(warped.size(), static_cast<size_t>(kN) * kN * kN);
        // This set hides the TempDir of the same name from the outer scope. A warped value that is
        // missing from it would mean that labels had been blended instead of picked.
        const std::set<unsigned char> in(group[i - 1].v.begin(), group[i - 1].v.end());
        for (unsigned char v : ValuesOf(warped))
            EXPECT_EQ(in.count(v), 1u) << int(v);
        // The expected volume is computed from the field file on disk, not from engine memory. The
        // check therefore ties the two written files together: whoever reads the field can
        // reproduce the warped image from it.
        const std::vector<Fvector3d> c2s = AsField(levels[2].at(Common2SubjFieldName("", i)));
        UCVolume labels(UCalloc3d(kN, kN, kN), kN, kN);
        FieldVolume field(Fvector3dalloc3d(kN, kN, kN), kN, kN);
        for (int z = 0; z < kN; ++z)
            for (int x = 0; x < kN; ++x)
                for (int y = 0; y < kN; ++y) {
                    labels[z][x][y] = group[i - 1].at(x, y, z);
                    field[z][x][y] = c2s[Flat(x, y, z, kN, kN)];
                }
        UCVolume expected(WarpLabelVolume(labels, field, kN, kN, kN), kN, kN);
        // Mismatches are counted and judged once, as a check per voxel could print up to 64000
        // failures.
        size_t differ = 0;
        for (int z = 0; z < kN; ++z)
            for (int x = 0; x < kN; ++x)
                for (int y = 0; y < kN; ++y)
                    differ += expected[z][x][y] != static_cast<unsigned char>(warped[Flat(x, y, z, kN, kN)]);
        EXPECT_EQ(differ, 0u);
    }

    // Inverse consistency inside the brain: s2c(v) + c2s(v + s2c(v)) ~ 0.
    double residual = 0, magnitude = 0;
    long count = 0;
    for (int i = 1; i <= 3; ++i) {
        const std::vector<Fvector3d> s2c = AsField(levels[2].at(Subj2CommonFieldName("", i)));
        const std::vector<Fvector3d> c2s = AsField(levels[2].at(Common2SubjFieldName("", i)));
        for (int z = 0; z < kN; ++z)
            for (int x = 0; x < kN; ++x)
                for (int y = 0; y < kN; ++y) {
                    if (group[i - 1].at(x, y, z) <= 10)
                        continue; // brain tissue only
                    // a carries the subject voxel to its place in the common space, and b is the
                    // way back, read at that place. If a = (1.5, 0, 0) and b = (-1.4, 0, 0), the
                    // round trip misses by 0.1 voxel. Sampling c2s at the undisplaced voxel would
                    // compare vectors of two different points.
                    const Fvector3d a = s2c[Flat(x, y, z, kN, kN)];
                    const Fvector3d b = Sample(c2s, kN, x + a.x, y + a.y, z + a.z);
                    const float rx = a.x + b.x, ry = a.y + b.y, rz = a.z + b.z;
                    residual += std::sqrt(rx * rx + ry * ry + rz * rz);
                    magnitude += std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
                    ++count;
                }
    }
    // Guards the two divisions below; without any brain voxel the means would be undefined.
    ASSERT_GT(count, 0);
    const double meanResidual = residual / count, meanMagnitude = magnitude / count;
    std::printf("inverse consistency: mean |s2c + c2s o s2c| = %.4f voxels over %ld brain voxels "
                "(mean |s2c| = %.4f voxels)\n",
                meanResidual, count, meanMagnitude);
    // The two bounds work together. The first limits the error to less than a voxel. The second
    // rules out a run with little motion and no real inverse: if c2s were all zero, the residual
    // would equal the mean displacement and the strict comparison would fail.
    EXPECT_LT(meanResidual, 1.0);
    EXPECT_LT(meanResidual, meanMagnitude);
}

// ---------------------------------------------------------------------------
// Faces and thread counts agree byte for byte.

TEST(GroupwiseDriver, HeadlessSignalFaceAndThreadCountsWriteIdenticalFiles)
{
    // Each run gets its own directory because the file names are the same in all of them.
    // Otherwise one run would overwrite, or even start from, the fields of another.
    TempDir in, headless2, signal2, headless1;
    const std::vector<LabelVolume> group = PhantomLabels(3, kN, 21);
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    Definition_of_Groupwise d = GroupRecord(kN, kN, kN, 3, 2);
    d.iter[2] = 1;
    d.search_resolution[1] = 6;
    d.search_resolution[2] = 4;
    testing::internal::CaptureStdout();
    std::vector<Snapshot> a, b, c;
    {
        // A fresh engine per run, destroyed at the end of its block, keeps state from one run out
        // of the next.
        Alg_GroupwiseRegistration_noGUI e;
        a = RunThreeLevels(e, headless2.path(), headers, d, 2);
    }
    {
        Alg_GroupwiseRegistration e;
        b = RunThreeLevels(e, signal2.path(), headers, d, 2);
    }
    {
        Alg_GroupwiseRegistration_noGUI e;
        c = RunThreeLevels(e, headless1.path(), headers, d, 1);
    }
    testing::internal::GetCapturedStdout();
    // Both comparisons share a, so passing them also makes b and c equal. The engine types differ
    // in the first comparison and the thread counts in the second, which tells the two causes of a
    // mismatch apart.
    ExpectSameSnapshots(a, b, "headless vs signal engine");
    ExpectSameSnapshots(a, c, "two threads vs one thread");
    // Empty snapshots would compare equal too; the count shows that there was something to
    // compare.
    EXPECT_EQ(a[2].size(), 9u);
}

TEST(GroupwiseDriver, IntensityEngineIsIdenticalWithOneAndTwoThreads)
{
    TempDir in, two, one;
    // The levels of this group have edges of 8, 16 and 32 voxels.
    const int N = 32;
    const std::vector<LabelVolume> labels = PhantomLabels(3, N, 5);
    std::vector<LabelVolume> grey;
    for (const auto &l : labels)
        grey.push_back(GreyFromLabels(l));
    const std::vector<std::string> headers = WriteGroup(in.path().string(), grey, "grey");
    Definition_of_Groupwise d = GroupRecord(N, N, N, 3, 2);
    d.iter[2] = 1;
    d.search_resolution[1] = 6;
    d.search_resolution[2] = 4;
    testing::internal::CaptureStdout();
    std::vector<Snapshot> a, b;
    {
        Alg_Intensity_GroupwiseRegistration e;
        a = RunThreeLevels(e, two.path(), headers, d, 2);
        // Asked while the engine is still alive, right after its third level.
        EXPECT_TRUE(e.thresholds().empty()) << "per-level thresholds are released when a level ends";
    }
    {
        Alg_Intensity_GroupwiseRegistration e;
        b = RunThreeLevels(e, one.path(), headers, d, 1);
    }
    testing::internal::GetCapturedStdout();
    ExpectSameSnapshots(a, b, "intensity engine, two threads vs one thread");
    // Needed before a is indexed, because a failed ASSERT inside ExpectSameSnapshots does not stop
    // this test.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].size(), 9u);
    // Something moved at the coarsest level.
    bool nonZero = false;
    // Identical results would also come from an engine that leaves every field at zero, so one
    // moved voxel is required.
    for (const Fvector3d &v : AsField(a[0].at(Subj2CommonFieldName("", 1))))
        nonZero = nonZero || v.x != 0 || v.y != 0 || v.z != 0;
    EXPECT_TRUE(nonZero);
}

TEST(GroupwiseDriver, IntensityEngineRejectsNonSquareSlicesBeforeWriting)
{
    TempDir in, run;
    // The slices measure 40 by 36, and the record below states the same sizes. The rejection is
    // thus caused by the shape and not by a mismatch between the record and the files.
    LabelVolume l{kN, 36, kN, std::vector<unsigned char>(static_cast<size_t>(kN) * 36 * kN, 120)};
    const std::vector<std::string> headers = WriteGroup(in.path().string(), {l, l});
    Definition_of_Groupwise d = GroupRecord(kN, 36, kN, 2, 1);
    SetGroupwiseLevel(d, 0);
    ScopedWorkingDirectory cd(run.path());
    NameList names(headers);
    Alg_Intensity_GroupwiseRegistration e;
    std::vector<QString> lines;
    // Connected before the call, so that even the first status line would be caught. An empty list
    // afterwards shows that the shape is checked before the engine reports any work.
    QObject::connect(&e, &Alg_Intensity_GroupwiseRegistration::sourceChanged,
                     [&](const QString &t) { lines.push_back(t); });
    EXPECT_THROW(e.GroupwiseRegistration_Core(&d, names.get()), std::invalid_argument);
    EXPECT_TRUE(fs::is_empty(run.path()));
    EXPECT_TRUE(lines.empty());
}

// ---------------------------------------------------------------------------
// Starting fields, iteration count 0, numbering, one subject, failures.

TEST(GroupwiseDriver, ZeroIterationsWriteTheStartingFields)
{
    TempDir in, run;
    const std::vector<LabelVolume> group = PhantomLabels(3, kN, 9);
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    ScopedWorkingDirectory cd(run.path());
    NameList names(headers);
    // The last argument sets zero iterations for the levels. The test raises the count for level 0
    // later on, while levels 1 and 2 keep their zero and so expose their starting fields.
    Definition_of_Groupwise d = GroupRecord(kN, kN, kN, 3, 0);
    testing::internal::CaptureStdout();
    Alg_GroupwiseRegistration_noGUI e;

    // Level 0 without iterations: zero fields.
    SetGroupwiseLevel(d, 0);
    e.GroupwiseRegistration_Core(&d, names.get());
    for (int i = 1; i <= 3; ++i)
        for (const std::string &f : {Subj2CommonFieldName("", i), Common2SubjFieldName("", i)}) {
            const std::vector<char> bytes = ReadBytes(f);
            ASSERT_EQ(bytes.size(), 10u * 10 * 10 * 12);
            // Testing bytes is stricter than testing floats: a negative zero equals 0 as a number
            // but has its sign bit set and would fail here.
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) << f;
        }

    // A real level 0, then level 1 without iterations: the up-sampled level-0
    // fields at the level-1 brain points, zero elsewhere.
    d.iter[0] = 2;
    // This run replaces the zero fields written above with real ones, which the next level then
    // has something to inherit from.
    SetGroupwiseLevel(d, 0);
    e.GroupwiseRegistration_Core(&d, names.get());
    for (int i = 1; i <= 3; ++i) {
        // The copies must be made now, because level 1 writes its own fields under these very
        // names.
        fs::copy_file(Subj2CommonFieldName("", i), "prev" + Subj2CommonFieldName("", i));
        fs::copy_file(Common2SubjFieldName("", i), "prev" + Common2SubjFieldName("", i));
    }
    SetGroupwiseLevel(d, 1);
    // If the record did not ask for the files, level 1 would not start from the level-0 fields and
    // the comparison below would test nothing.
    ASSERT_TRUE(d.ReadFieldFromFile);
    e.GroupwiseRegistration_Core(&d, names.get());
    int B = 0;
    const std::vector<int> index = LevelIndex(group, 1, B);
    const int n = 20;
    // Collects the size of the expected vectors, so that a match between two all-zero fields
    // cannot pass as a success.
    double carried = 0;
    for (int i = 1; i <= 3; ++i)
        for (const std::string &f : {Subj2CommonFieldName("", i), Common2SubjFieldName("", i)}) {
            FieldVolume up(Fvector3dalloc3d(n, n, n), n, n);
            // The engine's own reader does the up-sampling from 10^3 to 20^3, with the record
            // still set to level 1. The test therefore checks that the level passes these vectors
            // on unchanged, not the interpolation itself.
            e.OpenDeformationField(("prev" + f).c_str(), up, n, n, n, &d, false);
            const std::vector<Fvector3d> got = ReadFieldList(f, n, n, n);
            for (int z = 0; z < n; ++z)
                for (int x = 0; x < n; ++x)
                    for (int y = 0; y < n; ++y) {
                        const size_t k = Flat(x, y, z, n, n);
                        // The mask is that of level 1, not of level 0: an up-sampled vector that
                        // falls outside the finer brain points has to be dropped.
                        const Fvector3d want = index[k] >= 0 ? up[z][x][y] : Fvector3d{0, 0, 0};
                        // A bitwise comparison, with no tolerance. No iteration ran, so the
                        // vectors must come through without any further arithmetic.
                        ASSERT_EQ(std::memcmp(&got[k], &want, sizeof want), 0) << f << " " << x << "," << y << "," << z;
                        carried += std::fabs(want.x) + std::fabs(want.y) + std::fabs(want.z);
                    }
        }
    EXPECT_GT(carried, 0.0);

    // Level 2 without iterations: warped labels through the up-sampled field.
    for (int i = 1; i <= 3; ++i)
        fs::copy_file(Common2SubjFieldName("", i), "mid" + Common2SubjFieldName("", i));
    SetGroupwiseLevel(d, 2);
    e.GroupwiseRegistration_Core(&d, names.get());
    testing::internal::GetCapturedStdout();
    int B2 = 0;
    const std::vector<int> index2 = LevelIndex(group, 2, B2);
    for (int i = 1; i <= 3; ++i) {
        FieldVolume up(Fvector3dalloc3d(kN, kN, kN), kN, kN);
        e.OpenDeformationField(("mid" + Common2SubjFieldName("", i)).c_str(), up, kN, kN, kN, &d, false);
        UCVolume labels(UCalloc3d(kN, kN, kN), kN, kN);
        for (int z = 0; z < kN; ++z)
            for (int x = 0; x < kN; ++x)
                for (int y = 0; y < kN; ++y) {
                    // Vectors outside the finest brain points are cleared before the warp, as in
                    // the field that the level itself uses. Otherwise labels near the mask border
                    // could be taken from a displaced position.
                    labels[z][x][y] = group[i - 1].at(x, y, z);
                    if (index2[Flat(x, y, z, kN, kN)] < 0)
                        up[z][x][y] = {0, 0, 0};
                }
        UCVolume expected(WarpLabelVolume(labels, up, kN, kN, kN), kN, kN);
        const std::vector<char> warped = ReadBytes(WarpedImageName(i));
        ASSERT_EQ(warped.size(), static_cast<size_t>(kN) * kN * kN);
        for (int z = 0; z < kN; ++z)
            for (int x = 0; x < kN; ++x)
                for (int y = 0; y < kN; ++y)
                    ASSERT_EQ(static_cast<unsigned char>(warped[Flat(x, y, z, kN, kN)]), expected[z][x][y]);
    }
}

TEST(GroupwiseDriver, SubjectsFromTenOnAreNumberedWithoutTheZero)
{
    TempDir in, run;
    std::vector<LabelVolume> group;
    // Eleven small boxes whose lower x edge moves through 4, 5, 6 with s % 3, so the subjects are
    // not all alike. Inside a box the label is 150 where x + y + z divides by 4 and 250 elsewhere:
    // (4, 4, 4) gives 150 and (5, 4, 4) gives 250.
    for (int s = 0; s < 11; ++s) {
        LabelVolume l{16, 16, 16, std::vector<unsigned char>(16 * 16 * 16, 0)};
        for (int z = 4; z < 12; ++z)
            for (int x = 4 + s % 3; x < 12; ++x)
                for (int y = 4; y < 12; ++y)
                    l.v[Flat(x, y, z, 16, 16)] = (x + y + z) % 4 ? 250 : 150;
        group.push_back(std::move(l));
    }
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    ScopedWorkingDirectory cd(run.path());
    NameList names(headers);
    // File names are the subject here, and they are written even with zero iterations, which keeps
    // eleven subjects cheap.
    Definition_of_Groupwise d = GroupRecord(16, 16, 16, 11, 0);
    SetGroupwiseLevel(d, 0);
    Alg_GroupwiseRegistration e;
    e.GroupwiseRegistration_Core(&d, names.get());
    for (const char *name : {"na01_deform.Subj2Common", "na09_deform.Common2Subj", "na10_deform.Subj2Common",
                             "na10_deform.Common2Subj", "na11_deform.Subj2Common", "na11_deform.Common2Subj"}) {
        ASSERT_TRUE(fs::exists(name)) << name;
        // Level 0 of a 16^3 group is 4^3, so each field takes 768 bytes.
        EXPECT_EQ(fs::file_size(name), 4u * 4 * 4 * 12) << name;
    }
    // This name would appear if the zero were put in front of every number instead of padding to
    // two digits.
    EXPECT_FALSE(fs::exists("na010_deform.Subj2Common"));
    // Two fields for each of the eleven subjects; level 0 writes no warped volumes.
    EXPECT_EQ(std::distance(fs::directory_iterator(run.path()), fs::directory_iterator()), 22);
    // Asked from the naming function directly, since this run stops before the level that writes
    // warped images. The directory is put in front of the name as it stands, so it must bring its
    // own slash.
    EXPECT_EQ(WarpedImageName(10), "na10_warped.img");
    EXPECT_EQ(Subj2CommonFieldName("out/", 12), "out/na12_deform.Subj2Common");
}

TEST(GroupwiseDriver, OneSubjectDoesNotMove)
{
    TempDir in, run;
    const std::vector<LabelVolume> group = PhantomLabels(1, kN, 3);
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    ScopedWorkingDirectory cd(run.path());
    NameList names(headers);
    // One subject and three iterations: the registration loop really runs, so fields close to zero
    // are its result and not merely the untouched starting values.
    Definition_of_Groupwise d = GroupRecord(kN, kN, kN, 1, 3);
    SetGroupwiseLevel(d, 0);
    testing::internal::CaptureStdout();
    Alg_GroupwiseRegistration_noGUI e;
    e.GroupwiseRegistration_Core(&d, names.get());
    testing::internal::GetCapturedStdout();
    for (const std::string &f : {Subj2CommonFieldName("", 1), Common2SubjFieldName("", 1)}) {
        const std::vector<Fvector3d> v = ReadFieldList(f, 10, 10, 10);
        // Holds the largest absolute component over the whole field, so a single displaced voxel
        // is enough to fail the bound.
        float largest = 0;
        for (const Fvector3d &x : v)
            largest = std::max({largest, std::fabs(x.x), std::fabs(x.y), std::fabs(x.z)});
        // Only the rounding of the single-precision affine fit (identity) remains.
        EXPECT_LT(largest, 1e-4) << f;
    }
}

TEST(GroupwiseDriver, MissingInputsRaiseFileErrorNamingThePath)
{
    TempDir in, run;
    const std::vector<LabelVolume> group = PhantomLabels(2, kN, 4);
    std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    const std::string missingImage = in.file("subj2.img");
    // The image goes but its header stays. The names handed to the engine are still valid, and the
    // failure arises when the voxel data is opened.
    fs::remove(missingImage);
    ScopedWorkingDirectory cd(run.path());
    Definition_of_Groupwise d = GroupRecord(kN, kN, kN, 2, 1);
    SetGroupwiseLevel(d, 0);
    {
        NameList names(headers);
        Alg_GroupwiseRegistration e;
        try {
            e.GroupwiseRegistration_Core(&d, names.get());
            // Reached when nothing was thrown; FAIL then leaves the test. An exception of another
            // type is not caught here and fails the test as well.
            FAIL() << "a missing subject image must raise FileError";
        } catch (const FileError &err) {
            EXPECT_EQ(err.path(), missingImage);
            EXPECT_NE(std::string(err.what()).find(missingImage), std::string::npos);
        }
    }
    // Subject 1 could be read, yet nothing was written: a failed level leaves no partial results
    // behind.
    EXPECT_TRUE(fs::is_empty(run.path()));
    // A level that reads fields finds none.
    headers[1] = headers[0];
    // Both headers now name the first subject, whose image still exists, so the images load. Level
    // 0 failed before it wrote anything, which makes the field files the next thing to be missing.
    SetGroupwiseLevel(d, 1);
    NameList names(headers);
    Alg_GroupwiseRegistration_noGUI e;
    try {
        e.GroupwiseRegistration_Core(&d, names.get());
        FAIL() << "missing field files must raise FileError";
    } catch (const FileError &err) {
        // The first field asked for is the subject-to-common one of subject 1. The path is
        // relative because the output directory prefix is empty.
        EXPECT_EQ(err.path(), "na01_deform.Subj2Common");
    }
}

// ---------------------------------------------------------------------------
// The iteration schedule as the signal engine reports it.

class RecordingEngine : public Alg_GroupwiseRegistration {
public:
    // Pairs of iteration number and the ratio of the iteration before it, in the order of the
    // calls.
    std::vector<std::pair<int, float>> reselections;

protected:
    void SelectDrivingPoints(int iteration, float previousRatio, ImgAttribute **attributes, int subjectNum,
                             int ***index, Ivector3d *brainPoints, int brainPointNum, int X, int Y, int Z,
                             Definition_of_Groupwise *record, DrivingSet &driving) override
    {
        // Calls with a negative iteration number are passed on but not recorded, so the list holds
        // the selections made during the iterations.
        if (iteration >= 0)
            reselections.push_back({iteration, previousRatio});
        // The override observes and must still forward: the base class does the actual selection
        // into driving, which the rest of the iteration works with.
        Alg_GroupwiseRegistration::SelectDrivingPoints(iteration, previousRatio, attributes, subjectNum, index,
                                                       brainPoints, brainPointNum, X, Y, Z, record, driving);
    }
};

// What one level-0 run reported, copied out so that it outlives the engine and its temporary
// directories.
struct LevelRun {
    std::vector<std::string> lines;
    std::vector<int> progress;
    std::vector<std::pair<int, float>> reselections;
    float finalThreshold = 0;
};

// Runs level 0 with a recording engine and collects its signals through lambdas. The lambdas write
// into the local r, so the connections are made before the run and the engine is gone once the
// function returns. startProgress is the value from which the engine counts on.
LevelRun RunLevelZero(int iterations, int startProgress)
{
    TempDir in, run;
    const std::vector<LabelVolume> group = PhantomLabels(3, kN);
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    ScopedWorkingDirectory cd(run.path());
    NameList names(headers);
    Definition_of_Groupwise d = GroupRecord(kN, kN, kN, 3, iterations);
    SetGroupwiseLevel(d, 0);
    RecordingEngine e;
    LevelRun r;
    QObject::connect(&e, &Alg_GroupwiseRegistration::sourceChanged,
                     [&](const QString &t) { r.lines.push_back(t.toStdString()); });
    QObject::connect(&e, &Alg_GroupwiseRegistration::valueChanged, [&](int v) { r.progress.push_back(v); });
    // Comes after valueChanged is connected, yet the expected progress lists begin one above this
    // value: setting the start is not reported as a step itself.
    e.setProgress(startProgress);
    testing::internal::CaptureStdout();
    e.GroupwiseRegistration_Core(&d, names.get());
    testing::internal::GetCapturedStdout();
    r.reselections = e.reselections;
    // Read after the run, so it is the value that the last iteration left in the engine.
    r.finalThreshold = e.pointSimilarityThreshold();
    return r;
}

TEST(GroupwiseSchedule, TwentyIterationsAtTheLowLevel)
{
    const LevelRun r = RunLevelZero(20, 20);
    std::vector<int> ranges;
    std::vector<std::string> banners;
    for (const std::string &l : r.lines)
        if (l.rfind("****************iter", 0) == 0) {
            banners.push_back(l);
            int it = 0, range = 0;
            float ratio = 0;
            // All three numbers must convert. The level name is literal text in the format, so a
            // banner of another level would stop after the first number and return 1 instead of 3.
            ASSERT_EQ(std::sscanf(l.c_str(),
                                  "****************iter = %d: (LOW)  resolution = %d  ratio_iteration = %f", &it,
                                  &range, &ratio),
                      3)
                << l;
            // ranges has one entry per banner seen so far, which makes its size the expected
            // number and catches skipped or repeated iterations.
            EXPECT_EQ(it, static_cast<int>(ranges.size()));
            EXPECT_NEAR(ratio, it / 20.0, 1e-6);
            ranges.push_back(range);
        }
    // One search range per iteration. It shrinks from 12 to 3 without ever growing, and not in
    // equal steps: it stays at 11 for five iterations.
    EXPECT_EQ(ranges, (std::vector<int>{12, 11, 11, 11, 11, 11, 10, 10, 9, 9, 8, 7, 7, 6, 6, 5, 4, 4, 3, 3}));
    ASSERT_EQ(banners.size(), 20u);
    EXPECT_EQ(banners[0], "****************iter = 0: (LOW)  resolution = 12  ratio_iteration = 0.000000************");
    EXPECT_EQ(banners[19], "****************iter = 19: (LOW)  resolution = 3  ratio_iteration = 0.950000************");

    // Status lines of the level, in order.
    std::vector<std::string> expected = {"Allocating Memory...",
                                         "Prepare the image attribute feature of template and subjects",
                                         "Computing the geometric features using OPENMP", "Select the driving points."};
    // Four lines per iteration after four opening lines make 84 in total. The banners come from
    // the run itself, since their content was checked above; the comparison adds their position
    // among the other lines.
    for (int it = 0; it < 20; ++it) {
        expected.push_back(banners[it]);
        expected.push_back("Determine the correspondence with OPENMP.");
        expected.push_back("Step3. Generate the whole deformation field by Gaussian and interpolate the new subject image. ");
        expected.push_back("Reverse the deformation of last iteration");
    }
    EXPECT_EQ(r.lines, expected);

    // Progress: one step per iteration from the value the dialog set.
    std::vector<int> progress;
    // Starting at 20, twenty iterations report 21 to 40, each value once.
    for (int v = 21; v <= 40; ++v)
        progress.push_back(v);
    EXPECT_EQ(r.progress, progress);

    // Driving voxels are chosen again once the previous ratio exceeds 0.5.
    ASSERT_EQ(r.reselections.size(), 8u);
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(r.reselections[k].first, static_cast<int>(12 + k));
        // Exact equality works because the expected value uses the same single-precision division.
        EXPECT_EQ(r.reselections[k].second, static_cast<float>(11 + k) / 20.0f);
    }
    // The point-similarity threshold of the last iteration.
    EXPECT_EQ(r.finalThreshold, static_cast<float>((1.0f - 19.0f / 20.0f) * 0.8f + 0.001));
}

TEST(GroupwiseSchedule, ReselectionForFiftyAndForFourIterations)
{
    const LevelRun fifty = RunLevelZero(50, 0);
    // With 50 iterations, 25 / 50 is still not above 0.5, so the first selection falls to
    // iteration 27 with 26 / 50. Iterations 27 to 49 are 23.
    ASSERT_EQ(fifty.reselections.size(), 23u);
    EXPECT_EQ(fifty.reselections.front().first, 27);
    EXPECT_EQ(fifty.reselections.front().second, 26.0f / 50.0f);
    EXPECT_EQ(fifty.reselections.back().first, 49);
    EXPECT_EQ(fifty.reselections.back().second, 48.0f / 50.0f);
    // The thresholds depend on the previous ratio alone. Between 0.52 and 0.96, Geom_UP falls from
    // 110 to 9 while GeomBand_UP rises from 106 to 195.
    const Threshold first = LateDrivingThreshold(fifty.reselections.front().second);
    const Threshold last = LateDrivingThreshold(fifty.reselections.back().second);
    EXPECT_EQ(first.Geom_UP, 110);
    EXPECT_EQ(first.GeomBand_UP, 106);
    EXPECT_EQ(last.Geom_UP, 9);
    EXPECT_EQ(last.GeomBand_UP, 195);
    EXPECT_EQ(fifty.progress.size(), 50u);

    // The last of four iterations sees 2 / 4, which does not exceed 0.5, so nothing is selected
    // again. Five is the smallest count that does so: iteration 4 sees 3 / 5, while iteration 3
    // sees 2 / 5.
    EXPECT_TRUE(RunLevelZero(4, 0).reselections.empty());
    const LevelRun five = RunLevelZero(5, 0);
    ASSERT_EQ(five.reselections.size(), 1u);
    EXPECT_EQ(five.reselections[0].first, 4);
}

TEST(GroupwiseSchedule, MidAndHighBanners)
{
    // The banners carry the level's name; the search range starts at 10 and 8.
    TempDir in, run;
    const std::vector<LabelVolume> group = PhantomLabels(3, kN);
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    ScopedWorkingDirectory cd(run.path());
    NameList names(headers);
    Definition_of_Groupwise d = GroupRecord(kN, kN, kN, 3, 1);
    // The finest level runs without iterations, so it prints no banner but still has to write its
    // warped volumes.
    d.iter[2] = 0;
    Alg_GroupwiseRegistration e;
    std::vector<std::string> lines;
    QObject::connect(&e, &Alg_GroupwiseRegistration::sourceChanged,
                     [&](const QString &t) { lines.push_back(t.toStdString()); });
    testing::internal::CaptureStdout();
    for (int level = 0; level < 3; ++level) {
        // The record is moved on before each call, and the same engine and directory serve all
        // levels, so each one finds the fields of the level before.
        SetGroupwiseLevel(d, level);
        e.GroupwiseRegistration_Core(&d, names.get());
    }
    testing::internal::GetCapturedStdout();
    std::vector<std::string> banners;
    for (const std::string &l : lines)
        if (l.rfind("****************", 0) == 0)
            banners.push_back(l);
    EXPECT_EQ(banners, (std::vector<std::string>{
                           "****************iter = 0: (LOW)  resolution = 12  ratio_iteration = 0.000000************",
                           "****************iter = 0: (MID)  resolution = 10  ratio_iteration = 0.000000************"}));
    EXPECT_TRUE(fs::exists(WarpedImageName(3)));
}

// ---------------------------------------------------------------------------
// Parameter block of the headless engine.

TEST(PrintParms, TwelveItemsAndTheOptionalThirteenth)
{
    // Apart from the fields set here, the record keeps its defaults. The expected text below
    // therefore also pins those defaults, such as the image size and the rates.
    Definition_of_Groupwise d;
    d.search_resolution[0] = 12;
    d.search_resolution[1] = 10;
    d.search_resolution[2] = 8;
    d.iter[0] = 20;
    d.iter[1] = 21;
    d.iter[2] = 22;
    d.SubjectNumber = 4;
    Alg_GroupwiseRegistration_noGUI e;
    testing::internal::CaptureStdout();
    e.PrintParms(&d);
    const std::string out = testing::internal::GetCapturedStdout();
    // Compared byte for byte, so leading spaces, blank lines and the six decimals of the numbers
    // are part of the requirement.
    const std::string expected = "##################################################################\n"
                                 "#############Print Parameters ####################################\n"
                                 " search_resolution = (12 10 8)\n"
                                 " iter = 20 21 22\n Deform_RATE=0.050000 0.050000 0.050000\n"
                                 " Affine_Degree=0.200000\n MatchingDegreeOfMdlOnImgEdge=0.600000\n"
                                 " Point similarity = 0.800000\n"
                                 " smoothFactor=0.500000\n"
                                 " Image Size = 256x256x124\n"
                                 " DfmSmthCoeff=0.500000, DfmSmthTimes=1\n\n"
                                 " ConfidenceOnLastDeformation=1.000000\n"
                                 "Subject Prefix is na\n"
                                 "Overall subject number is 4\n"
                                 "initial subject id is 1\n";
    EXPECT_EQ(out, expected);
    d.OriginalImageInput = true;
    testing::internal::CaptureStdout();
    e.PrintParms(&d);
    const std::string with = testing::internal::GetCapturedStdout();
    std::string expectedWith = expected;
    // The optional line belongs right before the subject count. Inserting it into the first text
    // shows that the flag changes nothing else.
    expectedWith.insert(expectedWith.find("Overall subject"), "Subject original image hasve been involved.\n");
    EXPECT_EQ(with, expectedWith);

    // The signal engine accepts the same call but leaves stdout empty.
    Alg_GroupwiseRegistration signal;
    testing::internal::CaptureStdout();
    signal.PrintParms(&d);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace

// ---------------------------------------------------------------------------
// Quick mode: a few partners per subject and iteration.

TEST(QuickPartners, WindowOfKOthersThatMeetsEveryPairInTurn)
{
    // S is the group size and K the number of partners per subject and iteration.
    struct Case {
        int S, K;
    };
    for (const Case c : {Case{9, 4}, Case{7, 4}, Case{16, 4}, Case{6, 2}}) {
        for (int level = 0; level < 3; ++level)
            for (int i = 0; i < c.S; ++i) {
                std::vector<int> met(static_cast<size_t>(c.S), 0);
                // The others divided by K, rounded up: 8 others with K = 4 need 2 rounds, 6 need
                // 2, 15 need 4, and 5 others with K = 2 need 3.
                const int rounds = (c.S - 1 + c.K - 1) / c.K;
                for (int it = 0; it < rounds; ++it) {
                    std::vector<char> partner;
                    ChooseQuickPartners(i, c.S, c.K, it, level, partner);
                    ASSERT_EQ(partner.size(), static_cast<size_t>(c.S));
                    // A subject must not be its own partner.
                    EXPECT_EQ(partner[i], 0);
                    int n = 0;
                    for (int j = 0; j < c.S; ++j) {
                        n += partner[j] ? 1 : 0;
                        met[j] += partner[j] ? 1 : 0;
                    }
                    // Exactly K partners in every round, also where K does not divide the number
                    // of others. With S = 7 and K = 4, two rounds make 8 choices among 6 others,
                    // so some are met twice.
                    EXPECT_EQ(n, c.K) << "S " << c.S << " i " << i << " it " << it;
                }
                for (int j = 0; j < c.S; ++j)
                    if (j != i)
                        EXPECT_GE(met[j], 1) << "S " << c.S << " K " << c.K << ": " << i << " never meets " << j;
            }
    }
    // A group no larger than K + 1 compares with every other subject, and K 0 means all.
    for (const auto [S, K] : {std::pair{5, 4}, std::pair{3, 4}, std::pair{9, 0}}) {
        // Here the window covers the whole group: four others for K = 4, two others for K = 4, and
        // K = 0 for no limit. Everyone but subject 1 itself must be marked.
        std::vector<char> partner;
        ChooseQuickPartners(1, S, K, 3, 2, partner);
        for (int j = 0; j < S; ++j)
            EXPECT_EQ(partner[j] != 0, j != 1) << "S " << S << " K " << K;
    }
}

TEST(GroupwiseDriver, QuickModeIsIdenticalWithOneAndTwoThreadsAndDiffersFromTheFullMode)
{
    TempDir in, two, one, full;
    // Six subjects is the smallest group in which four partners leave someone out. With five, the
    // quick mode would compare all pairs just as the full mode does.
    const int N = kN, S = 6;
    const std::vector<LabelVolume> group = PhantomLabels(S, N, 11);
    const std::vector<std::string> headers = WriteGroup(in.path().string(), group);
    Definition_of_Groupwise d = GroupRecord(N, N, N, S, 2);
    d.iter[2] = 1;
    d.search_resolution[1] = 6;
    d.search_resolution[2] = 4;
    Definition_of_Groupwise q = d;
    GroupwiseSettings quick;
    quick.iterations = 2;
    quick.quick = true;
    FillGroupwiseDefinition(q, quick, N, N, N, S);
    // Repeated after the fill, so that both records have the same short schedule and search ranges
    // whatever the fill puts there. The difference found at the end then comes from the partners.
    q.iter[2] = 1;
    q.search_resolution[1] = 6;
    q.search_resolution[2] = 4;
    // Checks that the two records really select different modes; otherwise the last comparison
    // would say nothing.
    ASSERT_EQ(q.QuickPartners, kQuickPartners);
    ASSERT_EQ(d.QuickPartners, 0) << "the full mode is the default";
    testing::internal::CaptureStdout();
    std::vector<Snapshot> a, b, c;
    {
        Alg_GroupwiseRegistration_noGUI e;
        a = RunThreeLevels(e, two.path(), headers, q, 2);
    }
    {
        Alg_GroupwiseRegistration_noGUI e;
        b = RunThreeLevels(e, one.path(), headers, q, 1);
    }
    {
        Alg_GroupwiseRegistration_noGUI e;
        c = RunThreeLevels(e, full.path(), headers, d, 2);
    }
    testing::internal::GetCapturedStdout();
    ExpectSameSnapshots(a, b, "quick mode, two threads vs one thread");
    // Two fields and one warped volume per subject, 18 files.
    ASSERT_EQ(a[2].size(), static_cast<size_t>(3 * S));
    // With 5 others and 4 partners the quick mode leaves some pairs out at
    // each iteration, so its fields are not those of the full mode.
    const std::string f = Subj2CommonFieldName("", 1);
    // Compared at level 0, where both modes start from zero fields, so the difference arises in
    // the iterations of this level.
    EXPECT_FALSE(a[0].at(f) == c[0].at(f));
    bool nonZero = false;
    // A field that differs from the full mode could still be all zeros, so some motion is required
    // as well.
    for (const Fvector3d &v : AsField(a[0].at(f)))
        nonZero = nonZero || v.x != 0 || v.y != 0 || v.z != 0;
    EXPECT_TRUE(nonZero) << "the quick mode still moves the subjects";
}
