// A dialog's value widgets set up from the settings' declarations
// (SettingTable.h): the range the widget offers and its starting value, so
// that a dialog and the command line agree on both.
#pragma once

#include "SettingTable.h"

class QCheckBox;
class QDoubleSpinBox;
class QSlider;
class QSpinBox;

// Range (the declared widget range, else the option's) and the default.
void SetUpWidget(QSpinBox *box, const SettingSpec &setting);
void SetUpWidget(QDoubleSpinBox *box, const SettingSpec &setting);
// A slider of stepsPerUnit steps per unit of the setting (100: 0 to 1 on 0 to 100).
void SetUpWidget(QSlider *slider, const SettingSpec &setting, int stepsPerUnit);
// Checked as the default is (a switch: unchecked).
void SetUpWidget(QCheckBox *box, const SettingSpec &setting);
