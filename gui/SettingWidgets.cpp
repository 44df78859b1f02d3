/*
 * Copies a setting's declared limits and default into a Qt widget. Ranges are set before values,
 * because Qt clamps a value to the range in force.
 */
#include "SettingWidgets.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSlider>
#include <QSpinBox>

#include <cmath>

void SetUpWidget(QSpinBox *box, const SettingSpec &setting)
{
    box->setRange(static_cast<int>(setting.widgetLow()), static_cast<int>(setting.widgetHigh()));
    box->setValue(static_cast<int>(setting.defaultNumber()));
}

void SetUpWidget(QDoubleSpinBox *box, const SettingSpec &setting)
{
    box->setRange(setting.widgetLow(), setting.widgetHigh());
    box->setValue(setting.defaultNumber());
}

void SetUpWidget(QSlider *slider, const SettingSpec &setting, int stepsPerUnit)
{
    // Rounds instead of truncating: 0.29 * 100 is slightly below 29 in floating point and would be
    // cut to 28.
    auto steps = [stepsPerUnit](double v) { return static_cast<int>(std::lround(v * stepsPerUnit)); };
    slider->setRange(steps(setting.widgetLow()), steps(setting.widgetHigh()));
    slider->setValue(steps(setting.defaultNumber()));
}

void SetUpWidget(QCheckBox *box, const SettingSpec &setting)
{
    box->setChecked(setting.defaultNumber() != 0);
}
