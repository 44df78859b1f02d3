/*
 * Declares the longitudinal options in one table, built on the first call and shared by later
 * callers. The groupwise options are taken over from the groupwise table and bound to this
 * record's fields with their own help text; the temporal smoothness, the pair of pairwise
 * iteration counts and the linear switch are declared here.
 */
#include "LongitudinalSettingsTable.h"

#include "Alg_4DRegistration.h"
#include "GroupwiseSettingsTable.h"

#include <vector>

// The constructor of LongitudinalSettings calls this function to get its defaults, so nothing in
// the initialiser below may construct a LongitudinalSettings: that would enter the static's
// initialisation again before it has finished. Member pointers and the lambda need no object.
const SettingTable<LongitudinalSettings> &LongitudinalSettingsTable()
{
    using L = LongitudinalSettings;
    using G = GroupwiseSettings;
    const SettingTable<G> &g = GroupwiseSettingsTable();
    // In the order of the option list, which is also the order of run.json and
    // of the dialog's check list.
    static const SettingTable<L> table = {
        g.of(&G::iterations).on(&L::iterations).help("iterations per level of the baselines' groupwise registration"),
        g.of(&G::pointSimilarity)
            .on(&L::pointSimilarity)
            .help("point-wise similarity threshold of the groupwise registration"),
        g.of(&G::regionSimilarity)
            .on(&L::regionSimilarity)
            .help("region-wise similarity of the groupwise registration"),
        g.of(&G::deformationRate).on(&L::deformationRate).help("step size of the groupwise registration"),
        g.of(&G::smoothness).on(&L::spatialSmoothness).help("spatial smoothness of the groupwise registration"),
        RealSetting("--temporal-smoothness", &L::temporalSmoothness, 0.1, Range::Closed(0, 0.2),
                    "temporal smoothness; kept with the parameters, no effect on the result (no stage uses it)")
            .checkList("Temporal smoothness is "),
        IntegersSetting<L>(
            "--pairwise-iterations",
            [](L &s) { return std::vector<int *>{&s.spatialIterations, &s.temporalIterations}; },
            {Alg_4DRegistration::kSpatialIterations, Alg_4DRegistration::kTemporalIterations}, 1, 1000, {"S", "T"},
            "iterations per level of the registrations to the baseline (S) and between consecutive time points (T); "
            "fewer for a quick trial"),
        FlagSetting("--linear", &L::linear,
                    "align every time point affinely to the first time point of the first sequence with flirt first "
                    "(aligned images go to DIR/linear)")
            .checkListSwitch("will do the linear registration", "will not do the linear registration"),
    };
    return table;
}
