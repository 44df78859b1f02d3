/*
 * Turns the result of a prepare run into one JSON object on disk and reads back the part needed to
 * return to the subjects' own geometry. Writer and reader are tied together by key names alone, so
 * a key renamed on one side must be renamed on the other. Reading goes through Reader, whose typed
 * methods fetch a key with field(), check its type and shape, and end in fail() when a check does
 * not hold. Keys the reader does not ask for, such as grid_to_source, are ignored.
 */
#include "PrepareRecord.h"

#include "FileReplace.h"
#include "errors.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <stdexcept>

namespace {

// Row r of the result holds a.m[r][0] to a.m[r][3], the layout Reader::matrix expects.
QJsonArray MatrixJson(const Affine &a)
{
    QJsonArray rows;
    for (const auto &r : a.m)
        rows.append(QJsonArray{r[0], r[1], r[2], r[3]});
    return rows;
}

template <typename T>
QJsonArray TripleJson(const std::array<T, 3> &v)
{
    return QJsonArray{v[0], v[1], v[2]};
}

QString Q(const std::string &s)
{
    return QString::fromStdString(s);
}

// Holds the path for its messages; as fail() throws, the lines after a check can rely on what it
// checked.
struct Reader {
    std::string path;

    [[noreturn]] void fail(const std::string &what) const
    {
        throw std::runtime_error(path + ": " + what + " (not a prepare.json written by orvane-cli prepare?)");
    }
    // A key with the value null counts as present here; the callers reject it through their own
    // type checks.
    QJsonValue field(const QJsonObject &o, const char *key) const
    {
        if (!o.contains(key))
            fail(std::string("no \"") + key + "\"");
        return o.value(key);
    }
    Affine matrix(const QJsonObject &o, const char *key) const
    {
        // toArray() gives an empty array for a value of another type, so a wrong type ends in the
        // size check.
        const QJsonArray rows = field(o, key).toArray();
        if (rows.size() != 4)
            fail(std::string("\"") + key + "\" is not a 4x4 matrix");
        Affine a;
        for (int r = 0; r < 4; ++r) {
            const QJsonArray row = rows[r].toArray();
            if (row.size() != 4)
                fail(std::string("\"") + key + "\" is not a 4x4 matrix");
            for (int c = 0; c < 4; ++c) {
                if (!row[c].isDouble())
                    fail(std::string("\"") + key + "\" holds a non-number");
                a.m[r][c] = row[c].toDouble();
            }
        }
        // Exact comparison works here because whole numbers such as 0 and 1 pass through JSON text
        // unchanged.
        if (!a.finite() || a.m[3][0] != 0 || a.m[3][1] != 0 || a.m[3][2] != 0 || a.m[3][3] != 1)
            fail(std::string("\"") + key + "\" is not an affine matrix");
        return a;
    }
    std::array<double, 3> triple(const QJsonObject &o, const char *key) const
    {
        const QJsonArray v = field(o, key).toArray();
        if (v.size() != 3 || !v[0].isDouble() || !v[1].isDouble() || !v[2].isDouble())
            fail(std::string("\"") + key + "\" is not three numbers");
        return {v[0].toDouble(), v[1].toDouble(), v[2].toDouble()};
    }
    std::array<int, 3> size(const QJsonObject &o, const char *key) const
    {
        const auto d = triple(o, key);
        std::array<int, 3> n{};
        for (int a = 0; a < 3; ++a) {
            // The range test comes first so that the casts to int cannot overflow, and its negated
            // form rejects NaN as well. 256 passes; 2.5 fails because its cast gives 2.
            if (!(d[a] >= 1 && d[a] <= 100000) || d[a] != static_cast<int>(d[a]))
                fail(std::string("\"") + key + "\" is not an image size");
            n[a] = static_cast<int>(d[a]);
        }
        return n;
    }
    std::string text(const QJsonObject &o, const char *key) const
    {
        const QJsonValue v = field(o, key);
        if (!v.isString())
            fail(std::string("\"") + key + "\" is not a text");
        return v.toString().toStdString();
    }
};

} // namespace

void WritePrepareRecord(const std::string &path, const PrepareResult &result)
{
    QJsonObject root;
    // QJsonObject keeps its keys sorted, so the order of these assignments does not show in the
    // file.
    root["program"] = "orvane-cli prepare";
    root["format"] = 1;
    root["axes"] = "LAS";
    root["size"] = TripleJson(result.grid.size);
    root["voxel_size"] = TripleJson(result.grid.voxelSize);
    // A run without a label table is recorded as null, not as an empty text.
    root["labels"] = result.labelTable.empty() ? QJsonValue() : QJsonValue(Q(result.labelTable));
    QJsonArray subjects;
    for (size_t i = 0; i < result.subjects.size(); ++i) {
        const PreparedSubject &s = result.subjects[i];
        QJsonObject o;
        o["number"] = static_cast<int>(i + 1);
        o["source"] = Q(s.source);
        o["format"] = Q(s.format);
        o["source_size"] = TripleJson(s.sourceSize);
        o["source_axes"] = Q(s.sourceAxes);
        o["source_orientation"] = Q(s.orientationSource);
        o["source_to_world"] = MatrixJson(s.sourceToWorld);
        o["prepared"] = Q(s.header);
        o["kind"] = s.image.labels ? "labels" : "grey";
        o["grid_to_world"] = MatrixJson(s.image.gridToWorld);
        o["grid_to_source"] = MatrixJson(s.image.gridToSource);
        o["grid_centre"] = TripleJson(s.image.gridCentre);
        if (s.image.labels) {
            QJsonArray unknown;
            // JSON numbers are doubles, hence the casts; label 1000 found in 52 voxels becomes
            // [1000, 52].
            for (const auto &[label, voxels] : s.image.unknownLabels)
                unknown.append(QJsonArray{static_cast<double>(label), static_cast<double>(voxels)});
            o["unknown_labels"] = unknown;
        } else {
            o["grey_reference"] = s.image.greyReference;
        }
        subjects.append(o);
    }
    root["subjects"] = subjects;

    // Whole or not at all: a failed write (a full disk) leaves the earlier record.
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    WriteFileWhole(path, bytes.constData(), static_cast<size_t>(bytes.size()));
}

PrepareRecord ReadPrepareRecord(const std::string &path)
{
    QFile f(Q(path));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(path + ": " + f.errorString().toStdString());
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    Reader r{path};
    if (doc.isNull())
        r.fail("not valid JSON (" + err.errorString().toStdString() + ")");
    // For a document that holds an array, object() is empty, and the lookup of "program" below
    // reports the missing key.
    const QJsonObject root = doc.object();
    if (r.text(root, "program") != "orvane-cli prepare")
        r.fail("written by another program");
    PrepareRecord rec;
    rec.size = r.size(root, "size");
    rec.voxelSize = r.triple(root, "voxel_size");
    const QJsonArray subjects = r.field(root, "subjects").toArray();
    // A "subjects" value that is not an array also arrives here as an empty one.
    if (subjects.isEmpty())
        r.fail("no subject");
    for (int i = 0; i < subjects.size(); ++i) {
        const QJsonObject o = subjects[i].toObject();
        PrepareRecordSubject s;
        // Counted from the position in the array, as the writer does; the stored "number" is not
        // read.
        s.number = i + 1;
        s.source = r.text(o, "source");
        s.prepared = r.text(o, "prepared");
        s.kind = r.text(o, "kind");
        if (s.kind != "labels" && s.kind != "grey")
            r.fail("subject " + std::to_string(i + 1) + " is of unknown kind '" + s.kind + "'");
        s.sourceSize = r.size(o, "source_size");
        s.sourceToWorld = r.matrix(o, "source_to_world");
        s.gridToWorld = r.matrix(o, "grid_to_world");
        rec.subjects.push_back(s);
    }
    return rec;
}
