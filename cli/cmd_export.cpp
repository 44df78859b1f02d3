// orvane-cli export: a run's results as NIfTI files in one common space,
// fields as ITK displacement fields, and the template of a group.
#include "CliSupport.h"
#include "Export.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Ends with "Options:" because the option table's entries follow it. The usage lines are plain
// text, not built from the table, so an option added or renamed in runExport has to be changed
// here by hand too.
const char *kExportHelp =
    "Usage: orvane-cli export --out DIR [--prepared PREPARE.json] [--template NAME]\n"
    "                         [--reference N] [--grey IMAGE ...] RESULTS\n"
    "\n"
    "Writes the results of a run as NIfTI files (gzipped) into DIR. RESULTS is the\n"
    "output directory of 'groupwise', 'longitudinal' or 'groupmean', or the field\n"
    "of 'pairwise' (FIELD.run.json beside it tells the rest). Every file lies in\n"
    "one common space: the grid of the reference subject (by default subject 1,\n"
    "the pairwise template) where it lies in that subject's world, one\n"
    "voxel-to-world matrix for all of them, so that the subjects overlap in any\n"
    "viewer as they do in the registration. When the subjects were made by\n"
    "'orvane-cli prepare', its prepare.json (in RESULTS, or given with --prepared)\n"
    "gives every subject's geometry and name; a run given NIfTI subjects directly\n"
    "leaves its own record in RESULTS/prepared/prepare.json, which is read when\n"
    "RESULTS has none.\n"
    "\n"
    "Options:\n";

// Passed to the table as its closing text. The file names in it are typed out here and not taken
// from the export code, so they must be kept in step with what ExportResults writes.
const char *kExportOutro =
    "\n"
    "Files (BIDS derivatives names; ID from the prepared header's name, else naNN,\n"
    "with _ses-T for the time points of a longitudinal run; TPL the template name):\n"
    "  sub-ID_space-TPL_desc-tissue_dseg.nii.gz  the engine's warped label map (tissue\n"
    "             codes); grey values: sub-ID_space-TPL_desc-scaled_T1w.nii.gz\n"
    "  sub-ID_space-TPL_dseg.nii.gz (_T1w for grey values)  the subject's source image\n"
    "             pulled into common space: labels by nearest neighbour with their\n"
    "             own numbers, grey values trilinear\n"
    "  sub-ID_from-native_to-TPL_mode-image_xfm.nii.gz  field on the common grid\n"
    "             (what resamples a native image into common space)\n"
    "  sub-ID_from-TPL_to-native_mode-image_xfm.nii.gz  field on the subject's\n"
    "             prepared grid in its world (common space images to the subject)\n"
    "  sub-ID_space-TPL_desc-jacobian_map.nii.gz, ..._desc-logjacobian_map.nii.gz\n"
    "             volume change of the map common space -> subject (log: NaN where\n"
    "             the map folds)\n"
    "Groupwise and group-mean runs also write the template:\n"
    "  tpl-TPL_label-WM_probseg.nii.gz (GM, VN, CSF)  fraction of subjects per tissue\n"
    "  tpl-TPL_dseg.nii.gz, tpl-TPL_dseg.tsv  majority tissue (a tie: the lower code)\n"
    "  tpl-TPL_T1w.nii.gz  mean grey image: the group mean's own (and\n"
    "             tpl-TPL_desc-roundR_T1w.nii.gz per round), the mean of the warped\n"
    "             grey values, or of the --grey images pulled into common space\n"
    "Fields are ITK displacement fields: 5D NIfTI (X x Y x Z x 1 x 3 floats),\n"
    "intent 'vector', millimetres along ITK's physical axes (LPS); a point p maps\n"
    "to p + u(p). Resampling an image of the subject through its from-native field\n"
    "(as an ITK displacement-field transform) gives it in common space. Where the\n"
    "run wrote no field back (pairwise, longitudinal, group mean), the from-TPL\n"
    "field is the inverse of the other, found by iteration.\n"
    "Without prepare.json the common grid lies in the workbench's axis order\n"
    "(first axis towards the left, second anterior, third superior).\n"
    "Runs with --linear: the affine alignment (LinearMat-N) is folded into the fields.\n";

} // namespace

// Fills an ExportSettings from the command line, checks RESULTS and leaves the work to
// ExportResults. It catches nothing: a UsageError or a failed export reaches the caller as an
// exception, and a return gives status 0.
static int runExport(int argc, char **argv)
{
    // The table stores pointers into settings and the variables below, so they must outlive the
    // parse.
    ExportSettings settings;
    // A list instead of a single string, so that a missing RESULTS and a surplus one can each be
    // told to the user.
    std::vector<std::string> results;
    OptionTable t(kExportHelp, kExportOutro);
    t.add("--out", {Text("DIR", &settings.outDir)}, "output directory (created when missing)").required();
    std::string prepared;
    bool preparedGiven = false;
    t.add("--prepared", {Text("FILE", &prepared)}, "prepare.json (or the directory holding it)", &preparedGiven);
    t.add("--template", {Text("NAME", &settings.templateName)},
          "name of the common space in the file names (default orvane)");
    // Counts from 1. The range only bounds the number; whether the run has such a subject cannot
    // be known before its results are read.
    t.add("--reference", {Integer("N", &settings.reference, 1, 100000)},
          "subject whose grid is the common space (default 1)");
    // Each use appends one image, so the list keeps the order of the command line, which has to be
    // the run's order of subjects.
    t.add("--grey", {Custom("IMAGE", [&](const std::string &, const std::string &v) {
              settings.greyImages.push_back(v);
          })},
          "a subject's own grey-value image (NIfTI or Analyze, in the\n"
          "subject's world), pulled into common space; repeat once per\n"
          "subject, in the run's order: their mean is the template's T1w");
    t.positional("RESULTS", &results);
    // False means that the help was printed, which counts as success. Returning before the checks
    // below lets --help work without RESULTS.
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    if (results.empty())
        throw UsageError("RESULTS is required (see --help)");
    if (results.size() > 1)
        throw UsageError("one results directory only, got '" + results[0] + "' and '" + results[1] + "'");
    settings.resultsDir = results[0];
    // Set only when the option was given; otherwise prepareRecord keeps its default and the record
    // is looked for in RESULTS, as the help describes.
    if (preparedGiven)
        settings.prepareRecord = prepared;
    ExportLog log;
    // Flushed after each line so that progress appears at once even when standard output is a pipe
    // or a file, which is normally buffered in blocks.
    log.info = [](const std::string &s) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    // Warnings go to standard error, which keeps them out of redirected progress output.
    log.warning = [](const std::string &s) { std::fprintf(stderr, "warning: %s\n", s.c_str()); };
    const auto written = ExportResults(settings, log);
    // Reached only when ExportResults returns; an exception skips this summary.
    std::printf("Exported %zu files into %s\n", written.size(), settings.outDir.c_str());
    return 0;
}

// The constructor adds the command to CliCommands() during static initialisation. Nothing else
// here refers to runExport, so the command exists only in a program this object file is linked
// into.
static CliRegistrar reg({"export", "write a run's results as NIfTI in one common space (fields for ITK tools)", &runExport});
