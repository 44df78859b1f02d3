/*
 * Runs the groupwise refinement stage on a single pair: the label volumes are packed into flat
 * buffers, the pairwise field becomes the second of two maps, and the refined map is copied back
 * over the caller's field. It also scales that stage's smoothing widths and looks up presets by
 * name.
 */
#include "PairwiseRefinement.h"

#include <cstring>
#include <vector>

RefinementSummary RefinePairwiseField(unsigned char ***templateLabels, unsigned char ***subjectLabels,
                                      DenseField &field, const GroupRefinementSettings &settings)
{
    if (settings.rounds <= 0)
        return RefinementSummary();
    const RefinementGrid g{field.X(), field.Y(), field.Z()};
    std::vector<unsigned char> templ(g.size()), subject(g.size());
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x) {
            // Each copy moves one run of Y voxels, so y must be the fastest index in both the
            // volume and the grid.
            std::memcpy(templ.data() + g.at(z, x, 0), templateLabels[z][x], static_cast<size_t>(g.Y));
            std::memcpy(subject.data() + g.at(z, x, 0), subjectLabels[z][x], static_cast<size_t>(g.Y));
        }
    // The template's map stays the identity; the subject's is the field.
    std::vector<std::vector<Fvector3d>> c2s(2);
    c2s[0].assign(g.size(), Fvector3d{0.0f, 0.0f, 0.0f});
    c2s[1].assign(field.data(), field.data() + field.size());
    GroupRefinementSettings s = settings;
    // Entry 0 of both lists is the template, so swapping the order would hold the subject fixed
    // instead.
    s.anchorFirst = true;
    const RefinementSummary summary = RefineCommonToSubjectFields({templ.data(), subject.data()}, false, c2s, g, s);
    std::memcpy(field.data(), c2s[1].data(), field.size() * sizeof(Fvector3d));
    return summary;
}

GroupRefinementSettings PairwiseRefinementSettings(int rounds, float smoothing)
{
    GroupRefinementSettings s = RefinementForRounds(rounds);
    s.membershipSigma *= smoothing;
    s.updateSigma *= smoothing;
    s.fieldSigma *= smoothing;
    return s;
}

std::vector<std::string> PairwisePresetNames()
{
    return {"default", "refined"};
}

bool FindPairwisePreset(const std::string &name, PairwisePreset &out)
{
    if (name == "default") {
        out = PairwisePreset();
        return true;
    }
    if (name == "refined") {
        // Resetting out first drops whatever the caller left in it; an unknown name leaves out
        // untouched.
        out = PairwisePreset();
        out.refineRounds = 60;
        return true;
    }
    return false;
}
