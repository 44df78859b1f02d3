/*
 * Gathers the facts of a run in memory and turns them into one JSON text. The setters and
 * stageFinished fill the lists while the run goes on; toJson then reads them together and takes
 * the end time, processor times and peak memory at that moment. The command line is kept outside
 * the record, once per process behind a mutex, so SetCommandLine has to come before toJson for it
 * to appear. toJson writes the kind and subject of an output as it finds them and does not call
 * describe itself.
 */
#include "RunRecord.h"

#include "common.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <omp.h>
#include <sys/resource.h>

#include <filesystem>
#include <mutex>

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

namespace {

struct Invocation {
    std::mutex mutex;
    std::vector<std::string> words;
    std::string directory;
};

// The static local is built on the first call, so it is ready however early in the process
// SetCommandLine runs, and every record sees the same instance.
Invocation &invocation()
{
    static Invocation i;
    return i;
}

QString Q(const std::string &s)
{
    return QString::fromStdString(s);
}

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Joins the two parts of a timeval: 2 s and 500000 us give 2.5.
double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

QJsonArray triple(const int v[3])
{
    return QJsonArray{v[0], v[1], v[2]};
}

} // namespace

// The start is taken twice: started_ is UTC text for the reader, while start_ comes from the
// steady clock, so that wall_seconds stays right when the system clock is adjusted during the run.
RunRecord::RunRecord(std::string pipeline)
    : pipeline_(std::move(pipeline)), started_(now().toStdString()), start_(std::chrono::steady_clock::now())
{
}

const char *RunRecord::Version()
{
    return ORVANE_VERSION;
}

void RunRecord::SetCommandLine(int argc, char **argv)
{
    Invocation &i = invocation();
    std::lock_guard<std::mutex> hold(i.mutex);
    i.words.assign(argv, argv + argc);
    // With an error code a failed lookup leaves the directory empty instead of throwing.
    std::error_code ec;
    i.directory = std::filesystem::current_path(ec).string();
}

void RunRecord::setImageSize(int X, int Y, int Z)
{
    size_[0] = X;
    size_[1] = Y;
    size_[2] = Z;
}

// Keeps each key once: a repeated key overwrites the earlier entry in its place, kind included, so
// the last call wins even when it passes another type.
void RunRecord::put(Parameter p)
{
    for (Parameter &q : parameters_)
        if (q.key == p.key) {
            q = std::move(p);
            return;
        }
    parameters_.push_back(std::move(p));
}

void RunRecord::setParameter(const std::string &key, double value)
{
    Parameter p;
    p.key = key;
    p.kind = Parameter::Kind::Real;
    p.real = value;
    put(std::move(p));
}

void RunRecord::setParameter(const std::string &key, int value)
{
    Parameter p;
    p.key = key;
    p.kind = Parameter::Kind::Integer;
    p.integer = value;
    put(std::move(p));
}

void RunRecord::setParameter(const std::string &key, bool value)
{
    Parameter p;
    p.key = key;
    p.kind = Parameter::Kind::Boolean;
    p.boolean = value;
    put(std::move(p));
}

void RunRecord::setParameter(const std::string &key, const std::string &value)
{
    Parameter p;
    p.key = key;
    p.kind = Parameter::Kind::Text;
    p.text = value;
    put(std::move(p));
}

void RunRecord::setParameter(const std::string &key, const std::vector<double> &values)
{
    Parameter p;
    p.key = key;
    p.kind = Parameter::Kind::Reals;
    p.reals = values;
    put(std::move(p));
}

void RunRecord::setStatus(const std::string &status, const std::string &note)
{
    status_ = status;
    note_ = note;
}

void RunRecord::stageFinished(const RunStage &stage, double secs, const std::vector<PhaseTime> &phases)
{
    RecordedStage s;
    s.name = stage.name;
    s.index = stage.index;
    s.size[0] = stage.X;
    s.size[1] = stage.Y;
    s.size[2] = stage.Z;
    s.steps = stage.steps;
    s.seconds = secs;
    for (const PhaseTime &p : phases)
        s.phases.emplace_back(p.key, p.seconds);
    stages_.push_back(std::move(s));
}

RecordedSubject RecordedInput(int number, const std::string &header, float vx, float vy, float vz)
{
    RecordedSubject s;
    s.number = number;
    // A relative header is resolved against the working directory of this moment, so the call must
    // come before any change of directory. The image path is derived from the absolute form and
    // does not depend on the directory either.
    s.header = std::filesystem::absolute(header).string();
    s.image = ImagePathFromHeader(s.header);
    s.voxelSize[0] = vx;
    s.voxelSize[1] = vy;
    s.voxelSize[2] = vz;
    return s;
}

// Paths are compared as plain text, so both sides must be spelled the same way, relative to the
// output directory. The first match wins and replaces the kind; without a match a kind set by the
// caller stays, and only an empty one becomes "file".
void RunRecord::describe(RecordedOutput &output) const
{
    for (const RecordedSubject &s : subjects_)
        for (const auto &[role, path] : s.outputs)
            if (path == output.path) {
                output.kind = role;
                output.subject = s.number;
                return;
            }
    if (output.kind.empty())
        output.kind = "file";
}

// Method, note, image size, tools, a subject's registered file and a stage's size and values are
// left out when unset, so a reader must accept their absence. Parameters, subjects, stages and
// outputs are written even when empty.
std::string RunRecord::toJson(const std::string &outputDirectory, const std::vector<RecordedOutput> &outputs) const
{
    QJsonObject o;
    o["format"] = "orvane-run";
    o["format_version"] = kRunRecordFormatVersion;
    o["orvane_version"] = Version();
    o["pipeline"] = Q(pipeline_);
    if (!method_.empty())
        o["method"] = Q(method_);
    o["front_end"] = Q(frontEnd_);
    o["status"] = Q(status_);
    if (!note_.empty())
        o["note"] = Q(note_);
    {
        Invocation &i = invocation();
        std::lock_guard<std::mutex> hold(i.mutex);
        QJsonArray words;
        for (const std::string &w : i.words)
            words.append(Q(w));
        o["command_line"] = words;
        o["working_directory"] = Q(i.directory);
    }
    o["output_directory"] = Q(outputDirectory);
    o["started"] = Q(started_);
    o["finished"] = now();
    o["wall_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();

    // The children's figures cover only child processes that have ended and been waited for; a
    // tool still running is not counted.
    rusage self {}, children {};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    o["cpu_seconds"] = QJsonObject{{"user", seconds(self.ru_utime)},
                                   {"system", seconds(self.ru_stime)},
                                   {"tools_user", seconds(children.ru_utime)},
                                   {"tools_system", seconds(children.ru_stime)}};
    // ru_maxrss is in kibibytes on Linux.
    o["peak_memory_bytes"] = static_cast<double>(self.ru_maxrss) * 1024.0;
    // For children this is the peak of the largest single process, not the sum over the tools.
    o["peak_memory_tools_bytes"] = static_cast<double>(children.ru_maxrss) * 1024.0;
    o["threads"] = omp_get_max_threads();
    if (size_[0] > 0)
        o["image_size"] = triple(size_);

    // QJsonObject keeps its keys sorted, so the order of the setParameter calls does not show in
    // the text.
    QJsonObject parameters;
    for (const Parameter &p : parameters_) {
        switch (p.kind) {
        case Parameter::Kind::Real: parameters[Q(p.key)] = p.real; break;
        case Parameter::Kind::Integer: parameters[Q(p.key)] = static_cast<double>(p.integer); break;
        case Parameter::Kind::Boolean: parameters[Q(p.key)] = p.boolean; break;
        case Parameter::Kind::Text: parameters[Q(p.key)] = Q(p.text); break;
        case Parameter::Kind::Reals: {
            QJsonArray a;
            for (double v : p.reals)
                a.append(v);
            parameters[Q(p.key)] = a;
            break;
        }
        }
    }
    o["parameters"] = parameters;
    if (!tools_.empty()) {
        QJsonObject tools;
        for (const ToolChoice &t : tools_)
            tools[Q(t.name)] = QJsonObject{{"path", Q(t.executable)}, {"origin", ToolOriginName(t.origin)}};
        o["tools"] = tools;
    }

    QJsonArray subjects;
    for (const RecordedSubject &s : subjects_) {
        QJsonObject j;
        j["number"] = s.number;
        j["header"] = Q(s.header);
        j["image"] = Q(s.image);
        // The floats are widened to double, so a size of 0.1f is written as about 0.10000000149.
        j["voxel_size"] = QJsonArray{s.voxelSize[0], s.voxelSize[1], s.voxelSize[2]};
        if (!s.registered.empty())
            j["registered"] = Q(s.registered);
        QJsonObject files;
        for (const auto &[role, path] : s.outputs)
            files[Q(role)] = Q(path);
        j["outputs"] = files;
        subjects.append(j);
    }
    o["subjects"] = subjects;

    QJsonArray stages;
    for (const RecordedStage &s : stages_) {
        QJsonObject j;
        j["index"] = s.index;
        j["name"] = Q(s.name);
        if (s.size[0] > 0)
            j["size"] = triple(s.size);
        j["iterations"] = s.steps;
        j["seconds"] = s.seconds;
        QJsonObject phases;
        for (const auto &[key, v] : s.phases)
            phases[Q(key)] = v;
        j["phases"] = phases;
        if (!s.values.empty()) {
            QJsonObject values;
            for (const auto &[key, v] : s.values)
                values[Q(key)] = v;
            j["values"] = values;
        }
        stages.append(j);
    }
    o["stages"] = stages;

    QJsonArray files;
    for (const RecordedOutput &f : outputs) {
        QJsonObject j;
        j["path"] = Q(f.path);
        // JSON numbers are doubles here, which hold byte counts exactly up to 2^53.
        j["bytes"] = static_cast<double>(f.bytes);
        j["kind"] = Q(f.kind);
        // Subjects count from 1, so 0 means the file belongs to the whole run and the key is
        // omitted.
        if (f.subject > 0)
            j["subject"] = f.subject;
        files.append(j);
    }
    o["outputs"] = files;
    return QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
}
