// orvane-cli report: the quality report of a registration run's results.
#include "CliSupport.h"
#include "GroupReport.h"

#include "BidsDataset.h"
#include "NiftiSubjects.h"
#include "PrepareRecord.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sorts the words of the command line into a results directory, an optional run record and a list
// of label volumes, then passes them as one GroupReportInput to BuildGroupReport and the outcome
// to WriteGroupReport. NIfTI label maps are first swapped for prepared headers, held by a scratch
// object that must outlive the building of the report. Checks on the words throw UsageError, and
// the output paths are checked before anything is built. The console summary comes last and is
// printed from the same GroupReport as the page.
const char *kIntro =
    "Usage: orvane-cli report RESULTS_DIR [--labels SUBJECT.hdr ...] [--out report.html]\n"
    "       orvane-cli report FIELD|FIELD.run.json [--labels TEMPLATE.hdr SUBJECT.hdr] [--out ...]\n"
    "\n"
    "Writes one self-contained HTML page on the results of a registration run, and\n"
    "the same figures as JSON beside it (report.json):\n"
    "  - the group mean before and after registration (three orthogonal slices);\n"
    "  - per subject, the warped volume with the outlines of the group mean's tissues,\n"
    "    and the Jacobian determinant of its common-to-subject field;\n"
    "  - per subject and tissue (white matter, grey matter, ventricles): the mean Dice\n"
    "    to every other subject before and after, the volume change, the Jacobian's\n"
    "    minimum, maximum and share of voxels at or below 0, and the inverse-\n"
    "    consistency error of the field pair (mean and 95th percentile, voxels);\n"
    "  - the run's parameters and times from its run record, when present.\n"
    "\n"
    "Every pipeline's results are read, by the run record's pipeline:\n"
    "  groupwise     the subjects in common space;\n"
    "  pairwise      the template and the subject, pulled through FIELD onto the\n"
    "                template (RESULTS_DIR: FIELD's directory, or FIELD.run.json);\n"
    "  longitudinal  the sequences' baselines in common space, and every later time\n"
    "                point against its baseline (pulled through T_4d_deform.img);\n"
    "  groupmean     the subjects in the space of the mean, the labels pulled\n"
    "                through the demons fields (naNN_deform.mhd).\n"
    "\n"
    "The subjects' label volumes (before registration, in the run's order; every\n"
    "time point of a longitudinal run) are the headers after --labels, or those\n"
    "the run record lists. When the run registered grey values, the labels are\n"
    "pulled through each subject's field (nearest neighbour). Without label\n"
    "volumes (no --labels, and grey-value subjects in the record) the report gives\n"
    "grey-value measures instead: the sharpness of the group mean over the head\n"
    "(the mean's gradient magnitude over the subjects' mean gradient magnitude; 1\n"
    "when their edges agree everywhere) and each subject's correlation to the mean.\n"
    "Label volumes may be NIfTI label maps (.nii, .nii.gz) or a BIDS dataset\n"
    "folder (its sub-*/[ses-*/]anat/*_dseg.nii[.gz]): a map the run prepared is\n"
    "taken as prepared, any other is prepared onto the grid of its subject in the\n"
    "run's prepare.json (numbered as --table says).\n"
    "\n"
    "Options:\n";

// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the tail. It is strict, so a bare ".run.json" with no field name before it gives false.
bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The run record's image size and first voxel size, for NIfTI label maps of a
// run that prepared none itself.
GridRequest recordGrid(const std::string &recordPath)
{
    // Whatever the record does not supply keeps the value a fresh GridRequest has, so a missing or
    // unreadable record is no error here.
    GridRequest g;
    QFile f(QString::fromStdString(recordPath));
    if (!f.open(QIODevice::ReadOnly))
        return g;
    // Text that is not valid JSON gives a null document, whose object() is empty; the lookups
    // below then find empty arrays and set nothing.
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonArray size = o.value("image_size").toArray();
    if (size.size() == 3)
        g.size = std::array<int, 3>{{size[0].toInt(), size[1].toInt(), size[2].toInt()}};
    // The first subject's voxel size stands for the whole run. With an empty subjects list at(0)
    // yields an undefined value, which converts to an empty object and then to an empty array.
    const QJsonArray voxel = o.value("subjects").toArray().at(0).toObject().value("voxel_size").toArray();
    if (voxel.size() == 3)
        g.voxelSize = std::array<double, 3>{{voxel[0].toDouble(), voxel[1].toDouble(), voxel[2].toDouble()}};
    return g;
}

} // namespace

// Control runs in a fixed order: parse, classify the words, prepare label maps, check the outputs,
// build, write, print. Failures leave as exceptions, so every return in here gives status 0.
static int runReport(int argc, char **argv)
{
    std::vector<std::string> words;
    bool labels = false;
    std::string out, table = "tissue";
    OptionTable t(kIntro);
    t.flag("--labels", &labels, "the words after RESULTS_DIR are the subjects' label volumes");
    t.add("--table", {Text("TABLE", &table)},
          "numbering of NIfTI label maps: freesurfer, fast, tissue\n"
          "(default) or a table file of 'LABEL CODE' lines");
    t.add("--out", {Text("FILE", &out)}, "the HTML page (default RESULTS_DIR/report.html)");
    t.positional("RESULTS_DIR [SUBJECT.hdr ...]", &words);
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    // The results directory is the one word that names a directory (or a
    // pairwise run's record); with --labels a BIDS dataset folder after it.
    GroupReportInput input;
    // Passing an error code makes the file tests below answer false for a path that cannot be
    // examined, where the other overloads would throw.
    std::error_code ec;
    for (const std::string &w : words) {
        // A pairwise field stands for its record FIELD.run.json, as for export.
        const std::string record = endsWith(w, ".run.json") ? w : w + ".run.json";
        // Field and record must both exist as regular files; a field without its record falls
        // through to the labels. The first word that fits a results branch wins, since
        // resultsDirectory is no longer empty for later ones.
        if (input.resultsDirectory.empty() && fs::is_regular_file(record, ec) && fs::is_regular_file(w, ec)) {
            input.runRecord = record;
            // The path is made absolute first because a bare "f.img" has an empty parent, and an
            // empty resultsDirectory means "not found yet" to the loop and to the check after it.
            input.resultsDirectory = fs::absolute(w, ec).parent_path().string();
        } else if (input.resultsDirectory.empty() && fs::is_directory(w, ec)) {
            input.resultsDirectory = w;
        } else {
            // Every other word lands here, including a mistyped results directory and any
            // directory after the first.
            input.labels.push_back(w);
        }
    }
    // Tested before the labels, so that a lone mistyped directory is reported as a missing results
    // directory and not as an unexpected word.
    if (input.resultsDirectory.empty())
        throw UsageError("needs the results directory of a registration run (see --help)");
    if (!input.labels.empty() && !labels)
        throw UsageError("unexpected word '" + input.labels.front() + "' (label volumes follow --labels)");
    if (labels && input.labels.empty())
        throw UsageError("--labels needs the subjects' label headers");
    // Expansion has to precede the HasNiftiSubjects test, which looks at the individual files and
    // not at a dataset folder.
    input.labels = ExpandBidsSubjects(input.labels, true);
    if (out.empty())
        out = (fs::path(input.resultsDirectory) / kReportFileName).string();

    // NIfTI label maps: the run's own prepared volume of the file, else
    // prepared onto its subject's grid, into a folder that goes at the end.
    std::unique_ptr<ScratchLabelMaps> scratch;
    if (HasNiftiSubjects(input.labels)) {
        NiftiSubjectSettings settings;
        // Rethrown as UsageError so that the message names the option whose file or table name
        // could not be loaded.
        try {
            settings.labels = LabelTable::Load(table);
        } catch (const std::runtime_error &e) {
            throw UsageError(std::string("--table: ") + e.what());
        }
        // A pairwise run has its record beside the field, under the field's name; for a results
        // directory the record has the fixed name kRunRecordFileName.
        const fs::path record = input.runRecord.empty() ? fs::path(input.resultsDirectory) / kRunRecordFileName
                                                        : fs::path(input.runRecord);
        settings.grid = recordGrid(record.string());
        PrepareLog quiet = ConsolePrepareLog();
        // Only the info channel is silenced; the rest of the log stays as ConsolePrepareLog set it
        // up.
        quiet.info = nullptr;
        // The pointer is declared outside this block, so the prepared volumes are still there when
        // BuildGroupReport reads them.
        scratch = std::make_unique<ScratchLabelMaps>(input.labels, input.resultsDirectory, settings, quiet);
        input.labels = scratch->headers();
    }

    // Nothing the report reads and no result of the run is replaced, and no
    // device, pipe or folder of the page's name.
    RefuseReportOutputs(input, out);
    const GroupReport report = BuildGroupReport(input);
    // The return value is the path of the JSON file, needed for the closing line.
    const std::string json = WriteGroupReport(report, out);
    if (report.greyValues) {
        // Text still buffered for stdout is pushed out first, which keeps the order right when
        // both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "note: the subjects are grey-value images and no label volumes were given (--labels): "
                             "grey-value measures are reported instead of tissue overlaps\n");
        std::printf("%zu subjects, %dx%dx%d, %s run; grey values over the head (%lld voxels), before -> after:\n",
                    report.subjects.size(), report.X, report.Y, report.Z, report.pipeline.c_str(),
                    report.headVoxels);
        std::printf("mean-image sharpness  %.3f -> %.3f (1: the subjects' edges agree everywhere)\n",
                    report.sharpnessBefore, report.sharpnessAfter);
        std::printf("correlation to mean   %.3f -> %.3f\n", report.meanCorrelationBefore, report.meanCorrelationAfter);
    } else {
        // The three other kinds of run share the second heading, which also names the pipeline.
        // Any name but "longitudinal" and "pairwise" is worded as "subjects", so a new pipeline
        // needs a case here only if that word does not suit it.
        if (report.pipeline == "groupwise") {
            std::printf("%zu subjects, %dx%dx%d; mean pairwise Dice over %d pairs (before -> after):\n",
                        report.subjects.size(), report.X, report.Y, report.Z, report.pairs);
        } else {
            const char *what = report.pipeline == "longitudinal" ? "baselines"
                               : report.pipeline == "pairwise"   ? "volumes (template and subject)"
                                                                 : "subjects";
            std::printf("%zu %s, %dx%dx%d, %s run; mean pairwise Dice over %d pair%s (before -> after):\n",
                        report.subjects.size(), what, report.X, report.Y, report.Z, report.pipeline.c_str(),
                        report.pairs, report.pairs == 1 ? "" : "s");
        }
        for (int k = 0; k < kReportTissueCount; ++k)
            std::printf("%-12s  %.3f -> %.3f\n", kReportedTissues[k].name, report.groupDiceBefore[k],
                        report.groupDiceAfter[k]);
    }
    // One output line per subject, put together from pieces: each path through the body must print
    // exactly one newline, at its end.
    for (const SubjectFigures &s : report.subjects) {
        std::printf("%s", s.name.c_str());
        if (report.greyValues)
            std::printf("  correlation to the mean %.3f -> %.3f,", s.correlationBefore, s.correlationAfter);
        // Without a field there are no Jacobian or inverse-consistency figures to show, so the
        // line ends here.
        if (!s.hasField) {
            std::printf("  no field (the grid of the others)\n");
            continue;
        }
        // The share is stored as a fraction: 0.0025 is printed as 0.250 %.
        std::printf("  Jacobian %.3f .. %.3f (%.3f %% at or below 0)", s.jacobianMin, s.jacobianMax,
                    100.0 * s.nonPositiveShare);
        // The inverse error compares a field with its opposite, so it is printed only when the
        // field back exists too.
        if (s.hasFieldBack)
            std::printf(", inverse consistency %.3f mean, %.3f p95\n", s.inverseErrorMean, s.inverseErrorP95);
        else
            std::printf(", no field back\n");
    }
    for (const TimePointFigures &p : report.timePoints) {
        std::printf("seq%d tp%d  Dice to the baseline", p.sequence, p.timePoint);
        // The separator goes before each tissue but the first, which leaves no trailing comma
        // ahead of the Jacobian part.
        for (int k = 0; k < kReportTissueCount; ++k)
            std::printf("%s %s %.3f -> %.3f", k ? "," : "", kReportedTissues[k].key, p.diceBefore[k], p.diceAfter[k]);
        std::printf("; Jacobian %.3f .. %.3f (%.3f %% at or below 0)\n", p.jacobianMin, p.jacobianMax,
                    100.0 * p.nonPositiveShare);
    }
    if (!report.hasRunRecord)
        std::printf("no run record in %s\n", report.resultsDirectory.c_str());
    std::printf("Report: %s\nFigures: %s\n", out.c_str(), json.c_str());
    return 0;
}

// Built during static initialisation, so the command is registered without main naming it. The
// order is name, summary, function.
static CliRegistrar reg({"report", "HTML and JSON quality report of a registration run's results", &runReport});
