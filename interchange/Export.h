// Taking a groupwise run's results (raw fields in voxels, warped Analyze
// volumes) to NIfTI files that other tools read, in one common space.
//
// The common space of a run is one grid with one voxel-to-world matrix: the
// prepared grid of the reference subject (subject 1 unless told otherwise)
// where it lies in that subject's world coordinates (without prepare.json:
// the workbench's axis order, LAS, voxel (0, 0, 0) at the origin). Every file
// in common space carries that matrix, so the exported subjects overlap in
// any viewer as they do on the engines' grid. Names follow the BIDS
// derivatives conventions (entities key-value joined by '_'); for subject
// <id> (from the prepared header's name: "sub-01_T1w" -> 01,
// "subject01_seg" -> subject01seg; naNN without prepare.json) and template
// <tpl>:
//   sub-<id>_space-<tpl>_desc-tissue_dseg.nii.gz   the engines' warped label
//       map (tissue codes), or for grey values sub-<id>_space-<tpl>_desc-scaled_T1w
//   sub-<id>_space-<tpl>_dseg.nii.gz (or _T1w)     the subject's own source
//       image pulled into common space through the same map: labels by
//       nearest neighbour with their own numbering, grey values trilinear
//   sub-<id>_from-native_to-<tpl>_mode-image_xfm.nii.gz   displacement field
//       on the common grid: common point p corresponds to the subject's
//       native point p + u(p) (what resamples a native image into common space)
//   sub-<id>_from-<tpl>_to-native_mode-image_xfm.nii.gz   displacement field
//       on the subject's prepared grid in its native world: native point p
//       corresponds to common point p + u(p)
//   sub-<id>_space-<tpl>_desc-jacobian_map.nii.gz, ..._desc-logjacobian_map
//       the determinant of the derivative of the map common -> native (in
//       millimetres) and its logarithm (NaN where the map folds)
//   tpl-<tpl>_label-<WM|GM|VN|CSF>_probseg.nii.gz  the fraction of subjects of
//       that tissue at every voxel, tpl-<tpl>_dseg.nii.gz the majority tissue
//       (a tie goes to the lower code) and tpl-<tpl>_dseg.tsv its legend (label runs)
//   tpl-<tpl>_T1w.nii.gz                           the mean of the warped grey
//       values (grey-value runs; the group mean's own image for group-mean
//       runs, tpl-<tpl>_desc-round<R>_T1w.nii.gz its rounds), or of the
//       subjects' own grey images when given (greyImages)
//
// Fields are ITK displacement fields: 5D NIfTI (X x Y x Z x 1 x 3 floats),
// intent "vector", millimetres along ITK's physical axes (LPS). Resampling an
// image of the subject (in the subject's world) through the from-native field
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
    // The name of the common space in the file names (letters and digits).
    std::string templateName = "orvane";
    // The subject (from 1) whose grid and placement the common space takes.
    int reference = 1;
    // Grey-value images of the subjects (one per exported subject, in order,
    // each in its subject's world), pulled into common space through the
    // same maps: sub-<id>_space-<tpl>_T1w.nii.gz and their mean, the
    // template's tpl-<tpl>_T1w.nii.gz.
    std::vector<std::string> greyImages;
};

struct ExportLog {
    std::function<void(const std::string &)> info;
    std::function<void(const std::string &)> warning; // info with "warning: " when unset
};

// Whether a name can serve as a template name (letters and digits only).
bool IsTemplateName(const std::string &name);

// Checks everything first (record, subject count, sizes of every field and
// volume), then writes. Returns the files written. Throws std::runtime_error
// (std::invalid_argument for unusable results or settings) naming the file
// at fault, and FileError when a file cannot be read or written.
std::vector<std::string> ExportResults(const ExportSettings &settings, const ExportLog &log);
