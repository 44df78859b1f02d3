// The group-mean settings (GroupMeanSettings), declared once: option name,
// field, default, range, help, run.json key and check-list line of each. The
// groupmean command and its benchmark take their options from this table, the
// record (Definition_of_Atlas) its defaults, run.json its parameters, and the
// group-mean dialog its widget ranges and check list. Two settings belong to
// one face only: the linear pre-alignment to the dialog, the tool timeout to
// the command, and so do the two options of this system beyond the
// workbench's (--centre-mean, --relative-distances).
#pragma once

#include "Atlas_Def.h"
#include "SettingTable.h"

// The settings of a group-mean run, as the command reads them and the dialog
// stores them. Every field starts at its declared default.
struct GroupMeanSettings {
    GroupMeanSettings();

    int rounds;               // group-mean rounds
    bool sharp;               // the sharp (temperature-weighted) mean, else the fuzzy (plain) one
    bool useTree;             // register along the minimum spanning tree
    float temperature;        // initial temperature of the sharp mean
    int demonsLow, demonsMid, demonsHigh; // demons iterations per level, coarse to fine
    float demonsSigma;        // demons field smoothing
    bool histogramMatching;   // " -e" on every demons command
    bool centreMean;          // the next round registers to the mean moved to the group's centre
    bool relativeDistances;   // the sharp mean's weights from the distances relative to the smallest
    bool linearRegistrationFirst; // the dialog aligns every subject to the first one first
    double toolTimeout;       // seconds a tool run may take (0: no limit); the command only

    bool fuzzyMean() const { return !sharp; }
};

const SettingTable<GroupMeanSettings> &GroupMeanSettingsTable();

// Whether a declared setting belongs to the command or to the dialog.
bool IsGroupMeanCommandSetting(const SettingSpec &setting);
bool IsGroupMeanDialogSetting(const SettingSpec &setting);

// The command's options, reading into s (temperatureGiven, when not null, is
// set when --temperature appears).
void AddGroupMeanOptions(OptionTable &t, GroupMeanSettings &s, bool *temperatureGiven = nullptr);
// The run.json parameters of a command run (dialog: false) or a dialog run.
void RecordGroupMeanSettings(RunRecord &record, const GroupMeanSettings &s, bool dialog);

// Copies the settings a run uses into the record (rounds, temperature, tree,
// demons iterations and sigma, histogram matching); the rest is left as it is.
void ApplyGroupMeanSettings(const GroupMeanSettings &s, Definition_of_Atlas &atlas);
