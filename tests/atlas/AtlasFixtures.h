// Tiny grey-value "heads" for group-mean runs through the bundled tools: a
// bright ellipsoid with a brighter off-centre core and a dark ventricle, edges
// ramped over about two voxels so the demons program sees gradients. Each
// subject is shifted and stretched a little.
#pragma once

#include "AnalyzeFileIO.h"
#include "TempDir.h"
#include "common.h"
#include "mvcd.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct HeadShape {
    float shiftX = 0.0f, shiftY = 0.0f, stretch = 1.0f;
};

constexpr int kHeadX = 24, kHeadY = 24, kHeadZ = 12;

inline double Ramp(double r, double radius)
{
    // 1 inside, 0 outside, linear over two voxels of the radius.
    return std::clamp((1.0 - r) * radius / 2.0 + 0.5, 0.0, 1.0);
}

inline unsigned char HeadValue(const HeadShape &s, int x, int y, int z)
{
    const double cx = 0.5 * (kHeadX - 1) + s.shiftX, cy = 0.5 * (kHeadY - 1) + s.shiftY, cz = 0.5 * (kHeadZ - 1);
    const double rx = 0.38 * kHeadX * s.stretch, ry = 0.34 * kHeadY, rz = 0.40 * kHeadZ;
    auto radius = [&](double ox, double oy, double sx, double sy, double sz) {
        const double dx = (x - cx - ox) / sx, dy = (y - cy - oy) / sy, dz = (z - cz) / sz;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    double v = 110.0 * Ramp(radius(0, 0, rx, ry, rz), rx);
    v += 100.0 * Ramp(radius(-0.1 * rx, 0.15 * ry, 0.5 * rx, 0.45 * ry, 0.6 * rz), 0.5 * rx);
    v -= 90.0 * Ramp(radius(0.25 * rx, -0.1 * ry, 0.2 * rx, 0.15 * ry, 0.3 * rz), 0.2 * rx);
    return static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
}

// Writes <path>.hdr / <path>.img (voxel size 1 x 1 x 2 mm); returns the header path.
inline std::string WriteHead(const std::string &path, const HeadShape &s)
{
    UCVolume v(UCalloc3d(kHeadX, kHeadY, kHeadZ), kHeadZ, kHeadX);
    for (int z = 0; z < kHeadZ; ++z)
        for (int x = 0; x < kHeadX; ++x)
            for (int y = 0; y < kHeadY; ++y)
                v[z][x][y] = HeadValue(s, x, y, z);
    const std::string hdr = path + ".hdr";
    AnalyzeFileIO io;
    io.WriteHeaderFile(hdr.c_str(), "CHAR", kHeadY, kHeadX, kHeadZ, 1.0f, 1.0f, 2.0f);
    WriteUCImg((path + ".img").c_str(), v, kHeadX, kHeadY, kHeadZ);
    return hdr;
}

inline std::vector<unsigned char> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> FileNames(const std::filesystem::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary folder with the subjects in inputs/ and an empty run/ folder.
struct HeadGroup {
    TempDir dir;
    std::vector<std::string> headers;
    std::vector<std::string> store;
    std::vector<char *> names;

    explicit HeadGroup(const std::vector<HeadShape> &shapes)
    {
        std::filesystem::create_directories(inputs());
        std::filesystem::create_directories(run());
        for (size_t i = 0; i < shapes.size(); ++i)
            headers.push_back(WriteHead((inputs() / ("head" + std::to_string(i + 1))).string(), shapes[i]));
        store = headers;
        for (auto &s : store)
            names.push_back(s.data());
    }
    std::filesystem::path inputs() const { return dir.path() / "inputs"; }
    std::filesystem::path run() const { return dir.path() / "run"; }
};

inline std::vector<HeadShape> ThreeHeads()
{
    return {{0.0f, 0.0f, 1.0f}, {1.5f, -1.0f, 1.08f}, {-1.0f, 1.2f, 0.93f}};
}
