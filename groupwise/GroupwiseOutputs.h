// Names of the files a groupwise run leaves behind, and the Analyze headers
// written next to the warped label volumes.
#pragma once

#include <string>
#include <vector>

// Field files written for subject `number` (from 1) into outputDirectory
// (used verbatim as a prefix: a non-empty one ends with "/").
std::string Subj2CommonFieldName(const std::string &outputDirectory, int number);
std::string Common2SubjFieldName(const std::string &outputDirectory, int number);
// Warped label volume and its header, in the working directory.
std::string WarpedImageName(int number);
std::string WarpedHeaderName(int number);

// For every input header i (from 1), writes WarpedHeaderName(i) into
// directory (prefix used verbatim) with the input's size and voxel size and
// the type "CHAR". Returns the number of headers written.
int WriteWarpedLabelHeaders(const std::vector<std::string> &inputHeaders, const std::string &directory);
