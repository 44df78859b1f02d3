// The engine's options on a command's line: every option of the engine's
// argument vector (Kestra_Def.h) becomes an entry of the command's option
// table, its help showing the engine's default, and what the user gives is
// collected as argument-vector entries for ObtainParm, which checks the values.
#pragma once

#include "Kestra_Def.h"
#include "OptionTable.h"

#include <deque>
#include <string>
#include <vector>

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
