// Command-line options declared once, in a table from which the help text,
// the parsing and the range checks all come. Serves the orvane-cli commands,
// orvane-bench and the stand-in tools.
//
//   std::string out = ".";
//   int iterations = 20;
//   float rate = 0.05f;
//   OptionTable t("Usage: orvane-cli groupwise [options] SUBJECT.hdr ...\n");
//   t.add("--out", {Text("DIR", &out)}, "output directory");
//   t.add("--iterations", {Integer("N", &iterations, 0, 1000)}, "iterations per level (20)");
//   t.add("--deformation-rate", {Real("V", &rate, Range::LeftOpen(0, 1))}, "step size (0.05)");
//   t.positional("SUBJECT.hdr", &subjects);
//   if (!t.parseOrPrintHelp(argc, argv)) return 0; // the help was asked for
//
// Every failure is a UsageError whose text names the option and, for numbers,
// the accepted range ("--deformation-rate must lie above 0 and at most 1, got 'nan'").
// Numbers that are not finite (nan, inf) are always refused.
//
// A pipeline's settings are not added one by one but declared once in a
// SettingTable (SettingTable.h), which adds its options to a table.
#pragma once

#include "ValueRange.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Bad command-line input: the program prints the message and exits with status 1.
struct UsageError : std::runtime_error {
    explicit UsageError(const std::string &text) : std::runtime_error(text), message(text) {}
    std::string message;
};

// One value an option takes: its name in the help ("N", "DIR") and how the
// text is read, checked and stored. read(option, text) throws UsageError.
struct OptionValue {
    std::string meta;
    std::function<void(const std::string &option, const std::string &text)> read;
};

// A whole number in [low, high].
OptionValue Integer(const std::string &meta, int *target, int low, int high);
// A finite real in range (stored in double or narrowed to float).
OptionValue Real(const std::string &meta, double *target, Range range);
OptionValue Real(const std::string &meta, float *target, Range range);
// A non-negative whole number (random seeds).
OptionValue Seed(const std::string &meta, uint64_t *target);
// Any text.
OptionValue Text(const std::string &meta, std::string *target);
// One of a few words.
OptionValue Choice(const std::string &meta, std::string *target, std::vector<std::string> choices);
// A value with its own reading rule.
OptionValue Custom(const std::string &meta, std::function<void(const std::string &, const std::string &)> read);

class OptionTable {
public:
    // intro: the text before the option list (usage line, description);
    // outro: the text after it (files written, notes).
    explicit OptionTable(std::string intro, std::string outro = "");

    // An option with the given values (none for a switch). help may span
    // several lines ("\n"); given, when not null, is set when the option appears.
    OptionTable &add(const std::string &name, std::vector<OptionValue> values, const std::string &help,
                     bool *given = nullptr);
    // A switch that sets target to true.
    OptionTable &flag(const std::string &name, bool *target, const std::string &help);
    // The most recently added option must be given.
    OptionTable &required();
    // A heading in the option list of the help.
    OptionTable &section(const std::string &title);
    // Words that are not options are collected into target; without a
    // positional list they are refused. Words starting with '-' (other than
    // "-" alone) are always taken for options.
    OptionTable &positional(const std::string &meta, std::vector<std::string> *target);
    // The names that ask for the help ("--help" and "-h" by default; none for
    // programs that have no help option).
    OptionTable &helpNames(std::vector<std::string> names);
    // Appended to the messages for an unknown option and for missing required
    // options (" (see --help)" by default).
    OptionTable &errorHint(std::string hint);

    // Reads argv[1 .. argc-1]. Returns false, having read nothing, when one of
    // the help names appears; throws UsageError on bad input.
    bool parse(int argc, char **argv) const;
    // Same for a list of words.
    bool parse(const std::vector<std::string> &words) const;
    // parse, printing the help on standard output when it was asked for.
    bool parseOrPrintHelp(int argc, char **argv) const;
    bool parseOrPrintHelp(const std::vector<std::string> &words) const;

    // The whole help: intro, one line per option (name, value names, help),
    // a line for the first help name, and outro.
    std::string help() const;
    // A one-line synopsis: required options first, the others in brackets.
    std::string synopsis(const std::string &program) const;

private:
    struct Entry {
        std::string name;
        std::vector<OptionValue> values;
        std::string help;
        bool *given = nullptr;
        bool *flagTarget = nullptr;
        bool required = false;
        bool isSection = false;
    };
    std::string label(const Entry &e) const;
    const Entry *find(const std::string &word) const;

    std::string intro_, outro_;
    std::vector<Entry> entries_;
    std::string positionalMeta_;
    std::vector<std::string> *positional_ = nullptr;
    std::vector<std::string> helpNames_{"--help", "-h"};
    std::string errorHint_ = " (see --help)";
};
