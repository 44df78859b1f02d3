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
#include "RunRecord.h"
#include "StagedRun.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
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
    "  run.json                   the record of the finished run, written last\n"
    "  diagnostics/               the engines' diagnostic volumes (intensity-based)\n"
    "Fields are raw: 3 floats (x, y, z displacement in voxels) per voxel, no header.\n"
    "With NIfTI subjects also DIR/prepared/: the prepared subjects, subjects.txt and\n"
    "prepare.json, from which 'orvane-cli export --out DIR/nifti DIR' writes the\n"
    "results as NIfTI in every subject's own geometry.\n"
    "The results appear together when the run has finished; a run that fails or\n"
    "is interrupted leaves the directory's earlier results as they were. No input\n"
    "may lie where a result goes.\n";

struct Options {
    GroupwiseSettings settings;
    std::string out = ".";
    std::string method = "segment";
    std::string preset;
    bool linear = false;
    bool verbose = false;
    bool timings = false;
    NiftiSubjectOptions nifti;
    std::vector<std::string> subjects;
};

std::string JoinPresetNames()
{
    std::string joined;
    for (const std::string &n : GroupwisePresetNames())
        joined += (joined.empty() ? "" : "|") + n;
    return joined;
}

OptionTable optionTable(Options &o)
{
    GroupwiseSettings &s = o.settings;
    OptionTable t(kIntro, kOutro);
    t.add("--out", {Text("DIR", &o.out)}, "output directory (created if missing; default: current)");
    t.add("--method", {Choice("segment|intensity", &o.method, {"segment", "intensity"})},
          "segment-based on tissue labels (WM 250, GM 150,\n"
          "ventricle 50, CSF 10) or intensity-based on grey values\n"
          "(default segment)");
    t.add("--preset", {Choice(JoinPresetNames(), &o.preset, GroupwisePresetNames())}, GroupwisePresetHelp());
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
    t.flag("--quick", &s.quick,
           "quick mode: compare every subject at each iteration with\n"
           "4 of the others (in turn) instead of all of them; a level\n"
           "then grows linearly with the group (default off)");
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
    {
        const OptionTable table = optionTable(o);
        if (!table.parseOrPrintHelp(argc, argv))
            return 0;
    }
    if (!o.preset.empty()) {
        // The preset is the starting set; options given beside it override it.
        Options withPreset;
        ApplyGroupwisePreset(o.preset, withPreset.settings);
        optionTable(withPreset).parse(argc, argv);
        o = std::move(withPreset);
    }
    const bool intensity = o.method == "intensity";
    GroupRules rules;
    rules.squareSlices = intensity;
    std::vector<std::string> headers;
    const Group group = ReadSubjectGroup(o.subjects, rules, o.out, o.nifti.settings(!intensity), ConsolePrepareLog(),
                                         &headers);

    std::vector<std::string> absolute;
    for (const auto &s : headers)
        absolute.push_back(fs::absolute(s).string());
    const int S = static_cast<int>(absolute.size());
    // Everything that can be known before any work: the aligner is there, and
    // no result would replace an input.
    if (o.linear)
        RequireLinearRegistrationTool();
    const std::vector<std::string> inputs = HeaderAndImagePaths(absolute);
    const std::vector<std::string> runFiles = GroupwiseRunFiles(S, o.linear);
    RefuseInputsAmongOutputs(
        inputs, o.out,
        [&](const std::string &name) {
            return std::find(runFiles.begin(), runFiles.end(), name) != runFiles.end() ||
                   name == kRunRecordName || name == kGroupwiseLogName ||
                   name.rfind(std::string(kDiagnosticsDirectory) + "/", 0) == 0 ||
                   (o.linear && name.rfind(std::string(kLinearInputDirectory) + "/", 0) == 0);
        },
        "--out directory");

    // The results are written into a staging folder of the output directory
    // and moved into place, with run.json last, once the run has finished.
    StagedRunOptions staging;
    staging.inputs = inputs;
    StagedRun staged(o.out, staging);
    const fs::path outDir = staged.directory();


    RunRecord record("groupwise");
    record.setMethod(o.method);
    record.setImageSize(group.X, group.Y, group.Z);
    RecordGroupwiseSettings(record, o.settings);
    record.setParameter("linear", o.linear);
    for (int i = 0; i < S; ++i) {
        const GroupSubject &g = group.subjects[static_cast<size_t>(i)];
        RecordedSubject subject = RecordedInput(i + 1, absolute[static_cast<size_t>(i)], g.voxelX, g.voxelY, g.voxelZ);
        subject.outputs = {{"field_subject_to_common", Subj2CommonFieldName("", i + 1)},
                           {"field_common_to_subject", Common2SubjFieldName("", i + 1)},
                           {"warped_image", WarpedImageName(i + 1)},
                           {"warped_header", WarpedHeaderName(i + 1)}};
        if (o.linear)
            subject.outputs.push_back({"linear_matrix", LinearMatName(i + 1)});
        record.addSubject(subject);
    }

    std::unique_ptr<GroupwiseEngine> engine;
    if (intensity)
        engine = std::make_unique<Alg_Intensity_GroupwiseRegistration>();
    else
        engine = std::make_unique<Alg_GroupwiseRegistration_noGUI>();
    {
        // Every output (fields, warped volumes, aligned images) is written in the staging folder.
        ScopedWorkingDirectory cwd(staged.staging());

        Definition_of_Groupwise def;
        FillGroupwiseDefinition(def, o.settings, group.X, group.Y, group.Z, S);
        std::vector<std::string> nameStore = absolute;
        std::vector<char *> names;
        for (auto &n : nameStore)
            names.push_back(n.data());
        // Every subject can drive the coarsest level, before any work.
        engine->CheckLevelZero(def, names.data());

        // The engines' printf diagnostics go to the log; progress to the terminal.
        StdoutToFile redirect(kGroupwiseLogName,
                              o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
        FILE *progress = redirect.progress();
        const auto start = std::chrono::steady_clock::now();

        if (o.linear) {
            std::fprintf(progress, "Linear pre-registration of every subject to the first with flirt\n");
            ToolOutput out;
            out.panel = [progress](const std::string &line) {
                std::fprintf(progress, "  %s\n", line.c_str());
                std::fflush(progress);
            };
            out.console = nullptr;
            nameStore = GroupwiseLinearPreRegistration(LinkLinearInputs(absolute), out);
            names.clear();
            for (auto &n : nameStore)
                names.push_back(n.data());
            for (int i = 0; i < S; ++i)
                record.subjects()[static_cast<size_t>(i)].registered = nameStore[static_cast<size_t>(i)];
        }

        std::fprintf(progress, "%s groupwise registration of %d subjects (%dx%dx%d), %d iterations per level\n",
                     intensity ? "Intensity-based" : "Segment-based", S, group.X, group.Y, group.Z, def.iter[0]);
        engine->PrintParms(&def);
        ConsoleProgress console(progress, start, o.timings, kGroupwiseLevelGrowth);
        ObserverList observers({&console, &record});
        RunGroupwiseLevels(*engine, def, names.data(), observers);

        const std::vector<std::string> failed = WriteWarpedHeaders(absolute, "");
        if (!failed.empty())
            throw FileError(failed.front(), "cannot write the Analyze header");
        std::fflush(stdout);
        staged.commit(record);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(progress, "Done in %.1f s. Results in %s\n", elapsed, outDir.string().c_str());
    }
    return 0;
}

CliRegistrar reg({"groupwise", "groupwise registration of a group of volumes (three levels)", &runGroupwise});

} // namespace
