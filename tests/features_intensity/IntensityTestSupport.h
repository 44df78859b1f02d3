// Fixtures shared by the intensity feature suites: a temporary working
// directory (the edge detection writes its dumps there), tiny volumes built in
// code, and the brain-point list the groupwise mask step would build.
#pragma once

#include "ProcessScope.h"
#include "TempDir.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <vector>

// Runs each test inside a fresh temporary directory.
class InWorkingDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        cwd_ = std::make_unique<ScopedWorkingDirectory>(dir_.path());
    }
    void TearDown() override { cwd_.reset(); }

    TempDir dir_;
    std::unique_ptr<ScopedWorkingDirectory> cwd_;
};

// Brain points: every voxel within Chebyshev distance e of a non-zero voxel,
// numbered in [z][x][y] order; index holds the number, -1 elsewhere.
struct BrainPoints {
    std::vector<Ivector3d> points;
    int ***index = nullptr;
    int X = 0, Y = 0, Z = 0;

    BrainPoints(unsigned char ***v, int X_, int Y_, int Z_, int e = 5) : X(X_), Y(Y_), Z(Z_)
    {
        index = Ialloc3d(X, Y, Z);
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    bool near = false;
                    for (int dz = std::max(0, z - e); dz <= std::min(Z - 1, z + e) && !near; ++dz)
                        for (int dx = std::max(0, x - e); dx <= std::min(X - 1, x + e) && !near; ++dx)
                            for (int dy = std::max(0, y - e); dy <= std::min(Y - 1, y + e) && !near; ++dy)
                                near = v[dz][dx][dy] != 0;
                    if (near) {
                        index[z][x][y] = static_cast<int>(points.size());
                        points.push_back({x, y, z});
                    } else {
                        index[z][x][y] = -1;
                    }
                }
    }
    ~BrainPoints() { Ifree3d(index, Z, X); }
    BrainPoints(const BrainPoints &) = delete;
    BrainPoints &operator=(const BrainPoints &) = delete;
    int count() const { return static_cast<int>(points.size()); }
    Ivector3d *data() { return points.data(); }
};

// Ellipsoid of two intensities: outer shell `outer`, inner core `inner`,
// centred in the volume; `shift` moves the centre along x (another subject).
inline unsigned char ***MakeEllipsoidPhantom(int X, int Y, int Z, unsigned char outer, unsigned char inner,
                                             double shift = 0.0)
{
    unsigned char ***v = UCalloc3d(X, Y, Z);
    const double cx = (X - 1) / 2.0 + shift, cy = (Y - 1) / 2.0, cz = (Z - 1) / 2.0;
    const double ax = X * 0.33, ay = Y * 0.3, az = Z * 0.3;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const double q = (x - cx) * (x - cx) / (ax * ax) + (y - cy) * (y - cy) / (ay * ay)
                                 + (z - cz) * (z - cz) / (az * az);
                if (q <= 0.35)
                    v[z][x][y] = inner;
                else if (q <= 1.0)
                    v[z][x][y] = outer;
            }
    return v;
}
