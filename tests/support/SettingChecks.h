// The values a test tries on a declared numeric setting (SettingTable.h), so
// that every pipeline's settings are checked over their whole table alike:
// what must be refused (not finite, just outside each end, an open end
// itself), and the option's words with one value changed.
#pragma once

#include "SettingTable.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace settingcheck {

inline bool IsNumber(const SettingSpec &s)
{
    return s.kind() == SettingSpec::Kind::Integer || s.kind() == SettingSpec::Kind::Real ||
           s.kind() == SettingSpec::Kind::Integers;
}

inline std::string Text(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Values the setting must refuse: not finite, just outside each end (the end
// itself where it is open).
inline std::vector<std::string> Refused(const SettingSpec &s)
{
    const Range &r = s.range();
    const double step = s.kind() == SettingSpec::Kind::Real ? 1e-3 : 1;
    std::vector<std::string> words = {"nan", "inf", "-inf", "1e999"};
    words.push_back(Text(r.lowOpen ? r.low : r.low - step));
    if (!std::isinf(r.high))
        words.push_back(Text(r.highOpen ? r.high : r.high + step));
    return words;
}

// How many numbers the option takes.
inline size_t ValueCount(const SettingSpec &s)
{
    return s.kind() == SettingSpec::Kind::Integers ? s.defaultNumbers().size() : 1;
}

// The option's words with value at position `at` of its numbers and the
// defaults at the others.
inline std::vector<std::string> Words(const SettingSpec &s, size_t at, const std::string &value)
{
    std::vector<std::string> words = {s.option()};
    for (size_t i = 0; i < ValueCount(s); ++i)
        words.push_back(i == at ? value
                                : Text(s.kind() == SettingSpec::Kind::Integers ? s.defaultNumbers()[i]
                                                                               : s.defaultNumber()));
    return words;
}

// The parameters of a run record hold the setting under its key, with its
// value in settings.
template <class S>
void ExpectRecorded(const QJsonObject &parameters, const Setting<S> &s, const S &settings)
{
    const QString key = QString::fromStdString(s.key());
    ASSERT_TRUE(parameters.contains(key)) << s.key();
    const QJsonValue v = parameters.value(key);
    switch (s.kind()) {
    case SettingSpec::Kind::Flag: EXPECT_EQ(v.toBool(), s.number(settings) != 0) << s.key(); break;
    case SettingSpec::Kind::Integer: EXPECT_EQ(v.toInt(-1), static_cast<int>(s.number(settings))) << s.key(); break;
    case SettingSpec::Kind::Real: EXPECT_EQ(v.toDouble(), s.number(settings)) << s.key(); break;
    case SettingSpec::Kind::Choice: EXPECT_EQ(v.toString().toStdString(), s.word(settings)) << s.key(); break;
    case SettingSpec::Kind::Integers: {
        std::vector<double> values;
        for (const QJsonValue &e : v.toArray())
            values.push_back(e.toDouble());
        EXPECT_EQ(values, s.numbers(settings)) << s.key();
        break;
    }
    }
}

} // namespace settingcheck
