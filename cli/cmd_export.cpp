// orvane-cli export: a groupwise run's results as NIfTI files with the
// subjects' geometry, fields as ITK displacement fields.
#include "CliSupport.h"
#include "Export.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *kExportHelp =
    "Usage: orvane-cli export --out DIR [--prepared PREPARE.json] [--template NAME]\n"
    "                         [--reference N] RESULTS_DIR\n"
    "\n"
    "Writes the results of 'orvane-cli groupwise' in RESULTS_DIR as NIfTI files\n"
    "(gzipped) into DIR, all in one common space: the grid of the reference subject\n"
    "where it lies in that subject's world, one voxel-to-world matrix for every file\n"
    "in common space. When the subjects were made by 'orvane-cli prepare', its\n"
    "prepare.json (in RESULTS_DIR, or given with --prepared) gives every subject's\n"
    "geometry and name; the subjects must have been registered in the order of its\n"
    "subjects.txt. A run given NIfTI subjects directly leaves its own record in\n"
    "RESULTS_DIR/prepared/prepare.json, which is read when RESULTS_DIR has none.\n"
    "\n"
    "Options:\n";

const char *kExportOutro =
    "\n"
    "Files (BIDS derivatives names; ID from the prepared header's name, else naNN;\n"
    "TPL the template name):\n"
    "  sub-ID_space-TPL_desc-tissue_dseg.nii.gz  the warped label map (tissue codes);\n"
    "                           grey values: sub-ID_space-TPL_desc-scaled_T1w.nii.gz\n"
    "  sub-ID_space-TPL_dseg.nii.gz (_T1w)  the subject's source image in common\n"
    "                           space: labels by nearest neighbour with their own\n"
    "                           numbers, grey values trilinear\n"
    "  sub-ID_from-native_to-TPL_mode-image_xfm.nii.gz  field on the common grid,\n"
    "                           common space -> subject\n"
    "  sub-ID_from-TPL_to-native_mode-image_xfm.nii.gz  field on the subject's\n"
    "                           prepared grid, subject -> common space\n"
    "  sub-ID_space-TPL_desc-jacobian_map.nii.gz, ..._desc-logjacobian_map.nii.gz\n"
    "                           volume change of the map common space -> subject\n"
    "  tpl-TPL_label-WM_probseg.nii.gz (GM, VN, CSF)  tissue probability maps,\n"
    "  tpl-TPL_dseg.nii.gz, tpl-TPL_dseg.tsv  majority label map (label runs)\n"
    "  tpl-TPL_T1w.nii.gz       mean of the warped grey values (grey-value runs)\n"
    "Fields are ITK displacement fields: 5D NIfTI (X x Y x Z x 1 x 3 floats),\n"
    "intent 'vector', millimetres along ITK's physical axes (LPS); a point p maps\n"
    "to p + u(p). Resampling an image of the subject through its from-native field\n"
    "(as an ITK displacement-field transform) gives it in common space.\n"
    "Without prepare.json the common grid lies in the workbench's axis order\n"
    "(first axis towards the left, second anterior, third superior).\n"
    "Runs with --linear: the affine alignment (LinearMat-N) is folded into the fields.\n";

} // namespace

static int runExport(int argc, char **argv)
{
    ExportSettings settings;
    std::vector<std::string> results;
    OptionTable t(kExportHelp, kExportOutro);
    t.add("--out", {Text("DIR", &settings.outDir)}, "output directory (created when missing)").required();
    std::string prepared;
    bool preparedGiven = false;
    t.add("--prepared", {Text("FILE", &prepared)}, "prepare.json (or the directory holding it)", &preparedGiven);
    t.add("--template", {Text("NAME", &settings.templateName)},
          "name of the common space in the file names (default orvane)");
    t.add("--reference", {Integer("N", &settings.reference, 1, 100000)},
          "subject whose grid is the common space (default 1)");
    t.positional("RESULTS_DIR", &results);
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    if (results.empty())
        throw UsageError("RESULTS_DIR is required (see --help)");
    if (results.size() > 1)
        throw UsageError("one results directory only, got '" + results[0] + "' and '" + results[1] + "'");
    settings.resultsDir = results[0];
    if (preparedGiven)
        settings.prepareRecord = prepared;
    ExportLog log;
    log.info = [](const std::string &s) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    log.warning = [](const std::string &s) { std::fprintf(stderr, "warning: %s\n", s.c_str()); };
    const auto written = ExportResults(settings, log);
    std::printf("Exported %zu files into %s\n", written.size(), settings.outDir.c_str());
    return 0;
}

static CliRegistrar reg({"export", "write a run's results as NIfTI in one common space (fields for ITK tools)", &runExport});
