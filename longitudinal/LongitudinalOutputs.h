// Every file a longitudinal run writes, declared once: the command's refusal
// of inputs among the outputs, its staging and its run record, and the
// dialog's, take their names from here.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct LongitudinalOutputs {
    // Per time point (flat order, sequence after sequence) its four results,
    // named after its stem (TimePointOutputsAt): composed field, warped image
    // and header, longitudinal field.
    std::vector<std::vector<std::string>> timePoints;
    // The run's other files in the working directory: the pairwise fields
    // (na1K_deform.img, naJK_deform.img), with two sequences or more the
    // baselines' groupwise fields and warped volumes (naNN_*), the engines'
    // diagnostic dumps, flirt's matrix with linear pre-registration, the log
    // and the record.
    std::vector<std::string> runFiles;
    // Folders of the working directory all of whose files are the run's:
    // "diagnostics", and "linear" with linear pre-registration.
    std::vector<std::string> folders;

    // Whether a path relative to the working directory ("s1_t2_warped.img",
    // "seq2_tp1/t1_warped.hdr", "linear/01_a.hdr") is one of the run's files.
    bool contains(const std::string &relative) const;
    // Every named file: the time points' first, then the run's.
    std::vector<std::string> files() const;
};

// The outputs of a run of sequences with the given numbers of time points,
// whose time points' outputs go to stems (one per time point, relative to the
// working directory or absolute: TimePointOutputStems), with the pairwise
// registrations' iterations a level (they number the pairwise engine's dumps)
// and with or without linear pre-registration; temporal false: without the
// registrations between consecutive time points (no temporal field files).
LongitudinalOutputs LongitudinalRunOutputs(const std::vector<int> &counts, const std::vector<std::string> &stems,
                                           int spatialIterations, int temporalIterations, bool linear,
                                           bool temporal = true);

// A time point's four results by the roles the run record gives them
// ("field_common_to_time_point", "warped_image", "warped_header",
// "field_baseline_to_time_point").
std::vector<std::pair<std::string, std::string>> TimePointRecordedOutputs(const std::string &stem);
