// A run's subject list as users give it: Analyze headers are used as they
// are, NIfTI images (.nii, .nii.gz) are prepared on the fly into the run's
// output directory (<outDir>/prepared/NAME.hdr/.img, never beside the user's
// files) and the engines read the prepared volumes. Every front end that takes
// a list of subjects (the commands, the dialogs) goes through here on its way
// to the group reader, so they all accept NIfTI subjects alike.
//
// The prepared grid is the one asked for; what is not asked for comes from the
// list's Analyze subjects when it has any (they are used as they are, so the
// NIfTI subjects are made to match them: the first one's size and voxel size),
// else from the first subject (its field of view, as prepare chooses it).
// <outDir>/prepared/ also receives "prepare.json" (every subject of the run,
// in order, an Analyze subject with its own grid) for 'orvane-cli export', and
// "subjects.txt" (the headers the engines read).
//
// Every subject is read and checked (NIfTI data included: a truncated gzip is
// found here) before anything is written.
#pragma once

#include "GroupInput.h"
#include "LabelTables.h"
#include "Prepare.h"

#include <optional>
#include <string>
#include <vector>

// The folder of the output directory that receives the prepared subjects.
extern const char *const kPreparedFolder;

// Whether a subject is a NIfTI image to prepare (by its name: .nii, .nii.gz).
bool IsNiftiSubject(const std::string &path);
bool HasNiftiSubjects(const std::vector<std::string> &subjects);

struct NiftiSubjectSettings {
    // The NIfTI subjects are label maps mapped through this table; absent:
    // grey-value images.
    std::optional<LabelTable> labels;
    GridRequest grid;
    // Added to the message when a NIfTI subject's values do not suit the
    // table (where the front end chose the table for the user).
    std::string labelsHint;
};

// What a list turns into; nothing of it is written yet.
struct SubjectPlan {
    std::vector<std::string> subjects; // as given
    std::vector<std::string> headers;  // the Analyze headers the engines read, in the same order
    std::vector<bool> nifti;           // which subjects are prepared
    std::string preparedDir;           // absolute; empty when no subject is prepared
    CommonGrid grid;                   // the prepared grid (when any subject is prepared)

    bool prepares() const { return !preparedDir.empty(); }
};

// Reads and checks every subject and settles the names and the grid, writing
// nothing: the list against the rules (number of subjects, path lengths of the
// headers the engines will read), the Analyze subjects as the group reader
// does, every NIfTI subject's header and data, and the grid's size against
// the rules. With rules.images off only headers are read. Throws
// GroupInputError, InputError, std::invalid_argument.
SubjectPlan PlanSubjects(const std::vector<std::string> &subjects, const std::string &outDir,
                         const NiftiSubjectSettings &settings, const GroupRules &rules);

// Writes the plan's prepared subjects, "prepare.json" and "subjects.txt" into
// its prepared folder. Without NIfTI subjects it writes nothing and removes a
// "prepare.json" an earlier run left in <outDir>/prepared when it describes
// other subjects than this run's (it stays for a run on the very volumes it
// lists). Throws InputError, FileError.
void PrepareSubjects(const SubjectPlan &plan, const std::string &outDir, const NiftiSubjectSettings &settings,
                     const PrepareLog &log);

// The group reader for lists that may hold NIfTI subjects: plans, prepares and
// reads the group of the engines' headers (also stored in *headers).
Group ReadSubjectGroup(const std::vector<std::string> &subjects, const GroupRules &rules,
                       const std::string &outDir, const NiftiSubjectSettings &settings, const PrepareLog &log,
                       std::vector<std::string> *headers = nullptr);

// The same for longitudinal sequences: the time points (any of them NIfTI)
// are planned as one list, the sequences' counts checked, the NIfTI time
// points prepared into <outDir>/prepared, and the sequences of the engines'
// headers (also stored in *headers) read with ReadSequences. Nothing is
// written before every time point has been read and checked.
Group ReadSubjectSequences(const std::vector<std::vector<std::string>> &sequences, const SequenceRules &rules,
                           const std::string &outDir, const NiftiSubjectSettings &settings, const PrepareLog &log,
                           std::vector<std::vector<std::string>> *headers = nullptr);

// A temporary folder of its own, made when first asked for and removed with
// everything in it when this object goes (also when its owner's constructor
// throws).
class ScratchFolder {
public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &path(); // throws FileError when it cannot be made

private:
    std::string dir_;
};

// For a command that reads subjects but keeps nothing of them (warp, overlap,
// report): the NIfTI subjects are prepared into a temporary folder that is
// removed with this object; group and headers are those of ReadSubjectGroup.
class ScratchSubjects {
public:
    // Throws as ReadSubjectGroup does.
    ScratchSubjects(const std::vector<std::string> &subjects, const GroupRules &rules,
                    const NiftiSubjectSettings &settings, const PrepareLog &log);
    ScratchSubjects(const ScratchSubjects &) = delete;
    ScratchSubjects &operator=(const ScratchSubjects &) = delete;

    const Group &group() const { return group_; }
    const std::vector<std::string> &headers() const { return headers_; }

private:
    ScratchFolder scratch_; // made only when a subject is prepared
    Group group_;
    std::vector<std::string> headers_;
};

// The prepared volume a run made of a NIfTI source: the "prepared" header of
// the subject whose source is `source` in the prepare.json of `directory` or
// of its prepared/ folder, when that header exists; "" otherwise.
std::string PreparedHeaderOf(const std::string &source, const std::string &directory);

// A run's subjects' label volumes as a report takes them (in the run's
// order): Analyze headers as they are; a NIfTI label map the run prepared
// (PreparedHeaderOf) as that prepared volume; any other NIfTI label map is
// prepared onto the grid that the run's prepare.json (in resultsDir or its
// prepared/ folder) gives the subject of its place in the list (so that a
// label map lands where that subject's grey image was prepared to), else,
// with no such record, as prepare would onto settings.grid. The maps are
// written into a temporary folder removed with this object. Throws
// InputError, GroupInputError, std::invalid_argument.
class ScratchLabelMaps {
public:
    ScratchLabelMaps(const std::vector<std::string> &labels, const std::string &resultsDir,
                     const NiftiSubjectSettings &settings, const PrepareLog &log);
    ScratchLabelMaps(const ScratchLabelMaps &) = delete;
    ScratchLabelMaps &operator=(const ScratchLabelMaps &) = delete;

    const std::vector<std::string> &headers() const { return headers_; }

private:
    ScratchFolder scratch_;
    std::vector<std::string> headers_;
};
