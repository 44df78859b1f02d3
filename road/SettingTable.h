// A pipeline's settings declared once. Each setting is one line: its option
// name, the field of the pipeline's settings record it fills, its default, its
// range, its help and (when it differs from the option name) its run.json key.
// Everything else comes from that line: the command's options with their help
// and range checks, the defaults of the record, the parameters of run.json, the
// dialog's widget ranges and its check list.
//
//   struct Demo { int iterations; float rate; bool quick; };
//   const SettingTable<Demo> &DemoSettings()
//   {
//       static const SettingTable<Demo> table = {
//           IntegerSetting("--iterations", &Demo::iterations, 20, 0, 1000, "iterations per level")
//               .widgetRange(0, 99).checkList("Iteration number is "),
//           RealSetting("--rate", &Demo::rate, 0.05, Range::LeftOpen(0, 1), "step size"),
//           FlagSetting("--quick", &Demo::quick, "compare with a few others only"),
//       };
//       return table;
//   }
//   DemoSettings().reset(d);              // every default
//   DemoSettings().addTo(optionTable, d);  // --iterations N, --rate V, --quick
//   DemoSettings().record(runRecord, d);   // "iterations", "rate", "quick"
//
// The help of an option is its declared help followed by its range and default
// ("iterations per level, 0 to 1000 (default 20)"), wrapped to the help column
// (beside a 26-character option column, lines end by column 80).
// Every whole-number setting has both bounds; real settings refuse NaN, Inf and
// values outside their range (the option table's rule).
//
// A declaration serves other records too: on() gives the same setting for the
// same-typed field of another record (a pipeline that reuses the groupwise
// settings under its own record), with help() or key() changed where they differ.
#pragma once

#include "OptionTable.h"
#include "RunRecord.h"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

// What a setting is, apart from the record field it fills.
class SettingSpec {
public:
    // Integers: several whole numbers given together ("--pairwise-iterations S T").
    enum class Kind { Integer, Real, Flag, Choice, Integers };

    Kind kind() const { return kind_; }
    const std::string &option() const { return option_; }
    // The value's name in the help ("N", "V", "a|b"); empty for a flag.
    const std::string &meta() const { return meta_; }
    // The declared help, without range and default.
    const std::string &help() const { return help_; }
    // The run.json key: the option name without its dashes, '-' turned into '_',
    // unless declared otherwise.
    const std::string &key() const { return key_; }
    // The accepted values of a number (closed ends for whole numbers).
    const Range &range() const { return range_; }
    const std::vector<std::string> &choices() const { return choices_; }
    // The default: a number (0 or 1 for a flag; the first of several) or a
    // choice's word; every default of several whole numbers.
    double defaultNumber() const { return defaultNumber_; }
    const std::vector<double> &defaultNumbers() const { return defaultNumbers_; }
    const std::string &defaultChoice() const { return defaultChoice_; }
    // The range a dialog's widget offers: the declared widget range, else the
    // option's range (its ends taken as they are: a widget has no open end).
    double widgetLow() const { return hasWidgetRange_ ? widgetLow_ : range_.low; }
    double widgetHigh() const { return hasWidgetRange_ ? widgetHigh_ : range_.high; }

    // The help as the option list shows it: the declared help, then the range
    // and the default of a number or a choice (a switch is off unless given),
    // wrapped to lines of at most kSettingHelpWidth characters.
    std::string optionHelp() const;
    // "0 to 1000", "above 0 and at most 1", "at least 0".
    std::string rangeText() const;
    // "20", "0.05", "off", "segment".
    std::string defaultText() const;
    // The check-list line for the value v (a number; the word for a choice is
    // given in word); empty when the setting has no line or, for a line shown
    // only when set, when v is 0 or false.
    std::string checkLineFor(double v, const std::string &word = std::string()) const;
    // The same for several whole numbers ("label 50 30\n").
    std::string checkLineFor(const std::vector<double> &values) const;

    // The widest line optionHelp() writes.
    static constexpr size_t kSettingHelpWidth = 50;

protected:
    SettingSpec() = default;
    // Throws std::logic_error when the declaration contradicts itself (a
    // default outside the range, a whole number without bounds, ...).
    void validate() const;

    Kind kind_ = Kind::Integer;
    std::string option_, meta_, help_, key_;
    Range range_ = Range::Closed(0, 0);
    std::vector<std::string> choices_;
    double defaultNumber_ = 0;
    std::vector<double> defaultNumbers_;
    std::vector<std::string> metas_; // of several whole numbers, one per value
    std::string defaultChoice_;
    bool hasWidgetRange_ = false;
    double widgetLow_ = 0, widgetHigh_ = 0;
    std::string checkLabel_;
    std::string checkLabelOff_; // a switch's line when it is off (checkListSwitch)
    bool checkOnlyWhenSet_ = false;

    static std::string KeyOf(const std::string &option);
};

// A setting bound to its field of the record S.
template <class S>
class Setting : public SettingSpec {
public:
    // Several whole numbers: the function gives the fields of s they fill.
    using IntegersField = std::vector<int *> (*)(S &);
    using Field = std::variant<int S::*, float S::*, double S::*, bool S::*, std::string S::*, IntegersField>;
    using SettingSpec::help;
    using SettingSpec::key;
    using SettingSpec::meta;

    // Declaration helpers; each returns a changed copy, so that they chain on
    // one line.
    Setting meta(std::string m) const { Setting c = *this; c.meta_ = std::move(m); return c; }
    Setting key(std::string k) const { Setting c = *this; c.key_ = std::move(k); return c; }
    Setting help(std::string h) const { Setting c = *this; c.help_ = std::move(h); return c; }
    // A dialog's widget offers [low, high] rather than the option's range.
    Setting widgetRange(double low, double high) const
    {
        Setting c = *this;
        c.hasWidgetRange_ = true;
        c.widgetLow_ = low;
        c.widgetHigh_ = high;
        c.validate();
        return c;
    }
    // The dialog's check list shows "label VALUE\n" (a flag: "label\n").
    Setting checkList(std::string label) const
    {
        Setting c = *this;
        c.checkLabel_ = std::move(label);
        c.checkLabelOff_.clear();
        c.checkOnlyWhenSet_ = false;
        return c;
    }
    // The same, only when the value is not 0 (a flag: when it is on).
    Setting checkListWhenSet(std::string label) const
    {
        Setting c = checkList(std::move(label));
        c.checkOnlyWhenSet_ = true;
        return c;
    }
    // A switch's check list shows "on\n" when it is on, "off\n" when it is off.
    Setting checkListSwitch(std::string on, std::string off) const
    {
        Setting c = checkList(std::move(on));
        c.checkLabelOff_ = std::move(off);
        if (c.kind_ != Kind::Flag)
            throw std::logic_error(c.option_ + ": only a switch has an off line");
        return c;
    }
    // The same setting for the field of another record U (of the same type).
    template <class U, class M>
    Setting<U> on(M U::*field) const
    {
        Setting<U> c;
        static_cast<SettingSpec &>(c) = *this;
        c.field_ = field;
        c.checkFieldKind();
        return c;
    }

    // Whether this setting fills the given field.
    template <class M>
    bool fills(M S::*field) const
    {
        const auto *f = std::get_if<M S::*>(&field_);
        return f && *f == field;
    }

    // The field's value as a number (0 or 1 for a flag; not for a choice nor
    // for several numbers).
    double number(const S &s) const
    {
        return std::visit(
            [&s](auto f) -> double {
                if constexpr (std::is_same_v<decltype(f), IntegersField>) {
                    throw std::logic_error("several numbers");
                } else {
                    using M = std::decay_t<decltype(s.*f)>;
                    if constexpr (std::is_same_v<M, std::string>)
                        throw std::logic_error("a choice has no number");
                    else
                        return static_cast<double>(s.*f);
                }
            },
            field_);
    }
    // The values of several whole numbers (of one number: that one).
    std::vector<double> numbers(const S &s) const
    {
        if (const auto *f = std::get_if<IntegersField>(&field_)) {
            std::vector<double> v;
            for (int *p : (*f)(const_cast<S &>(s)))
                v.push_back(*p);
            return v;
        }
        return {number(s)};
    }
    const std::string &word(const S &s) const { return s.*std::get<std::string S::*>(field_); }

    // Puts the default into the field.
    void reset(S &s) const
    {
        std::visit(
            [this, &s](auto f) {
                if constexpr (std::is_same_v<decltype(f), IntegersField>) {
                    const std::vector<int *> fields = f(s);
                    for (size_t i = 0; i < fields.size(); ++i)
                        *fields[i] = static_cast<int>(defaultNumbers_[i]);
                } else {
                    using M = std::decay_t<decltype(s.*f)>;
                    if constexpr (std::is_same_v<M, std::string>)
                        s.*f = defaultChoice_;
                    else if constexpr (std::is_same_v<M, bool>)
                        s.*f = defaultNumber_ != 0;
                    else
                        s.*f = static_cast<M>(defaultNumber_);
                }
            },
            field_);
    }

    // The option, reading into s's field; given, when not null, is set when
    // the option appears (a switch: its field tells).
    void addTo(OptionTable &t, S &s, bool *given = nullptr) const
    {
        std::visit(
            [this, &t, &s, given](auto f) {
                const int low = static_cast<int>(range_.low), high = static_cast<int>(range_.high);
                if constexpr (std::is_same_v<decltype(f), IntegersField>) {
                    const std::vector<int *> fields = f(s);
                    std::vector<OptionValue> values;
                    for (size_t i = 0; i < fields.size(); ++i)
                        values.push_back(Integer(metas_[i], fields[i], low, high));
                    t.add(option_, values, optionHelp(), given);
                } else {
                    using M = std::decay_t<decltype(s.*f)>;
                    if constexpr (std::is_same_v<M, bool>)
                        t.flag(option_, &(s.*f), optionHelp());
                    else if constexpr (std::is_same_v<M, int>)
                        t.add(option_, {Integer(meta_, &(s.*f), low, high)}, optionHelp(), given);
                    else if constexpr (std::is_same_v<M, std::string>)
                        t.add(option_, {Choice(meta_, &(s.*f), choices_)}, optionHelp(), given);
                    else
                        t.add(option_, {Real(meta_, &(s.*f), range_)}, optionHelp(), given);
                }
            },
            field_);
    }

    // The run.json parameter: whole numbers as integers, reals as the stored
    // value widened to double, flags as booleans, choices as text, several
    // whole numbers as a list.
    void record(RunRecord &r, const S &s) const
    {
        std::visit(
            [this, &r, &s](auto f) {
                if constexpr (std::is_same_v<decltype(f), IntegersField>) {
                    r.setParameter(key_, numbers(s));
                } else {
                    using M = std::decay_t<decltype(s.*f)>;
                    if constexpr (std::is_same_v<M, float>)
                        r.setParameter(key_, static_cast<double>(s.*f));
                    else
                        r.setParameter(key_, s.*f);
                }
            },
            field_);
    }

    // The check-list line of s's value ("" when there is none).
    std::string checkLine(const S &s) const
    {
        if (kind_ == Kind::Integers)
            return checkLineFor(numbers(s));
        return kind_ == Kind::Choice ? checkLineFor(0, word(s)) : checkLineFor(number(s));
    }

private:
    template <class>
    friend class Setting;
    template <class T>
    friend Setting<T> IntegerSetting(std::string, int T::*, int, int, int, std::string);
    template <class T, class M>
    friend Setting<T> RealSetting(std::string, M T::*, double, Range, std::string);
    template <class T>
    friend Setting<T> FlagSetting(std::string, bool T::*, std::string);
    template <class T>
    friend Setting<T> ChoiceSetting(std::string, std::string T::*, std::string, std::vector<std::string>, std::string);
    template <class T>
    friend Setting<T> IntegersSetting(std::string, typename Setting<T>::IntegersField, std::vector<int>, int, int,
                                      std::vector<std::string>, std::string);

    Setting() = default;
    Setting(Kind kind, std::string option, Field field, std::string meta, std::string help)
    {
        kind_ = kind;
        option_ = std::move(option);
        field_ = field;
        meta_ = std::move(meta);
        help_ = std::move(help);
        key_ = KeyOf(option_);
    }
    // A rebound setting keeps its kind: the new field must be of the same type.
    void checkFieldKind() const
    {
        const bool ok = std::visit(
            [this](auto f) {
                if constexpr (std::is_same_v<decltype(f), IntegersField>) {
                    return kind_ == Kind::Integers;
                } else {
                    using M = std::decay_t<decltype(std::declval<S &>().*f)>;
                    switch (kind_) {
                    case Kind::Integer: return std::is_same_v<M, int>;
                    case Kind::Real: return std::is_same_v<M, float> || std::is_same_v<M, double>;
                    case Kind::Flag: return std::is_same_v<M, bool>;
                    case Kind::Choice: return std::is_same_v<M, std::string>;
                    case Kind::Integers: return false;
                    }
                    return false;
                }
            },
            field_);
        if (!ok)
            throw std::logic_error(option_ + ": bound to a field of another type");
    }

    Field field_;
};

// A whole number in [low, high] (both bounds always).
template <class S>
Setting<S> IntegerSetting(std::string option, int S::*field, int defaultValue, int low, int high, std::string help)
{
    Setting<S> s(SettingSpec::Kind::Integer, std::move(option), field, "N", std::move(help));
    s.range_ = Range::Closed(low, high);
    s.defaultNumber_ = defaultValue;
    s.validate();
    return s;
}

// A finite real in range, in a float or double field.
template <class S, class M>
Setting<S> RealSetting(std::string option, M S::*field, double defaultValue, Range range, std::string help)
{
    static_assert(std::is_same_v<M, float> || std::is_same_v<M, double>, "a real setting fills a float or a double");
    Setting<S> s(SettingSpec::Kind::Real, std::move(option), field, "V", std::move(help));
    s.range_ = range;
    s.defaultNumber_ = defaultValue;
    s.validate();
    return s;
}

// A switch: off unless given.
template <class S>
Setting<S> FlagSetting(std::string option, bool S::*field, std::string help)
{
    Setting<S> s(SettingSpec::Kind::Flag, std::move(option), field, "", std::move(help));
    s.range_ = Range::Closed(0, 1);
    s.validate();
    return s;
}

// One of a few words.
template <class S>
Setting<S> ChoiceSetting(std::string option, std::string S::*field, std::string defaultValue,
                         std::vector<std::string> choices, std::string help)
{
    std::string meta;
    for (const std::string &c : choices)
        meta += (meta.empty() ? "" : "|") + c;
    Setting<S> s(SettingSpec::Kind::Choice, std::move(option), field, meta, std::move(help));
    s.choices_ = std::move(choices);
    s.defaultChoice_ = std::move(defaultValue);
    s.validate();
    return s;
}

// Several whole numbers of one option, each in [low, high], named in the help
// by metas ("S", "T"); fields gives the fields of a record they fill:
//   IntegersSetting<Options>("--pairwise-iterations",
//       [](Options &o) { return std::vector<int *>{&o.spatial, &o.temporal}; }, {50, 30}, 1, 1000,
//       {"S", "T"}, "iterations of the registrations")
template <class S>
Setting<S> IntegersSetting(std::string option, typename Setting<S>::IntegersField fields, std::vector<int> defaults,
                           int low, int high, std::vector<std::string> metas, std::string help)
{
    std::string meta;
    for (const std::string &m : metas)
        meta += (meta.empty() ? "" : " ") + m;
    Setting<S> s(SettingSpec::Kind::Integers, std::move(option), fields, meta, std::move(help));
    s.range_ = Range::Closed(low, high);
    s.defaultNumbers_.assign(defaults.begin(), defaults.end());
    s.defaultNumber_ = defaults.empty() ? 0 : defaults.front();
    s.metas_ = std::move(metas);
    s.validate();
    return s;
}

// The settings of one record, in the order of the option list.
template <class S>
class SettingTable {
public:
    SettingTable(std::initializer_list<Setting<S>> settings) : settings_(settings)
    {
        for (size_t i = 0; i < settings_.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (settings_[i].option() == settings_[j].option() || settings_[i].key() == settings_[j].key())
                    throw std::logic_error(settings_[i].option() + ": declared twice");
    }

    // Every field its default.
    void reset(S &s) const
    {
        for (const Setting<S> &d : settings_)
            d.reset(s);
    }
    // Every option, reading into s.
    void addTo(OptionTable &t, S &s) const
    {
        for (const Setting<S> &d : settings_)
            d.addTo(t, s);
    }
    // Every parameter of s into the run record.
    void record(RunRecord &r, const S &s) const
    {
        for (const Setting<S> &d : settings_)
            d.record(r, s);
    }
    // The check-list lines of s, in order.
    std::vector<std::string> checkList(const S &s) const
    {
        std::vector<std::string> lines;
        for (const Setting<S> &d : settings_) {
            std::string line = d.checkLine(s);
            if (!line.empty())
                lines.push_back(std::move(line));
        }
        return lines;
    }
    // The setting of a field; std::logic_error when none is declared.
    template <class M>
    const Setting<S> &of(M S::*field) const
    {
        for (const Setting<S> &d : settings_)
            if (d.fills(field))
                return d;
        throw std::logic_error("no setting is declared for this field");
    }
    // The setting of an option name; std::logic_error when none is declared.
    const Setting<S> &of(const std::string &option) const
    {
        for (const Setting<S> &d : settings_)
            if (d.option() == option)
                return d;
        throw std::logic_error("no setting is declared as " + option);
    }

    typename std::vector<Setting<S>>::const_iterator begin() const { return settings_.begin(); }
    typename std::vector<Setting<S>>::const_iterator end() const { return settings_.end(); }
    size_t size() const { return settings_.size(); }

private:
    std::vector<Setting<S>> settings_;
};
