// orvane-cli report: the quality report of a groupwise run's results.
#include "CliSupport.h"
#include "GroupReport.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kIntro =
    "Usage: orvane-cli report RESULTS_DIR [--labels SUBJECT.hdr ...] [--out report.html]\n"
    "\n"
    "Writes one self-contained HTML page on the results of a groupwise run, and the\n"
    "same figures as JSON beside it (report.json):\n"
    "  - the group mean before and after registration (three orthogonal slices);\n"
    "  - per subject, the warped volume with the outlines of the group mean's tissues,\n"
    "    and the Jacobian determinant of its common-to-subject field;\n"
    "  - per subject and tissue (white matter, grey matter, ventricles): the mean Dice\n"
    "    to every other subject before and after, the volume change, the Jacobian's\n"
    "    minimum, maximum and share of voxels at or below 0, and the inverse-\n"
    "    consistency error of the field pair (mean and 95th percentile, voxels);\n"
    "  - the run's parameters and times from RESULTS_DIR/run.json, when present.\n"
    "\n"
    "The subjects' label volumes (before registration, in the run's order) are the\n"
    "headers after --labels, or those the run record lists. When the run registered\n"
    "grey values, the labels are pulled through each subject's Common2Subj field.\n"
    "\n"
    "Options:\n";

} // namespace

static int runReport(int argc, char **argv)
{
    std::vector<std::string> words;
    bool labels = false;
    std::string out;
    OptionTable t(kIntro);
    t.flag("--labels", &labels, "the words after RESULTS_DIR are the subjects' label headers");
    t.add("--out", {Text("FILE", &out)}, "the HTML page (default RESULTS_DIR/report.html)");
    t.positional("RESULTS_DIR [SUBJECT.hdr ...]", &words);
    if (!t.parseOrPrintHelp(argc, argv))
        return 0;
    // The results directory is the one word that names a directory.
    GroupReportInput input;
    std::error_code ec;
    for (const std::string &w : words) {
        if (input.resultsDirectory.empty() && fs::is_directory(w, ec))
            input.resultsDirectory = w;
        else
            input.labels.push_back(w);
    }
    if (input.resultsDirectory.empty())
        throw UsageError("needs the results directory of a groupwise run (see --help)");
    if (!input.labels.empty() && !labels)
        throw UsageError("unexpected word '" + input.labels.front() + "' (label volumes follow --labels)");
    if (labels && input.labels.empty())
        throw UsageError("--labels needs the subjects' label headers");
    if (out.empty())
        out = (fs::path(input.resultsDirectory) / kReportFileName).string();

    // Nothing the report reads and no result of the run is replaced, and no
    // device, pipe or folder of the page's name.
    RefuseReportOutputs(input, out);
    const GroupReport report = BuildGroupReport(input);
    const std::string json = WriteGroupReport(report, out);
    std::printf("%zu subjects, %dx%dx%d; mean pairwise Dice over %d pairs (before -> after):\n",
                report.subjects.size(), report.X, report.Y, report.Z, report.pairs);
    for (int k = 0; k < kReportTissueCount; ++k)
        std::printf("%-12s  %.3f -> %.3f\n", kReportedTissues[k].name, report.groupDiceBefore[k],
                    report.groupDiceAfter[k]);
    for (const SubjectFigures &s : report.subjects)
        std::printf("na%02d  Jacobian %.3f .. %.3f (%.3f %% at or below 0), inverse consistency %.3f mean, %.3f p95\n",
                    s.number, s.jacobianMin, s.jacobianMax, 100.0 * s.nonPositiveShare, s.inverseErrorMean,
                    s.inverseErrorP95);
    if (!report.hasRunRecord)
        std::printf("no run record in %s\n", report.resultsDirectory.c_str());
    std::printf("Report: %s\nFigures: %s\n", out.c_str(), json.c_str());
    return 0;
}

static CliRegistrar reg({"report", "HTML and JSON quality report of a groupwise run's results", &runReport});
