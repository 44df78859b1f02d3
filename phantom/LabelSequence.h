// Longitudinal sequences made from a real label volume: the volume is the
// baseline (time point 1), and every later time point is the baseline seen
// through a known smooth deformation that grows with time, so that a
// registration of the sequence can be checked against the truth on real
// anatomy.
//
// The deformation of time point t (k = t - 1 steps after the baseline) maps a
// point q of the time point (millimetres) to the baseline point it shows:
//   1. repositioning: a small rotation about the brain's centre and a shift
//      (the head lies a little differently in the scanner), drawn at random
//      for every time point;
//   2. atrophy: the point moves outwards from the brain's centre by
//      a k (r / R)^2 of its distance r (R: the brain's radius), so the brain
//      shrinks, most at its surface, and the cortex thins;
//   3. ventricle growth: the point moves towards the ventricles' centre by
//      g k e^(-d^2 / (2 s^2)) of its distance d from it (s: the ventricles'
//      spread), so the ventricles and their surroundings enlarge.
// The true field d of a time point lives on its own grid, in voxels: time
// point voxel w shows baseline position w + d(w). The time point's labels are
// the baseline's pulled through d by the nearest-label rule, so labels and
// field agree. The baseline's field is zero.
//
// Randomness comes from std::mt19937 through distributions implemented here:
// the same input and seed give the same bytes everywhere.
#pragma once

#include "ContiguousVolume.h"
#include "mvcd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct LabelSequenceOptions {
    double atrophy = 0.02;          // a: shrinkage at the brain's surface per time point
    double ventricleGrowth = 0.08;  // g: pull towards the ventricles' centre per time point
    double repositionDegrees = 2.0; // largest rotation about each axis
    double repositionMm = 2.0;      // largest shift along each axis
};

// Where the anatomy of a baseline lies (millimetres, voxel (0, 0, 0) at the
// origin): the centre and radius of its tissue, the centre and spread of its
// ventricles (the brain's centre and a tenth of its radius, at least 8 mm,
// when it has none).
struct BaselineAnatomy {
    double centre[3] = {0, 0, 0};
    double radius = 1;
    double ventricleCentre[3] = {0, 0, 0};
    double ventricleSpread = 8;

    static BaselineAnatomy of(unsigned char ***labels, int X, int Y, int Z, float vx, float vy, float vz);
};

// The true field of time point t (from 1) of a sequence (seed: the
// sequence's), on an X x Y x Z grid of voxel size vx, vy, vz.
void LabelSequenceField(ContiguousVolume<Fvector3d> &field, const BaselineAnatomy &anatomy, int X, int Y, int Z,
                        float vx, float vy, float vz, int timepoint, uint64_t seed,
                        const LabelSequenceOptions &options = LabelSequenceOptions());

// Writes into dir (which must exist), for every baseline header k (from 1, all
// of one size): seqK_tpT_seg.hdr/.img (T = 1 is the baseline itself, with its
// voxel size) and seqK_tpT_true.field for T = 1 ... timepoints, and
// seqK_seg.txt listing the time points' headers. Sequence k's deformations
// are drawn with a seed made from seed and k. report receives one line per
// time point and per list. Throws FileError on failure.
void WriteLabelSequences(const std::string &dir, const std::vector<std::string> &baselines, int timepoints,
                         uint64_t seed, const LabelSequenceOptions &options,
                         const std::function<void(const std::string &)> &report);
