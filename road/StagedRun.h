// A run's results appear in its output directory all at once, complete, or
// not at all.
//
// A run works inside a staging directory of its own (".orvane-run-PID-N" in
// the output directory, on the same file system): the engines, the tools and
// the front end write every result there, under the names they always use,
// and the levels of a run pass their fields to each other there. Only when
// the run has finished does commit() move the results into the output
// directory (rename, file by file), remove what the earlier run recorded in
// that directory and this run did not write again, and write the run record
// (run.json) last. Until then the output directory holds the earlier run's
// files untouched: a run that fails, is stopped or is interrupted (an
// InterruptCleanup is registered) leaves nothing of itself but its log, and
// the staging directories of runs that died are removed by the next run.
//
// While a commit moves files, the output directory has no run.json: its
// presence marks the files it lists as the complete results of one run.
//
// Before any work, RefuseInputsAmongOutputs checks that no input of the run
// lies where a result will be moved (the run would replace it), and
// RefuseSpecialOutputs that no output path names a device, pipe, socket or
// directory (the commit never renames over one either).
#pragma once

#include "RunRecord.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class InterruptCleanup;

// The name of the record of a run that owns its output directory.
extern const char *const kRunRecordName; // "run.json"

struct StagedRunOptions {
    // The record's file name in the output directory.
    std::string recordName = kRunRecordName;
    // The run owns the directory: the files the earlier record (recordName)
    // lists and this run does not write again are removed at the commit.
    // Off for a command whose results are single named files (warp, pairwise).
    bool replacesEarlierRun = true;
    // Every file the run reads (headers, images, fields): never moved over,
    // never removed.
    std::vector<std::string> inputs;
    // Staged files of this run listed in the record as "log" (its log, kept
    // with the results).
    std::vector<std::string> stagedLogs;
};

class StagedRun {
public:
    // Creates the output directory when missing and the staging directory in
    // it, and removes the staging directories of runs that no longer run.
    // Throws UsageError when the directory cannot be created or written.
    StagedRun(const std::string &directory, StagedRunOptions options);
    // Without a commit: removes the staging directory (and the output
    // directory when this run created it and it is still empty).
    ~StagedRun();
    StagedRun(const StagedRun &) = delete;
    StagedRun &operator=(const StagedRun &) = delete;

    const std::filesystem::path &directory() const { return directory_; } // absolute
    const std::filesystem::path &staging() const { return staging_; }     // absolute

    // Moves the results into place, removes the earlier run's left-over
    // files, writes the record and removes the staging directory; returns the
    // record's list of files. Throws FileError when a result would replace an
    // input or a file that is not a regular file or a link (a directory,
    // device, pipe: nothing is moved then) or cannot be moved.
    std::vector<RecordedOutput> commit(const RunRecord &record);
    // The same without a run record, for a command that keeps a record of its
    // own among its results (prepare.json) or none (export): only moves the
    // files; returns them, relative to the directory.
    std::vector<std::string> commitFiles();
    bool committed() const { return committed_; }
    // Where a file of the staging directory is to appear (for messages);
    // other paths as they are.
    std::string placeOf(const std::string &path) const;

private:
    std::filesystem::path directory_;
    std::filesystem::path staging_;
    StagedRunOptions options_;
    std::vector<std::filesystem::path> inputs_; // canonical
    bool createdDirectory_ = false;
    bool committed_ = false;
    std::unique_ptr<InterruptCleanup> cleanup_;
};

// The record of a run that writes its results straight into its output
// directory (not staged): the record an earlier run left there is removed
// when the run starts, so the files this run replaces one by one are never
// listed as one run's complete results, and write() puts the new record in
// place, as the run's last file, once the run has finished.
class RecordInPlace {
public:
    // Throws FileError when an earlier record cannot be removed.
    explicit RecordInPlace(const std::string &directory, const std::string &recordName = kRunRecordName);

    // files: the run's results, relative to the directory or absolute paths
    // in it (missing ones are left out); logs: files of the run listed as
    // "log". Returns the record's list of files.
    std::vector<RecordedOutput> write(const RunRecord &record, const std::vector<std::string> &files,
                                      const std::vector<std::string> &logs = {});
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path path_;
};

// Throws UsageError, before any work, when an input would be replaced by a
// file the run writes into directory: isOutput tells whether a path relative
// to the directory ("na01_warped.img", "linear/01_a.hdr") is one of the run's
// files. Inputs are compared where they really lie (links followed); a file
// of an output's name that is only a link to an input is replaced, never
// written through, and does not count. what names the option to change
// ("--out directory").
void RefuseInputsAmongOutputs(const std::vector<std::string> &inputs, const std::string &directory,
                              const std::function<bool(const std::string &)> &isOutput, const std::string &what);
// The same for a list of output paths (relative to directory or absolute).
// An output that exists and is the very file of an input (a hard link, the
// same folder reached through another mount) counts as that input too.
void RefuseInputsAmongOutputs(const std::vector<std::string> &inputs, const std::string &directory,
                              const std::vector<std::string> &outputs, const std::string &what);

// Throws UsageError, before any work, when an output path exists and is not a
// regular file (links followed): a device, pipe or socket would be written
// into or replaced, a directory cannot be. what names the option to change
// ("--out").
void RefuseSpecialOutputs(const std::vector<std::string> &paths, const std::string &what);
// The same for a run's output directory (it must be a directory when it
// exists) and the files it writes there (relative to it or absolute).
void RefuseSpecialOutputs(const std::string &directory, const std::vector<std::string> &outputs,
                          const std::string &what);

// Every input file of a group: each header and its image.
std::vector<std::string> HeaderAndImagePaths(const std::vector<std::string> &headers);
