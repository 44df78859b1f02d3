// orvane-cli pairwise: registration of one subject label volume to one
// template label volume by attribute matching over three sampling levels.
//
// Everything is checked before any work (the options' ranges, the volumes,
// that no file the run writes would replace an input or a file that is not a
// regular one); the run then writes into a staging folder in the field's
// directory, and its files (PairwiseOutputs) move into place together at the
// end, FIELD.run.json last.
#include "CliSupport.h"

#include "AnalyzeFileIO.h"
#include "ConsoleProgress.h"
#include "FieldJacobian.h"
#include "GroupInput.h"
#include "HE_ALG_Registration.h"
#include "Kestra_Def.h"
#include "PairwiseFrontEnd.h"
#include "PairwiseRefinement.h"
#include "ProcessScope.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "common.h"
#include "errors.h"
#include "mvcd.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Shared by the help text, the table's error hint and usage(), so the three can't drift apart.
const char *kSynopsis = "Usage: orvane-cli pairwise [options] TEMPLATE SUBJECT --out FIELD";

// The table writes into these fields through pointers. parse() then replaces the negative "not
// given" values, so code after it sees only usable settings.
struct Options {
    std::vector<std::string> positional;
    KestraCommandLine engine;
    // Filled after parsing from engine, with a preset's arguments placed in front.
    std::vector<std::string> engineArgs;
    std::string out;
    std::string warped;
    bool verbose = false;
    bool timings = false;
    int refine = -1; // -1: not given
    bool continueLevels = false;
    double refineSmoothing = -1; // -1: not given
    std::string preset;
    NiftiSubjectOptions nifti;
};

// Builds the help text from the list that also checks the option, so the two agree. The bar goes
// before each name but the first: "default", then "default|refined".
std::string presetChoices()
{
    std::string words;
    for (const std::string &n : PairwisePresetNames())
        words += (words.empty() ? "" : "|") + n;
    return words;
}

// Returns the exception instead of throwing it, so callers write "throw usage(...)" and the
// compiler sees that the path ends there.
UsageError usage(const std::string &message)
{
    return UsageError(message + "\n" + kSynopsis + " (see --help)");
}

// The command's own options, then the engine's (its argument vector's).
OptionTable optionTable(Options &o)
{
    OptionTable t(std::string(kSynopsis) +
                      " [--warped OUT.hdr]\n"
                      "\n"
                      "Registers the subject's tissue labels (WM 250, GM 150, ventricle 50, CSF 10,\n"
                      "background 0) to the template's by matching attribute vectors at driving\n"
                      "points over three sampling levels (every 4th, 2nd, 1st voxel). Both are\n"
                      "Analyze 7.5 headers of unsigned-byte volumes of one size; the .img beside\n"
                      "each header is read, and the sizes come from the headers. A NIfTI template\n"
                      "or subject (.nii, .nii.gz) is prepared into the directory of FIELD\n"
                      "(prepared/) first, as a label map (tissue codes unless --labels says).\n"
                      "\n",
                  "\n"
                  "Files named by -O, -MT and -MS are raw volumes of the template's size or\n"
                  "Analyze headers of them. The engine's fixed-name diagnostic files\n"
                  "(MdlImg_FocuedEdges, Res.img.sample*, DeformationField-*.img, force texts)\n"
                  "go to the directory of FIELD; --warped and -D name places in it too. The\n"
                  "run works in a staging folder there and moves its files into place when it\n"
                  "has finished, FIELD.run.json (the record of the run) last: a run that fails\n"
                  "or is interrupted leaves the earlier files as they were. A run that would\n"
                  "replace its template, subject or a file of -O, -MT, -MS, or a file that is\n"
                  "not a regular one, is refused before any work.\n");
    t.add("--out", {Text("FIELD", &o.out)},
          "the deformation field: raw, no header, 3 floats (x, y, z\n"
          "displacement in voxels) per template voxel, slice by slice;\n"
          "template voxel v corresponds to subject position v + field(v)")
        .required();
    t.add("--warped", {Text("OUT.hdr", &o.warped)},
          "also write the subject warped onto the template grid\n"
          "(nearest label), with a header like the template's");
    t.flag("--verbose", &o.verbose,
           "show the engine's diagnostic lines instead of logging\n"
           "them to FIELD.log");
    t.flag("--timings", &o.timings, "print the wall time of every level and phase");
    // Starting the range at 0 keeps -1 free as the mark for an option not given, and lets --refine
    // 0 cancel a preset's rounds.
    t.add("--refine", {Integer("N", &o.refine, 0, kMaxPairwiseRefineRounds)},
          "after the three levels, N rounds of a label-aware refinement\n"
          "at full resolution (0 to 500; default 0: none): the\n"
          "subject's tissue memberships, carried through the field, are\n"
          "moved towards the template's by demons-like steps of at\n"
          "most half a voxel, the map's Jacobian determinant kept\n"
          "above 0.25 (both cores; the same result for any thread count)");
    t.add("--refine-smoothing", {Real("F", &o.refineSmoothing, Range::Closed(0.25, kMaxRefineSmoothing))},
          "scales the refinement's smoothing widths (of the tissue\n"
          "memberships, 0.5 voxel, of each round's step, 1 voxel, and\n"
          "of the accumulated refinement, 0.5 voxel); 0.25 to 8\n"
          "(default 1)");
    t.flag("--continue-levels", &o.continueLevels,
           "start every level after the first from the previous level's\n"
           "field instead of from a zero field (the default: each level\n"
           "registers anew and only the full-resolution level's field\n"
           "remains)");
    t.add("--preset", {Choice(presetChoices(), &o.preset, PairwisePresetNames())},
          "default: the engine's settings; refined: the default levels\n"
          "followed by --refine 60, the best measured on real label\n"
          "brains. Options given as well override the preset");
    o.nifti.addTo(t, "tissue codes.");
    t.positional("TEMPLATE SUBJECT", &o.positional);
    o.engine.addTo(t, "Engine options, as the engine's argument vector takes them (defaults in brackets):");
    // Gives the table's own errors the same ending as those made by usage().
    t.errorHint(std::string("\n") + kSynopsis + " (see --help)");
    return t;
}

// Reads the options; false when the help was asked for (it is printed).
bool parse(int argc, char **argv, Options &o)
{
    // The table is a temporary and is gone after this statement; the parsed values survive because
    // it wrote them into o.
    if (!optionTable(o).parseOrPrintHelp(argc, argv))
        return false;
    o.engineArgs = o.engine.arguments();
    // A BIDS dataset folder of two subjects: the first is the template.
    o.positional = o.nifti.withDatasets(o.positional, true);
    if (!o.preset.empty()) {
        // The preset's engine options come first, so that those given override them.
        PairwisePreset p;
        FindPairwisePreset(o.preset, p);
        o.engineArgs.insert(o.engineArgs.begin(), p.engineArgs.begin(), p.engineArgs.end());
        // Compares with the mark, not with 0, so an explicit "--refine 0" survives the refined
        // preset.
        if (o.refine < 0)
            o.refine = p.refineRounds;
        // A flag can only switch on: if the preset continues levels, no option here turns that
        // off.
        o.continueLevels = o.continueLevels || p.continueLevels;
        if (o.refineSmoothing < 0)
            o.refineSmoothing = p.refineSmoothing;
    }
    // Without a preset the marks are still there. They become no rounds and the neutral scale, so
    // negative values never reach the engine or the refinement.
    if (o.refine < 0)
        o.refine = 0;
    if (o.refineSmoothing < 0)
        o.refineSmoothing = 1.0;
    // Counted after datasets were expanded, so one folder of two subjects is accepted and a folder
    // of three is refused.
    if (o.positional.size() != 2)
        throw usage("needs a template and a subject header, got " + std::to_string(o.positional.size()) +
                    " file name" + (o.positional.size() == 1 ? "" : "s"));
    return true;
}

bool endsWithHdr(const std::string &p)
{
    // The length test demands a name before the extension, so a bare ".hdr" fails. The comparison
    // is case-sensitive: "a.HDR" is refused too.
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".hdr") == 0;
}

// Derives the directory and names from --out, checks everything, then works in a staging folder.
// Inside the redirected block the engine computes the field, the refinement adjusts it, and the
// field, warped labels and folding count are taken from that one result. The commit follows once
// the log is closed.
int runPairwise(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 0; // the help was printed
    const fs::path field = fs::absolute(o.out);
    const fs::path dir = field.parent_path();
    const std::string fieldName = field.filename().string();
    // A path ending in a slash has an empty file name, and "." or ".." names a directory; none of
    // them can become a field file.
    if (fieldName.empty() || fieldName == "." || fieldName == "..")
        throw usage("--out must name a file, got '" + o.out + "'");
    // Replaces the entries of o.positional with the prepared headers. It must come before the
    // headers are read below, which then need to know only one format.
    if (HasNiftiSubjects(o.positional)) {
        // NIfTI volumes become Analyze pairs beside the field, then the run goes on with those.
        ReadSubjectGroup(o.positional, PairwiseGroupRules(), dir.string(), o.nifti.settings(true), ConsolePrepareLog(),
                         &o.positional);
    }
    const Group pair = ReadPairwiseHeaders(o.positional[0], o.positional[1]);
    const int X = pair.X, Y = pair.Y, Z = pair.Z;
    if (!o.warped.empty() && !endsWithHdr(o.warped))
        throw usage("--warped must name an Analyze header (.hdr), got '" + o.warped + "'");

    PairwiseEngineVector engine;
    // An argument error from the engine is turned into the command's own usage error, so the user
    // gets the synopsis with it.
    try {
        engine = BuildPairwiseEngineVector(pair, o.engineArgs, dir);
    } catch (const KestraArgumentError &e) {
        throw usage(e.what());
    }
    // The warped header is stored relative to the field's directory, so the same name can be
    // joined to the staging folder later. A log is listed only when output is redirected.
    const PairwiseRunNames names{fieldName, o.warped.empty() ? "" : PathInFieldDirectory(o.warped, dir, "--warped"),
                                 !o.verbose};
    // One list serves the overwrite check, the staging subfolders and the run record, so a new
    // output file has to be added to it.
    const std::vector<PairwiseOutput> outputs = PairwiseOutputs(engine.record, names);
    RefuseUnsafeOutputs(outputs, engine.inputs, dir, "--out, --warped or -D");
    CheckPairwiseVolumes(pair);

    StagedRunOptions staging;
    staging.recordName = PairwiseRecordName(fieldName);
    staging.replacesEarlierRun = false; // the results are named files, not a directory of their own
    staging.inputs = engine.inputs;
    // The log is announced only when one is written, which is not the case with --verbose.
    if (names.log)
        staging.stagedLogs = {fieldName + ".log"};
    StagedRun staged(dir.string(), staging);
    const fs::path work = staged.staging();
    // Output names may contain subfolders, and opening a file for writing does not create them.
    // Folders that already exist are no error.
    for (const PairwiseOutput &f : outputs)
        fs::create_directories((work / f.path).parent_path());
    // Takes the positional names as they are now, after any NIfTI preparation.
    RunRecord record = PairwiseRunRecord(pair, o.positional, o.engineArgs, outputs);
    if (o.refine > 0)
        record.setParameter("refine_rounds", o.refine);
    if (o.continueLevels)
        record.setParameter("continue_levels", true);
    if (o.refine > 0 && o.refineSmoothing != 1.0)
        record.setParameter("refine_smoothing", o.refineSmoothing);

    const auto start = std::chrono::steady_clock::now();
    // Declared outside the block because it is printed after the commit, when the volumes it was
    // computed from have been freed.
    FoldingShare folds;
    {
        // The engine's lines go to the log, the progress to the terminal.
        StdoutToFile redirect((work / (fieldName + ".log")).string(),
                              o.verbose ? StdoutToFile::Mode::Off : StdoutToFile::Mode::Truncate);
        FILE *progress = redirect.progress();
        HE_ALG_Registration registration;
        registration.ParseCommand(engine.args, 3);
        // Set after ParseCommand, so that parsing the argument vector can't overwrite it.
        registration.Record().ContinueLevels = o.continueLevels;
        // The field is written further down, after the refinement, so the engine is left without a
        // result name.
        registration.Record().ResultFile.clear();
        // Sends the engine's files to the staging folder without changing the process's working
        // directory, unlike the longitudinal command.
        registration.SetWorkingDirectory(work.string());
        ConsoleProgress console(progress, start, o.timings);
        // The console shows each event and the record keeps it for the run's JSON file.
        ObserverList observers({&console, &record});
        registration.SetObserver(&observers);
        std::fprintf(progress, "Pairwise registration of %s to %s (%dx%dx%d)\n", o.positional[1].c_str(),
                     o.positional[0].c_str(), X, Y, Z);
        registration.DoMethod();

        // A reference to the field inside registration, which must stay alive for the rest of the
        // block. The refinement changes it in place, so the written field, the warped labels and
        // the Jacobian count all describe the refined result.
        DenseField &result = registration.ResultField();
        UCVolume templ(UCalloc3d(X, Y, Z), Z, X);
        ReadUCImg(engine.args[1].c_str(), templ, X, Y, Z);
        UCVolume subject(UCalloc3d(X, Y, Z), Z, X);
        ReadUCImg(engine.args[2].c_str(), subject, X, Y, Z);
        if (o.refine > 0) {
            std::fprintf(progress, "Refinement: %d rounds at full resolution\n", o.refine);
            const RefinementSummary r = RefinePairwiseField(
                templ, subject, result, PairwiseRefinementSettings(o.refine, static_cast<float>(o.refineSmoothing)));
            // Goes to stdout, which is the log here unless --verbose was given; the terminal gets
            // only the line above.
            std::printf("Refinement: %d rounds, mean step %.3f voxel in the last, smallest Jacobian determinant "
                        "%.3f, %d steps halved, %d rounds dropped\n",
                        r.rounds, r.meanStep, r.minJacobian, r.halvedSteps, r.droppedRounds);
        }
        WriteDeformationField((work / fieldName).c_str(), result.rows(), result.X(), result.Y(), result.Z(), false);
        // The subject's labels on the template grid, and the field's regularity
        // over the template's tissue.
        if (!o.warped.empty()) {
            // The warped volume lies on the template's grid, so the voxel sizes come from entry 0,
            // the template.
            const GroupSubject &t = pair.subjects[0];
            // Warps the unaltered subject through the final field in one step, so labels are
            // sampled only once.
            UCVolume warped(WarpLabelVolume(subject, result.rows(), X, Y, Z), Z, X);
            const std::string header = (work / names.warpedHeader).string();
            AnalyzeFileIO io;
            // A failure throws before the commit, so no file is moved. The message names the path
            // the user gave, not the one in the staging folder.
            if (!io.WriteHeaderFile(header.c_str(), "CHAR", X, Y, Z, t.voxelX, t.voxelY, t.voxelZ))
                throw FileError(o.warped, "cannot write the Analyze header");
            WriteUCImg(ImagePathFromHeader(header).c_str(), warped, X, Y, Z);
        }
        // Counted over the template's tissue only, so folds in the background do not enter the
        // share.
        folds = NonPositiveJacobianShare(result.rows(), templ, X, Y, Z);
        // Empties stdout's buffer while it still leads to the log.
        std::fflush(stdout);
    }
    // Comes after the block on purpose: the redirection has ended, so the log is complete when it
    // is moved and the lines below reach the terminal.
    staged.commit(record);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Done in %.1f s. Field: %s\n", elapsed, field.string().c_str());
    // The share is a fraction and is printed as a percentage: 0.000125 shows as 0.0125%.
    std::printf("Non-positive Jacobian determinant: %lld of %lld template tissue voxels (%.4f%%)\n", folds.folded,
                folds.voxels, 100.0 * folds.share());
    return 0;
}

// Its constructor registers the command during static initialisation, so no central list is edited
// here.
CliRegistrar reg({"pairwise", "register a subject's labels to a template's (three levels)", &runPairwise});

} // namespace
