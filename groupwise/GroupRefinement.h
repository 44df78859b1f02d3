// A final refinement stage after the three resolution levels, chosen by the
// user (off by default): a groupwise dense registration at full resolution in
// the common space, driven by the subjects' tissue memberships.
//
// Every subject keeps the common-to-subject field c0 of the levels and gains a
// refinement displacement r in common space; its common-to-subject map is
// v -> v + r(v) + c0(v + r(v)). Each round warps every subject's memberships
// (smoothed one-hot channels of white matter, grey matter, ventricle and CSF,
// or the grey value scaled to 0..1 for grey-value volumes) into common space,
// forms the group mean per channel, and moves each subject towards the mean by
// a demons-like step (sum over channels of the difference times the mean of
// both gradients, normalised so that a step never exceeds half a voxel). The
// step is smoothed and composed with r; r is smoothed; the group's mean
// refinement is removed so that the common space stays central. Where a step
// would bring the Jacobian determinant of a refinement map below a floor, it
// is halved around those voxels until it does not (or the round is dropped),
// so the maps stay invertible while the rest of the subject moves on.
//
// Every voxel's result depends only on the previous round, never on the order
// in which threads visit voxels: the output is the same for any thread count.
#pragma once

#include "GreyMemberships.h"
#include "mvcd.h"

#include <functional>
#include <vector>

class GroupwiseEngine;
struct Definition_of_Groupwise;
class RunObserver;
struct RunStage;

// Widths and limits in voxels of the finest level.
struct GroupRefinementSettings {
    int rounds = 0;
    float membershipSigma = 0.5f; // Gaussian width of the memberships (subject space)
    float updateSigma = 1.0f;     // smoothing of each round's step
    float fieldSigma = 0.5f;      // smoothing of the accumulated refinement
    float minJacobian = 0.25f;    // floor of the refinement map's Jacobian determinant
    // Where a step would take a map below the floor: true halves the step
    // only around the voxels that fall below it, false halves the subject's
    // whole step.
    bool localStepLimit = true;
    // The first volume is a fixed reference instead of one member of the
    // group: its field stays as given, the others move towards its
    // memberships instead of the group mean, and no mean refinement is
    // removed (a pair: the template stays, the subject's field is refined).
    bool anchorFirst = false;
    // > 0: the rounds work on the box around every subject's tissue, widened
    // by this many voxels, instead of the whole grid (the maps outside it are
    // the levels'): far less work and memory where the brain fills a small
    // part of the grid; the result differs from the whole grid's near the box.
    int brainBoxMargin = 0;
    // The channels of grey-value volumes (GreyMemberships.h).
    GreyRefinementModel greyModel = GreyRefinementModel::Intensity;
};

// The refinement's settings for a number of rounds (0: off).
GroupRefinementSettings RefinementForRounds(int rounds);
// The settings a run record asks for (its rounds, and the brain box).
GroupRefinementSettings RefinementOfRecord(const Definition_of_Groupwise &record);

// Dense volumes of X x Y x Z voxels as one block, [z][x][y] order, y fastest.
struct RefinementGrid {
    int X = 0, Y = 0, Z = 0;
    size_t size() const { return static_cast<size_t>(X) * Y * Z; }
    size_t at(int z, int x, int y) const { return (static_cast<size_t>(z) * X + x) * Y + y; }
};

struct RefinementSummary {
    int rounds = 0;
    double meanStep = 0.0;         // mean step length of the last round (voxels, over moving voxels)
    double minJacobian = 1.0;      // smallest Jacobian determinant of a refinement map
    int halvedSteps = 0;           // subject steps (or parts of them) halved to keep the floor
    int droppedRounds = 0;         // rounds left out because a map stayed below the floor
};

// Refines the common-to-subject fields c2s (one dense block per subject, in
// and out) of the subjects' volumes (one block each; tissue labels, or grey
// values with grey = true). roundDone(k) is called after round k (from 1).
RefinementSummary RefineCommonToSubjectFields(const std::vector<const unsigned char *> &volumes, bool grey,
                                              std::vector<std::vector<Fvector3d>> &c2s, const RefinementGrid &grid,
                                              const GroupRefinementSettings &settings,
                                              const std::function<void(int)> &roundDone = {});

// The refinement stage of a finished run: reads the subjects (names: header
// paths) and the finest level's fields of record.OutputDirectory, refines the
// common-to-subject fields, inverts them with the engine's inversion and
// writes both fields and the warped volumes again under the same names
// (settings.rounds rounds; record.RefinementRounds is not read).
// Reports the stage and its rounds to the observer, which may cancel after a
// round. Runs on the root process only; the others wait.
void RunGroupRefinement(GroupwiseEngine &engine, const Definition_of_Groupwise &record, char **names, bool grey,
                        const GroupRefinementSettings &settings, RunObserver &observer, const RunStage &stage);
