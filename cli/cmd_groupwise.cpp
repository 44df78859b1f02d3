// orvane-cli groupwise: hierarchical feature-based groupwise registration of a
// group of label (or grey-value) volumes over the three resolution levels.
#include "CliSupport.h"

#include "Alg_GroupwiseRegistration_noGUI.h"
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "ConsoleProgress.h"
#include "GroupInput.h"
#include "GroupOutputs.h"
#include "GroupwiseRun.h"
#include "Groupwise_Def.h"
#include "LinearRegistration.h"
#include "OutputNames.h"
#include "ProcessScope.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kIntro =
    "Usage: orvane-cli groupwise [options] SUBJECT SUBJECT ...\n"
    "\n"
    "Registers every subject to the common space of the group (no template), over\n"
    "three resolution levels (every 4th, 2nd, 1st voxel), as the workbench's\n"
    "\"Hierarchical Feature-Based Groupwise Registration\" does.\n"
    "\n"
    "Subjects are Analyze 7.5 headers of unsigned-byte volumes of one size, at least\n"
    "32 voxels along every axis; the image next to each header (.img) is read.\n"
    "NIfTI subjects (.nii, .nii.gz) are prepared into DIR/prepared first (see\n"
    "below); Analyze and NIfTI subjects can be mixed. 2 to 100 subjects.\n"
    "\n"
    "Options (defaults are the workbench's):\n";

const char *kOutro =
    "\n"
    "Writes into the output directory, for subject n (na01 ... na09, na10 ...):\n"
    "  naNN_deform.Subj2Common    field from subject space to common space\n"
    "  naNN_deform.Common2Subj    field from common space to subject space\n"
    "  naNN_warped.img/.hdr       the subject's volume warped into common space\n"
    "  groupwise.log              the engines' diagnostic lines (without --verbose)\n"
    "Fields are raw: 3 floats (x, y, z displacement in voxels) per voxel, no header.\n"
    "With NIfTI subjects also DIR/prepared/: the prepared subjects, subjects.txt and\n"
    "prepare.json, from which 'orvane-cli export --out DIR/nifti DIR' writes the\n"
    "results as NIfTI in every subject's own geometry.\n";

struct Options {
    GroupwiseSettings settings;
    std::string out = ".";
    std::string method = "segment";
    bool linear = false;
    bool verbose = false;
    bool timings = false;
    NiftiSubjectOptions nifti;
    std::vector<std::string> subjects;
};

OptionTable optionTable(Options &o)
{
    GroupwiseSettings &s = o.settings;
    OptionTable t(kIntro, kOutro);
    t.add("--out", {Text("DIR", &o.out)}, "output directory (created if missing; default: current)");
    t.add("--method", {Choice("segment|intensity", &o.method, {"segment", "intensity"})},
          "segment-based on tissue labels (WM 250, GM 150,\n"
          "ventricle 50, CSF 10) or intensity-based on grey values\n"
          "(default segment)");
    t.add("--iterations", {Integer("N", &s.iterations, 0, 1000)}, "iterations per level, 0 to 1000 (default 20)");
    t.add("--point-similarity", {Real("V", &s.pointSimilarity, Range::Closed(0, 1))},
          "point-wise similarity threshold at the start of a\nlevel, 0 to 1 (0.8)");
    t.add("--region-similarity", {Real("V", &s.regionSimilarity, Range::Closed(0, 1))},
          "region-wise similarity a match needs to count,\n0 to 1 (0.6)");
    t.add("--deformation-rate", {Real("V", &s.deformationRate, Range::LeftOpen(0, 1))},
          "step size of the local deformation, above 0 and\nat most 1 (0.05)");
    t.add("--smoothness", {Real("V", &s.smoothness, Range::Closed(0, 1))}, "deformation smoothness, 0 to 1 (0.5)");
    t.flag("--large-deformation", &s.largeDeformation, "also match ventricle points of low similarity");
    t.flag("--consistent-correspondence", &s.consistentCorrespondence,
           "record consistent correspondence (no effect on the result)");
    t.add("--finest-driving-stride", {Integer("N", &s.finestDrivingStride, 1, 3)},
          "at the finest level visit every N-th driving voxel,\n1 to 3 (3, as at the other levels)");
    t.add("--edge-preserving-passes", {Integer("N", &s.edgePreservingPasses, 0, 3)},
          "edge-preserving smoothing passes of the field in\nevery iteration, 0 to 3 (1)");
    t.flag("--linear", &o.linear,
           "align every subject affinely to the first with flirt first\n"
           "(aligned images and matrices go to DIR/linear and DIR)");
    t.flag("--verbose", &o.verbose, "show the engines' diagnostic lines instead of logging them");
    t.flag("--timings", &o.timings, "print the wall time of every level and phase");
    o.nifti.addTo(t, "tissue codes with\n--method segment, grey values with --method\nintensity.");
    t.positional("SUBJECT", &o.subjects);
    return t;
}

int runGroupwise(int argc, char **argv)
{
    Options o;
    const OptionTable table = optionTable(o);
    if (!table.parseOrPrintHelp(argc, argv))
        return 0;
    const bool intensity = o.method == "intensity";
    GroupRules rules;
    rules.squareSlices = intensity;
    std::vector<std::string> headers;
    const Group group = ReadSubjectGroup(o.subjects, rules, o.out, o.nifti.settings(!intensity), ConsolePrepareLog(),
                                         &headers);
    EnsureWritableDirectory(o.out);

    std::vector<std::string> absolute;
    for (const auto &s : headers)
        absolute.push_back(fs::absolute(s).string());
    const fs::path outDir = fs::absolute(o.out);
    // Every output (fields, warped volumes, aligned images) lands in the output directory.
    ScopedWorkingDirectory cwd(outDir);

    // The engines' printf diagnostics go to the log; progress to the terminal.
    StdoutToFile redirect((outDir / kGroupwiseLogName).string(),
                          o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
    FILE *progress = redirect.progress();
    const auto start = std::chrono::steady_clock::now();

    std::vector<std::string> inputs = absolute;
    if (o.linear) {
        std::fprintf(progress, "Linear pre-registration of every subject to the first with flirt\n");
        ToolOutput out;
        out.panel = [progress](const std::string &line) {
            std::fprintf(progress, "  %s\n", line.c_str());
            std::fflush(progress);
        };
        out.console = nullptr;
        inputs = GroupwiseLinearPreRegistration(LinkLinearInputs(absolute), out);
    }

    Definition_of_Groupwise def;
    FillGroupwiseDefinition(def, o.settings, group.X, group.Y, group.Z, static_cast<int>(inputs.size()));
    std::vector<std::string> nameStore = inputs;
    std::vector<char *> names;
    for (auto &n : nameStore)
        names.push_back(n.data());

    std::fprintf(progress, "%s groupwise registration of %zu subjects (%dx%dx%d), %d iterations per level\n",
                 intensity ? "Intensity-based" : "Segment-based", inputs.size(), group.X, group.Y, group.Z,
                 def.iter[0]);
    std::unique_ptr<GroupwiseEngine> engine;
    if (intensity)
        engine = std::make_unique<Alg_Intensity_GroupwiseRegistration>();
    else
        engine = std::make_unique<Alg_GroupwiseRegistration_noGUI>();
    engine->PrintParms(&def);
    ConsoleProgress console(progress, start, o.timings, kGroupwiseLevelGrowth);
    RunGroupwiseLevels(*engine, def, names.data(), console);

    const std::vector<std::string> failed = WriteWarpedHeaders(absolute, "");
    if (!failed.empty())
        throw FileError(failed.front(), "cannot write the Analyze header");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(progress, "Done in %.1f s. Results in %s\n", elapsed, outDir.string().c_str());
    return 0;
}

CliRegistrar reg({"groupwise", "groupwise registration of a group of volumes (three levels)", &runGroupwise});

} // namespace
