// The groupwise settings (GroupwiseSettings), declared once: option name,
// field, default, range, help, run.json key and check-list line of each. The
// groupwise command and the benchmark take their options from this table, the
// record its defaults, run.json its parameters, and the groupwise dialog its
// widget ranges and check list. A pipeline that runs the groupwise levels under
// a record of its own reuses a declaration with on():
//
//   GroupwiseSettingsTable().of(&GroupwiseSettings::iterations).on(&MySettings::iterations)
#pragma once

#include "GroupwiseSettings.h"
#include "SettingTable.h"

const SettingTable<GroupwiseSettings> &GroupwiseSettingsTable();
