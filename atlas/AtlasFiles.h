// The files a group-mean run writes in its working directory (their names
// are in OutputNames.h), and the check that no input is among them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace AtlasFiles {

// The data file that a MetaImage header written by the bundled tools names
// beside it ("na01_deform.mhd" -> "na01_deform.raw").
std::string MetaImageData(const std::string &mhdPath);

// True when a file of this name (no directory part) is one a run writes into
// its working directory; with linearOutputs also the pre-aligned images
// "na0%d_linear.hdr/.img".
bool IsRunOutputName(const std::string &fileName, bool linearOutputs);

// The inputs a run in workingDirectory would overwrite: every header, or the
// image beside it, that is (or is linked to, or is the same file as) a file of
// a run-output name in that directory. Returns the offending input paths in
// input order; empty when none.
std::vector<std::string> InputsOverwrittenByRun(const std::vector<std::string> &headers,
                                                const std::filesystem::path &workingDirectory,
                                                bool linearOutputs);

} // namespace AtlasFiles
