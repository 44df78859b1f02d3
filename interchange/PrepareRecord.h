// "prepare.json": what prepare did to every subject, so that results can be
// taken back to the subjects' own geometry. Matrices are 4x4, row by row; a
// prepared voxel index (i, j, k) counts along the Analyze header's first,
// second and third dimension (i fastest in the .img file); world coordinates
// are NIfTI's RAS+ millimetres of the subject's source file.
//
//   { "program": "orvane-cli prepare", "format": 1,
//     "axes": "LAS", "size": [X, Y, Z], "voxel_size": [a, b, c],
//     "labels": "freesurfer" | null,
//     "subjects": [ { "number": 1, "source": "/abs/in.nii.gz", "format": "NIfTI-1",
//                     "source_size": [..], "source_axes": "LIA", "source_orientation": "sform",
//                     "source_to_world": M, "prepared": "/abs/out/in.hdr",
//                     "kind": "labels" | "grey", "grid_to_world": M, "grid_to_source": M,
//                     "grid_centre": [x, y, z], "grey_reference": v (grey only),
//                     "unknown_labels": [[label, voxels], ...] (labels only) }, ... ] }
#pragma once

#include "Affine.h"
#include "Prepare.h"

#include <array>
#include <string>
#include <vector>

struct PrepareRecordSubject {
    int number = 0;
    std::string source;
    std::string prepared;
    std::string kind; // "labels" or "grey"
    std::array<int, 3> sourceSize{{0, 0, 0}};
    Affine sourceToWorld;
    Affine gridToWorld;
};

struct PrepareRecord {
    std::array<int, 3> size{{0, 0, 0}};
    std::array<double, 3> voxelSize{{0, 0, 0}};
    std::vector<PrepareRecordSubject> subjects;
};

// Writes prepare.json for a prepared group; throws FileError when it cannot.
void WritePrepareRecord(const std::string &path, const PrepareResult &result);

// Reads prepare.json; throws std::runtime_error naming the file when it is
// not one this program wrote (or is damaged).
PrepareRecord ReadPrepareRecord(const std::string &path);
