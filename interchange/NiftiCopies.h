// The workbench's own volumes written as NIfTI files the way other tools
// store theirs (the sample group's NIfTI form, for trying prepare and export).
#pragma once

#include "SourceImage.h"

#include <string>

// The same image with its voxels stored along other axes: axisCodes names the
// world direction of each voxel axis in the file ("LIA", "RAS" ...), one of
// R/L, one of A/P and one of S/I. The world position of every voxel stays.
// Throws std::invalid_argument for codes that are not such a triple.
SourceImage Reoriented(const SourceImage &img, const std::string &axisCodes);

// Writes an Analyze volume of the workbench (read as its LAS axis order) as a
// gzipped NIfTI file with voxel axes `axisCodes` and the volume's centre at
// the world origin. With freeSurferNumbers the tissue codes become FreeSurfer
// aseg numbers: white matter 2 / 41, grey matter 3 / 42, ventricles 4 / 43
// (left / right of the midline), CSF 24.
void WriteWorkbenchVolumeAsNifti(const std::string &analyzeHeader, const std::string &niftiPath,
                                 const std::string &axisCodes, bool freeSurferNumbers);
