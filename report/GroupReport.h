// The quality report of a registration run: what the results directory says
// about how well the subjects were brought together. It serves every
// pipeline, by the run record's "pipeline":
//  - groupwise: the subjects in common space (below);
//  - pairwise (FIELD.run.json): the template and the subject, the subject
//    pulled through FIELD onto the template;
//  - longitudinal: the sequences' baselines in common space (as the subjects
//    of a groupwise run), and every later time point against its baseline,
//    pulled through its baseline-to-time-point field (T_4d_deform.img);
//  - groupmean: the subjects in the space of the mean, the labels pulled
//    through the demons fields (naNN_deform.mhd) with nearest-neighbour
//    sampling.
// Without label volumes (no --labels and subjects in the run record that are
// grey-value images, an intensity run) the report gives grey-value measures
// instead of Dice: the sharpness of the group mean and the correlation of
// every subject to it, before and after.
//
// For every subject it takes two label volumes: "before" (the subject's own
// tissue labels, as given or as the run record lists them) and "after" (the
// subject in common space: naNN_warped.img when the run registered the label
// volumes themselves, otherwise the given labels pulled through the subject's
// Common2Subj field with the engines' label-warping rule). From them come the
// group means, the per-subject Dice to every other subject, and the tissue
// volumes; from the subject's two fields come the Jacobian determinant of the
// common-to-subject map and the inverse consistency of the pair.
//
// The figures are computed over the group's brain in common space: the voxels
// where any subject's "after" volume is not background.
#pragma once

#include "TissueLabels.h"

#include <QImage>
#include <QJsonObject>

#include <array>
#include <string>
#include <vector>

struct GroupReportInput {
    std::string resultsDirectory;
    // The subjects' label headers in subject space, in the order of the run
    // (subject n is naNN; for a longitudinal run every time point in order).
    // Empty: taken from the run record.
    std::vector<std::string> labels;
    // The run record to read; empty: RESULTS_DIR/run.json, else the one
    // FIELD.run.json of a pairwise run in the directory.
    std::string runRecord;
};

constexpr int kReportTissueCount = 3; // kReportedTissues

struct TissueFigures {
    double diceBefore = 0; // mean Dice to every other subject
    double diceAfter = 0;
    long long voxelsBefore = 0;
    long long voxelsAfter = 0;
    // (after - before) / before, in percent (0 when the tissue is absent before).
    double volumeChangePercent() const
    {
        return voxelsBefore ? 100.0 * static_cast<double>(voxelsAfter - voxelsBefore) / static_cast<double>(voxelsBefore)
                            : 0.0;
    }
};

struct SubjectFigures {
    int number = 0; // from 1
    std::string name;     // "na01", "template", "subject", "seq1 baseline"
    bool hasField = true;     // a field into the subject (Jacobian figures)
    bool hasFieldBack = true; // and back (inverse consistency)
    // Grey-value runs: Pearson correlation to the group mean over the head.
    double correlationBefore = 0, correlationAfter = 0;
    std::string labels;   // header of the "before" labels
    std::string warped;   // image of the "after" labels (naNN_warped.img or "" when computed)
    std::array<TissueFigures, kReportTissueCount> tissues;
    // Jacobian determinant of x -> x + Common2Subj(x) over the group's brain.
    double jacobianMin = 0, jacobianMax = 0;
    double nonPositiveShare = 0; // 0 ... 1
    long long maskVoxels = 0;
    // |y + Subj2Common(y) - x| with y = x + Common2Subj(x), in voxels, over the
    // brain voxels whose y lies inside the volume.
    double inverseErrorMean = 0, inverseErrorP95 = 0;
    long long inverseErrorVoxels = 0;
};

// A later time point of a longitudinal sequence against its baseline.
struct TimePointFigures {
    int sequence = 0, timePoint = 0; // from 1
    std::string labels;              // its header
    std::array<double, kReportTissueCount> diceBefore{}, diceAfter{}; // Dice to the baseline
    // Jacobian determinant of the baseline-to-time-point map over the baseline's brain.
    double jacobianMin = 0, jacobianMax = 0;
    double nonPositiveShare = 0;
    long long maskVoxels = 0;
};

struct GroupReport {
    std::string resultsDirectory; // absolute
    std::string pipeline = "groupwise";
    std::string runRecordPath;   // the record read ("" when none)
    // Grey values, no labels: the grey-value figures below stand for the Dice figures.
    bool greyValues = false;
    // Sharpness of the group mean over the head (its gradient magnitude over
    // the subjects' mean gradient magnitude: 1 when they agree everywhere,
    // lower as their edges lie apart), and the subjects' mean correlation to
    // it, before and after.
    double sharpnessBefore = 0, sharpnessAfter = 0;
    double meanCorrelationBefore = 0, meanCorrelationAfter = 0;
    long long headVoxels = 0;
    std::vector<TimePointFigures> timePoints; // longitudinal runs
    int X = 0, Y = 0, Z = 0;
    float voxelSize[3] = {1, 1, 1}; // of the first subject (x, y, z)
    bool afterFromWarpedImages = true; // false: the labels were warped through the fields here
    std::vector<SubjectFigures> subjects;
    // Mean pairwise Dice per tissue over the whole group (what `overlap` prints).
    std::array<double, kReportTissueCount> groupDiceBefore{}, groupDiceAfter{};
    int pairs = 0;
    // Dice of every pair [tissue][i][j], before and after (symmetric, 1 on the diagonal).
    std::vector<std::vector<std::vector<double>>> diceBefore, diceAfter;
    // The run record (run.json) of the directory, or empty when there is none.
    QJsonObject runRecord;
    bool hasRunRecord = false;
    std::string runRecordProblem; // why a present record could not be read

    // Pictures: three orthogonal slices each (axial, coronal, sagittal).
    std::array<QImage, 3> meanBefore, meanAfter;
    struct SubjectPictures {
        std::array<QImage, 3> outlined; // the warped subject with the mean's tissue outlines
        std::array<QImage, 3> jacobian; // the Jacobian map in colour
    };
    std::vector<SubjectPictures> pictures;
};

// Name of the run record in a results directory.
extern const char *const kRunRecordFileName; // "run.json"

// Reads the results directory and computes every figure and picture. Throws
// UsageError when the input is incomplete or does not fit (no labels and no
// record, a missing result file, sizes that differ, fewer or more label
// volumes than the run had subjects, a field that holds displacements that
// are not finite) and FileError when a file cannot be read.
GroupReport BuildGroupReport(const GroupReportInput &input);

// The figures (not the pictures) as JSON.
QJsonObject GroupReportJson(const GroupReport &report);
// The whole report as one self-contained HTML page (pictures embedded as PNG).
std::string GroupReportHtml(const GroupReport &report);

// The JSON beside the page: htmlPath with ".json" in place of ".html", or appended.
std::string GroupReportJsonPath(const std::string &htmlPath);

// Throws UsageError, before any work, when the page or its JSON would replace
// a file the report reads or a result of the run (the label volumes, the run
// record and the files it lists, the warped subjects and their fields; decided
// by where the files lie, not by the spelling of the paths), or names an
// existing directory, device, pipe or socket.
void RefuseReportOutputs(const GroupReportInput &input, const std::string &htmlPath);

// Writes the HTML page to htmlPath and the JSON beside it (GroupReportJsonPath);
// returns the JSON path. Both are written whole under temporary names and put
// in place once both are complete: a failed write (a full disk) leaves neither
// and the earlier ones as they were, and throws FileError. Refuses outputs
// as RefuseReportOutputs does.
std::string WriteGroupReport(const GroupReport &report, const std::string &htmlPath);
// The report page's name in a results directory.
extern const char *const kReportFileName; // "report.html"
