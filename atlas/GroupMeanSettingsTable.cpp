/*
 * Describes the settings of a group-mean run once, in a table, and derives the rest from it: the
 * defaults of a new GroupMeanSettings, the command-line options and the entries of the run record.
 * Two predicates decide which rows the command and the dialog each use. ApplyGroupMeanSettings
 * finally copies the values into the Definition_of_Atlas record.
 */
#include "GroupMeanSettingsTable.h"

#include "LinearRegistration.h" // ToolTimeoutRange

#include <vector>

GroupMeanSettings::GroupMeanSettings()
{
    // The defaults come from the table rows, so a default is changed there and nowhere else.
    GroupMeanSettingsTable().reset(*this);
}

const SettingTable<GroupMeanSettings> &GroupMeanSettingsTable()
{
    using S = GroupMeanSettings;
    // In the order of the option list and of the dialog's check list. The
    // dialog's temperature box offers 0.00001 to 2.
    static const SettingTable<S> table = {
        IntegerSetting("--rounds", &S::rounds, 10, 0, 99, "group-mean rounds").checkList("Iteration number is "),
        FlagSetting("--sharp", &S::sharp,
                    "temperature-weighted mean: subjects close to the mean weigh more, the temperature rises every "
                    "round")
            .checkListSwitch("Sharp mean method will deploy", "Fuzzy mean method will deploy"),
        FlagSetting("--mst", &S::useTree, "register along the minimum spanning tree instead of directly to the mean")
            .checkListWhenSet("MST will deploy"),
        RealSetting("--temperature", &S::temperature, 1.0, Range::LeftOpen(0, 100),
                    "initial temperature of the sharp mean")
            .meta("T")
            .widgetRange(0.00001, 2),
        IntegersSetting<S>(
            "--demons-iterations", [](S &s) { return std::vector<int *>{&s.demonsLow, &s.demonsMid, &s.demonsHigh}; },
            {8, 6, 4}, 0, 99, {"A", "B", "C"},
            "demons iterations at the coarse, middle and fine level (the sharp mean follows its own schedule from 8 "
            "6 4)"),
        RealSetting("--sigma", &S::demonsSigma, 2.0, Range::Closed(0, 10), "demons field smoothing").meta("S"),
        FlagSetting("--histogram-matching", &S::histogramMatching, "match histograms in every demons run (-e)"),
        FlagSetting("--centre-mean", &S::centreMean,
                    "keep the mean at the centre of the group: every round after the first registers to the mean "
                    "of the inputs pulled through their fields composed after the inverse of the fields' average "
                    "(without it the mean drifts and shrinks round after round)"),
        FlagSetting("--relative-distances", &S::relativeDistances,
                    "sharp mean: weigh the subjects by exp(-(d / smallest d) / T) instead of exp(-d / T) (the "
                    "distances d are near 0.002, so without it every weight is about 1/N)"),
        FlagSetting("--linear", &S::linearRegistrationFirst,
                    "align every subject affinely to the first one with flirt before the rounds"),
        RealSetting("--tool-timeout", &S::toolTimeout, 0, ToolTimeoutRange(),
                    "end a tool run that takes longer than SECONDS, and the run with it (0: no limit)")
            .meta("SECONDS"),
    };
    // The table is built on the first call and shared from then on. Building it must not create a
    // GroupMeanSettings, whose constructor calls back into this function while the static is still
    // being initialised.
    return table;
}

// Rows are recognised by their option text, so renaming an option in the table means renaming it
// in these two predicates as well; otherwise the row would silently stop being left out.
bool IsGroupMeanCommandSetting(const SettingSpec &setting)
{
    return setting.option() != "--linear";
}

bool IsGroupMeanDialogSetting(const SettingSpec &setting)
{
    // The dialog neither offers nor records these three; they are left to the command line.
    return setting.option() != "--tool-timeout" && setting.option() != "--centre-mean" &&
           setting.option() != "--relative-distances";
}

void AddGroupMeanOptions(OptionTable &t, GroupMeanSettings &s, bool *temperatureGiven)
{
    // The temperatureGiven pointer goes only to the row that fills the temperature; the other rows
    // get null. The row is found by its member, so this survives a renamed option.
    for (const Setting<GroupMeanSettings> &d : GroupMeanSettingsTable())
        if (IsGroupMeanCommandSetting(d))
            d.addTo(t, s, d.fills(&GroupMeanSettings::temperature) ? temperatureGiven : nullptr);
}

void RecordGroupMeanSettings(RunRecord &record, const GroupMeanSettings &s, bool dialog)
{
    // Uses the same predicates that select the options, so a command run's record has no entry for
    // --linear and a dialog run's has none for --tool-timeout.
    for (const Setting<GroupMeanSettings> &d : GroupMeanSettingsTable())
        if (dialog ? IsGroupMeanDialogSetting(d) : IsGroupMeanCommandSetting(d))
            d.record(record, s);
}

// Overwrites only the fields that have a setting; the number of subjects and the image size must
// be set separately. The sharp, linear and timeout settings have no field in the record, so the
// caller has to pass them on itself, as with the sharpMean argument of CheckAtlasParameters.
void ApplyGroupMeanSettings(const GroupMeanSettings &s, Definition_of_Atlas &atlas)
{
    atlas.IterationNum = s.rounds;
    atlas.PopulationSigma = s.temperature;
    atlas.UseMST = s.useTree;
    atlas.DemonsIterLow = s.demonsLow;
    atlas.DemonsIterMid = s.demonsMid;
    atlas.DemonsIterHigh = s.demonsHigh;
    atlas.DemonsSigma = s.demonsSigma;
    atlas.HistogramMatching = s.histogramMatching;
    atlas.CentreMean = s.centreMean;
    atlas.RelativeDistances = s.relativeDistances;
}
