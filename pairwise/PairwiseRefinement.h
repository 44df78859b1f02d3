// A label-aware refinement of a finished pairwise field, chosen by the user
// (off by default): the groupwise engine's refinement stage run on the pair
// with the template as the fixed reference. The subject's tissue memberships,
// carried through the field, are moved towards the template's by demons-like
// steps at full resolution, with the map's Jacobian determinant kept above a
// floor so that the field stays invertible. The result is the same for any
// number of threads.
#pragma once

#include "GroupRefinement.h"
#include "HE_ALG_Registration.h"

#include <string>
#include <vector>

// Refines field (template grid, full size: template voxel v corresponds to
// subject position v + field(v)) over settings.rounds rounds; templateLabels
// and subjectLabels are full-size [z][x][y] volumes of the field's size.
// Nothing happens with 0 rounds.
RefinementSummary RefinePairwiseField(unsigned char ***templateLabels, unsigned char ***subjectLabels,
                                      DenseField &field, const GroupRefinementSettings &settings);

// The refinement's settings for a number of rounds with its smoothing
// widths (of the memberships, of each round's step and of the accumulated
// refinement) scaled by smoothing (1: the groupwise stage's widths, 0.5, 1
// and 0.5 voxel).
GroupRefinementSettings PairwiseRefinementSettings(int rounds, float smoothing);
// Largest smoothing scale.
constexpr double kMaxRefineSmoothing = 8;

// The named starting sets of a pairwise registration: engine options placed
// before the user's (so that the user's override them) and refinement rounds.
struct PairwisePreset {
    std::vector<std::string> engineArgs;
    int refineRounds = 0;
    float refineSmoothing = 1.0f;
    bool continueLevels = false; // Definition_of_KESTRA::ContinueLevels
};
// "default" (the engine's defaults, no refinement) and "refined".
std::vector<std::string> PairwisePresetNames();
// The preset of that name; false for an unknown name.
bool FindPairwisePreset(const std::string &name, PairwisePreset &out);
// Most refinement rounds a pairwise run takes.
constexpr int kMaxPairwiseRefineRounds = 500;
