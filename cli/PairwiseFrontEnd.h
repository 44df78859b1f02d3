// What the front ends of the pairwise engine (the command, the benchmark)
// share: the engine's options on a command line, the checks of a template
// and subject pair before any work, and the files one registration writes.
#pragma once

#include "GroupInput.h"
#include "Kestra_Def.h"
#include "OptionTable.h"
#include "RunRecord.h"

#include <filesystem>

#include <deque>
#include <string>
#include <vector>

// Every option of the engine's argument vector (Kestra_Def.h) becomes an
// entry of the command's option table, its help showing the accepted values
// and the engine's default; what the user gives is collected as
// argument-vector entries for ObtainParm, which checks the values.
class KestraCommandLine {
public:
    // Adds a section with every engine option but -h (the table's own help
    // names serve) to t. t reads into this object: keep it alive while t parses.
    void addTo(OptionTable &t, const std::string &sectionTitle);
    // The engine options given: those with values in the order given, then
    // the switches.
    std::vector<std::string> arguments() const;

private:
    std::vector<std::string> valued_;
    std::deque<bool> given_; // one per switch, at stable addresses
    std::vector<std::string> switches_;
};

// Reads and checks a template and a subject (or any volume that must match the
// template) as every front end checks its volumes: Analyze headers of
// unsigned-byte volumes of one size with whole image files, paths of any
// length. Throws GroupInputError saying what is wrong with which one.
Group ReadPairwiseHeaders(const std::string &templateHeader, const std::string &subjectHeader);
// The rules of that check.
GroupRules PairwiseGroupRules();

// Refuses, before any work, a template or subject whose labels cannot drive
// a registration (empty, one label everywhere, a few scattered voxels): the
// check the groupwise runs make of every subject at their coarsest level
// (GroupwiseEngine::CheckLevelZero), made of the pair. Throws UsageError
// naming the template or the subject; writes no file.
void CheckPairwiseVolumes(const Group &pair);

// One file a registration writes, relative to the directory of its field.
struct PairwiseOutput {
    std::string path;
    // "field_template_to_subject", "warped_header", "warped_image", "log",
    // "run_record" or "diagnostic".
    std::string role;
};

// The names a front end gives a registration's own files.
struct PairwiseRunNames {
    std::string field;        // the field's file name
    std::string warpedHeader; // relative to the field's directory; "" for none
    bool log = true;          // FIELD.log
};

// The engine's argument vector of a registration into the field's directory
// dir (the field itself is written by the front end: no result file), the
// record it gives, and the run's input files.
struct PairwiseEngineVector {
    std::vector<std::string> args;
    Definition_of_KESTRA record;
    // The template, the subject and the files of -O, -MT, -MS (headers with
    // their images).
    std::vector<std::string> inputs;
};

// Builds the vector from the options given (engineArgs, as
// KestraCommandLine::arguments gives them), before any work: template and
// subject images made absolute, the size from the headers (-X, if given, must
// agree), every file of -O, -MT, -MS checked against the template (a header
// of its size or a raw volume of its bytes) and made absolute, -D taken
// relative to dir (PathInFieldDirectory). Throws KestraArgumentError for a
// refused option value, UsageError (GroupInputError) for the rest.
PairwiseEngineVector BuildPairwiseEngineVector(const Group &pair, const std::vector<std::string> &engineArgs,
                                               const std::filesystem::path &dir);

// The record's name beside the field: FIELD.run.json.
std::string PairwiseRecordName(const std::string &fieldName);

// Every file a registration with this record writes, once each: the field,
// the warped subject's header and image, the log and the record
// (FIELD.run.json), and the engine's fixed-name diagnostic files (those of
// the working directory, and those of the record's DumpDirectory, taken
// relative to the field's directory). The overwrite check, the staging and
// the run record all go by this list.
std::vector<PairwiseOutput> PairwiseOutputs(const Definition_of_KESTRA &record, const PairwiseRunNames &names);

// path as it lies in or under dir, relative to dir ("w.hdr", "sub/w.hdr").
// Throws UsageError naming the option (what) when it lies elsewhere: every
// file of a registration goes into the field's directory.
std::string PathInFieldDirectory(const std::string &path, const std::filesystem::path &dir, const std::string &what);

// Throws UsageError, before any work, when two of the outputs share a name,
// when an output would replace an input (compared where the files really
// lie: RefuseInputsAmongOutputs), or when an output exists as anything but a
// regular file or has a parent that is not a folder. dir: the field's
// directory; what: the options that place the files ("--out or -D").
void RefuseUnsafeOutputs(const std::vector<PairwiseOutput> &outputs, const std::vector<std::string> &inputs,
                         const std::filesystem::path &dir, const std::string &what);

// The record of a registration: the pair (headers as given), the engine's
// options, and the field and the warped subject as the subject's files.
RunRecord PairwiseRunRecord(const Group &pair, const std::vector<std::string> &headers,
                            const std::vector<std::string> &engineArgs, const std::vector<PairwiseOutput> &outputs);
