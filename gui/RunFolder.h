// A finished run's folder as the results viewer sees it: which pipeline wrote
// it, its record (run.json, or FIELD.run.json of a pairwise run), and the
// volumes to look at, by role: every subject's input (before registration),
// its volume in the common space (after) and its field; the group mean and
// its rounds (group mean); the template (pairwise); the sequences' time
// points (longitudinal). Paths are absolute. No widgets here.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

// How a field file holds its displacements.
enum class FieldFormat {
    None,
    VoxelRaw,     // 3 floats per voxel in the engines' order, voxel units (groupwise, pairwise, longitudinal)
    MetaImageRaw, // the data file of a MetaImage field: 3 floats per voxel, millimetres (group mean)
};

struct RunSubject {
    int number = 0;      // from 1, as in the record
    QString name;        // what the viewer calls it: "na01 (subject01_seg)"
    QString input;       // header of the subject in its own space (before)
    QString warped;      // header or image in the common space (after); "" when the run wrote none
    QString field;       // the field on the common grid that pulls the subject there (common -> subject)
    FieldFormat fieldFormat = FieldFormat::None;
    int sequence = 0;    // longitudinal: sequence from 1 (0 otherwise)
    int timePoint = 0;   // longitudinal: time point from 1
    // Group mean: the subject in the mean's space after every round (images
    // without a header, on the mean's grid).
    QStringList rounds;
};

class RunFolder {
public:
    // Reads the folder's record: run.json, or else the one pairwise record
    // (*.run.json) there, or the record file itself when path names one.
    // Returns false with a message in *problem when there is no record, it is
    // not one of a finished run, or it names no volume to look at.
    bool open(const QString &path, QString *problem);

    // The pairwise records of a folder (*.run.json), file names sorted.
    static QStringList pairwiseRecords(const QString &folder);

    QString folder() const { return folder_; }
    QString recordPath() const { return recordPath_; }
    const QJsonObject &record() const { return record_; }
    // "groupwise", "groupmean", "pairwise" or "longitudinal".
    QString pipeline() const { return pipeline_; }
    // "segment", "intensity", "fuzzy", "sharp" or "" (the record's method).
    QString method() const { return method_; }

    const std::vector<RunSubject> &subjects() const { return subjects_; }
    // Group mean: the final mean (GR.hdr) and the means after every round
    // (GR-0.hdr ...), those present.
    QString mean() const { return mean_; }
    const QStringList &meanRounds() const { return meanRounds_; }
    // Pairwise: the template's header (the subjects are then the one subject).
    QString templateHeader() const { return template_; }
    // Longitudinal: the number of sequences (time points come as subjects).
    int sequences() const { return sequences_; }

    // Lines for the run panel: pipeline, method, the parameters, started,
    // finished, wall and processor times, memory, the stages' times.
    QStringList summaryLines() const;

private:
    bool readRecord(const QString &recordPath, QString *problem);

    QString folder_, recordPath_, pipeline_, method_, mean_, template_;
    QJsonObject record_;
    std::vector<RunSubject> subjects_;
    QStringList meanRounds_;
    int sequences_ = 0;
};
