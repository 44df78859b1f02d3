// What the front ends of the pairwise engine (the command, the benchmark)
// share: the engine's options on a command line, and the check of a template
// and subject pair before any work.
#pragma once

#include "GroupInput.h"
#include "Kestra_Def.h"
#include "OptionTable.h"

#include <deque>
#include <string>
#include <vector>

// Every option of the engine's argument vector (Kestra_Def.h) becomes an
// entry of the command's option table, its help showing the engine's default;
// what the user gives is collected as argument-vector entries for ObtainParm,
// which checks the values.
class KestraCommandLine {
public:
    // Adds a section with every engine option but -h (the table's own help
    // names serve) to t. t reads into this object: keep it alive while t parses.
    void addTo(OptionTable &t, const std::string &sectionTitle);
    // The engine options given: those with values in the order given, then
    // the switches.
    std::vector<std::string> arguments() const;

private:
    std::vector<std::string> valued_;
    std::deque<bool> given_; // one per switch, at stable addresses
    std::vector<std::string> switches_;
};

// Reads and checks a template and a subject (or any volume that must match the
// template) as every front end checks its volumes: Analyze headers of
// unsigned-byte volumes of one size with whole image files, paths of any
// length. Throws GroupInputError saying what is wrong with which one.
Group ReadPairwiseHeaders(const std::string &templateHeader, const std::string &subjectHeader);
// The rules of that check.
GroupRules PairwiseGroupRules();
