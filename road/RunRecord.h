// The record of a finished run: "run.json", the last file a run writes (see
// StagedRun). Its presence marks the files it lists as the complete results
// of one run; docs/file-formats.md describes every field.
//
// A front end fills the record while it works: the pipeline's parameters,
// the subjects (with the files written for each), the stages with their
// times (the record is a RunObserver, so the run reports them to it directly);
// StagedRun adds the output files, the end time and the peak memory when it
// commits the results, and writes the record.
#pragma once

#include "ExternalTools.h" // ToolChoice
#include "RunObserver.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Version of the record's layout; raised when a field changes meaning.
constexpr int kRunRecordFormatVersion = 1;

struct RecordedSubject {
    int number = 0;          // from 1, in the order given
    std::string header;      // absolute path of the input header
    std::string image;       // absolute path of the input image
    std::string registered;  // the file the engine read instead (linear alignment), relative to the output directory
    float voxelSize[3] = {0, 0, 0};
    // Files of this subject, by role ("warped_image", "field_common_to_subject", ...),
    // relative to the output directory.
    std::vector<std::pair<std::string, std::string>> outputs;
};

struct RecordedStage {
    std::string name;        // "LOW", "round 3", "linear pre-registration"
    int index = 0;
    int size[3] = {0, 0, 0}; // the grid of the stage (0 when it has none)
    int steps = 0;           // iterations done
    double seconds = 0;
    std::vector<std::pair<std::string, double>> phases; // wall seconds by phase key
    std::vector<std::pair<std::string, double>> values; // figures of the stage (distances, tool runs, ...)
};

// An input of the run: its number, its header (made absolute) with the image
// beside it, and its voxel size.
RecordedSubject RecordedInput(int number, const std::string &header, float vx, float vy, float vz);

// One file of the results, as listed in the record.
struct RecordedOutput {
    std::string path; // relative to the output directory
    unsigned long long bytes = 0;
    std::string kind;  // "field", "warped_image", "header", "log", ... ("file" when unknown)
    int subject = 0;   // from 1; 0 for a file of the whole run
};

class RunRecord : public RunObserver {
public:
    // pipeline: "groupwise", "groupmean", "pairwise", "warp", ...
    explicit RunRecord(std::string pipeline);

    // The command line of the process (set once by main; empty for the workbench).
    static void SetCommandLine(int argc, char **argv);
    // The program's version ("0.1"), as the record gives it (orvane_version).
    static const char *Version();

    void setFrontEnd(const std::string &frontEnd) { frontEnd_ = frontEnd; } // "orvane-cli", "workbench dialog"
    void setMethod(const std::string &method) { method_ = method; }
    void setImageSize(int X, int Y, int Z);
    void setParameter(const std::string &key, double value);
    void setParameter(const std::string &key, int value);
    void setParameter(const std::string &key, bool value);
    void setParameter(const std::string &key, const std::string &value);
    void setParameter(const std::string &key, const char *value) { setParameter(key, std::string(value)); }
    void setParameter(const std::string &key, const std::vector<double> &values);
    // The external tools the run uses, each with its file and where it was
    // found (run.json's "tools": {"flirt": {"path": ..., "origin": ...}}).
    void setTools(const std::vector<ToolChoice> &tools) { tools_ = tools; }
    const std::vector<ToolChoice> &tools() const { return tools_; }
    void addSubject(const RecordedSubject &subject) { subjects_.push_back(subject); }
    std::vector<RecordedSubject> &subjects() { return subjects_; }
    void addStage(const RecordedStage &stage) { stages_.push_back(stage); }
    // The run's outcome: "complete" unless set otherwise (for instance
    // "complete_with_tool_failures" when some tool runs failed but the
    // results were written); note is a sentence for the reader.
    void setStatus(const std::string &status, const std::string &note = "");
    const std::string &status() const { return status_; }

    // RunObserver: every finished stage with its phase times.
    void stageFinished(const RunStage &stage, double seconds, const std::vector<PhaseTime> &phases) override;

    // The whole record as JSON text, with the files of the results and the
    // directory they are in; the end time and the peak memory are taken now.
    std::string toJson(const std::string &outputDirectory, const std::vector<RecordedOutput> &outputs) const;

    // The kind and subject of a file of the results, from the subjects'
    // outputs (else "file" and 0).
    void describe(RecordedOutput &output) const;

private:
    struct Parameter {
        std::string key;
        enum class Kind { Real, Integer, Boolean, Text, Reals } kind;
        double real = 0;
        long long integer = 0;
        bool boolean = false;
        std::string text;
        std::vector<double> reals;
    };
    void put(Parameter p);

    std::string pipeline_;
    std::string frontEnd_ = "orvane-cli";
    std::string method_;
    std::string status_ = "complete";
    std::string note_;
    int size_[3] = {0, 0, 0};
    std::vector<Parameter> parameters_;
    std::vector<ToolChoice> tools_;
    std::vector<RecordedSubject> subjects_;
    std::vector<RecordedStage> stages_;
    std::string started_;
    std::chrono::steady_clock::time_point start_;
};
