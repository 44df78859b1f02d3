/*
 * Declares the options for NIfTI subjects and for the tool time limit, turns the parsed values
 * into settings, and reports progress on the console. addTo gives the option table pointers to the
 * object's own members, so the object has to stay in place until parsing is done, and settings and
 * withDatasets belong after it. The "Given" flags tell an option that was typed from one left at
 * its default.
 */
#include "CliSupport.h"

#include "BidsDataset.h"

#include <cstdio>
#include <stdexcept>

std::vector<CliCommand> &CliCommands()
{
    // A local static is built on the first call, so the list is ready even when it is first used
    // during the start-up of another source file.
    static std::vector<CliCommand> commands;
    return commands;
}

void NiftiSubjectOptions::addTo(OptionTable &t, const std::string &defaultKind, const std::string &heading)
{
    if (!heading.empty())
        t.section(heading);
    else
        t.section("NIfTI subjects (.nii, .nii.gz: prepared into DIR/prepared first, as\n"
              "'orvane-cli prepare' does, and registered as Analyze volumes; a BIDS\n"
              "dataset folder stands for its sub-*/[ses-*/]anat/*_T1w.nii[.gz] images,\n"
              "or its *_dseg label maps when the subjects are label maps):");
    t.add("--labels", {Text("TABLE", &labels)},
          "NIfTI subjects are label maps numbered as TABLE:\n"
          "freesurfer (also synthseg), fast, tissue, or a table\n"
          "file of 'LABEL CODE' lines. Default: " +
              defaultKind,
          &labelsGiven);
    t.add("--size",
          {Integer("X", &size[0], kMinGridAxis, kMaxGridAxis), Integer("Y", &size[1], kMinGridAxis, kMaxGridAxis),
           Integer("Z", &size[2], kMinGridAxis, kMaxGridAxis)},
          "prepared grid in voxels, X = Y (default: the Analyze\n"
          "subjects' size, else from the first subject)",
          &sizeGiven);
    t.add("--voxel-size",
          {Real("A", &voxelSize[0], Range::Closed(kMinVoxelMm, kMaxVoxelMm)),
           Real("B", &voxelSize[1], Range::Closed(kMinVoxelMm, kMaxVoxelMm)),
           Real("C", &voxelSize[2], Range::Closed(kMinVoxelMm, kMaxVoxelMm))},
          "prepared voxel size in mm (default: as the size)", &voxelSizeGiven);
}

NiftiSubjectSettings NiftiSubjectOptions::settings(bool labelBased) const
{
    NiftiSubjectSettings s;
    // A grid value is set only when its option was given; otherwise the field keeps the default of
    // NiftiSubjectSettings.
    if (sizeGiven) {
        if (size[0] != size[1])
            throw UsageError("--size needs square slices (X = Y)");
        s.grid.size = size;
    }
    if (voxelSizeGiven)
        s.grid.voxelSize = voxelSize;
    try {
        if (labelsGiven)
            s.labels = LabelTable::Load(labels);
        else if (labelBased) {
            // An explicit --labels wins. Without it, label-based runs fall back to tissue codes
            // and carry a hint saying so; other runs get no table.
            s.labels = LabelTable::Load("tissue");
            s.labelsHint = "(NIfTI subjects are read as label maps in tissue codes; --labels names their "
                           "numbering: freesurfer, fast or a table file)";
        }
    } catch (const std::runtime_error &e) {
        throw UsageError(std::string("--labels: ") + e.what());
    }
    return s;
}

std::vector<std::string> NiftiSubjectOptions::withDatasets(const std::vector<std::string> &subjects,
                                                          bool labelBased) const
{
    // Datasets stand for label maps instead of T1 images when the run is label-based or --labels
    // was given.
    return ExpandBidsSubjects(subjects, labelsGiven || labelBased);
}

PrepareLog ConsolePrepareLog()
{
    PrepareLog log;
    log.info = [](const std::string &s) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    log.warning = [](const std::string &s) {
        // Flushing stdout first keeps a warning after the messages that preceded it when both
        // streams share a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "warning: %s\n", s.c_str());
    };
    return log;
}

void AddToolTimeoutOption(OptionTable &t, double *seconds)
{
    t.add("--tool-timeout", {Real("SECONDS", seconds, ToolTimeoutRange())},
          "with --linear, end a flirt run that takes longer than\n"
          "SECONDS, and the run with it (0: no limit; default 0)");
}

ToolRunningLine::ToolRunningLine(FILE *progress, std::chrono::steady_clock::time_point start, double timeoutSeconds)
    : progress_(progress), start_(start)
{
    wait_.timeoutSeconds = timeoutSeconds;
    // The callback captures this, so the object must stay at its address while wait_ is in use.
    // Runs shorter than 2 seconds print nothing; later calls rewrite the same line through the
    // carriage return.
    wait_.running = [this](const std::string &what, double seconds) {
        if (seconds < 2.0 || !progress_)
            return;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::fprintf(progress_, "\r  %s running for %.0f s, elapsed %.1f s   ", what.c_str(), seconds, elapsed);
        std::fflush(progress_);
        shown_ = true;
    };
}

void ToolRunningLine::endLine()
{
    // Ends the rewritten line so that later output starts on a fresh one. shown_ is set only after
    // a write to progress_, so the stream is not null past this check, and a second call does
    // nothing.
    if (!shown_)
        return;
    std::fprintf(progress_, "\n");
    std::fflush(progress_);
    shown_ = false;
}
