/*
 * Builds the quality report of a finished registration run. The run record names the pipeline,
 * whose source builder turns labels and result files into one SubjectSource per reported subject,
 * checking the files before the long work starts. computeFigures then loads the volumes before and
 * after registration, pulls labels through the fields where no usable warped image exists, and
 * fills the GroupReport with figures and pictures. A source builder has to run first, because
 * readBefore sets the image size, the voxel size and the greyValues flag that the later steps
 * read. GroupReportJson only converts the filled report.
 */
#include "GroupReport.h"

#include "AtlasFiles.h"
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

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

const char *const kRunRecordFileName = "run.json";
const char *const kReportFileName = "report.html";

namespace {

using VolumeList = std::vector<std::unique_ptr<UCVolume>>;

// The list owns the volume and the caller gets a plain pointer. That pointer stays valid while the
// list grows, because only the unique_ptr entries move in memory, not the UCVolume objects they
// hold. It dies with the list.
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
    // An entry without a header still adds an empty string, so that position i in the result
    // remains subject i + 1 of the record.
    for (const QJsonValue &s : record.value("subjects").toArray())
        headers.push_back(s.toObject().value("header").toString().toStdString());
    return headers;
}

// The run record a report reads: the one named, RESULTS_DIR/run.json, or the
// directory's one FIELD.run.json (a pairwise run's results are named files).
fs::path recordPathOf(const GroupReportInput &input, const fs::path &dir)
{
    std::error_code ec;
    if (!input.runRecord.empty())
        return fs::absolute(input.runRecord, ec);
    const fs::path run = dir / kRunRecordFileName;
    if (fs::exists(run, ec))
        return run;
    // Collects regular files whose name ends in ".run.json" with something in front of it, such as
    // "result.run.json". The length test excludes the bare suffix, and also keeps the subtraction
    // in the comparison from wrapping for short names.
    std::vector<fs::path> pairwise;
    const std::string tail = std::string(".") + kRunRecordFileName;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
            it->is_regular_file(ec))
            pairwise.push_back(it->path());
    }
    // Only a single candidate is unambiguous. With none or several, the path of the absent
    // run.json is returned, which readRunRecord then treats as having no record.
    return pairwise.size() == 1 ? pairwise.front() : run;
}

void readRunRecord(GroupReport &r, const fs::path &path)
{
    QFile f(QString::fromStdString(path.string()));
    // A missing record is not a problem in itself: the report stays without one, and the caller
    // may still supply the labels. An existing file that cannot be read or parsed leaves its
    // reason in runRecordProblem, with hasRunRecord not set here.
    if (!f.exists())
        return;
    r.runRecordPath = path.string();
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
    // Every thread writes only the slices of its own z values and the inputs are only read, so the
    // result does not depend on the number of threads.
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                int counts[5] = {0, 0, 0, 0, 0};
                for (unsigned char ***v : volumes)
                    for (int t = 0; t < 5; ++t)
                        counts[t] += v[z][x][y] == order[t];
                int best = 0;
                // The strict comparison is what gives ties to the earlier entry of order. With
                // four subjects, two of them white matter and two grey matter, counts starts 2, 2
                // and best stays 0, white matter.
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
    // Filling with 1.0 sets the diagonal, a subject against itself, which the loops below never
    // write. The other entries are overwritten in mirrored pairs, so each matrix is symmetric.
    matrix.assign(kReportTissueCount, std::vector<std::vector<double>>(n, std::vector<double>(n, 1.0)));
    for (int t = 0; t < kReportTissueCount; ++t) {
        std::vector<std::pair<int, int>> pairs;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                pairs.emplace_back(i, j);
        std::vector<double> dice(pairs.size());
#pragma omp parallel for schedule(dynamic)
        // The parallel loop writes each result into its own slot. The sum is taken afterwards in
        // pair order, because adding doubles in an order that varies with the threads could change
        // the last digits of the mean.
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
    // A lone subject has nobody to be compared with; returning here also avoids dividing by n - 1
    // = 0.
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

// A raw field of the volumes' size: missing or of another size is refused.
void checkRawField(const std::string &p, int subject, int X, int Y, int Z)
{
    std::error_code ec;
    const auto bytes = fs::file_size(p, ec);
    if (ec)
        throw UsageError("subject " + std::to_string(subject) + ": " + p + ": missing (" + ec.message() + ")");
    // A field takes 12 bytes per voxel, three 4-byte floats, and has no header, so the size is the
    // only thing that can be compared with the images. A 128x128x64 field has to hold 12 x 1048576
    // = 12582912 bytes.
    if (bytes != 12ULL * static_cast<unsigned long long>(X) * Y * Z)
        throw UsageError("subject " + std::to_string(subject) + ": " + p + " holds " + std::to_string(bytes) +
                         " bytes, not the " + std::to_string(12ULL * X * Y * Z) + " of a " + std::to_string(X) +
                         "x" + std::to_string(Y) + "x" + std::to_string(Z) + " field");
}

// A group-mean run's MetaImage field (millimetres along the image's index
// axes, i fastest), as the field converter turns it into a raw field in
// voxels: record y runs along i, x along j, z along k.
void readMetaImageField(const std::string &path, int subject, Fvector3d ***field, int X, int Y, int Z)
{
    const std::string problem = AtlasFiles::MetaImageFieldProblem(path, static_cast<long long>(X) * Y * Z);
    if (!problem.empty())
        throw UsageError("subject " + std::to_string(subject) + ": " + problem);
    std::ifstream in(path, std::ios::binary);
    std::map<std::string, std::string> keys;
    std::string line;
    auto trim = [](const std::string &t) {
        const size_t a = t.find_first_not_of(" \t\r"), b = t.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    // Reads "key = value" lines and stops right after ElementDataFile. Stopping there matters for
    // data in the same file: the stream is then positioned at the first byte of the binary values.
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        keys[key] = trim(line.substr(eq + 1));
        if (key == "ElementDataFile")
            break;
    }
    // A header without ElementSpacing counts as 1 mm along each axis, so its displacements are
    // taken as voxels unchanged.
    std::istringstream dims(keys["DimSize"]), spacing(keys["ElementSpacing"].empty() ? "1 1 1" : keys["ElementSpacing"]);
    int n[3] = {0, 0, 0};
    double sp[3] = {1, 1, 1};
    dims >> n[0] >> n[1] >> n[2];
    spacing >> sp[0] >> sp[1] >> sp[2];
    auto lower = [](std::string t) {
        for (char &c : t)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // DimSize lists i, j, k, and i runs along the report's y, so the expected order is Y X Z. A
    // field for X = 256, Y = 200, Z = 124 must say "200 256 124".
    if (n[0] != Y || n[1] != X || n[2] != Z)
        throw UsageError("subject " + std::to_string(subject) + ": " + path + ": a field of " + keys["DimSize"] +
                         " voxels (i j k), not of the images' " + std::to_string(Y) + " " + std::to_string(X) + " " +
                         std::to_string(Z));
    if (lower(keys["CompressedData"]) == "true")
        throw UsageError("subject " + std::to_string(subject) + ": " + path +
                         ": compressed data is not read here; convert the field with MhaToRaw");
    const bool doubles = keys["ElementType"] == "MET_DOUBLE";
    const bool swap = lower(keys["BinaryDataByteOrderMSB"]) == "true" || lower(keys["ElementByteOrderMSB"]) == "true";
    std::ifstream data;
    std::istream *src = &in;
    // LOCAL means that the values follow the header in this file. Otherwise the key names a data
    // file, and a relative name is resolved against the header's directory, not the working
    // directory.
    if (keys["ElementDataFile"] != "LOCAL") {
        fs::path d(keys["ElementDataFile"]);
        if (d.is_relative())
            d = fs::path(path).parent_path() / d;
        data.open(d, std::ios::binary);
        src = &data;
    }
    const size_t size = doubles ? 8 : 4, count = 3ULL * X * Y * Z;
    std::vector<char> bytes(count * size);
    if (!src->read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw FileError(path, "cannot read the field's data");
    // Returns the i-th number of the data as a double. The bytes are reversed within one number
    // when the header declares big-endian data, and memcpy is used because a position in a char
    // buffer need not be aligned for a float or double.
    auto value = [&](size_t i) {
        char b[8];
        std::memcpy(b, &bytes[i * size], size);
        if (swap)
            std::reverse(b, b + size);
        if (doubles) {
            double v;
            std::memcpy(&v, b, 8);
            return v;
        }
        float v;
        std::memcpy(&v, b, 4);
        return static_cast<double>(v);
    };
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < X; ++j)
            for (int i = 0; i < Y; ++i) {
                // Index of the voxel's first component, with i fastest and three numbers per
                // voxel. For Y = 4 and X = 3, the voxel i = 1, j = 2, k = 0 starts at 3 x (1 + 4 x
                // 2) = 27.
                const size_t e = 3 * (static_cast<size_t>(i) + static_cast<size_t>(Y) * (j + static_cast<size_t>(X) * k));
                Fvector3d &r = field[k][j][i];
                // Components 0 and 1 change places because x runs along j and y along i, and each
                // is divided by the spacing of its own axis. A displacement of 3 mm along an axis
                // of 1.5 mm spacing becomes 2 voxels.
                r.x = static_cast<float>(value(e + 1) / sp[1]);
                r.y = static_cast<float>(value(e) / sp[0]);
                r.z = static_cast<float>(value(e + 2) / sp[2]);
            }
}

// One subject of the figures: where its volume before registration lies,
// what it is after, and its fields.
struct SubjectSource {
    int number = 0;
    std::string name;
    std::string before;     // Analyze header (labels or grey values)
    std::string afterImage; // raw image of the subject after registration; "" to pull `before` through the field
    std::string field;      // raw field into the subject ("" none)
    std::string metaField;  // or a MetaImage field
    std::string fieldBack;  // raw field back ("" none)
};

// Reads a subject's field into `field`; false when it has none.
bool readField(const SubjectSource &s, Fvector3d ***field, int X, int Y, int Z)
{
    // The raw field takes precedence when both kinds are named. When false is returned, the buffer
    // still holds whatever it held before, so callers must not use it.
    if (!s.field.empty())
        readResultField(s.field, s.number, field, X, Y, Z);
    else if (!s.metaField.empty())
        readMetaImageField(s.metaField, s.number, field, X, Y, Z);
    else
        return false;
    return true;
}

// Whether every voxel of the Analyze volume is a tissue code.
bool imageHoldsLabels(const GroupSubject &s, int X, int Y, int Z)
{
    // Loads the whole image for this one question and frees it on return, so that readBefore holds
    // no more than one volume at a time while it goes through the group.
    UCVolume v(UCalloc3d(X, Y, Z), Z, X);
    ReadUCImg(s.image.c_str(), v.get(), X, Y, Z);
    return holdsLabelsOnly(v.get(), X, Y, Z);
}

// The subjects' volumes before registration: the labels given, else those of
// the run record; read and checked as a group. Sets r.greyValues for recorded
// subjects that are grey-value images.
Group readBefore(GroupReport &r, const GroupReportInput &input, std::vector<std::string> &labels, int minSubjects)
{
    labels = input.labels;
    // Labels given by the caller win over the record's. Only when none are given is a readable
    // record required, and its header paths are used exactly as they are recorded.
    if (labels.empty()) {
        if (!r.hasRunRecord)
            throw UsageError("no run record (" + std::string(kRunRecordFileName) + ") in '" + r.resultsDirectory +
                             "': give the subjects' label volumes with --labels");
        labels = recordedHeaders(r.runRecord);
        if (labels.empty())
            throw UsageError("the run record lists no subjects: give their label volumes with --labels");
    }
    GroupRules rules;
    rules.minSubjects = minSubjects;
    rules.maxPathBytes = std::string::npos;
    rules.levelZero = false;
    const Group group = ReadGroup(labels, rules);
    // The size and voxel size go into the report here, the latter from the first subject, and the
    // slice geometry and the gradients in millimetres are computed from them later.
    r.X = group.X, r.Y = group.Y, r.Z = group.Z;
    r.voxelSize[0] = group.subjects[0].voxelX;
    r.voxelSize[1] = group.subjects[0].voxelY;
    r.voxelSize[2] = group.subjects[0].voxelZ;
    for (const GroupSubject &s : group.subjects) {
        if (imageHoldsLabels(s, group.X, group.Y, group.Z))
            continue;
        // The same finding is judged by where the paths came from. Volumes given as labels must
        // contain tissue codes only, whereas a recorded run may have registered grey images, and a
        // single such image switches the whole report to grey-value measures.
        if (!input.labels.empty())
            throw UsageError(s.header + " holds values that are not tissue codes (0, 10, 50, 150, 250): --labels "
                             "takes the subjects' label volumes");
        r.greyValues = true;
    }
    return group;
}

// A path of the run record's outputs (relative to the results directory).
std::string outputOf(const QJsonObject &subject, const char *kind, const fs::path &dir)
{
    // A missing "outputs" object or kind reads as an empty string, which callers treat as "not
    // recorded" and either refuse or replace by a default name.
    const std::string p = subject.value("outputs").toObject().value(kind).toString().toStdString();
    if (p.empty())
        return "";
    return fs::path(p).is_absolute() ? p : (dir / p).string();
}

std::string subjectName(int number)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "na%02d", number);
    return buf;
}

bool holdsSubject(const fs::path &dir, int number)
{
    // Any one of the three results is enough, so a subject counts as present even if its other
    // files have been removed. The error code overloads make an unreadable path count as absent
    // instead of throwing.
    std::error_code ec;
    return fs::exists(dir / WarpedImageName(number), ec) || fs::exists(Common2SubjFieldName((dir / "").string(), number), ec) ||
           fs::exists(Subj2CommonFieldName((dir / "").string(), number), ec);
}

std::vector<SubjectSource> groupwiseSources(GroupReport &r, const GroupReportInput &input, const fs::path &dir,
                                            Group &group)
{
    std::vector<std::string> labels;
    group = readBefore(r, input, labels, 2);
    const int X = group.X, Y = group.Y, Z = group.Z, n = static_cast<int>(group.subjects.size());
    // One label volume for every subject of the run: no more, no fewer.
    const size_t recorded = recordedHeaders(r.runRecord).size();
    // The comparison is made only when the labels came from the caller and the record lists
    // subjects; labels taken from the record match it by construction.
    if (!input.labels.empty() && recorded > 0 && recorded != static_cast<size_t>(n))
        throw UsageError("the run record of '" + r.resultsDirectory + "' lists " + std::to_string(recorded) +
                         " subjects, but " + std::to_string(n) + " label volumes were given");
    // Catches a label list that is too short even without a record. Results are numbered from 1,
    // so for n = 5 volumes it is enough to look for files of subject 6.
    if (holdsSubject(dir, n + 1))
        throw UsageError("'" + r.resultsDirectory + "' holds results of subject " + std::to_string(n + 1) +
                         " (" + WarpedImageName(n + 1) + " or its fields), but only " + std::to_string(n) +
                         " label volumes were given: give one for every subject of the run, in its order");
    std::vector<SubjectSource> sources;
    for (int i = 1; i <= n; ++i) {
        SubjectSource s;
        s.number = i;
        s.name = subjectName(i);
        s.before = group.subjects[i - 1].header;
        s.afterImage = (dir / WarpedImageName(i)).string();
        s.field = (dir / Common2SubjFieldName("", i)).string();
        s.fieldBack = (dir / Subj2CommonFieldName("", i)).string();
        // Every result is checked before the work starts.
        CheckImageBytes(s.afterImage, X, Y, Z, i);
        // Both directions are required for a groupwise run: the field into the subject for warping
        // and the Jacobian, the one back for the inverse consistency error.
        checkRawField(s.field, i, X, Y, Z);
        checkRawField(s.fieldBack, i, X, Y, Z);
        sources.push_back(s);
    }
    return sources;
}

// The subjects of a run record that are one front end's, or a refusal.
QJsonArray recordedSubjects(const GroupReport &r, size_t atLeast)
{
    const QJsonArray subjects = r.runRecord.value("subjects").toArray();
    if (static_cast<size_t>(subjects.size()) < atLeast)
        throw UsageError("the run record " + r.runRecordPath + " lists " + std::to_string(subjects.size()) +
                         " subjects; a " + r.pipeline + " run has at least " + std::to_string(atLeast));
    return subjects;
}

void requireCount(const GroupReport &r, size_t given, size_t recorded, const char *what)
{
    if (given != recorded)
        throw UsageError("the run record of '" + r.resultsDirectory + "' lists " + std::to_string(recorded) + " " +
                         what + ", but " + std::to_string(given) + " label volumes were given");
}

std::vector<SubjectSource> pairwiseSources(GroupReport &r, const GroupReportInput &input, const fs::path &dir,
                                           Group &group)
{
    const QJsonArray subjects = recordedSubjects(r, 2);
    std::vector<std::string> labels;
    group = readBefore(r, input, labels, 2);
    requireCount(r, group.subjects.size(), static_cast<size_t>(subjects.size()), "volumes (template and subject)");
    std::vector<SubjectSource> sources(2);
    sources[0].number = 1;
    sources[0].name = "template";
    sources[0].before = group.subjects[0].header;
    sources[0].afterImage = group.subjects[0].image; // the template's grid is the common one
    sources[1].number = 2;
    sources[1].name = "subject";
    sources[1].before = group.subjects[1].header;
    // The subject gets no afterImage, so computeFigures pulls its volume through this field. The
    // template has an afterImage and no field, which is how it stays where it is.
    sources[1].field = outputOf(subjects[1].toObject(), "field_template_to_subject", dir);
    if (sources[1].field.empty())
        throw UsageError("the run record " + r.runRecordPath + " names no field of the subject");
    checkRawField(sources[1].field, 2, group.X, group.Y, group.Z);
    return sources;
}

// Longitudinal runs: the baselines are the report's subjects; the later time
// points are listed in *timePoints as (sequence, index into the flat list,
// baseline's index, baseline-to-time-point field).
struct LaterTimePoint {
    // sequence and timePoint count from 1 and are meant for display; index and baseline count from
    // 0 and select entries of the group's flat subject list.
    int sequence, timePoint, index, baseline;
    std::string field;
};

std::vector<SubjectSource> longitudinalSources(GroupReport &r, const GroupReportInput &input, const fs::path &dir,
                                               Group &group, std::vector<LaterTimePoint> &later)
{
    const QJsonArray subjects = recordedSubjects(r, 2);
    std::vector<int> counts;
    for (const QJsonValue &v : r.runRecord.value("parameters").toObject().value("time_points").toArray())
        counts.push_back(v.toInt());
    int total = 0;
    for (int c : counts)
        total += c;
    // The counts must add up to the number of recorded subjects, because the loops below walk the
    // flat list by them and would otherwise run past its end or leave time points out.
    if (counts.empty() || total != subjects.size())
        throw UsageError("the run record " + r.runRecordPath + " does not say which time points make up which "
                         "sequence (parameters.time_points)");
    std::vector<std::string> labels;
    group = readBefore(r, input, labels, 2);
    requireCount(r, group.subjects.size(), static_cast<size_t>(total), "time points");
    const int X = group.X, Y = group.Y, Z = group.Z;
    std::vector<SubjectSource> sources;
    int k = 0;
    for (size_t s = 0; s < counts.size(); ++s) {
        // The first time point of a sequence is its baseline. With counts 3 and 2, the baselines
        // sit at flat indices 0 and 3, and indices 1, 2 and 4 become later time points, the last
        // one with sequence 2, time point 2 and baseline 3.
        const int baseline = k;
        for (int t = 0; t < counts[s]; ++t, ++k) {
            const QJsonObject rec = subjects[k].toObject();
            if (t == 0) {
                SubjectSource b;
                b.number = static_cast<int>(s) + 1;
                b.name = "seq" + std::to_string(s + 1);
                b.before = group.subjects[k].header;
                b.afterImage = outputOf(rec, "warped_image", dir);
                b.field = outputOf(rec, "field_common_to_time_point", dir);
                if (b.afterImage.empty() || b.field.empty())
                    throw UsageError("the run record " + r.runRecordPath + " names no results of time point " +
                                     std::to_string(k + 1));
                CheckImageBytes(b.afterImage, X, Y, Z, k + 1);
                checkRawField(b.field, k + 1, X, Y, Z);
                // The baselines' way back from common space, when they were registered as a group.
                const std::string back = Subj2CommonFieldName((dir / "").string(), b.number);
                std::error_code ec;
                // Files of the group stage are numbered by sequence, hence b.number in the name,
                // while error messages use the position k + 1 in the flat list. The field back is
                // optional: without it the report has no inverse consistency error for this
                // baseline.
                if (counts.size() > 1 && fs::exists(back, ec)) {
                    checkRawField(back, k + 1, X, Y, Z);
                    b.fieldBack = back;
                }
                sources.push_back(b);
                continue;
            }
            LaterTimePoint p{static_cast<int>(s) + 1, t + 1, k, baseline,
                             outputOf(rec, "field_baseline_to_time_point", dir)};
            if (p.field.empty())
                throw UsageError("the run record " + r.runRecordPath + " names no baseline-to-time-point field of "
                                 "time point " + std::to_string(k + 1));
            checkRawField(p.field, k + 1, X, Y, Z);
            later.push_back(p);
        }
    }
    return sources;
}

std::vector<SubjectSource> groupMeanSources(GroupReport &r, const GroupReportInput &input, const fs::path &dir,
                                            Group &group)
{
    const QJsonArray subjects = recordedSubjects(r, 2);
    std::vector<std::string> labels;
    group = readBefore(r, input, labels, 2);
    requireCount(r, group.subjects.size(), static_cast<size_t>(subjects.size()), "subjects");
    std::vector<SubjectSource> sources;
    for (int i = 1; i <= static_cast<int>(group.subjects.size()); ++i) {
        const QJsonObject rec = subjects[i - 1].toObject();
        SubjectSource s;
        s.number = i;
        s.name = subjectName(i);
        s.before = group.subjects[i - 1].header;
        s.metaField = outputOf(rec, "field_metaimage", dir);
        // A record that names no field falls back to the run's standard file name in the results
        // directory; the check below then covers either path.
        if (s.metaField.empty())
            s.metaField = (dir / GroupMeanFieldName(i)).string();
        const std::string problem =
            AtlasFiles::MetaImageFieldProblem(s.metaField, static_cast<long long>(group.X) * group.Y * group.Z);
        if (!problem.empty())
            throw UsageError("subject " + std::to_string(i) + ": " + problem);
        // Labels follow the field with nearest-neighbour sampling; the grey
        // values are the run's own warped images.
        if (r.greyValues) {
            // greyValues is known only because readBefore has already run. For label volumes
            // afterImage stays empty, and that is what makes computeFigures warp them through the
            // field.
            s.afterImage = outputOf(rec, "warped_image", dir);
            if (s.afterImage.empty())
                s.afterImage = (dir / WarpedImageName(i)).string();
            CheckImageBytes(s.afterImage, group.X, group.Y, group.Z, i);
        }
        sources.push_back(s);
    }
    return sources;
}

using Grid = std::vector<double>; // a volume's values, index (z * X + x) * Y + y

Grid meanOf(const std::vector<unsigned char ***> &volumes, int X, int Y, int Z)
{
    // The values are summed as doubles and divided once at the end, so the means keep their
    // fractions. The list of volumes must not be empty, as its size is the divisor.
    Grid m(static_cast<size_t>(X) * Y * Z, 0.0);
    for (unsigned char ***v : volumes)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    m[(static_cast<size_t>(z) * X + x) * Y + y] += v[z][x][y];
    for (double &d : m)
        d /= static_cast<double>(volumes.size());
    return m;
}

// The head of a mean image: voxels at or above a tenth of the 99.9th
// percentile of its positive values (the rule that prepares grey images).
std::vector<char> headOf(const Grid &m)
{
    std::vector<double> positive;
    for (double d : m)
        if (d > 0)
            positive.push_back(d);
    std::vector<char> head(m.size(), 0);
    // An image without positive values has no head: the mask stays all zero, and nth_element is
    // not called on an empty range.
    if (positive.empty())
        return head;
    // The rank is cut down to a whole index: 10000 positive values give 0.999 x 9999 = 9989.001,
    // so index 9989. If the value there is 200, the threshold is 20, and a voxel with mean 25
    // belongs to the head while one with 15 does not. A few extreme voxels thus cannot raise the
    // threshold.
    const size_t rank = static_cast<size_t>(0.999 * static_cast<double>(positive.size() - 1));
    std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(rank), positive.end());
    const double threshold = 0.1 * positive[rank];
    for (size_t i = 0; i < m.size(); ++i)
        head[i] = m[i] > 0 && m[i] >= threshold;
    return head;
}

// Gradient magnitude (central differences, one-sided at the borders) in grey
// levels per millimetre at a voxel of a volume given by at(x, y, z).
template <typename At>
double gradientAt(const At &at, int x, int y, int z, int X, int Y, int Z, const float *voxel)
{
    // Clamping both neighbours to the volume makes the difference one-sided at a border, and
    // dividing by the actual distance keeps the unit. Values 100 and 160 two voxels of 1.5 mm
    // apart give 60 / 3 = 20 per millimetre. An axis with a single voxel has lo equal to hi and
    // contributes 0.
    auto diff = [](int a, int size, double mm, auto sample) {
        const int lo = std::max(a - 1, 0), hi = std::min(a + 1, size - 1);
        return hi > lo ? (sample(hi) - sample(lo)) / ((hi - lo) * mm) : 0.0;
    };
    const double gx = diff(x, X, voxel[0], [&](int i) { return at(i, y, z); });
    const double gy = diff(y, Y, voxel[1], [&](int i) { return at(x, i, z); });
    const double gz = diff(z, Z, voxel[2], [&](int i) { return at(x, y, i); });
    return std::sqrt(gx * gx + gy * gy + gz * gz);
}

// The sharpness of the group mean over the region: the sum of its gradient
// magnitude over the sum of the subjects' mean gradient magnitude. Edges that
// lie in one place in every subject keep their strength in the mean (1 when
// the subjects agree everywhere); edges that lie apart blur into each other.
// Being a ratio, it does not change with the subjects' own smoothness (the
// interpolation of warping) or contrast.
double sharpness(const Grid &m, const std::vector<unsigned char ***> &volumes, const std::vector<char> &region,
                 int X, int Y, int Z, const float *voxel)
{
    auto mean = [&](int x, int y, int z) { return m[(static_cast<size_t>(z) * X + x) * Y + y]; };
    double ofMean = 0, ofSubjects = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                if (!region[(static_cast<size_t>(z) * X + x) * Y + y])
                    continue;
                // m must be the mean of these same volumes. Its gradient is then the mean of their
                // gradients, so its magnitude cannot exceed their mean magnitude and the ratio
                // stays at or below 1 apart from rounding. Two subjects with opposite gradients of
                // 50 at a voxel add 0 to the upper sum and 50 to the lower.
                ofMean += gradientAt(mean, x, y, z, X, Y, Z, voxel);
                for (unsigned char ***v : volumes)
                    ofSubjects += gradientAt([v](int a, int b, int c) { return static_cast<double>(v[c][a][b]); }, x,
                                             y, z, X, Y, Z, voxel) /
                                  static_cast<double>(volumes.size());
            }
    // An empty region or subjects without any edges give 0 instead of a division by zero.
    return ofSubjects > 0 ? ofMean / ofSubjects : 0.0;
}

// Pearson correlation of a volume with the mean over the region (0 when either is flat).
double correlation(unsigned char ***v, const Grid &m, const std::vector<char> &region, int X, int Y, int Z)
{
    // One pass collects the five sums from which covariance and variances follow, so no separate
    // pass for the means is needed. The common factor 1 / n is left out below because it cancels
    // in the quotient.
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    long long n = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const size_t i = (static_cast<size_t>(z) * X + x) * Y + y;
                if (!region[i])
                    continue;
                const double a = v[z][x][y], b = m[i];
                sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
                ++n;
            }
    if (n < 2)
        return 0.0;
    const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0.0;
}

// Every figure and picture of the subjects.
void computeFigures(GroupReport &r, const Group &group, const std::vector<SubjectSource> &sources,
                    int referenceSubject)
{
    // sources and group.subjects must run in parallel, entry i of both describing the same
    // subject; only the first sources.size() subjects of the group are looked at.
    const int X = group.X, Y = group.Y, Z = group.Z, n = static_cast<int>(sources.size());
    VolumeList owned;
    std::vector<unsigned char ***> before, after;
    for (int i = 0; i < n; ++i) {
        before.push_back(newVolume(owned, X, Y, Z)->get());
        ReadUCImg(group.subjects[i].image.c_str(), before.back(), X, Y, Z);
        // A null entry marks a subject without an image after registration. It has to be filled
        // from the field before anything below reads the after list.
        after.push_back(nullptr);
        if (!sources[i].afterImage.empty()) {
            after.back() = newVolume(owned, X, Y, Z)->get();
            ReadUCImg(sources[i].afterImage.c_str(), after.back(), X, Y, Z);
        }
    }
    // Label runs whose warped images are not label volumes (an intensity run
    // with label volumes given): the labels follow their subject's field.
    r.afterFromWarpedImages = true;
    // One missing image, or in a label run one image with other values than tissue codes, clears
    // the flag for the whole group. Grey-value runs need only the images to exist.
    for (int i = 0; i < n; ++i)
        if (!after[i] || (!r.greyValues && !holdsLabelsOnly(after[i], X, Y, Z)))
            r.afterFromWarpedImages = false;
    if (!r.afterFromWarpedImages) {
        FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
        for (int i = 0; i < n; ++i) {
            // Volumes that already hold labels are kept, the others are replaced by the subject's
            // volume before registration pulled through its field. The image replaced stays in
            // owned until the function ends, so such a run holds three volumes for a subject.
            if (after[i] && holdsLabelsOnly(after[i], X, Y, Z))
                continue;
            if (!readField(sources[i], field.get(), X, Y, Z))
                continue; // a volume that stays where it is (a pairwise template)
            owned.push_back(std::make_unique<UCVolume>(WarpLabelVolume(before[i], field.get(), X, Y, Z), Z, X));
            after[i] = owned.back()->get();
        }
    }

    // The group's brain in common space (its head, for grey values).
    UCVolume mask(UCalloc3d(X, Y, Z), Z, X);
    Grid meanBefore, meanAfter;
    std::vector<char> head;
    if (r.greyValues) {
        meanBefore = meanOf(before, X, Y, Z);
        meanAfter = meanOf(after, X, Y, Z);
        const std::vector<char> a = headOf(meanBefore), b = headOf(meanAfter);
        head.resize(a.size());
        // The region is the union of the heads before and after, so that both states are measured
        // over the same voxels and the difference between them does not come from a changed
        // region.
        for (size_t i = 0; i < a.size(); ++i)
            head[i] = a[i] || b[i];
    }
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                bool any = false;
                if (r.greyValues) {
                    any = head[(static_cast<size_t>(z) * X + x) * Y + y] != 0;
                } else {
                    for (unsigned char ***v : after)
                        any = any || v[z][x][y] != 0;
                }
                // The mask lies on the common grid, the one the common-to-subject fields are
                // defined on, and restricts the Jacobian and inverse consistency figures to voxels
                // where at least one subject shows tissue, or to the head for grey values.
                mask[z][x][y] = any ? 1 : 0;
            }

    // Each unordered pair counts once: 8 subjects make 8 x 7 / 2 = 28 pairs.
    r.pairs = n * (n - 1) / 2;
    if (r.greyValues) {
        for (char c : head)
            r.headVoxels += c;
        r.sharpnessBefore = sharpness(meanBefore, before, head, X, Y, Z, r.voxelSize);
        r.sharpnessAfter = sharpness(meanAfter, after, head, X, Y, Z, r.voxelSize);
    } else {
        pairwiseDice(before, X, Y, Z, r.diceBefore, r.groupDiceBefore);
        pairwiseDice(after, X, Y, Z, r.diceAfter, r.groupDiceAfter);
    }

    const SliceGeometry g{X, Y, Z, r.voxelSize[0], r.voxelSize[1], r.voxelSize[2]};
    r.meanBefore = meanSlices(g, before);
    r.meanAfter = meanSlices(g, after);
    UCVolume meanTissues(UCalloc3d(X, Y, Z), Z, X);
    // The tissues whose outlines go with each subject's picture: those of the reference subject
    // when there is one, as with a pairwise template, else the majority of the group. Grey-value
    // pictures are drawn without them.
    if (referenceSubject >= 0)
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    meanTissues[z][x][y] = after[referenceSubject][z][x][y];
    else if (!r.greyValues)
        majorityTissues(after, meanTissues.get(), X, Y, Z);

    // The two field buffers are allocated once and reused for every subject, so memory does not
    // grow with the number of fields. They keep the previous subject's vectors until they are read
    // again, which is why their use depends on hasField and hasFieldBack.
    FieldVolume c2s(Fvector3dalloc3d(X, Y, Z), Z, X), s2c(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int i = 0; i < n; ++i) {
        SubjectFigures s;
        s.number = sources[i].number;
        s.name = sources[i].name;
        s.labels = group.subjects[i].header;
        // The path is reported only where the figures come from that file. When labels were pulled
        // through a subject's field instead, it stays empty and the JSON leaves "warped" out.
        s.warped = r.afterFromWarpedImages || sources[i].field.empty() ? sources[i].afterImage : std::string();
        if (r.greyValues) {
            s.correlationBefore = correlation(before[i], meanBefore, head, X, Y, Z);
            s.correlationAfter = correlation(after[i], meanAfter, head, X, Y, Z);
            // Adding each share divided by n builds the mean over the subjects as the loop goes,
            // relying on both totals being 0 at the start.
            r.meanCorrelationBefore += s.correlationBefore / n;
            r.meanCorrelationAfter += s.correlationAfter / n;
        } else {
            for (int t = 0; t < kReportTissueCount; ++t) {
                TissueFigures &f = s.tissues[t];
                f.diceBefore = meanToOthers(r.diceBefore[t], i);
                f.diceAfter = meanToOthers(r.diceAfter[t], i);
                f.voxelsBefore = countLabel(before[i], X, Y, Z, kReportedTissues[t].label);
                f.voxelsAfter = countLabel(after[i], X, Y, Z, kReportedTissues[t].label);
            }
        }
        GroupReport::SubjectPictures pictures;
        pictures.outlined = r.greyValues ? GreySlices(g, [&](int x, int y, int z) { return after[i][z][x][y]; })
                                         : OutlinedSlices(g, after[i], meanTissues.get());
        s.hasField = readField(sources[i], c2s.get(), X, Y, Z);
        // The inverse consistency error follows one field and then the other, so a field back is
        // of no use without the forward one.
        s.hasFieldBack = s.hasField && !sources[i].fieldBack.empty();
        if (s.hasField) {
            const JacobianRange j = JacobianDeterminantRange(c2s.get(), mask.get(), X, Y, Z);
            s.jacobianMin = j.min;
            s.jacobianMax = j.max;
            s.nonPositiveShare = j.folding.share();
            s.maskVoxels = j.folding.voxels;
            pictures.jacobian = JacobianSlices(g, c2s.get(), mask.get(), after[i]);
        }
        if (s.hasFieldBack) {
            readResultField(sources[i].fieldBack, sources[i].number, s2c.get(), X, Y, Z);
            const InverseConsistency ice = InverseConsistencyError(c2s.get(), s2c.get(), mask.get(), X, Y, Z);
            s.inverseErrorMean = ice.mean;
            s.inverseErrorP95 = ice.p95;
            s.inverseErrorVoxels = ice.voxels;
        }
        r.subjects.push_back(s);
        r.pictures.push_back(pictures);
    }
}

// Every later time point against its baseline: before, as it is; after,
// pulled through its baseline-to-time-point field onto the baseline.
void timePointFigures(GroupReport &r, const Group &group, const std::vector<LaterTimePoint> &later)
{
    const int X = group.X, Y = group.Y, Z = group.Z;
    // All buffers are reused from one time point to the next, and only the pulled volume is
    // allocated anew in each round. The baseline is read again even if the sequence has not
    // changed.
    UCVolume baseline(UCalloc3d(X, Y, Z), Z, X), tp(UCalloc3d(X, Y, Z), Z, X), mask(UCalloc3d(X, Y, Z), Z, X);
    FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (const LaterTimePoint &p : later) {
        ReadUCImg(group.subjects[p.baseline].image.c_str(), baseline.get(), X, Y, Z);
        ReadUCImg(group.subjects[p.index].image.c_str(), tp.get(), X, Y, Z);
        readResultField(p.field, p.index + 1, field.get(), X, Y, Z);
        // The field is defined on the baseline's grid and points into the time point, so the
        // pulled labels can be compared with the baseline voxel by voxel.
        UCVolume pulled(WarpLabelVolume(tp.get(), field.get(), X, Y, Z), Z, X);
        TimePointFigures f;
        f.sequence = p.sequence;
        f.timePoint = p.timePoint;
        f.labels = group.subjects[p.index].header;
        for (int t = 0; t < kReportTissueCount; ++t) {
            f.diceBefore[t] = DiceOverlap(tp.get(), baseline.get(), X, Y, Z, kReportedTissues[t].label);
            f.diceAfter[t] = DiceOverlap(pulled.get(), baseline.get(), X, Y, Z, kReportedTissues[t].label);
        }
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y)
                    mask[z][x][y] = baseline[z][x][y] != 0;
        const JacobianRange j = JacobianDeterminantRange(field.get(), mask.get(), X, Y, Z);
        f.jacobianMin = j.min;
        f.jacobianMax = j.max;
        f.nonPositiveShare = j.folding.share();
        f.maskVoxels = j.folding.voxels;
        r.timePoints.push_back(f);
    }
}

} // namespace

// Collects the files that the report reads or that belong to the run and hands them, with the HTML
// path and its JSON companion, to the check that keeps outputs from replacing inputs. It has to be
// called before the report is written.
void RefuseReportOutputs(const GroupReportInput &input, const std::string &htmlPath)
{
    const std::string jsonPath = GroupReportJsonPath(htmlPath);
    RefuseSpecialOutputs({htmlPath, jsonPath}, "--out");

    std::error_code ec;
    const fs::path dir = fs::absolute(input.resultsDirectory, ec);
    const fs::path recordPath = recordPathOf(input, dir);
    // A throwaway report serves only to read the record. If the record is absent or damaged, its
    // JSON object stays empty, and the list then rests on the given labels and the standard result
    // names in the directory.
    GroupReport probe;
    readRunRecord(probe, recordPath);
    const QJsonObject &record = probe.runRecord;
    std::vector<std::string> labels = input.labels;
    if (labels.empty())
        labels = recordedHeaders(record);
    // What the report reads, and every result of the run.
    std::vector<std::string> inputs = HeaderAndImagePaths(labels);
    inputs.push_back(recordPath.string());
    const fs::path outputDir = recordPath.parent_path();
    for (const QJsonValue &v : record.value("outputs").toArray()) {
        const std::string p = v.toObject().value("path").toString().toStdString();
        const std::string name = fs::path(p).filename().string();
        // The report's own files, when a run lists them, are the ones it replaces.
        if (!p.empty() && name != kReportFileName && name != GroupReportJsonPath(kReportFileName))
            inputs.push_back(fs::path(p).is_absolute() ? p : (outputDir / p).string());
    }
    const std::string prefix = (dir / "").string();
    // Goes on past the number of labels for as long as the directory holds results of the next
    // subject. With 3 labels and results of 5 subjects, the files of subjects 4 and 5 are covered
    // too, and the loop ends at 6.
    for (int i = 1; i <= static_cast<int>(labels.size()) || holdsSubject(dir, i); ++i)
        for (const std::string &p : {(dir / WarpedHeaderName(i)).string(), (dir / WarpedImageName(i)).string(),
                                     Common2SubjFieldName(prefix, i), Subj2CommonFieldName(prefix, i),
                                     (dir / GroupMeanFieldName(i)).string()})
            inputs.push_back(p);
    // Both outputs are made absolute before the comparison, since the run's paths are built from
    // absolute directories and a relative output would not look like the same file.
    const fs::path html = fs::absolute(htmlPath, ec), json = fs::absolute(jsonPath, ec);
    RefuseInputsAmongOutputs(inputs, html.parent_path().string(), {html.string(), json.string()}, "--out");
}

// Picks the source builder by pipeline and feeds its result to computeFigures. Each builder also
// fills group, so it must have finished before the figures start; a failed check in it throws
// before any figure is computed.
GroupReport BuildGroupReport(const GroupReportInput &input)
{
    GroupReport r;
    std::error_code ec;
    const fs::path dir = fs::absolute(input.resultsDirectory, ec);
    if (!fs::is_directory(dir, ec))
        throw UsageError("'" + input.resultsDirectory + "' is not a directory of results");
    r.resultsDirectory = dir.string();
    readRunRecord(r, recordPathOf(input, dir));
    const std::string pipeline = r.runRecord.value("pipeline").toString().toStdString();
    // Without a record, or with one that names no pipeline, the value that GroupReport starts with
    // stays in force.
    if (r.hasRunRecord && !pipeline.empty())
        r.pipeline = pipeline;
    Group group;
    if (r.pipeline == "groupwise") {
        // computeFigures takes group by reference, so although group is named before the call that
        // fills it, the function body sees the filled group.
        computeFigures(r, group, groupwiseSources(r, input, dir, group), -1);
    } else if (r.pipeline == "pairwise") {
        const std::vector<SubjectSource> sources = pairwiseSources(r, input, dir, group);
        // Index 0 makes the template the reference, so the subject's picture is outlined against
        // the template's tissues and not against a majority of two volumes.
        computeFigures(r, group, sources, 0);
    } else if (r.pipeline == "longitudinal") {
        std::vector<LaterTimePoint> later;
        const std::vector<SubjectSource> sources = longitudinalSources(r, input, dir, group, later);
        // The baselines are the subjects of the figures.
        Group baselines;
        baselines.X = group.X, baselines.Y = group.Y, baselines.Z = group.Z;
        // k steps from baseline to baseline in the flat list: counts 3 and 2 pick entries 0 and 3.
        // This must stay in step with longitudinalSources, whose sources are paired with these
        // subjects by position.
        int k = 0;
        for (const QJsonValue &v : r.runRecord.value("parameters").toObject().value("time_points").toArray()) {
            baselines.subjects.push_back(group.subjects[k]);
            k += v.toInt();
        }
        computeFigures(r, baselines, sources, -1);
        // Takes the full group again, because the indices of the later time points refer to the
        // flat list and not to the baselines.
        timePointFigures(r, group, later);
    } else if (r.pipeline == "groupmean") {
        const std::vector<SubjectSource> sources = groupMeanSources(r, input, dir, group);
        computeFigures(r, group, sources, -1);
    } else {
        throw UsageError("'" + r.resultsDirectory + "' holds the results of a " + pipeline + " run (" +
                         fs::path(r.runRecordPath).filename().string() +
                         "); the quality report is made from the results of a groupwise, pairwise, longitudinal "
                         "or groupmean run");
    }
    return r;
}

// Writes the filled report without computing new measurements. The keys depend on greyValues:
// label runs carry Dice and volumes per tissue, grey-value runs sharpness and correlation, and
// "measure" tells a reader which set to expect.
QJsonObject GroupReportJson(const GroupReport &r)
{
    QJsonObject o;
    o["format"] = "orvane-report";
    o["results_directory"] = QString::fromStdString(r.resultsDirectory);
    o["image_size"] = QJsonArray{r.X, r.Y, r.Z};
    o["voxel_size"] = QJsonArray{r.voxelSize[0], r.voxelSize[1], r.voxelSize[2]};
    o["pipeline"] = QString::fromStdString(r.pipeline);
    o["measure"] = r.greyValues ? "grey_values" : "labels";
    if (r.greyValues) {
        o["after_images"] = "warped_images";
        o["region"] = "voxels where the group mean before or after is at least a tenth of its 99.9th percentile";
    } else {
        o["after_labels"] = r.afterFromWarpedImages ? "warped_images" : "labels_warped_through_common_to_subject_fields";
        o["region"] = "voxels where any subject's labels in common space are not background";
    }

    QJsonObject group;
    group["pairs"] = r.pairs;
    if (r.greyValues) {
        // Voxel counts are written as doubles, which represent whole numbers exactly up to 2^53,
        // far above the size of any volume handled here.
        group["head_voxels"] = static_cast<double>(r.headVoxels);
        group["mean_sharpness_before"] = r.sharpnessBefore;
        group["mean_sharpness_after"] = r.sharpnessAfter;
        group["mean_correlation_to_mean_before"] = r.meanCorrelationBefore;
        group["mean_correlation_to_mean_after"] = r.meanCorrelationAfter;
    } else {
        for (int t = 0; t < kReportTissueCount; ++t)
            group[kReportedTissues[t].key] =
                QJsonObject{{"mean_pairwise_dice_before", r.groupDiceBefore[t]},
                            {"mean_pairwise_dice_after", r.groupDiceAfter[t]}};
    }
    o["group"] = group;

    QJsonArray subjects;
    for (size_t i = 0; i < r.subjects.size(); ++i) {
        const SubjectFigures &s = r.subjects[i];
        QJsonObject j;
        j["number"] = s.number;
        j["name"] = QString::fromStdString(s.name);
        j[r.greyValues ? "image" : "labels"] = QString::fromStdString(s.labels);
        if (!s.warped.empty())
            j["warped"] = QString::fromStdString(s.warped);
        if (r.greyValues)
            j["correlation_to_mean"] =
                QJsonObject{{"before", s.correlationBefore}, {"after", s.correlationAfter}};
        QJsonObject tissues;
        // The condition on greyValues keeps the loop from running at all for grey images, whose
        // Dice matrices were never filled and must not be indexed.
        for (int t = 0; t < kReportTissueCount && !r.greyValues; ++t) {
            const TissueFigures &f = s.tissues[t];
            QJsonArray toOthersBefore, toOthersAfter;
            // The lists follow the order of "subjects" and include the subject itself, whose entry
            // is 1, so position k always means subject k. The mean in "dice_before" leaves that
            // entry out.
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
        if (!r.greyValues)
            j["tissues"] = tissues;
        // A subject without a field gets an explicit null instead of zeros, so that a reader can
        // tell "not measured" from a measured 0.
        if (s.hasField)
            j["jacobian"] = QJsonObject{{"min", s.jacobianMin},
                                        {"max", s.jacobianMax},
                                        {"non_positive_share", s.nonPositiveShare},
                                        {"voxels", static_cast<double>(s.maskVoxels)}};
        else
            j["jacobian"] = QJsonValue::Null;
        if (s.hasFieldBack)
            j["inverse_consistency_error"] = QJsonObject{{"mean", s.inverseErrorMean},
                                                         {"p95", s.inverseErrorP95},
                                                         {"voxels", static_cast<double>(s.inverseErrorVoxels)}};
        else
            j["inverse_consistency_error"] = QJsonValue::Null;
        subjects.append(j);
    }
    o["subjects"] = subjects;
    // The key is present for every longitudinal run, as an empty array when the sequences have no
    // later time points, and absent for the other pipelines.
    if (r.pipeline == "longitudinal") {
        QJsonArray points;
        for (const TimePointFigures &p : r.timePoints) {
            QJsonObject tissues;
            for (int t = 0; t < kReportTissueCount; ++t)
                tissues[kReportedTissues[t].key] = QJsonObject{{"dice_to_baseline_before", p.diceBefore[t]},
                                                               {"dice_to_baseline_after", p.diceAfter[t]}};
            points.append(QJsonObject{
                {"sequence", p.sequence},
                {"time_point", p.timePoint},
                {"labels", QString::fromStdString(p.labels)},
                {"tissues", tissues},
                {"jacobian_baseline_to_time_point",
                 QJsonObject{{"min", p.jacobianMin},
                             {"max", p.jacobianMax},
                             {"non_positive_share", p.nonPositiveShare},
                             {"voxels", static_cast<double>(p.maskVoxels)}}},
            });
        }
        o["time_points"] = points;
    }
    // The record is embedded whole, so the JSON also carries the settings of the run it judges;
    // null says that no readable record was found.
    if (r.hasRunRecord)
        o["run"] = r.runRecord;
    else
        o["run"] = QJsonValue::Null;
    return o;
}
