// orvane-cli export: a groupwise run's results as NIfTI files with the
// subjects' geometry, fields as ITK displacement fields.
#include "CliSupport.h"
#include "Export.h"

#include <cstdio>
#include <string>

namespace {

const char *kExportHelp =
    "Usage: orvane-cli export --out DIR [--prepared PREPARE.json] RESULTS_DIR\n"
    "\n"
    "Writes the results of 'orvane-cli groupwise' in RESULTS_DIR as NIfTI files\n"
    "(gzipped) into DIR. When the subjects were made by 'orvane-cli prepare', its\n"
    "prepare.json (in RESULTS_DIR, or given with --prepared) gives every subject's\n"
    "geometry and name; the subjects must have been registered in the order of its\n"
    "subjects.txt.\n"
    "\n"
    "  --out DIR            output directory (created when missing)\n"
    "  --prepared FILE      prepare.json (or the directory holding it)\n"
    "  --help               this text\n"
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
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kExportHelp, stdout);
            return 0;
        } else if (a == "--out") {
            settings.outDir = NextValue(argc, argv, i);
        } else if (a == "--prepared") {
            settings.prepareRecord = NextValue(argc, argv, i);
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        } else if (settings.resultsDir.empty()) {
            settings.resultsDir = a;
        } else {
            throw UsageError{"one results directory only, got '" + settings.resultsDir + "' and '" + a + "'"};
        }
    }
    if (settings.outDir.empty() || settings.resultsDir.empty())
        throw UsageError{"--out DIR and RESULTS_DIR are required (see --help)"};
    ExportLog log;
    log.info = [](const std::string &s) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    const auto written = ExportResults(settings, log);
    std::printf("Exported %zu files into %s\n", written.size(), settings.outDir.c_str());
    return 0;
}

static CliRegistrar reg({"export", "write a groupwise run's results as NIfTI (fields for ITK tools)", &runExport});
