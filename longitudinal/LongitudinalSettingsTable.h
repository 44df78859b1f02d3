// The longitudinal settings (LongitudinalSettings), declared once: option
// name, field, default, range, help, run.json key and check-list line of each.
// The longitudinal command and its benchmark take their options from this
// table, the record its defaults, run.json its parameters, and the
// longitudinal dialog its widget ranges and check list. The settings of the
// baselines' groupwise levels are the groupwise declarations
// (GroupwiseSettingsTable) bound to this record's fields.
#pragma once

#include "SettingTable.h"
#include "LongitudinalSettings.h"

const SettingTable<LongitudinalSettings> &LongitudinalSettingsTable();
