#include "GroupReport.h"

#include "FieldJacobian.h"
#include "GroupInput.h"
#include "OutputNames.h"
#include "ReportPictures.h"
#include "StagedRun.h"
#include "common.h"
#include "errors.h"
#include "overlap.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

const char *const kRunRecordFileName = "run.json";
const char *const kReportFileName = "report.html";

namespace {

using VolumeList = std::vector<std::unique_ptr<UCVolume>>;

UCVolume *newVolume(VolumeList &list, int X, int Y, int Z)
{
    list.push_back(std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X));
    return list.back().get();
}

bool isTissueCode(unsigned char v)
{
    return v == TissueLabel::Background || v == TissueLabel::CSF || v == TissueLabel::Ventricle ||
           v == TissueLabel::GreyMatter || v == TissueLabel::WhiteMatter;
}

bool holdsLabelsOnly(unsigned char ***v, int X, int Y, int Z)
{
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                if (!isTissueCode(v[z][x][y]))
                    return false;
    return true;
}

long long countLabel(unsigned char ***v, int X, int Y, int Z, unsigned char label)
{
    long long n = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                n += v[z][x][y] == label;
    return n;
}

// The record's subjects' headers, in subject order.
std::vector<std::string> recordedHeaders(const QJsonObject &record)
{
    std::vector<std::string> headers;
    for (const QJsonValue &s : record.value("subjects").toArray())
        headers.push_back(s.toObject().value("header").toString().toStdString());
    return headers;
}

void readRunRecord(GroupReport &r)
{
    const fs::path path = fs::path(r.resultsDirectory) / kRunRecordFileName;
    QFile f(QString::fromStdString(path.string()));
    if (!f.exists())
        return;
    if (!f.open(QIODevice::ReadOnly)) {
        r.runRecordProblem = "cannot be read: " + f.errorString().toStdString();
        return;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        r.runRecordProblem = "is not a JSON object: " + error.errorString().toStdString();
        return;
    }
    r.runRecord = doc.object();
    r.hasRunRecord = true;
}

// The tissue most subjects have at each voxel (ties go to the tissue listed
// first: white matter, grey matter, ventricle, CSF, background).
void majorityTissues(const std::vector<unsigned char ***> &volumes, unsigned char ***out, int X, int Y, int Z)
{
    const unsigned char order[5] = {TissueLabel::WhiteMatter, TissueLabel::GreyMatter, TissueLabel::Ventricle,
                                    TissueLabel::CSF, TissueLabel::Background};
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                int counts[5] = {0, 0, 0, 0, 0};
                for (unsigned char ***v : volumes)
                    for (int t = 0; t < 5; ++t)
                        counts[t] += v[z][x][y] == order[t];
                int best = 0;
                for (int t = 1; t < 5; ++t)
                    if (counts[t] > counts[best])
                        best = t;
                out[z][x][y] = order[best];
            }
}

std::array<QImage, 3> meanSlices(const SliceGeometry &g, const std::vector<unsigned char ***> &volumes)
{
    const double n = static_cast<double>(volumes.size());
    return GreySlices(g, [&](int x, int y, int z) {
        double sum = 0;
        for (unsigned char ***v : volumes)
            sum += v[z][x][y];
        return sum / n;
    });
}

// Dice of every pair per tissue; the mean over pairs in the order i < j, as
// MeanPairwiseDice sums them.
void pairwiseDice(const std::vector<unsigned char ***> &volumes, int X, int Y, int Z,
                  std::vector<std::vector<std::vector<double>>> &matrix, std::array<double, kReportTissueCount> &mean)
{
    const int n = static_cast<int>(volumes.size());
    matrix.assign(kReportTissueCount, std::vector<std::vector<double>>(n, std::vector<double>(n, 1.0)));
    for (int t = 0; t < kReportTissueCount; ++t) {
        std::vector<std::pair<int, int>> pairs;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                pairs.emplace_back(i, j);
        std::vector<double> dice(pairs.size());
#pragma omp parallel for schedule(dynamic)
        for (int p = 0; p < static_cast<int>(pairs.size()); ++p)
            dice[p] = DiceOverlap(volumes[pairs[p].first], volumes[pairs[p].second], X, Y, Z,
                                  kReportedTissues[t].label);
        double sum = 0;
        for (size_t p = 0; p < pairs.size(); ++p) {
            matrix[t][pairs[p].first][pairs[p].second] = matrix[t][pairs[p].second][pairs[p].first] = dice[p];
            sum += dice[p];
        }
        mean[t] = pairs.empty() ? 0.0 : sum / static_cast<double>(pairs.size());
    }
}

double meanToOthers(const std::vector<std::vector<double>> &m, int i)
{
    const int n = static_cast<int>(m.size());
    if (n < 2)
        return 0.0;
    double sum = 0;
    for (int j = 0; j < n; ++j)
        if (j != i)
            sum += m[i][j];
    return sum / (n - 1);
}

// A result field, read and checked: a displacement that is not finite makes
// every figure drawn from the field meaningless.
void readResultField(const std::string &path, int subject, Fvector3d ***field, int X, int Y, int Z)
{
    ReadDeformationField(path.c_str(), field, X, Y, Z, false);
    const long long bad = CountNonFiniteVectors(field, X, Y, Z);
    if (bad > 0)
        throw UsageError("subject " + std::to_string(subject) + ": " + path + " holds " + std::to_string(bad) +
                         " of " + std::to_string(static_cast<long long>(X) * Y * Z) +
                         " displacements that are not finite (NaN or infinite); the field is damaged");
}

// The run record's text, or empty when there is none or it is not a JSON object.
QJsonObject recordOf(const fs::path &dir)
{
    QFile f(QString::fromStdString((dir / kRunRecordFileName).string()));
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object();
}

bool holdsSubject(const fs::path &dir, int number)
{
    std::error_code ec;
    return fs::exists(dir / WarpedImageName(number), ec) || fs::exists(Common2SubjFieldName((dir / "").string(), number), ec) ||
           fs::exists(Subj2CommonFieldName((dir / "").string(), number), ec);
}

} // namespace

void RefuseReportOutputs(const GroupReportInput &input, const std::string &htmlPath)
{
    const std::string jsonPath = GroupReportJsonPath(htmlPath);
    RefuseSpecialOutputs({htmlPath, jsonPath}, "--out");

    std::error_code ec;
    const fs::path dir = fs::absolute(input.resultsDirectory, ec);
    const QJsonObject record = recordOf(dir);
    std::vector<std::string> labels = input.labels;
    if (labels.empty())
        labels = recordedHeaders(record);
    // What the report reads, and every result of the run.
    std::vector<std::string> inputs = HeaderAndImagePaths(labels);
    inputs.push_back((dir / kRunRecordFileName).string());
    for (const QJsonValue &v : record.value("outputs").toArray()) {
        const std::string p = v.toObject().value("path").toString().toStdString();
        const std::string name = fs::path(p).filename().string();
        // The report's own files, when a run lists them, are the ones it replaces.
        if (!p.empty() && name != kReportFileName && name != GroupReportJsonPath(kReportFileName))
            inputs.push_back(fs::path(p).is_absolute() ? p : (dir / p).string());
    }
    const std::string prefix = (dir / "").string();
    for (int i = 1; i <= static_cast<int>(labels.size()) || holdsSubject(dir, i); ++i)
        for (const std::string &p : {(dir / WarpedHeaderName(i)).string(), (dir / WarpedImageName(i)).string(),
                                     Common2SubjFieldName(prefix, i), Subj2CommonFieldName(prefix, i)})
            inputs.push_back(p);
    const fs::path html = fs::absolute(htmlPath, ec), json = fs::absolute(jsonPath, ec);
    RefuseInputsAmongOutputs(inputs, html.parent_path().string(), {html.string(), json.string()}, "--out");
}

GroupReport BuildGroupReport(const GroupReportInput &input)
{
    GroupReport r;
    std::error_code ec;
    const fs::path dir = fs::absolute(input.resultsDirectory, ec);
    if (!fs::is_directory(dir, ec))
        throw UsageError("'" + input.resultsDirectory + "' is not a directory of results");
    r.resultsDirectory = dir.string();
    readRunRecord(r);
    // The report reads the fields and warped subjects of a groupwise run.
    const std::string pipeline = r.runRecord.value("pipeline").toString().toStdString();
    if (r.hasRunRecord && !pipeline.empty() && pipeline != "groupwise")
        throw UsageError("'" + r.resultsDirectory + "' holds the results of a " + pipeline +
                         " run (" + kRunRecordFileName +
                         "); the quality report is made from the results of a groupwise run");

    std::vector<std::string> labels = input.labels;
    if (labels.empty()) {
        if (!r.hasRunRecord)
            throw UsageError("no run record (" + std::string(kRunRecordFileName) + ") in '" + r.resultsDirectory +
                             "': give the subjects' label volumes with --labels");
        labels = recordedHeaders(r.runRecord);
        if (labels.empty())
            throw UsageError("the run record lists no subjects: give their label volumes with --labels");
    }
    GroupRules rules;
    rules.maxPathBytes = std::string::npos;
    rules.levelZero = false;
    const Group group = ReadGroup(labels, rules);
    const int X = group.X, Y = group.Y, Z = group.Z, n = static_cast<int>(group.subjects.size());
    // One label volume for every subject of the run: no more, no fewer.
    const size_t recorded = recordedHeaders(r.runRecord).size();
    if (!input.labels.empty() && recorded > 0 && recorded != static_cast<size_t>(n))
        throw UsageError("the run record of '" + r.resultsDirectory + "' lists " + std::to_string(recorded) +
                         " subjects, but " + std::to_string(n) + " label volumes were given");
    if (holdsSubject(dir, n + 1))
        throw UsageError("'" + r.resultsDirectory + "' holds results of subject " + std::to_string(n + 1) +
                         " (" + WarpedImageName(n + 1) + " or its fields), but only " + std::to_string(n) +
                         " label volumes were given: give one for every subject of the run, in its order");
    r.X = X, r.Y = Y, r.Z = Z;
    r.voxelSize[0] = group.subjects[0].voxelX;
    r.voxelSize[1] = group.subjects[0].voxelY;
    r.voxelSize[2] = group.subjects[0].voxelZ;

    auto resultPath = [&](const std::string &name) { return (dir / name).string(); };
    // Every result is checked before the work starts.
    for (int i = 1; i <= n; ++i) {
        CheckImageBytes(resultPath(WarpedImageName(i)), X, Y, Z, i);
        for (const std::string &field : {Common2SubjFieldName("", i), Subj2CommonFieldName("", i)}) {
            const std::string p = resultPath(field);
            const auto bytes = fs::file_size(p, ec);
            if (ec)
                throw UsageError("subject " + std::to_string(i) + ": " + p + ": missing (" + ec.message() + ")");
            if (bytes != 12ULL * static_cast<unsigned long long>(X) * Y * Z)
                throw UsageError("subject " + std::to_string(i) + ": " + p + " holds " + std::to_string(bytes) +
                                 " bytes, not the " + std::to_string(12ULL * X * Y * Z) + " of a " +
                                 std::to_string(X) + "x" + std::to_string(Y) + "x" + std::to_string(Z) + " field");
        }
    }

    VolumeList owned;
    std::vector<unsigned char ***> before, after;
    for (int i = 0; i < n; ++i) {
        before.push_back(newVolume(owned, X, Y, Z)->get());
        ReadUCImg(group.subjects[i].image.c_str(), before.back(), X, Y, Z);
        after.push_back(newVolume(owned, X, Y, Z)->get());
        ReadUCImg(resultPath(WarpedImageName(i + 1)).c_str(), after.back(), X, Y, Z);
    }
    for (int i = 0; i < n && r.afterFromWarpedImages; ++i)
        r.afterFromWarpedImages = holdsLabelsOnly(after[i], X, Y, Z);
    if (!r.afterFromWarpedImages) {
        // The run registered grey values: the labels follow their subject's field.
        FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
        for (int i = 0; i < n; ++i) {
            readResultField(resultPath(Common2SubjFieldName("", i + 1)), i + 1, field.get(), X, Y, Z);
            owned.push_back(std::make_unique<UCVolume>(WarpLabelVolume(before[i], field.get(), X, Y, Z), Z, X));
            after[i] = owned.back()->get();
        }
    }

    // The group's brain in common space.
    UCVolume mask(UCalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                bool any = false;
                for (unsigned char ***v : after)
                    any = any || v[z][x][y] != 0;
                mask[z][x][y] = any ? 1 : 0;
            }

    pairwiseDice(before, X, Y, Z, r.diceBefore, r.groupDiceBefore);
    pairwiseDice(after, X, Y, Z, r.diceAfter, r.groupDiceAfter);
    r.pairs = n * (n - 1) / 2;

    const SliceGeometry g{X, Y, Z, r.voxelSize[0], r.voxelSize[1], r.voxelSize[2]};
    r.meanBefore = meanSlices(g, before);
    r.meanAfter = meanSlices(g, after);
    UCVolume meanTissues(UCalloc3d(X, Y, Z), Z, X);
    majorityTissues(after, meanTissues.get(), X, Y, Z);

    FieldVolume c2s(Fvector3dalloc3d(X, Y, Z), Z, X), s2c(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int i = 0; i < n; ++i) {
        SubjectFigures s;
        s.number = i + 1;
        s.labels = group.subjects[i].header;
        s.warped = r.afterFromWarpedImages ? resultPath(WarpedImageName(i + 1)) : std::string();
        for (int t = 0; t < kReportTissueCount; ++t) {
            TissueFigures &f = s.tissues[t];
            f.diceBefore = meanToOthers(r.diceBefore[t], i);
            f.diceAfter = meanToOthers(r.diceAfter[t], i);
            f.voxelsBefore = countLabel(before[i], X, Y, Z, kReportedTissues[t].label);
            f.voxelsAfter = countLabel(after[i], X, Y, Z, kReportedTissues[t].label);
        }
        readResultField(resultPath(Common2SubjFieldName("", i + 1)), i + 1, c2s.get(), X, Y, Z);
        readResultField(resultPath(Subj2CommonFieldName("", i + 1)), i + 1, s2c.get(), X, Y, Z);
        const JacobianRange j = JacobianDeterminantRange(c2s.get(), mask.get(), X, Y, Z);
        s.jacobianMin = j.min;
        s.jacobianMax = j.max;
        s.nonPositiveShare = j.folding.share();
        s.maskVoxels = j.folding.voxels;
        const InverseConsistency ice = InverseConsistencyError(c2s.get(), s2c.get(), mask.get(), X, Y, Z);
        s.inverseErrorMean = ice.mean;
        s.inverseErrorP95 = ice.p95;
        s.inverseErrorVoxels = ice.voxels;
        r.subjects.push_back(s);

        GroupReport::SubjectPictures pictures;
        pictures.outlined = OutlinedSlices(g, after[i], meanTissues.get());
        pictures.jacobian = JacobianSlices(g, c2s.get(), mask.get(), after[i]);
        r.pictures.push_back(pictures);
    }
    return r;
}

QJsonObject GroupReportJson(const GroupReport &r)
{
    QJsonObject o;
    o["format"] = "orvane-report";
    o["results_directory"] = QString::fromStdString(r.resultsDirectory);
    o["image_size"] = QJsonArray{r.X, r.Y, r.Z};
    o["voxel_size"] = QJsonArray{r.voxelSize[0], r.voxelSize[1], r.voxelSize[2]};
    o["after_labels"] = r.afterFromWarpedImages ? "warped_images" : "labels_warped_through_common_to_subject_fields";
    o["region"] = "voxels where any subject's labels in common space are not background";

    QJsonObject group;
    group["pairs"] = r.pairs;
    for (int t = 0; t < kReportTissueCount; ++t)
        group[kReportedTissues[t].key] =
            QJsonObject{{"mean_pairwise_dice_before", r.groupDiceBefore[t]},
                        {"mean_pairwise_dice_after", r.groupDiceAfter[t]}};
    o["group"] = group;

    QJsonArray subjects;
    for (size_t i = 0; i < r.subjects.size(); ++i) {
        const SubjectFigures &s = r.subjects[i];
        QJsonObject j;
        j["number"] = s.number;
        j["labels"] = QString::fromStdString(s.labels);
        if (!s.warped.empty())
            j["warped"] = QString::fromStdString(s.warped);
        QJsonObject tissues;
        for (int t = 0; t < kReportTissueCount; ++t) {
            const TissueFigures &f = s.tissues[t];
            QJsonArray toOthersBefore, toOthersAfter;
            for (size_t k = 0; k < r.subjects.size(); ++k) {
                toOthersBefore.append(r.diceBefore[t][i][k]);
                toOthersAfter.append(r.diceAfter[t][i][k]);
            }
            tissues[kReportedTissues[t].key] = QJsonObject{
                {"dice_before", f.diceBefore},
                {"dice_after", f.diceAfter},
                {"dice_to_each_before", toOthersBefore},
                {"dice_to_each_after", toOthersAfter},
                {"voxels_before", static_cast<double>(f.voxelsBefore)},
                {"voxels_after", static_cast<double>(f.voxelsAfter)},
                {"volume_change_percent", f.volumeChangePercent()},
            };
        }
        j["tissues"] = tissues;
        j["jacobian"] = QJsonObject{{"min", s.jacobianMin},
                                    {"max", s.jacobianMax},
                                    {"non_positive_share", s.nonPositiveShare},
                                    {"voxels", static_cast<double>(s.maskVoxels)}};
        j["inverse_consistency_error"] = QJsonObject{{"mean", s.inverseErrorMean},
                                                     {"p95", s.inverseErrorP95},
                                                     {"voxels", static_cast<double>(s.inverseErrorVoxels)}};
        subjects.append(j);
    }
    o["subjects"] = subjects;
    if (r.hasRunRecord)
        o["run"] = r.runRecord;
    else
        o["run"] = QJsonValue::Null;
    return o;
}
