// Small phantom sequences written to disk for the longitudinal tests, and
// helpers to run the engines quietly in a working directory.
#pragma once

#include "GroupwiseTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lgtest {

using gwtest::LabelVolume;

// K sequences of T time points on a cubic grid of size N: sequence k is its own
// deformation of one anatomy, its time points a growing atrophy of it.
inline std::vector<std::vector<LabelVolume>> PhantomSequences(int K, int T, int N, uint64_t seed = 5)
{
    PhantomGroupOptions o;
    o.grid = PhantomGrid::withSize(N, N, N);
    o.subjects = 0;
    o.sequences = K;
    o.timepoints = T;
    o.seed = seed;
    PhantomGenerator gen(o);
    std::vector<std::vector<LabelVolume>> out(static_cast<size_t>(K));
    for (int k = 1; k <= K; ++k)
        for (int t = 1; t <= T; ++t) {
            UCVolume v(gen.sequenceLabels(k, t), N, N);
            LabelVolume l{N, N, N, std::vector<unsigned char>(static_cast<size_t>(N) * N * N)};
            for (int z = 0; z < N; ++z)
                for (int x = 0; x < N; ++x)
                    for (int y = 0; y < N; ++y)
                        l.v[gwtest::Flat(x, y, z, N, N)] = v[z][x][y];
            out[k - 1].push_back(std::move(l));
        }
    return out;
}

// Writes <dir>/<stem>.hdr/.img with the given voxel size; returns the header path.
inline std::string WriteVolume(const std::string &dir, const std::string &stem, const LabelVolume &l,
                               float vx = 1.0f, float vy = 1.0f, float vz = 1.0f)
{
    AnalyzeFileIO io;
    const std::string hdr = dir + "/" + stem + ".hdr";
    io.WriteHeaderFile(hdr.c_str(), "CHAR", l.X, l.Y, l.Z, vx, vy, vz);
    FileHandle f((dir + "/" + stem + ".img").c_str(), "wb");
    f.writeExactly(l.v.data(), l.v.size());
    f.finish();
    return hdr;
}

// Writes sequence k's time point t as s<k>_t<t>; returns the header paths per sequence.
inline std::vector<std::vector<std::string>> WriteSequences(const std::string &dir,
                                                           const std::vector<std::vector<LabelVolume>> &seqs,
                                                           float vx = 1.0f, float vy = 1.0f, float vz = 1.0f)
{
    std::vector<std::vector<std::string>> out;
    for (size_t k = 0; k < seqs.size(); ++k) {
        out.emplace_back();
        for (size_t t = 0; t < seqs[k].size(); ++t)
            out.back().push_back(WriteVolume(dir, "s" + std::to_string(k + 1) + "_t" + std::to_string(t + 1),
                                             seqs[k][t], vx, vy, vz));
    }
    return out;
}

// Runs f with standard output captured (the engines print a great deal).
template <typename F>
void Quietly(F &&f)
{
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
}

inline std::vector<char> Bytes(const std::filesystem::path &p)
{
    return gwtest::ReadBytes(p.string());
}

} // namespace lgtest
