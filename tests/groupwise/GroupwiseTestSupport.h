// Helpers of the groupwise engine tests: tiny label groups written to disk,
// a working-directory guard, raw file readers and small volume builders.
#pragma once

#include "AnalyzeFileIO.h"
#include "GroupwiseSettings.h"
#include "Phantom.h"
#include "ProcessScope.h"
#include "common.h"
#include "mvcd.h"

#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace gwtest {

inline std::vector<char> ReadBytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A raw field file (no header) as a flat list in file order ([z][x][y]).
inline std::vector<Fvector3d> ReadFieldList(const std::string &path, int X, int Y, int Z)
{
    const std::vector<char> bytes = ReadBytes(path);
    const size_t n = static_cast<size_t>(X) * Y * Z;
    if (bytes.size() != n * sizeof(Fvector3d))
        throw std::runtime_error("unexpected size of " + path);
    std::vector<Fvector3d> out(n);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

inline size_t Flat(int x, int y, int z, int X, int Y)
{
    return (static_cast<size_t>(z) * X + x) * Y + y;
}

// A label volume held as a flat vector in [z][x][y] order.
struct LabelVolume {
    int X = 0, Y = 0, Z = 0;
    std::vector<unsigned char> v;
    unsigned char at(int x, int y, int z) const { return v[Flat(x, y, z, X, Y)]; }
};

// Writes <dir>/<stem>.hdr and .img for a flat [z][x][y] volume; returns the header path.
// Labels of an N x N x N block pulled through a common-to-subject field
// (nearest voxel; 0 outside).
inline std::vector<unsigned char> PullLabelsNearest(const std::vector<unsigned char> &labels,
                                                    const std::vector<Fvector3d> &c2s, int N)
{
    std::vector<unsigned char> out(labels.size(), 0);
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y) {
                const Fvector3d d = c2s[Flat(x, y, z, N, N)];
                const int px = static_cast<int>(std::floor(x + d.x + 0.5f));
                const int py = static_cast<int>(std::floor(y + d.y + 0.5f));
                const int pz = static_cast<int>(std::floor(z + d.z + 0.5f));
                if (px >= 0 && px < N && py >= 0 && py < N && pz >= 0 && pz < N)
                    out[Flat(x, y, z, N, N)] = labels[Flat(px, py, pz, N, N)];
            }
    return out;
}

// The voxels where two label blocks differ.
inline size_t Disagreement(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    size_t n = 0;
    for (size_t k = 0; k < a.size(); ++k)
        n += a[k] != b[k];
    return n;
}

inline std::string WriteAnalyze(const std::string &dir, const std::string &stem, const LabelVolume &vol)
{
    UCVolume v(UCalloc3d(vol.X, vol.Y, vol.Z), vol.Z, vol.X);
    for (int z = 0; z < vol.Z; ++z)
        for (int x = 0; x < vol.X; ++x)
            for (int y = 0; y < vol.Y; ++y)
                v[z][x][y] = vol.at(x, y, z);
    const std::string hdr = dir + "/" + stem + ".hdr";
    AnalyzeFileIO io;
    io.WriteHeaderFile(hdr.c_str(), "CHAR", vol.X, vol.Y, vol.Z, 1.0f, 1.0f, 1.0f);
    WriteUCImg((dir + "/" + stem + ".img").c_str(), v, vol.X, vol.Y, vol.Z);
    return hdr;
}

// Label volumes of a small phantom group (cubic grid of size N, deterministic).
inline std::vector<LabelVolume> PhantomLabels(int subjects, int N, uint64_t seed = 7)
{
    PhantomGroupOptions o;
    o.grid = PhantomGrid::withSize(N, N, N);
    o.subjects = subjects;
    o.seed = seed;
    o.deformationMm = 5.0;
    o.affineScale = 1.0;
    PhantomGenerator gen(o);
    std::vector<LabelVolume> out;
    for (int s = 1; s <= subjects; ++s) {
        UCVolume v(gen.subjectLabels(s), N, N);
        LabelVolume l{N, N, N, std::vector<unsigned char>(static_cast<size_t>(N) * N * N)};
        for (int z = 0; z < N; ++z)
            for (int x = 0; x < N; ++x)
                for (int y = 0; y < N; ++y)
                    l.v[Flat(x, y, z, N, N)] = v[z][x][y];
        out.push_back(std::move(l));
    }
    return out;
}

// Grey values made from labels: a value per tissue plus a smooth ramp.
inline LabelVolume GreyFromLabels(const LabelVolume &l)
{
    LabelVolume g = l;
    for (int z = 0; z < l.Z; ++z)
        for (int x = 0; x < l.X; ++x)
            for (int y = 0; y < l.Y; ++y) {
                int base = 0;
                switch (l.at(x, y, z)) {
                case 250: base = 200; break;
                case 150: base = 120; break;
                case 50: base = 40; break;
                case 10: base = 25; break;
                default: base = 5; break;
                }
                const int ramp = (x + 2 * y + 3 * z) % 17 / 4 + x / 8;
                g.v[Flat(x, y, z, l.X, l.Y)] = static_cast<unsigned char>(std::min(255, base + ramp));
            }
    return g;
}

// Writes a group as na_subjNN.hdr/.img into dir; returns the header paths.
inline std::vector<std::string> WriteGroup(const std::string &dir, const std::vector<LabelVolume> &group,
                                           const std::string &stem = "subj")
{
    std::vector<std::string> headers;
    for (size_t i = 0; i < group.size(); ++i)
        headers.push_back(WriteAnalyze(dir, stem + std::to_string(i + 1), group[i]));
    return headers;
}

// The record as the groupwise dialog fills it, with few iterations.
inline Definition_of_Groupwise GroupRecord(int X, int Y, int Z, int subjects, int iterations)
{
    Definition_of_Groupwise d;
    GroupwiseSettings s;
    s.iterations = iterations;
    FillGroupwiseDefinition(d, s, X, Y, Z, subjects);
    return d;
}

// Mutable C strings for the engines' char** interface.
struct NameList {
    explicit NameList(const std::vector<std::string> &names) : store(names)
    {
        for (auto &n : store)
            ptrs.push_back(n.data());
    }
    char **get() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char *> ptrs;
};

inline std::set<unsigned char> ValuesOf(const std::vector<char> &bytes)
{
    std::set<unsigned char> s;
    for (char c : bytes)
        s.insert(static_cast<unsigned char>(c));
    return s;
}

} // namespace gwtest
