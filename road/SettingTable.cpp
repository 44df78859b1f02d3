/*
 * Produces the texts of a setting (range, default, option help, check-list line) and checks that
 * its declaration is consistent. optionHelp joins the declared help with rangeText and
 * defaultText, marks the spaces that must not break, and passes the result to wrap, which turns
 * the marks back into spaces. validate is run by the declaring functions in the header, so a
 * contradictory setting throws when it is declared, before its option is added anywhere.
 */
#include "SettingTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// %g keeps six significant digits and drops trailing zeros: 0.05 gives "0.05", 1000000 gives
// "1e+06".
std::string number(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A space that never breaks a line ("0 to 1" stays on one line).
constexpr char kKeepTogether = '\x01';

std::string keptTogether(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', kKeepTogether);
    return text;
}

// Greedy wrapping at the spaces; a '\n' of the text always breaks the line.
std::string wrap(const std::string &text, size_t width)
{
    // With width 10, "one two three four" becomes "one two" and "three four": adding "three" would
    // make 13 characters, while the second line is exactly 10. A word longer than the width is not
    // split but gets a line of its own.
    std::string out, line;
    size_t start = 0;
    while (true) {
        const size_t end = text.find_first_of(" \n", start);
        const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Spaces in a row yield empty words, which are skipped, so they shrink to one.
        if (!word.empty()) {
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        if (end == std::string::npos)
            break;
        if (text[end] == '\n') {
            out += line + "\n";
            line.clear();
        }
        start = end + 1;
    }
    out += line;
    // Only now may the marks become spaces; earlier, the loop would have broken the line at them.
    std::replace(out.begin(), out.end(), kKeepTogether, ' ');
    return out;
}

} // namespace

// "--pairwise-iterations" gives "pairwise_iterations": only the leading dashes are dropped.
std::string SettingSpec::KeyOf(const std::string &option)
{
    std::string key = option.substr(option.find_first_not_of('-'));
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

std::string SettingSpec::rangeText() const
{
    const Range &r = range_;
    if (std::isinf(r.high))
        return (r.lowOpen ? "above " : "at least ") + number(r.low);
    if (!r.lowOpen && !r.highOpen)
        return number(r.low) + " to " + number(r.high);
    // One open end, or two, is spelled out: 0 to 1 with the upper end open reads "at least 0 and
    // below 1".
    return (r.lowOpen ? "above " : "at least ") + number(r.low) + (r.highOpen ? " and below " : " and at most ") +
           number(r.high);
}

std::string SettingSpec::defaultText() const
{
    switch (kind_) {
    case Kind::Flag: return defaultNumber_ != 0 ? "on" : "off";
    case Kind::Choice: return defaultChoice_;
    case Kind::Integers: {
        std::string text;
        for (double v : defaultNumbers_)
            text += (text.empty() ? "" : " ") + number(v);
        return text;
    }
    case Kind::Integer:
    case Kind::Real: break;
    }
    return number(defaultNumber_);
}

std::string SettingSpec::optionHelp() const
{
    std::string text = help_;
    if (kind_ == Kind::Integer || kind_ == Kind::Real)
        text += ", " + keptTogether(rangeText());
    if (kind_ == Kind::Integers)
        text += ", " + keptTogether(rangeText() + " each");
    if (kind_ != Kind::Flag)
        text += " " + keptTogether("(default " + defaultText() + ")");
    return wrap(text, kSettingHelpWidth);
}

std::string SettingSpec::checkLineFor(const std::vector<double> &values) const
{
    // all_of is true for an empty list, so a line shown only when set is also dropped when there
    // are no values.
    if (checkLabel_.empty() ||
        (checkOnlyWhenSet_ && std::all_of(values.begin(), values.end(), [](double v) { return v == 0; })))
        return "";
    std::string text;
    for (double v : values)
        text += (text.empty() ? "" : " ") + std::to_string(static_cast<long long>(v));
    return checkLabel_ + text + "\n";
}

std::string SettingSpec::checkLineFor(double v, const std::string &word) const
{
    if (checkLabel_.empty())
        return "";
    // For a choice, "not set" means the default word, as v carries nothing there.
    if (checkOnlyWhenSet_ && (kind_ == Kind::Choice ? word == defaultChoice_ : v == 0))
        return "";
    switch (kind_) {
    case Kind::Flag: return (v == 0 && !checkLabelOff_.empty() ? checkLabelOff_ : checkLabel_) + "\n";
    case Kind::Choice: return checkLabel_ + word + "\n";
    case Kind::Integer:
    case Kind::Integers: return checkLabel_ + std::to_string(static_cast<long long>(v)) + "\n";
    case Kind::Real: break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return checkLabel_ + text + "\n";
}

void SettingSpec::validate() const
{
    auto fail = [this](const std::string &why) { throw std::logic_error("setting " + option_ + ": " + why); };
    if (option_.size() < 2 || option_[0] != '-')
        fail("an option name starts with '-'");
    if (help_.empty())
        fail("no help");
    switch (kind_) {
    case Kind::Integers:
        // reset and addTo index these lists by field, so their lengths have to agree.
        if (metas_.empty() || metas_.size() != defaultNumbers_.size())
            fail("one default and one name per value");
        for (double v : defaultNumbers_)
            if (!range_.contains(v))
                fail("the default " + number(v) + " lies outside " + rangeText());
        // The cases build on each other: several whole numbers also pass the checks of one whole
        // number, with the first default standing in defaultNumber_, and then those of a real.
        [[fallthrough]];
    case Kind::Integer:
        // Every count has both bounds, within an int.
        if (!(range_.low >= -2147483647.0 && range_.high <= 2147483647.0) || range_.lowOpen || range_.highOpen)
            fail("a whole number needs two closed bounds");
        // reset casts the default to int, which would silently cut off a fraction.
        if (defaultNumber_ != std::floor(defaultNumber_))
            fail("the default of a whole number is whole");
        [[fallthrough]];
    case Kind::Real:
        if (!std::isfinite(defaultNumber_) || !range_.contains(defaultNumber_))
            fail("the default " + number(defaultNumber_) + " lies outside " + rangeText());
        if (!(range_.low <= range_.high) || std::isnan(range_.low))
            fail("an empty range");
        break;
    case Kind::Flag:
        if (defaultNumber_ != 0)
            fail("a switch is off unless given");
        break;
    case Kind::Choice:
        if (std::find(choices_.begin(), choices_.end(), defaultChoice_) == choices_.end())
            fail("the default is not one of the choices");
        break;
    }
    if (hasWidgetRange_) {
        if (kind_ != Kind::Integer && kind_ != Kind::Real)
            fail("only numbers have a widget range");
        // The widget offers only values the option accepts, the default among them.
        if (!(widgetLow_ <= widgetHigh_) || !range_.contains(widgetLow_) || !range_.contains(widgetHigh_) ||
            defaultNumber_ < widgetLow_ || defaultNumber_ > widgetHigh_)
            fail("the widget range " + number(widgetLow_) + " to " + number(widgetHigh_) + " does not fit");
    }
}
