/*
 * Builds a table of command-line options and uses it both to parse words and to print help. Each
 * factory such as Integer or Choice returns a reader that captures the caller's target pointer,
 * and parse later runs these readers on the words after a matched option, so targets must still
 * exist at that point. The builder calls fill one ordered list of entries that mixes options and
 * section headings; that order is also the help order. Parsing writes through the targets as it
 * goes, so a UsageError from a later word leaves earlier targets already changed.
 */
#include "OptionTable.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// "a", "a or b", "a, b or c" (or with "and").
std::string alternatives(const std::vector<std::string> &words, const char *last = " or ")
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += i + 1 == words.size() ? last : ", ";
        out += words[i];
    }
    return out;
}

// Shared by both Real overloads, so the float form is checked in double before it is narrowed.
double readReal(const std::string &option, const std::string &text, const Range &range)
{
    char *end = nullptr;
    // strtod sets errno on failure but does not clear it on success, so a leftover ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // An empty text needs its own test: strtod stops at once on the terminator, so *end alone
    // would let it pass as 0. For "0.5x" end stops at the "x" and the text is refused.
    if (text.empty() || *end != '\0')
        throw UsageError(option + " expects a number, got '" + text + "'");
    // strtod accepts "nan" and "inf" as numbers, so they get past the syntax check and are refused
    // here, with the range in the message.
    if (!std::isfinite(v) || errno == ERANGE || !range.contains(v))
        throw UsageError(option + " must lie " + range.describe() + ", got '" + text + "'");
    return v;
}

} // namespace

OptionValue Integer(const std::string &meta, int *target, int low, int high)
{
    return {meta, [target, low, high](const std::string &option, const std::string &text) {
                char *end = nullptr;
                errno = 0;
                const long v = std::strtol(text.c_str(), &end, 10);
                // Where long has 64 bits, 3000000000 sets no errno, so the explicit bounds keep
                // values that do not fit an int from reaching the cast below.
                if (text.empty() || *end != '\0' || errno != 0 || v < -2147483647L || v > 2147483647L)
                    throw UsageError(option + " expects a whole number, got '" + text + "'");
                if (v < low || v > high)
                    throw UsageError(option + " must lie between " + std::to_string(low) + " and " +
                                     std::to_string(high) + ", got " + text);
                *target = static_cast<int>(v);
            }};
}

OptionValue Real(const std::string &meta, double *target, Range range)
{
    return {meta, [target, range](const std::string &option, const std::string &text) {
                *target = readReal(option, text, range);
            }};
}

OptionValue Real(const std::string &meta, float *target, Range range)
{
    return {meta, [target, range](const std::string &option, const std::string &text) {
                *target = static_cast<float>(readReal(option, text, range));
            }};
}

OptionValue Seed(const std::string &meta, uint64_t *target)
{
    return {meta, [target](const std::string &option, const std::string &text) {
                char *end = nullptr;
                errno = 0;
                const unsigned long long s = std::strtoull(text.c_str(), &end, 10);
                // strtoull accepts a minus sign and wraps the value: without the test of the first
                // character, "-1" would be stored as 18446744073709551615.
                if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0)
                    throw UsageError(option + " expects a non-negative whole number, got '" + text + "'");
                *target = s;
            }};
}

OptionValue Text(const std::string &meta, std::string *target)
{
    return {meta, [target](const std::string &, const std::string &text) { *target = text; }};
}

OptionValue Choice(const std::string &meta, std::string *target, std::vector<std::string> choices)
{
    return {meta, [target, choices](const std::string &option, const std::string &text) {
                // The match is exact, including upper and lower case.
                if (std::find(choices.begin(), choices.end(), text) == choices.end())
                    throw UsageError(option + " expects " + alternatives(choices) + ", got '" + text + "'");
                *target = text;
            }};
}

OptionValue Custom(const std::string &meta, std::function<void(const std::string &, const std::string &)> read)
{
    return {meta, std::move(read)};
}

OptionTable::OptionTable(std::string intro, std::string outro) : intro_(std::move(intro)), outro_(std::move(outro))
{
}

OptionTable &OptionTable::add(const std::string &name, std::vector<OptionValue> values, const std::string &help,
                              bool *given)
{
    Entry e;
    e.name = name;
    e.values = std::move(values);
    e.help = help;
    e.given = given;
    entries_.push_back(std::move(e));
    return *this;
}

OptionTable &OptionTable::flag(const std::string &name, bool *target, const std::string &help)
{
    Entry e;
    e.name = name;
    e.help = help;
    e.flagTarget = target;
    entries_.push_back(std::move(e));
    return *this;
}

OptionTable &OptionTable::required()
{
    // Walks back past headings, so calling this right after section() still marks the last option
    // added before it. With no option in the table nothing happens.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (!it->isSection) {
            it->required = true;
            break;
        }
    return *this;
}

OptionTable &OptionTable::section(const std::string &title)
{
    Entry e;
    // The title shares the name field with options, so each loop over the entries that deals with
    // options has to test isSection.
    e.name = title;
    e.isSection = true;
    entries_.push_back(std::move(e));
    return *this;
}

OptionTable &OptionTable::positional(const std::string &meta, std::vector<std::string> *target)
{
    positionalMeta_ = meta;
    positional_ = target;
    return *this;
}

OptionTable &OptionTable::helpNames(std::vector<std::string> names)
{
    helpNames_ = std::move(names);
    return *this;
}

OptionTable &OptionTable::errorHint(std::string hint)
{
    errorHint_ = std::move(hint);
    return *this;
}

const OptionTable::Entry *OptionTable::find(const std::string &word) const
{
    // The first entry of a given name wins; add() does not check for duplicates.
    for (const Entry &e : entries_)
        if (!e.isSection && e.name == word)
            return &e;
    return nullptr;
}

bool OptionTable::parse(int argc, char **argv) const
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i)
        words.emplace_back(argv[i]);
    return parse(words);
}

bool OptionTable::parse(const std::vector<std::string> &words) const
{
    // Scans all the words before any target is written, so a help name counts even where an
    // option's value would stand: "--out -h" asks for the help.
    for (const std::string &w : words)
        if (std::find(helpNames_.begin(), helpNames_.end(), w) != helpNames_.end())
            return false;
    // Holds pointers into entries_, which stay valid because parse is const and adds no entry.
    std::vector<const Entry *> seen;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        const Entry *e = find(w);
        if (!e) {
            // Reached only when no option has this name. "-5" is therefore refused here, though it
            // can still be an option's value, since values are consumed without coming through
            // this test.
            if (positional_ && (w.empty() || w[0] != '-' || w == "-")) {
                positional_->push_back(w);
                continue;
            }
            throw UsageError("unknown option '" + w + "'" + errorHint_);
        }
        const size_t n = e->values.size();
        // i is below words.size(), so the unsigned subtraction cannot wrap. With 3 words, i = 1
        // and n = 2, one word is left and the error is thrown.
        if (words.size() - 1 - i < n)
            throw UsageError(e->name + (n == 1 ? " needs a value" : " needs " + std::to_string(n) + " values"));
        // A value of a several-valued option is named with its meta ("--size Z").
        for (size_t k = 0; k < n; ++k)
            e->values[k].read(n > 1 ? e->name + " " + e->values[k].meta : e->name, words[i + 1 + k]);
        // Skips the values just read; the loop's own ++i then moves to the next option or
        // positional word.
        i += n;
        if (e->flagTarget)
            *e->flagTarget = true;
        // Set only after all the option's values were accepted, because a failing reader throws
        // first.
        if (e->given)
            *e->given = true;
        seen.push_back(e);
    }
    // Checked after the whole list, so one message names all missing options in table order, such
    // as "--a, --b and --c are required".
    std::vector<std::string> missing;
    for (const Entry &e : entries_)
        if (e.required && std::find(seen.begin(), seen.end(), &e) == seen.end())
            missing.push_back(e.name);
    if (!missing.empty())
        throw UsageError(alternatives(missing, " and ") + (missing.size() == 1 ? " is" : " are") + " required" + errorHint_);
    return true;
}

bool OptionTable::parseOrPrintHelp(int argc, char **argv) const
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i)
        words.emplace_back(argv[i]);
    return parseOrPrintHelp(words);
}

bool OptionTable::parseOrPrintHelp(const std::vector<std::string> &words) const
{
    // A UsageError from parse passes through to the caller; only a request for help leads to the
    // printing below.
    if (parse(words))
        return true;
    std::fputs(help().c_str(), stdout);
    std::fflush(stdout);
    return false;
}

std::string OptionTable::label(const Entry &e) const
{
    std::string l = e.name;
    for (const OptionValue &v : e.values)
        l += " " + v.meta;
    return l;
}

std::string OptionTable::help() const
{
    size_t width = 0;
    for (const Entry &e : entries_)
        if (!e.isSection)
            width = std::max(width, label(e).size());
    // The cap keeps one long label from pushing the help column far to the right; longer labels
    // get a line of their own.
    width = std::min<size_t>(width, 26);
    // The help column starts at width + 4: two spaces before the label and two after the widest
    // one, so column 30 when the cap applies.
    const std::string indent(2 + width + 2, ' ');

    std::string out = intro_;
    for (const Entry &e : entries_) {
        if (e.isSection) {
            out += e.name + "\n";
            continue;
        }
        std::string l = "  " + label(e);
        std::string help = e.help;
        // l already includes its two leading spaces. At width 26, a 10-character label makes l 12
        // long and gets 18 spaces of padding; a 27-character label puts its help on the next line.
        if (l.size() > width + 2) {
            out += l + "\n" + indent;
        } else {
            out += l + std::string(width + 4 - l.size(), ' ');
        }
        // Indents the continuation lines of a multi-line help. The step jumps over the newline and
        // the indent just inserted, so the search resumes in the original text.
        for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 1 + indent.size())
            help.insert(p + 1, indent);
        out += help + "\n";
    }
    if (!helpNames_.empty()) {
        const std::string l = "  " + helpNames_[0];
        // The help name was not counted in width, so it may be wider than the column; the
        // comparison keeps the unsigned subtraction from wrapping and leaves at least one space.
        out += l + std::string(width + 4 > l.size() ? width + 4 - l.size() : 1, ' ') + "this text\n";
    }
    return out + outro_;
}

std::string OptionTable::synopsis(const std::string &program) const
{
    std::string out = program;
    for (const Entry &e : entries_)
        if (!e.isSection && e.required)
            out += " " + label(e);
    // A second pass over the same entries, so both groups keep their table order.
    for (const Entry &e : entries_)
        if (!e.isSection && !e.required)
            out += " [" + label(e) + "]";
    if (positional_)
        out += " " + positionalMeta_ + " ...";
    return out;
}
