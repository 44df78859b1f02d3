/*
 * Builds the one table that ties each groupwise setting's option to a field through a member
 * pointer, with its default, limits and texts. The GroupwiseSettings constructor fills a new
 * object by calling reset() on this table, and RecordGroupwiseSettings writes a run's parameters
 * from it. Values reach the engine by a separate step, FillGroupwiseDefinition, so a new setting
 * needs a field, an entry here and an assignment there.
 */
#include "GroupwiseSettingsTable.h"

#include "GreyMemberships.h"

#include <string>

// The table is built on the first call and shared by later ones, so settings objects can be
// constructed even during static initialisation. Nothing that runs while it is being built may
// construct a GroupwiseSettings: that constructor calls back into this function, and re-entering
// the initialisation of a local static is undefined. A field without an entry here would start
// indeterminate, because the constructor sets nothing else.
const SettingTable<GroupwiseSettings> &GroupwiseSettingsTable()
{
    using S = GroupwiseSettings;
    // Has to exist before the table, whose quick-mode help and check-list line are joined from it;
    // with kQuickPartners at 4 the latter reads "Quick mode: 4 partners per subject and
    // iteration". The string is made on every call, but only the first call's goes into the table.
    const std::string partners = std::to_string(kQuickPartners);
    // In the order of the option list. The dialog offers at most 99 iterations.
    static const SettingTable<S> table = {
        IntegerSetting("--iterations", &S::iterations, 20, 0, 1000, "iterations per level")
            .widgetRange(0, 99)
            .checkList("Iteration number is "),
        RealSetting("--point-similarity", &S::pointSimilarity, 0.8, Range::Closed(0, 1),
                    "point-wise similarity threshold at the start of a level")
            .checkList("Point-wise Similarity is "),
        RealSetting("--region-similarity", &S::regionSimilarity, 0.6, Range::Closed(0, 1),
                    "region-wise similarity a match needs to count")
            .checkList("Region-wise Similarity is "),
        RealSetting("--deformation-rate", &S::deformationRate, 0.05, Range::LeftOpen(0, 1),
                    "step size of the local deformation")
            .checkList("Deformation rate is "),
        RealSetting("--smoothness", &S::smoothness, 0.5, Range::Closed(0, 1), "deformation smoothness")
            .checkList("Smoothness is "),
        FlagSetting("--large-deformation", &S::largeDeformation, "also match ventricle points of low similarity"),
        FlagSetting("--consistent-correspondence", &S::consistentCorrespondence,
                    "record consistent correspondence (no effect on the result)"),
        IntegerSetting("--finest-driving-stride", &S::finestDrivingStride, 3, 1, 3,
                       "at the finest level visit every N-th driving voxel (the other levels visit every 3rd)"),
        IntegerSetting("--edge-preserving-passes", &S::edgePreservingPasses, 1, 0, 3,
                       "edge-preserving smoothing passes of the field in every iteration"),
        IntegerSetting("--refine", &S::refineRounds, 0, 0, kMaxRefinementRounds,
                       "after the three levels, N rounds of a label-aware refinement at full resolution (tissue "
                       "memberships moved towards the group mean, fold-free; 0: off)")
            .key("refinement_rounds")
            .checkListWhenSet("Refinement rounds after the levels: "),
        FlagSetting("--refine-tissue", &S::refineTissue,
                    "with --refine and --method intensity, move soft tissue memberships (a mixture of " +
                        std::to_string(kGreyTissueClasses) +
                        " Gaussians fitted to each subject's grey values) towards the group mean instead of the "
                        "grey values")
            .checkListWhenSet("Refinement by tissue memberships of the grey values"),
        FlagSetting("--quick", &S::quick,
                    "quick mode: compare every subject at each iteration with " + partners +
                        " of the others (in turn) instead of all of them; a level then grows linearly with the group")
            .checkListWhenSet("Quick mode: " + partners + " partners per subject and iteration"),
        IntegerSetting("--finest-iterations", &S::finestIterations, -1, -1, 1000,
                       "iterations of the finest level (-1: as --iterations; 0: the finest level only carries "
                       "the middle level's fields to full size)"),
        FlagSetting("--refine-on-brain", &S::refineOnBrain,
                    "the refinement works on the box around the subjects' tissue (8 voxels wider) instead of the "
                    "whole grid: less time and memory, slightly different maps near the box"),
        RealSetting("--refine-step-smoothing", &S::refineStepSmoothing, 1.0, Range::Closed(0, 4),
                    "width in voxels of the Gaussian that smooths every refinement round's step (0: none); "
                    "narrower steps follow the tissue boundaries more closely"),
        RealSetting("--refine-field-smoothing", &S::refineFieldSmoothing, 0.5, Range::Closed(0, 4),
                    "width in voxels of the Gaussian that smooths the accumulated refinement after every round "
                    "(0: none)"),
    };
    // The reference stays valid after the call because the table is static. ApplyGroupwisePreset
    // assigns fields directly, so keep its values within the ranges declared above.
    return table;
}
