// Small pieces the pairwise engine brought along: contiguous volumes, the
// trilinear sampler and its boundary rule, the Jacobian of a field, and
// writing of shared diagnostic files under a lock.
#include "ContiguousVolume.h"
#include "FieldJacobian.h"
#include "SharedFileLock.h"
#include "TempDir.h"
#include "TrilinearSampling.h"
#include "errors.h"
#include "mvcd.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(ContiguousVolume, RowsAndLinearIndexShareTheData)
{
    ContiguousVolume<int> v(3, 4, 2);
    v.rows()[1][2][3] = 7;
    EXPECT_EQ(v.data()[(1 * 3 + 2) * 4 + 3], 7);
    EXPECT_EQ(v.at(2, 3, 1), 7);
    EXPECT_EQ(v.index(2, 3, 1), static_cast<size_t>((1 * 3 + 2) * 4 + 3));
    ContiguousVolume<int> moved = std::move(v);
    EXPECT_EQ(moved.rows()[1][2][3], 7);
    ContiguousVolume<int> copy(1, 1, 1);
    copy.assignFrom(moved);
    EXPECT_EQ(copy.X(), 3);
    EXPECT_EQ(copy.rows()[1][2][3], 7);
    EXPECT_EQ(copy.at(2, 3, 1), 7);
}

TEST(TrilinearSampling, CellsInsideOnTheLastIndexAndOutside)
{
    const int X = 4, Y = 5, Z = 3;
    EXPECT_EQ(LocateTrilinearCell(1.5f, 2.25f, 0.5f, X, Y, Z).kind, TrilinearCell::Inside);
    // The last index of exactly one axis takes the voxel at the floors.
    EXPECT_EQ(LocateTrilinearCell(3.0f, 2.0f, 1.0f, X, Y, Z).kind, TrilinearCell::OnLastIndex);
    EXPECT_EQ(LocateTrilinearCell(3.4f, 2.0f, 1.0f, X, Y, Z).kind, TrilinearCell::OnLastIndex);
    EXPECT_EQ(LocateTrilinearCell(1.0f, 1.0f, 2.0f, X, Y, Z).kind, TrilinearCell::OnLastIndex);
    // Two last indices, a negative position, beyond the volume, not a number.
    EXPECT_EQ(LocateTrilinearCell(3.0f, 4.0f, 1.0f, X, Y, Z).kind, TrilinearCell::Outside);
    EXPECT_EQ(LocateTrilinearCell(-0.2f, 1.0f, 1.0f, X, Y, Z).kind, TrilinearCell::Outside);
    EXPECT_EQ(LocateTrilinearCell(4.0f, 1.0f, 1.0f, X, Y, Z).kind, TrilinearCell::Outside);
    EXPECT_EQ(LocateTrilinearCell(1e30f, 1.0f, 1.0f, X, Y, Z).kind, TrilinearCell::Outside);
    EXPECT_EQ(LocateTrilinearCell(std::nanf(""), 1.0f, 1.0f, X, Y, Z).kind, TrilinearCell::Outside);
}

TEST(TrilinearSampling, GreyWarpInterpolatesCapsAndTruncates)
{
    const int X = 4, Y = 4, Z = 4;
    UCVolume img(UCalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                img[z][x][y] = static_cast<unsigned char>(10 * x + y + 100 * (z == 3));
    FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
    field[1][1][1] = {0.5f, 0.25f, 0.0f};  // (1.5, 1.25, 1): 15 + 1.25 = 16.25 -> 16
    field[1][2][2] = {1.0f, 0.0f, 0.0f};   // x = 3, the last index: voxel (3, 2, 1) = 32
    field[1][1][2] = {2.0f, 1.7f, 0.0f};   // x = 3 and y = 3.7: two last indices -> 0
    field[2][1][1] = {0.0f, 0.0f, 0.5f};   // z = 2.5 blends 11 and 111 -> 61
    field[0][0][0] = {-0.5f, 0.0f, 0.0f};  // below 0 -> 0
    UCVolume out(UCalloc3d(X, Y, Z), Z, X);
    RewarpTrilinear(img, field, out, X, Y, Z);
    EXPECT_EQ(out[1][1][1], 16);
    EXPECT_EQ(out[1][2][2], 32);
    EXPECT_EQ(out[1][1][2], 0);
    EXPECT_EQ(out[2][1][1], 61);
    EXPECT_EQ(out[0][0][0], 0);
    EXPECT_EQ(out[0][0][1], 1); // zero displacement copies
}

TEST(FieldJacobian, DeterminantsOfKnownMaps)
{
    const int N = 6;
    FieldVolume f(Fvector3dalloc3d(N, N, N), N, N);
    EXPECT_DOUBLE_EQ(JacobianDeterminant(f, 2, 2, 2, N, N, N), 1.0);
    // Stretch along x by 1.5 and shrink along z by 0.5: det 0.75 everywhere.
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                f[z][x][y] = {0.5f * x, 0.0f, -0.5f * z};
    EXPECT_NEAR(JacobianDeterminant(f, 0, 3, 5, N, N, N), 0.75, 1e-6);
    EXPECT_NEAR(JacobianDeterminant(f, 3, 3, 3, N, N, N), 0.75, 1e-6);
    // A shear keeps volume.
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                f[z][x][y] = {0.3f * y, 0.0f, 0.0f};
    EXPECT_NEAR(JacobianDeterminant(f, 3, 3, 3, N, N, N), 1.0, 1e-6);
    // A fold in the middle slab: x -> -x locally.
    UCVolume mask(UCalloc3d(N, N, N), N, N);
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                f[z][x][y] = {x == 3 ? -4.0f : 0.0f, 0.0f, 0.0f};
                mask[z][x][y] = y < 3;
            }
    // Around x = 3 the x derivative is -2 at x = 2 and +2 at x = 4 (det -1 and 3).
    EXPECT_NEAR(JacobianDeterminant(f, 2, 1, 1, N, N, N), -1.0, 1e-6);
    const FoldingShare all = NonPositiveJacobianShare(f, nullptr, N, N, N);
    EXPECT_EQ(all.voxels, N * N * N);
    EXPECT_EQ(all.folded, N * N); // the slab x = 2
    const FoldingShare masked = NonPositiveJacobianShare(f, mask, N, N, N);
    EXPECT_EQ(masked.voxels, N * N * 3);
    EXPECT_EQ(masked.folded, N * 3);
    EXPECT_DOUBLE_EQ(masked.share(), 1.0 / N);
}

TEST(SharedFileLock, ConcurrentWritersLeaveOneWholeFile)
{
    TempDir tmp;
    const std::string path = tmp.file("shared.bin");
    const std::string other = (tmp.path() / "." / "shared.bin").string(); // the same file, another spelling
    std::vector<std::string> contents;
    for (int t = 0; t < 8; ++t)
        contents.push_back(std::string(200000 + t * 1000, static_cast<char>('a' + t)));
#pragma omp parallel for num_threads(4) schedule(static, 1)
    for (int round = 0; round < 64; ++round)
        WriteSharedFile(round % 2 ? path : other, contents[round % 8]);
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool whole = false;
    for (const std::string &c : contents)
        whole |= got == c;
    EXPECT_TRUE(whole) << got.size();
    EXPECT_THROW(WriteSharedFile(tmp.file("missing/dir/x"), contents[0]), FileError);
}

} // namespace
