// Taking a groupwise run's results (raw fields in voxels, warped Analyze
// volumes) to NIfTI files that other tools read, with the subjects' geometry.
//
// For subject n (na01 ...) of a run whose subjects were made by prepare (its
// prepare.json is found), the common space of subject n is placed where the
// subject's prepared grid lies in the subject's own world coordinates:
//   <stem>_warped.nii.gz       the warped volume resampled onto the grid of the
//                              subject's source file (same size and matrix);
//                              labels by nearest neighbour, grey values trilinear
//   <stem>_common2subj.nii.gz  displacement field on the common grid: common
//                              point p corresponds to subject point p + u(p)
//   <stem>_subj2common.nii.gz  displacement field on the subject's prepared
//                              grid: subject point p corresponds to common
//                              point p + u(p)
// Without prepare.json the files are called naNN_* and lie on the common grid
// in the workbench's axis order (LAS), voxel (0, 0, 0) at the origin.
//
// Fields are ITK displacement fields: 5D NIfTI (X x Y x Z x 1 x 3 floats),
// intent "vector", millimetres along ITK's physical axes (LPS). Resampling an
// image of the subject (in the subject's world) through <stem>_common2subj
// with an ITK displacement-field transform gives the subject in common space.
// Runs with linear pre-registration (LinearMat-N in the results) have the
// affine alignment folded into both fields.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ExportSettings {
    std::string resultsDir;
    std::string outDir;
    // prepare.json, or a directory holding it; by default the results
    // directory's own prepare.json when there is one, else the one of the
    // subjects the run prepared on the fly (prepared/prepare.json).
    std::optional<std::string> prepareRecord;
};

struct ExportLog {
    std::function<void(const std::string &)> info;
};

// Checks everything first (record, subject count, sizes of every field and
// volume), then writes. Returns the files written. Throws std::runtime_error
// (std::invalid_argument for unusable results) naming the file at fault, and
// FileError when a file cannot be read or written.
std::vector<std::string> ExportResults(const ExportSettings &settings, const ExportLog &log);
