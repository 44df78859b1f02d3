// Sub-command registry of the command line; every command declares its
// options in an OptionTable.
#pragma once

#include "OptionTable.h"

#include <string>
#include <vector>

struct CliCommand {
    const char *name;
    const char *summary;
    // argv[0] is the sub-command's name; returns the process exit status.
    int (*run)(int argc, char **argv);
};

// Each cmd_*.cpp registers itself with a static CliRegistrar.
std::vector<CliCommand> &CliCommands();

struct CliRegistrar {
    explicit CliRegistrar(CliCommand c) { CliCommands().push_back(c); }
};
