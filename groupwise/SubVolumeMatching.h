// Sub-volume matching of correspondence detection: how well the neighbourhood
// of subject i's driving voxel, moved by a candidate offset, matches subject j.
//
// The sampled neighbours are gathered once per driving voxel (their current
// common-space positions, Gaussian weights and attribute vectors do not depend
// on the offset or on subject j). What subject j shows at a common-space brain
// point comes from a "pulled-back" source: either looked up on demand through
// j's common-to-subject displacement, or read from a table of the same
// lookups made once per correspondence step (the displacements do not change
// during it). The rule for one sample lives here once; the single match below
// and the candidate search (CorrespondenceSearch.h) both use it.
#pragma once

#include "GaussianWeights.h"
#include "Groupwise_Def.h"
#include "VoxelNeighbourhood.h"
#include "mvcd.h"

#include <algorithm>
#include <vector>

// One sampled neighbour: its current common-space position, its Gaussian
// weight and its attribute vector in subject i.
struct SubVolumeSample {
    float bx, by, bz;
    float g;
    ImgAttribute a;
    bool edge; // a.Edge != 0: the sample adds min(1.2 U, 0.99), at most 0.99
};

// The voxel a sample at coordinate b (one axis) moves to under offset o.
inline int MovedCoordinate(float b, float g, float o)
{
    return RoundHalfUp(b + g * o);
}

// What the common-space voxel (qx, qy, qz), brain point k, shows of subject j:
// the attribute vector of j at R = Q + c2s_j[k] rounded to the nearest voxel
// (as every other position of the search is), or nothing (nullptr) when R
// leaves the volume or the brain points. Truncating here instead would read
// subject j one voxel low wherever its displacement is slightly negative: the
// search then pulls the whole group along every axis, and even a group of
// identical subjects drifts away from where it started.
template <class Index>
class PulledOnDemand {
public:
    PulledOnDemand(const ImgAttribute *attr_j, const Fvector3d *c2s_j, const Index &index, int X, int Y, int Z)
        : attr_(attr_j), c2s_(c2s_j), index_(index), X_(X), Y_(Y), Z_(Z)
    {
    }
    const ImgAttribute *at(int k, int qx, int qy, int qz) const
    {
        const Fvector3d &back = c2s_[k];
        const int rx = RoundHalfUp(static_cast<float>(qx) + back.x);
        const int ry = RoundHalfUp(static_cast<float>(qy) + back.y);
        const int rz = RoundHalfUp(static_cast<float>(qz) + back.z);
        if (!InVolume(rx, ry, rz, X_, Y_, Z_))
            return nullptr;
        const int t = index_(rz, rx, ry);
        return t < 0 ? nullptr : attr_ + t;
    }

private:
    const ImgAttribute *attr_;
    const Fvector3d *c2s_;
    const Index &index_;
    int X_, Y_, Z_;
};

// The same lookups made once for every brain point and every subject, held
// row by row: row k lists, subject after subject, what common-space brain
// point k shows of each, so that the subjects' answers at one point share a
// cache line.
class PulledRows {
public:
    struct Entry {
        ImgAttribute a;
        unsigned char shown; // 0: nothing (R leaves the volume or the brain points)
    };

    // The view of one subject j, with the interface of PulledOnDemand.
    class Column {
    public:
        Column(const Entry *entries, int S, int j) : entries_(entries), S_(S), j_(j) {}
        const ImgAttribute *at(int k, int, int, int) const
        {
            const Entry &e = entries_[static_cast<size_t>(k) * S_ + j_];
            return e.shown ? &e.a : nullptr;
        }

    private:
        const Entry *entries_;
        int S_, j_;
    };

    template <class Index>
    void build(ImgAttribute *const *attr, Fvector3d *const *c2s, int S, const Ivector3d *brainPoints, int n,
               const Index &index, int X, int Y, int Z)
    {
        S_ = S;
        entries_.resize(static_cast<size_t>(n) * S);
#pragma omp parallel for schedule(static)
        for (int k = 0; k < n; ++k) {
            const Ivector3d &q = brainPoints[k];
            Entry *row = &entries_[static_cast<size_t>(k) * S];
            for (int j = 0; j < S; ++j) {
                const PulledOnDemand<Index> onDemand(attr[j], c2s[j], index, X, Y, Z);
                const ImgAttribute *a = onDemand.at(k, q.x, q.y, q.z);
                row[j] = a ? Entry{*a, 1} : Entry{ImgAttribute{}, 0};
            }
        }
    }
    int subjects() const { return S_; }
    Column column(int j) const { return Column(entries_.data(), S_, j); }
    // Asks the processor to start loading row k; answers nothing.
    void prefetchRow(int k) const
    {
        const Entry *row = &entries_[static_cast<size_t>(k) * S_];
        __builtin_prefetch(row);
        __builtin_prefetch(row + S_ - 1);
    }

private:
    int S_ = 0;
    std::vector<Entry> entries_;
};

// The sampled neighbourhood of one driving voxel of subject i.
//   Index: index(z, x, y) -> brain-point number (negative outside);
//   Similarity: similarity(a, b) of two attribute vectors.
template <class Index, class Similarity>
class SubVolumeSamples {
public:
    SubVolumeSamples(const Index &index, const Similarity &similarity, const GaussianWeightTable &weights)
        : index_(index), similarity_(similarity), weights_(weights)
    {
    }

    // Every SampleStep-th entry of subOffsets around position, leaving out
    // entries outside the volume or the brain points.
    void gather(const ImgAttribute *attr_i, const Fvector3d *list_i, const Ivector3d &position,
                const Ivector3d *subOffsets, int offsetCount, const Structure_Definition_of_SubVolumnParm &parm)
    {
        X_ = parm.ImageX;
        Y_ = parm.ImageY;
        Z_ = parm.ImageZ;
        youngBrain_ = parm.YoungBrain;
        samples_.clear();
        const int step = parm.SampleStep > 0 ? parm.SampleStep : 1;
        for (int e = 0; e < offsetCount; e += step) {
            const Ivector3d &h = subOffsets[e];
            const int px = position.x + h.x, py = position.y + h.y, pz = position.z + h.z;
            if (!InVolume(px, py, pz, X_, Y_, Z_))
                continue;
            const int w = index_(pz, px, py);
            if (w < 0)
                continue;
            const Fvector3d &lw = list_i[w];
            const ImgAttribute &a = attr_i[w];
            samples_.push_back({static_cast<float>(px) + lw.x, static_cast<float>(py) + lw.y,
                                static_cast<float>(pz) + lw.z, weights_.weight(parm.SubVolumeSize, h), a,
                                a.Edge != 0});
        }
    }

    const std::vector<SubVolumeSample> &samples() const { return samples_; }

    // What a counted sample adds when subject j shows b: U = similarity(a, b),
    // 0 for a young brain's non-edge sample below 0.6; U itself for a non-edge
    // sample, min(1.2 U, 0.99) for an edge sample.
    float value(const SubVolumeSample &s, const ImgAttribute &b) const
    {
        float U = similarity_(s.a, b);
        if (youngBrain_ && !s.edge && U < 0.6f)
            U = 0.0f;
        return s.edge ? static_cast<float>(std::min(1.2 * U, 0.99)) : U;
    }

    // Mean contribution of the samples moved by offset o (0 when none
    // counts). A sample moves to Q = round(b + g o); it counts when Q is a
    // brain point and subject j shows something there.
    template <class Pulled>
    float match(float ox, float oy, float oz, const Pulled &pulled) const
    {
        float sum = 0.0f;
        int count = 0;
        for (const SubVolumeSample &s : samples_) {
            const int qx = MovedCoordinate(s.bx, s.g, ox);
            const int qy = MovedCoordinate(s.by, s.g, oy);
            const int qz = MovedCoordinate(s.bz, s.g, oz);
            if (!InVolume(qx, qy, qz, X_, Y_, Z_))
                continue;
            const int k = index_(qz, qx, qy);
            if (k < 0)
                continue;
            const ImgAttribute *b = pulled.at(k, qx, qy, qz);
            if (!b)
                continue;
            ++count;
            sum += value(s, *b);
        }
        return count > 0 ? sum / count : 0.0f;
    }

private:
    const Index &index_;
    const Similarity &similarity_;
    const GaussianWeightTable &weights_;
    int X_ = 0, Y_ = 0, Z_ = 0;
    bool youngBrain_ = false;
    std::vector<SubVolumeSample> samples_;
};
