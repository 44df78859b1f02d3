// orvane-cli export: a groupwise run's results as NIfTI files with the
// subjects' geometry, fields as ITK displacement fields.
#include "CliSupport.h"
#include "Export.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Turns the results directory of a groupwise run into NIfTI files through ExportResults, and
// registers that action as the "export" command. The options fill an ExportSettings directly,
// except the record path, which is copied in only when it was given. Usage errors are thrown
// before anything is written. The exporter reports through a log callback that goes to the
// terminal, and its returned list of files supplies the closing count.
const char *kExportHelp =
    "Usage: orvane-cli export --out DIR [--prepared PREPARE.json] RESULTS_DIR\n"
    "\n"
    "Writes the results of 'orvane-cli groupwise' in RESULTS_DIR as NIfTI files\n"
    "(gzipped) into DIR. When the subjects were made by 'orvane-cli prepare', its\n"
    "prepare.json (in RESULTS_DIR, or given with --prepared) gives every subject's\n"
    "geometry and name; the subjects must have been registered in the order of its\n"
    "subjects.txt. A run given NIfTI subjects directly leaves its own record in\n"
    "RESULTS_DIR/prepared/prepare.json, which is read when RESULTS_DIR has none.\n"
    "\n"
    "Options:\n";

const char *kExportOutro =
    "\n"
    "For every subject (NAME from prepare.json, else naNN):\n"
    "  NAME_warped.nii.gz       the subject warped into common space, on the grid\n"
    "                           of the subject's source file (its size and matrix);\n"
    "                           labels by nearest neighbour, grey values trilinear\n"
    "  NAME_common2subj.nii.gz  displacement field, common space -> subject\n"
    "  NAME_subj2common.nii.gz  displacement field, subject -> common space\n"
    "The common space of each subject lies where its prepared grid lies in the\n"
    "subject's world coordinates. Fields are ITK displacement fields: 5D NIfTI\n"
    "(X x Y x Z x 1 x 3 floats), intent 'vector', millimetres along ITK's\n"
    "physical axes (LPS); a point p maps to p + u(p). Resampling an image of the\n"
    "subject through NAME_common2subj (as an ITK displacement-field transform)\n"
    "gives it in common space.\n"
    "Without prepare.json the files lie on the common grid in the workbench's axis\n"
    "order (first axis towards the left, second anterior, third superior).\n"
    "Runs with --linear: the affine alignment (LinearMat-N) is folded into the fields.\n";

} // namespace

static int runExport(int argc, char **argv)
{
    ExportSettings settings;
    std::vector<std::string> results;
    OptionTable t(kExportHelp, kExportOutro);
    t.add("--out", {Text("DIR", &settings.outDir)}, "output directory (created when missing)").required();
    std::string prepared;
    // Set by the option table when --prepared appears on the command line, so that
    // settings.prepareRecord keeps its own default otherwise.
    bool preparedGiven = false;
    t.add("--prepared", {Text("FILE", &prepared)}, "prepare.json (or the directory holding it)", &preparedGiven);
    t.positional("RESULTS_DIR", &results);
    // False means that the help was asked for and printed, which counts as success, so the status
    // is 0.
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    if (results.empty())
        throw UsageError("RESULTS_DIR is required (see --help)");
    // Positionals are collected into a list, so a second directory is caught here and named in the
    // message instead of being dropped silently.
    if (results.size() > 1)
        throw UsageError("one results directory only, got '" + results[0] + "' and '" + results[1] + "'");
    settings.resultsDir = results[0];
    if (preparedGiven)
        settings.prepareRecord = prepared;
    ExportLog log;
    // Flushes after each line so that progress shows at once even when stdout is a pipe or a file,
    // where it would otherwise be buffered.
    log.info = [](const std::string &s) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    const auto written = ExportResults(settings, log);
    std::printf("Exported %zu files into %s\n", written.size(), settings.outDir.c_str());
    return 0;
}

// Constructing this static object adds the command, so no call to runExport appears elsewhere in
// the file.
static CliRegistrar reg({"export", "write a groupwise run's results as NIfTI (fields for ITK tools)", &runExport});
