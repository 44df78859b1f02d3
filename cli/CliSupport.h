// Sub-command registry of the command line; every command declares its
// options in an OptionTable.
#pragma once

#include "LinearRegistration.h" // LinearToolWait
#include "NiftiSubjects.h"
#include "OptionTable.h"

#include <array>
#include <chrono>
#include <cstdio>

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

// NIfTI subjects given to a command directly are prepared on the fly into its
// output directory (see NiftiSubjects.h). These options say how: label maps
// or grey values, and the grid.
struct NiftiSubjectOptions {
    std::string labels;
    bool labelsGiven = false;
    std::array<int, 3> size{{0, 0, 0}};
    bool sizeGiven = false;
    std::array<double, 3> voxelSize{{0, 0, 0}};
    bool voxelSizeGiven = false;

    // Adds --labels, --size and --voxel-size under a heading of their own;
    // defaultKind says what NIfTI subjects are without --labels.
    // heading replaces the section's heading (for a command that keeps no
    // prepared files).
    void addTo(OptionTable &t, const std::string &defaultKind, const std::string &heading = std::string());
    // Label maps through --labels' table, else through the tissue table when
    // labelBased, else grey values. Throws UsageError for a bad table or size.
    NiftiSubjectSettings settings(bool labelBased) const;
    // The subjects with every BIDS dataset folder among them replaced by its
    // images (BidsDataset.h): its label maps (*_dseg) when the NIfTI subjects
    // are label maps (--labels, or labelBased), else its T1w images.
    std::vector<std::string> withDatasets(const std::vector<std::string> &subjects, bool labelBased) const;
};

// Preparation lines on standard output, warnings on standard error.
PrepareLog ConsolePrepareLog();

// --tool-timeout SECONDS, the time limit of every flirt run of a command's
// linear pre-registration: 0 to 1e7, 0 (the default) for no limit.
void AddToolTimeoutOption(OptionTable &t, double *seconds);

// How a command's tool runs wait: with the time limit, and with a line on
// progress that, once a run has taken 2 s, shows
// "  flirt (subject 2) running for 5 s, elapsed 12.3 s", rewritten every
// second (elapsed: since start). endLine() ends a shown line before the next
// line of the progress; the end of the scope ends it too, before a failure's
// message.
class ToolRunningLine {
public:
    ToolRunningLine(FILE *progress, std::chrono::steady_clock::time_point start, double timeoutSeconds);
    ~ToolRunningLine() { endLine(); }
    ToolRunningLine(const ToolRunningLine &) = delete;
    ToolRunningLine &operator=(const ToolRunningLine &) = delete;

    const LinearToolWait &wait() const { return wait_; }
    void endLine();

private:
    FILE *progress_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
    LinearToolWait wait_;
};
