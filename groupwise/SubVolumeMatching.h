// Sub-volume matching of correspondence detection: how well the neighbourhood
// of subject i's driving voxel, moved by a candidate offset, matches subject j.
//
// The matcher gathers the sampled neighbours once (their brain-point numbers,
// current common-space positions and Gaussian weights do not depend on the
// offset) and then scores any number of offsets. Each sample remembers the
// last moved voxel it looked at and what that gave, since neighbouring
// candidates often move a weakly weighted sample onto the same voxel. A single
// match and the search over all candidates use this one rule.
#pragma once

#include "GaussianWeights.h"
#include "Groupwise_Def.h"
#include "VoxelNeighbourhood.h"
#include "mvcd.h"

#include <algorithm>
#include <climits>
#include <vector>

// One sampled neighbour: its current common-space position, Gaussian weight
// and brain-point number, with the last moved voxel looked at and its result.
struct SubVolumeSample {
    float bx, by, bz;
    float g;
    int w;
    int qx, qy, qz;
    bool counted;
    float contribution;
};

// Index: index(z, x, y) -> brain-point number (negative outside);
// Similarity: similarity(a, b) of two attribute vectors.
template <class Index, class Similarity>
class SubVolumeMatcher {
public:
    // Samples every SampleStep-th entry of subOffsets around position (entries
    // outside the volume or the brain points are left out). samples is the
    // caller's storage, reused between matchers.
    SubVolumeMatcher(const ImgAttribute *attr_i, const Fvector3d *list_i, const ImgAttribute *attr_j,
                     const Fvector3d *c2s_j, const Ivector3d &position, const Index &index,
                     const Ivector3d *subOffsets, int offsetCount, const Structure_Definition_of_SubVolumnParm &parm,
                     const GaussianWeightTable &weights, const Similarity &similarity,
                     std::vector<SubVolumeSample> &samples)
        : attr_i_(attr_i), attr_j_(attr_j), c2s_j_(c2s_j), index_(index), similarity_(similarity),
          X_(parm.ImageX), Y_(parm.ImageY), Z_(parm.ImageZ), youngBrain_(parm.YoungBrain), samples_(samples)
    {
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
            samples_.push_back({static_cast<float>(px) + lw.x, static_cast<float>(py) + lw.y,
                                static_cast<float>(pz) + lw.z, weights.weight(parm.SubVolumeSize, h), w, INT_MIN, 0,
                                0, false, 0.0f});
        }
    }

    // Mean contribution of the samples moved by offset o (0 when none counts).
    // A sample at common position b moves to Q = round(b + g o); it counts
    // when Q is a brain point and R = trunc(Q + c2s_j[Q]) is one too, and adds
    // U = similarity(attr_i at the sample, attr_j at R) (0 for a young brain's
    // non-edge sample below 0.6) for a non-edge sample, min(1.2 U, 0.99) for
    // an edge sample.
    float match(float ox, float oy, float oz)
    {
        float sum = 0.0f;
        int count = 0;
        for (SubVolumeSample &smp : samples_) {
            const int qx = RoundHalfUp(smp.bx + smp.g * ox);
            const int qy = RoundHalfUp(smp.by + smp.g * oy);
            const int qz = RoundHalfUp(smp.bz + smp.g * oz);
            if (qx != smp.qx || qy != smp.qy || qz != smp.qz) {
                smp.qx = qx;
                smp.qy = qy;
                smp.qz = qz;
                smp.counted = contribution(smp, qx, qy, qz, smp.contribution);
            }
            if (smp.counted) {
                ++count;
                sum += smp.contribution;
            }
        }
        return count > 0 ? sum / count : 0.0f;
    }

private:
    bool contribution(const SubVolumeSample &smp, int qx, int qy, int qz, float &value) const
    {
        if (!InVolume(qx, qy, qz, X_, Y_, Z_))
            return false;
        const int k = index_(qz, qx, qy);
        if (k < 0)
            return false;
        const Fvector3d &back = c2s_j_[k];
        const int rx = static_cast<int>(static_cast<float>(qx) + back.x);
        const int ry = static_cast<int>(static_cast<float>(qy) + back.y);
        const int rz = static_cast<int>(static_cast<float>(qz) + back.z);
        if (!InVolume(rx, ry, rz, X_, Y_, Z_))
            return false;
        const int t = index_(rz, rx, ry);
        if (t < 0)
            return false;
        const ImgAttribute &aw = attr_i_[smp.w];
        float U = similarity_(aw, attr_j_[t]);
        if (youngBrain_ && aw.Edge == 0 && U < 0.6f)
            U = 0.0f;
        value = aw.Edge == 0 ? U : static_cast<float>(std::min(1.2 * U, 0.99));
        return true;
    }

    const ImgAttribute *attr_i_;
    const ImgAttribute *attr_j_;
    const Fvector3d *c2s_j_;
    const Index &index_;
    const Similarity &similarity_;
    int X_, Y_, Z_;
    bool youngBrain_;
    std::vector<SubVolumeSample> &samples_;
};
