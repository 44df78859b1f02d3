/*
 * Turns a finished run's JSON record into paths and labels that a viewer can show, and into
 * summary lines of text. open() settles which record file is meant and hands it to readRecord(),
 * which checks it, fills the members and then adds what the pipeline needs. Files named in the
 * record are resolved against the record's own folder, and most are kept only if present on disk.
 * summaryLines() reads the stored record again, so it has something to tell only after a
 * successful open().
 */
#include "RunFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

const char *const kRecordName = "run.json";
const char *const kPairwiseRecordEnding = ".run.json";

// An empty path stays empty, because resolving it would give the folder itself. An absolute path
// is kept, and a relative one is joined and tidied: "../in/a.hdr" in /data/out becomes
// /data/in/a.hdr.
QString Absolute(const QString &folder, const QString &path)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(QDir(folder).absoluteFilePath(path));
}

// A folder of that name does not count as present, only a file does.
bool Exists(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// A value of the record as a line: numbers as they are, lists joined.
QString ValueText(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool() ? "yes" : "no";
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 6);
    if (v.isString())
        return v.toString();
    // Elements are converted by the same function, so [256, 256, 124] becomes "256 256 124". Null
    // and nested objects fall through to the empty string below.
    if (v.isArray()) {
        QStringList parts;
        for (const QJsonValue &e : v.toArray())
            parts << ValueText(e);
        return parts.join(' ');
    }
    return QString();
}

// Parts are cut off, not rounded: 3725 s gives "1 h 2 min" and 125.7 s gives "2 min 5 s". Below a
// minute decimals are kept, two under 10 s (9.5 gives "9.50 s") and one above.
QString Seconds(double s)
{
    if (s >= 3600)
        return QString("%1 h %2 min").arg(int(s / 3600)).arg(int(s / 60) % 60);
    if (s >= 60)
        return QString("%1 min %2 s").arg(int(s / 60)).arg(int(s) % 60);
    return QString("%1 s").arg(s, 0, 'f', s < 10 ? 2 : 1);
}

QString FileStem(const QString &path)
{
    QString name = QFileInfo(path).fileName();
    // The first ending that fits is removed and the search stops, so "subject01_seg.nii.gz" gives
    // "subject01_seg". A name with another ending is returned whole.
    for (const char *ext : {".nii.gz", ".nii", ".hdr", ".img"})
        if (name.endsWith(ext))
            return name.left(name.size() - int(qstrlen(ext)));
    return name;
}

} // namespace

// Returns bare file names without the folder, so open() joins them to the folder again before
// reading.
QStringList RunFolder::pairwiseRecords(const QString &folder)
{
    QStringList names = QDir(folder).entryList({QString("*") + kPairwiseRecordEnding}, QDir::Files, QDir::Name);
    names.removeAll(kRecordName);
    return names;
}

// problem must point to a string, since it is written without a test on each failure. A path to a
// file is read as a record whatever its name is.
bool RunFolder::open(const QString &path, QString *problem)
{
    const QFileInfo info(path);
    if (info.isFile())
        return readRecord(info.absoluteFilePath(), problem);
    if (!info.isDir()) {
        *problem = QString("%1: no such folder").arg(path);
        return false;
    }
    const QDir dir(info.absoluteFilePath());
    // run.json goes first: when it is there, pairwise records beside it are not considered, even
    // if there are several.
    if (QFileInfo(dir.filePath(kRecordName)).isFile())
        return readRecord(dir.filePath(kRecordName), problem);
    const QStringList pairwise = pairwiseRecords(dir.absolutePath());
    if (pairwise.size() == 1)
        return readRecord(dir.filePath(pairwise.front()), problem);
    if (pairwise.size() > 1)
        *problem = QString("%1 holds the records of %2 pairwise runs; choose one of them (%3)")
                       .arg(dir.absolutePath())
                       .arg(pairwise.size())
                       .arg(pairwise.join(", "));
    else
        *problem = QString("%1 holds no record of a run (run.json, or FIELD.run.json of a pairwise run)")
                       .arg(dir.absolutePath());
    return false;
}

// Works in three steps: check the record, build one RunSubject per recorded subject, then adapt
// the list to the pipeline. The pipeline step relies on the list being complete and in recorded
// order.
bool RunFolder::readRecord(const QString &recordPath, QString *problem)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QString("%1: cannot be read (%2)").arg(recordPath, file.errorString());
        return false;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject()) {
        *problem = QString("%1: not a run record (%2)").arg(recordPath, error.errorString());
        return false;
    }
    const QJsonObject r = doc.object();
    // A missing key reads as an empty string, so a JSON object without "format" is turned away
    // here, and one without "status" below.
    if (r.value("format").toString() != "orvane-run") {
        *problem = QString("%1: not a run record of this program").arg(recordPath);
        return false;
    }
    if (r.value("status").toString() != "complete") {
        *problem = QString("%1: the run did not finish (status \"%2\")").arg(recordPath, r.value("status").toString());
        return false;
    }

    // The checks above return without touching the members, so a run loaded before survives them.
    // From here on the members are replaced, and the lists are cleared so that nothing of an
    // earlier run is left in them.
    record_ = r;
    recordPath_ = QFileInfo(recordPath).absoluteFilePath();
    // The files are looked for beside the record (the folder may have been moved).
    folder_ = QFileInfo(recordPath).absolutePath();
    pipeline_ = r.value("pipeline").toString();
    method_ = r.value("method").toString();
    subjects_.clear();
    meanRounds_.clear();
    mean_.clear();
    template_.clear();
    sequences_ = 0;

    const QJsonObject parameters = r.value("parameters").toObject();
    const QJsonArray recorded = r.value("subjects").toArray();
    // The number of time points of each sequence, in order; used only by the longitudinal branch
    // below.
    std::vector<int> timePoints;
    for (const QJsonValue &v : parameters.value("time_points").toArray())
        timePoints.push_back(v.toInt());

    int index = 0;
    for (const QJsonValue &value : recorded) {
        const QJsonObject s = value.toObject();
        const QJsonObject out = s.value("outputs").toObject();
        RunSubject subject;
        // Without a usable number the subject gets its position in the list, counted from 1.
        subject.number = s.value("number").toInt(index + 1);
        subject.input = Absolute(folder_, s.value("header").toString());
        // The dialogs record the warped image only; its header lies beside it when written.
        QString warped = Absolute(folder_, out.value("warped_header").toString());
        if (!Exists(warped)) {
            const QString image = Absolute(folder_, out.value("warped_image").toString());
            QString header = image;
            if (header.endsWith(".img"))
                header = header.left(header.size() - 4) + ".hdr";
            // The header is preferred over the image: for na01.img the file na01.hdr is taken if
            // present, else na01.img itself, else nothing.
            warped = Exists(header) ? header : (Exists(image) ? image : QString());
        }
        subject.warped = warped;
        // There is no break, so the last key present wins, and field_data below overrides them
        // all. Path and format are set together because the two kinds of file use different units.
        for (const char *key : {"field_common_to_subject", "field_template_to_subject", "field_common_to_time_point"})
            if (out.contains(key)) {
                subject.field = Absolute(folder_, out.value(key).toString());
                subject.fieldFormat = FieldFormat::VoxelRaw;
            }
        if (out.contains("field_data")) {
            subject.field = Absolute(folder_, out.value("field_data").toString());
            subject.fieldFormat = FieldFormat::MetaImageRaw;
        }
        // Keeps the rule that an empty field path and FieldFormat::None go together, so either one
        // tells that there is no field to read.
        if (!Exists(subject.field)) {
            subject.field.clear();
            subject.fieldFormat = FieldFormat::None;
        }
        const QString stem = FileStem(subject.input);
        // The number is padded to two digits: 7 gives "na07", 12 gives "na12" and 123 stays
        // "na123". This is the default name; the longitudinal and pairwise branches replace it.
        subject.name = QString("na%1").arg(subject.number, 2, 10, QChar('0'));
        if (!stem.isEmpty())
            subject.name += QString(" (%1)").arg(stem);
        if (pipeline_ == "groupmean")
            for (int round = 0;; ++round) {
                const QString file =
                    QDir(folder_).filePath(QString("Round_%1_na%2_warped_cbq.img").arg(round).arg(subject.number, 2, 10, QChar('0')));
                // The first missing round ends the search, so an entry's index in rounds is its
                // round number.
                if (!Exists(file))
                    break;
                subject.rounds << file;
            }
        subjects_.push_back(subject);
        ++index;
    }

    if (pipeline_ == "longitudinal") {
        int sum = 0;
        for (int t : timePoints)
            sum += t;
        // Counts that do not add up to the subjects cannot place them, so all subjects become one
        // sequence: {3, 2} with 4 subjects turns into {4}.
        if (sum != int(subjects_.size()))
            timePoints = {int(subjects_.size())};
        sequences_ = int(timePoints.size());
        size_t k = 0;
        // k runs on across the sequences while t starts again in each. With {3, 2}, the subject at
        // index 3 becomes sequence 2, time point 1.
        for (int seq = 0; seq < int(timePoints.size()); ++seq)
            for (int t = 0; t < timePoints[seq] && k < subjects_.size(); ++t, ++k) {
                subjects_[k].sequence = seq + 1;
                subjects_[k].timePoint = t + 1;
                subjects_[k].name = QString("sequence %1, time point %2 (%3)")
                                        .arg(seq + 1)
                                        .arg(t + 1)
                                        .arg(FileStem(subjects_[k].input));
            }
    } else if (pipeline_ == "pairwise") {
        // The first input is the template, the second the subject registered to it.
        if (!subjects_.empty()) {
            // The template must be copied out before the erase, which drops its whole entry and
            // leaves only the registered subject in subjects_.
            template_ = subjects_.front().input;
            subjects_.erase(subjects_.begin());
        }
        for (RunSubject &s : subjects_)
            s.name = QString("subject (%1)").arg(FileStem(s.input));
    } else if (pipeline_ == "groupmean") {
        const QString finalMean = QDir(folder_).filePath("GR.hdr");
        if (Exists(finalMean))
            mean_ = finalMean;
        // As with the subjects' rounds, the list stops at the first gap, so index 0 is GR-0.hdr.
        for (int round = 0;; ++round) {
            const QString file = QDir(folder_).filePath(QString("GR-%1.hdr").arg(round));
            if (!Exists(file))
                break;
            meanRounds_ << file;
        }
    } else if (pipeline_ != "groupwise") {
        *problem = QString("%1: a record of an unknown pipeline \"%2\"").arg(recordPath, pipeline_);
        return false;
    }

    // One volume is enough to accept the run. warped is already empty unless its file was found,
    // but input has not been tested so far and is looked up here.
    bool anything = !mean_.isEmpty() || !template_.isEmpty();
    for (const RunSubject &s : subjects_)
        anything = anything || !s.warped.isEmpty() || Exists(s.input);
    if (!anything) {
        *problem = QString("%1: none of the volumes the record names is there").arg(recordPath);
        return false;
    }
    return true;
}

QStringList RunFolder::summaryLines() const
{
    const QJsonObject &r = record_;
    QStringList lines;
    lines << QString("Run record: %1").arg(recordPath_);
    lines << QString("Pipeline: %1%2").arg(pipeline_, method_.isEmpty() ? QString() : QString(" (%1)").arg(method_));
    // Keys the record may lack get a line only when present, so an absent value is not shown as
    // zero or blank.
    if (r.contains("front_end"))
        lines << QString("Front end: %1, version %2").arg(r.value("front_end").toString(), r.value("orvane_version").toString());
    if (r.contains("image_size"))
        lines << QString("Image size: %1").arg(ValueText(r.value("image_size")));
    // The other pipelines count the record's own list instead of subjects_: a pairwise run of two
    // inputs shows 2, though subjects_ has lost the template by then.
    if (pipeline_ == "longitudinal")
        lines << QString("Sequences: %1, time points: %2").arg(sequences_).arg(subjects_.size());
    else
        lines << QString("Subjects: %1").arg(r.value("subjects").toArray().size());
    if (r.contains("started"))
        lines << QString("Started: %1").arg(r.value("started").toString());
    if (r.contains("finished"))
        lines << QString("Finished: %1").arg(r.value("finished").toString());
    if (r.contains("wall_seconds"))
        lines << QString("Wall time: %1 with %2 threads")
                     .arg(Seconds(r.value("wall_seconds").toDouble()))
                     .arg(r.value("threads").toInt());
    if (r.contains("cpu_seconds")) {
        const QJsonObject cpu = r.value("cpu_seconds").toObject();
        lines << QString("Processor time: %1 user, %2 system (tools: %3 user, %4 system)")
                     .arg(Seconds(cpu.value("user").toDouble()), Seconds(cpu.value("system").toDouble()),
                          Seconds(cpu.value("tools_user").toDouble()), Seconds(cpu.value("tools_system").toDouble()));
    }
    // Bytes are divided by 1024 twice: 536870912 gives "512.0 MB".
    if (r.contains("peak_memory_bytes"))
        lines << QString("Peak memory: %1 MB").arg(r.value("peak_memory_bytes").toDouble() / (1024.0 * 1024.0), 0, 'f', 1);
    lines << QString();
    lines << QString("Parameters:");
    const QJsonObject parameters = r.value("parameters").toObject();
    // QJsonObject keeps its keys sorted, so the parameters appear in alphabetical order and not in
    // that of the file.
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        lines << QString("  %1: %2").arg(it.key(), ValueText(it.value()));
    const QJsonArray stages = r.value("stages").toArray();
    if (!stages.isEmpty()) {
        lines << QString();
        lines << QString("Stages:");
        for (const QJsonValue &v : stages) {
            const QJsonObject s = v.toObject();
            // The size arrives joined by blanks, which are then widened: [64, 64, 31] becomes "64
            // 64 31" and then "64 x 64 x 31".
            lines << QString("  %1 %2: %3 iterations, %4 (%5)")
                         .arg(s.value("name").toString())
                         .arg(s.value("index").toInt())
                         .arg(s.value("iterations").toInt())
                         .arg(Seconds(s.value("seconds").toDouble()))
                         .arg(ValueText(s.value("size")).replace(' ', QString(" x ")));
        }
    }
    const QJsonArray command = r.value("command_line").toArray();
    if (!command.isEmpty()) {
        lines << QString();
        lines << QString("Command line: %1").arg(ValueText(command));
    }
    return lines;
}
