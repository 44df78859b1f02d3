// Files written around a run's results: the Analyze headers of the warped
// volumes (the engines write raw volumes only).
#pragma once

#include <string>
#include <vector>

// For every input header i (from 1) writes WarpedHeaderName(i) into directory
// (a prefix used verbatim, "" for the working directory) with the input's size
// and voxel size and the type "CHAR". Returns the names of the headers that
// could not be created; throws FileError when an input header cannot be read.
// Writes an unsigned-byte header at target with the size and voxel size of
// the input header; false when target cannot be written. Throws FileError when
// the input header cannot be read.
bool WriteHeaderLike(const std::string &inputHeader, const std::string &target);

std::vector<std::string> WriteWarpedHeaders(const std::vector<std::string> &inputHeaders,
                                            const std::string &directory);
