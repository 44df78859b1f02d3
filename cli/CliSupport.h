// Sub-command registry and small option helpers of the command line.
#pragma once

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

// Thrown for bad command-line input; main prints "orvane-cli <cmd>: <message>" and exits 1.
struct UsageError {
    std::string message;
};

int ParseInt(const std::string &option, const std::string &value);
double ParseDouble(const std::string &option, const std::string &value);

// A command-line parse loop helper: returns the value after an option, or
// throws UsageError when it is missing.
std::string NextValue(int argc, char **argv, int &i);

// Checks that a raw image file holds exactly X*Y*Z bytes, as its header says:
// FileError when its size cannot be read, UsageError when it differs.
void RequireImageBytes(const std::string &imagePath, int X, int Y, int Z);
