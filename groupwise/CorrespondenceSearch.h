// The search for the best offset of one driving voxel of subject i in another
// subject j: every candidate offset (a, b, e) of the search grid, x outermost,
// then y, then z, each ascending, is checked at the voxel itself (point
// similarity) and, when it passes, scored by sub-volume matching; the first
// candidate with the highest mean wins.
//
// Everything that does not depend on subject j is formed once per driving
// voxel and reused for every other subject: the sampled neighbours, the
// candidate positions and their voxels, and, the first time a candidate is
// scored, the brain points its moved samples fall on.
//
// A candidate's mean stops being summed as soon as even the best values its
// remaining samples could add (1 for a non-edge sample, 0.99 for an edge
// sample) could not lift it above the best mean found so far, with a margin
// far above the rounding of the sum. A candidate that could still win is
// summed exactly as a full match sums it, so the result is the same.
#pragma once

#include "SubVolumeMatching.h"

#include <algorithm>
#include <climits>
#include <vector>

template <class Index, class Similarity>
class CorrespondenceSearch {
public:
    CorrespondenceSearch(const Index &index, const Similarity &similarity, const GaussianWeightTable &weights)
        : index_(index), similarity_(similarity), samples_(index, similarity, weights)
    {
    }

    // Gathers the samples and the candidate grid around subject i's driving
    // voxel at position (a brain point, number c).
    void prepare(const ImgAttribute *attr_i, const Fvector3d *list_i, const Ivector3d &position, int c,
                 const Ivector3d *subOffsets, int offsetCount, const Structure_Definition_of_SubVolumnParm &parm)
    {
        parm_ = &parm;
        const int sizes[3] = {parm.ImageX, parm.ImageY, parm.ImageZ};
        const Fvector3d d = list_i[c];
        q0_[0] = static_cast<float>(position.x) + d.x;
        q0_[1] = static_cast<float>(position.y) + d.y;
        q0_[2] = static_cast<float>(position.z) + d.z;
        centre_ = attr_i[c];
        samples_.gather(attr_i, list_i, position, subOffsets, offsetCount, parm);
        const std::vector<SubVolumeSample> &smp = samples_.samples();
        ns_ = static_cast<int>(smp.size());

        // Samples of each kind from s on, for the bound.
        edgeAfter_.assign(static_cast<size_t>(ns_) + 1, 0);
        plainAfter_.assign(static_cast<size_t>(ns_) + 1, 0);
        for (int s = ns_ - 1; s >= 0; --s) {
            edgeAfter_[s] = edgeAfter_[s + 1] + (smp[s].edge ? 1 : 0);
            plainAfter_[s] = plainAfter_[s + 1] + (smp[s].edge ? 0 : 1);
        }

        // Per axis: the candidate positions, their voxels and the voxels the
        // samples move to (kOutside where they leave the volume).
        radius_ = parm.SearchRadius;
        step_ = parm.SearchStep > 0 ? parm.SearchStep : 1;
        steps_ = 0;
        for (int a = -radius_; a <= radius_; a += step_)
            ++steps_;
        for (int ax = 0; ax < 3; ++ax) {
            position_[ax].resize(static_cast<size_t>(steps_));
            voxel_[ax].resize(static_cast<size_t>(steps_));
            moved_[ax].resize(static_cast<size_t>(ns_) * steps_);
            for (int st = 0; st < steps_; ++st) {
                const float o = static_cast<float>(offset(st));
                const float q = q0_[ax] + o;
                position_[ax][st] = q;
                const int v = RoundHalfUp(q);
                voxel_[ax][st] = (v < 0 || v >= sizes[ax]) ? kOutside : v;
                for (int s = 0; s < ns_; ++s) {
                    const float b = ax == 0 ? smp[s].bx : (ax == 1 ? smp[s].by : smp[s].bz);
                    const int m = MovedCoordinate(b, smp[s].g, o);
                    moved_[ax][static_cast<size_t>(s) * steps_ + st] = (m < 0 || m >= sizes[ax]) ? kOutside : m;
                }
            }
        }

        // The candidates whose voxel is a brain point, in search order.
        candidates_.clear();
        for (int ia = 0; ia < steps_; ++ia) {
            if (voxel_[0][ia] == kOutside)
                continue;
            for (int ib = 0; ib < steps_; ++ib) {
                if (voxel_[1][ib] == kOutside)
                    continue;
                for (int ie = 0; ie < steps_; ++ie) {
                    if (voxel_[2][ie] == kOutside)
                        continue;
                    const int k = index_(voxel_[2][ie], voxel_[0][ia], voxel_[1][ib]);
                    if (k >= 0)
                        candidates_.push_back({ia, ib, ie, k, false});
                }
            }
        }
        sampleBrainPoints_.resize(candidates_.size() * static_cast<size_t>(ns_));
    }

    // The best candidate against subject j: writes its offset to out (zero
    // when none scores above 0) and returns its mean.
    template <class Pulled>
    float search(const ImgAttribute *attr_j, const Fvector3d *c2s_j, const Pulled &pulled, Fvector3d &out)
    {
        Partner &p = single_;
        p.begin(ns_, this);
        for (size_t ci = 0; ci < candidates_.size(); ++ci)
            if (passesAtVoxel(attr_j, c2s_j, candidates_[ci]))
                score(ci, pulled, p);
        out = p.out;
        return p.best;
    }

    // search() against every subject j with partner[j] != 0 at once, candidate
    // by candidate: rows holds what every subject shows at every common-space
    // brain point (PulledRows), so one candidate's samples are read for all
    // subjects together. Each subject's result is the one search() gives.
    // similarity[j] = min(best, 0.99) and offset[j] for the partners; the
    // others are left untouched.
    void searchAll(ImgAttribute *const *attr, Fvector3d *const *c2s, const PulledRows &rows,
                   const std::vector<char> &partner, float *similarity, Fvector3d *offset)
    {
        const int S = rows.subjects();
        active_.clear();
        for (int j = 0; j < S; ++j)
            if (partner[j])
                active_.push_back(j);
        if (partners_.size() < static_cast<size_t>(S))
            partners_.resize(static_cast<size_t>(S));
        for (int j : active_)
            partners_[j].begin(ns_, this);

        // The candidates go through a pipeline whose stages each read what
        // the stage before asked the processor to load, a few candidates
        // ahead: the partners' displacements at the candidate voxel, the
        // index at the points they lead to, the partners' attribute vectors
        // there (the point checks), the sample brain points and rows. The
        // checks and the scoring stay in candidate order, so every partner's
        // result is the one the plain walk gives.
        const int A = static_cast<int>(active_.size());
        const int nc = static_cast<int>(candidates_.size());
        lane_.resize(static_cast<size_t>(kLanes) * A);
        for (int ci = -kStages * kAhead; ci < nc; ++ci) {
            for (int stage = 1; stage <= kStages; ++stage) {
                const int later = ci + stage * kAhead;
                if (later >= 0 && later < nc)
                    advance(later, kStages - stage, attr, c2s, rows);
            }
            if (ci < 0)
                continue;
            const Lane *lane = &lane_[static_cast<size_t>(ci % kLanes) * A];
            for (int a = 0; a < A; ++a)
                if (lane[a].pass)
                    score(static_cast<size_t>(ci), rows.column(active_[a]), partners_[active_[a]]);
        }
        for (int j : active_) {
            similarity[j] = static_cast<float>(std::min(static_cast<double>(partners_[j].best), 0.99));
            offset[j] = partners_[j].out;
        }
    }

    // The voxel's current common-space position.
    const float *position() const { return q0_; }

private:
    static constexpr int kOutside = INT_MIN;
    // Far above the rounding error of a float sum of a few dozen values in [0, 1].
    static constexpr double kMargin = 1e-4;

    struct Candidate {
        int ia, ib, ie; // steps along x, y, z
        int k;          // brain point of the candidate voxel
        bool sampled;   // its samples' brain points are known
    };

    // Running best of one subject: its mean, offset and the bound's slack.
    struct Partner {
        float best = 0.0f;
        Fvector3d out = {0.0f, 0.0f, 0.0f};
        std::vector<double> slack;
        void begin(int ns, const CorrespondenceSearch *search)
        {
            best = 0.0f;
            out = {0.0f, 0.0f, 0.0f};
            slack.resize(static_cast<size_t>(ns) + 1);
            search->setSlack(best, slack.data());
        }
    };

    // The pipeline of searchAll: candidate ci passes stage 0 (loads the
    // partners' displacements at its voxel), 1 (the points they lead to; loads
    // the index there), 2 (their brain points; loads the attribute vectors),
    // 3 (the point checks; when one passes, the sample brain points and
    // loads of their rows) and then is scored; kAhead candidates between
    // stages.
    static constexpr int kStages = 4;
    static constexpr int kAhead = 1;
    static constexpr int kLanes = 8; // > kStages * kAhead
    struct Lane {
        int tx, ty, tz; // where the partner's displacement leads
        int t;          // its brain point, -1 when none
        bool pass;      // the point check passes
    };

    // Runs stage `stage` (0 ... kStages - 1) of candidate ci.
    void advance(int ci, int stage, ImgAttribute *const *attr, Fvector3d *const *c2s, const PulledRows &rows)
    {
        const Candidate &cd = candidates_[static_cast<size_t>(ci)];
        const int A = static_cast<int>(active_.size());
        Lane *lane = &lane_[static_cast<size_t>(ci % kLanes) * A];
        const Structure_Definition_of_SubVolumnParm &parm = *parm_;
        if (stage == 0) {
            for (int a = 0; a < A; ++a)
                __builtin_prefetch(&c2s[active_[a]][cd.k]);
        } else if (stage == 1) {
            const float qx = position_[0][cd.ia], qy = position_[1][cd.ib], qz = position_[2][cd.ie];
            for (int a = 0; a < A; ++a) {
                const Fvector3d &back = c2s[active_[a]][cd.k];
                Lane &l = lane[a];
                l.tx = RoundHalfUp(qx + back.x);
                l.ty = RoundHalfUp(qy + back.y);
                l.tz = RoundHalfUp(qz + back.z);
                l.t = -1;
                if (InVolume(l.tx, l.ty, l.tz, parm.ImageX, parm.ImageY, parm.ImageZ)) {
                    l.t = 0;
                    index_.prefetch(l.tz, l.tx, l.ty);
                }
            }
        } else if (stage == 2) {
            for (int a = 0; a < A; ++a) {
                Lane &l = lane[a];
                if (l.t < 0)
                    continue;
                l.t = index_(l.tz, l.tx, l.ty);
                if (l.t >= 0)
                    __builtin_prefetch(&attr[active_[a]][l.t]);
            }
        } else {
            bool any = false;
            for (int a = 0; a < A; ++a) {
                Lane &l = lane[a];
                l.pass = l.t >= 0 && passesWith(attr[active_[a]][l.t]);
                any = any || l.pass;
            }
            if (any) {
                const int *kb = brainPointsOf(static_cast<size_t>(ci));
                for (int s = 0; s < ns_; ++s)
                    if (kb[s] >= 0)
                        rows.prefetchRow(kb[s]);
            }
        }
    }

    // The point check given what subject j shows at the candidate's point.
    bool passesWith(const ImgAttribute &aj) const
    {
        const Structure_Definition_of_SubVolumnParm &parm = *parm_;
        const float ps = similarity_(centre_, aj);
        return ps > parm.SimilarityThreshold || (parm.BigVentricle && centre_.VNvlm > 0 && aj.VNvlm > 0);
    }

    // The point check of a candidate against subject j: the similarity at the
    // voxel itself passes the threshold (or, for large deformations, both show
    // ventricle).
    bool passesAtVoxel(const ImgAttribute *attr_j, const Fvector3d *c2s_j, const Candidate &cd) const
    {
        const Structure_Definition_of_SubVolumnParm &parm = *parm_;
        const float qx = position_[0][cd.ia], qy = position_[1][cd.ib], qz = position_[2][cd.ie];
        const Fvector3d &back = c2s_j[cd.k];
        const int tx = RoundHalfUp(qx + back.x);
        const int ty = RoundHalfUp(qy + back.y);
        const int tz = RoundHalfUp(qz + back.z);
        if (!InVolume(tx, ty, tz, parm.ImageX, parm.ImageY, parm.ImageZ))
            return false;
        const int t = index_(tz, tx, ty);
        if (t < 0)
            return false;
        return passesWith(attr_j[t]);
    }

    // Sub-volume matching of candidate ci, stopped when it cannot beat p's
    // best; a candidate whose mean beats it becomes p's best.
    template <class Pulled>
    void score(size_t ci, const Pulled &pulled, Partner &p)
    {
        const Candidate &cd = candidates_[ci];
        const std::vector<SubVolumeSample> &smp = samples_.samples();
        const int *kb = brainPointsOf(ci);
        const double best = p.best;
        const double *slack = p.slack.data();
        const int *mx = &moved_[0][cd.ia], *my = &moved_[1][cd.ib], *mz = &moved_[2][cd.ie];
        float sum = 0.0f;
        int count = 0;
        for (int s = 0; s < ns_; ++s) {
            if (static_cast<double>(sum) - best * count + slack[s] < 0.0)
                return;
            const int k = kb[s];
            if (k < 0)
                continue;
            const size_t at = static_cast<size_t>(s) * steps_;
            const ImgAttribute *b = pulled.at(k, mx[at], my[at], mz[at]);
            if (!b)
                continue;
            ++count;
            sum += samples_.value(smp[s], *b);
        }
        const float m = count > 0 ? sum / count : 0.0f;
        if (m > p.best) {
            p.best = m;
            p.out = {static_cast<float>(offset(cd.ia)), static_cast<float>(offset(cd.ib)),
                     static_cast<float>(offset(cd.ie))};
            setSlack(p.best, p.slack.data());
        }
    }

    int offset(int st) const { return -radius_ + st * step_; }

    // The brain points the samples of candidate ci move to (-1 where none).
    const int *brainPointsOf(size_t ci)
    {
        Candidate &cd = candidates_[ci];
        int *kb = &sampleBrainPoints_[ci * static_cast<size_t>(ns_)];
        if (!cd.sampled) {
            for (int s = 0; s < ns_; ++s) {
                const int mx = moved_[0][static_cast<size_t>(s) * steps_ + cd.ia];
                const int my = moved_[1][static_cast<size_t>(s) * steps_ + cd.ib];
                const int mz = moved_[2][static_cast<size_t>(s) * steps_ + cd.ie];
                kb[s] = (mx == kOutside || my == kOutside || mz == kOutside) ? -1 : index_(mz, mx, my);
            }
            cd.sampled = true;
        }
        return kb;
    }

    // slack_[s]: the most that samples s, s+1, ... can add above best each,
    // plus the margin. A partial sum over `count` samples cannot end above
    // best when sum - best * count + slack_[s] < 0.
    void setSlack(float best, double *slack) const
    {
        const double b = best;
        const double plain = std::max(0.0, 1.0 - b);
        const double edge = std::max(0.0, static_cast<double>(static_cast<float>(0.99)) - b);
        for (int s = 0; s <= ns_; ++s)
            slack[s] = plainAfter_[s] * plain + edgeAfter_[s] * edge + kMargin;
    }

    const Index &index_;
    const Similarity &similarity_;
    SubVolumeSamples<Index, Similarity> samples_;
    const Structure_Definition_of_SubVolumnParm *parm_ = nullptr;
    float q0_[3] = {0, 0, 0};
    ImgAttribute centre_{};
    int ns_ = 0;
    int radius_ = 0, step_ = 1, steps_ = 0;
    std::vector<float> position_[3];
    std::vector<int> voxel_[3];
    std::vector<int> moved_[3]; // [axis][sample * steps + step]
    std::vector<Candidate> candidates_;
    std::vector<int> sampleBrainPoints_; // [candidate * samples + sample]
    std::vector<int> edgeAfter_, plainAfter_;
    Partner single_;
    std::vector<Partner> partners_;
    std::vector<int> active_;
    std::vector<Lane> lane_; // [candidate % kLanes][active partner]
};
