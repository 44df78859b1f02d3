// The files a group-mean run writes in its working directory (their names
// are in OutputNames.h): the one declaration of them (GroupMeanRunFiles), the
// check that no input is among them, and the checks of what a tool wrote.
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

// ---- the files of one run, declared once ----

// One file a run leaves in its working directory.
struct RunFile {
    std::string name;  // relative to the working directory
    std::string role;  // the record's kind ("warped_image", "field_metaimage", ...; "file" for the others)
    int subject = 0;   // from 1; 0 for a file of the whole run
    // A result: every run with these settings writes it. The others are the
    // rounds' working files (copies for the tree, the tools' scratch files),
    // which a run writes or not depending on the tree it finds.
    bool result = true;
};

// Every file a group-mean run of `subjects` subjects and `rounds` rounds
// writes in its working directory (the command's log and run record aside):
// per subject its warped image and header and, after a round, its field;
// per round the mean and the subjects' copies; the final mean, the profile,
// the sharp mean's first mean; then the working files.
std::vector<RunFile> GroupMeanRunFiles(int subjects, int rounds, bool sharpMean);
// The names alone.
std::vector<std::string> RunFileNames(const std::vector<RunFile> &files);

// ---- checks of what a tool wrote ----
// Each returns "" when the file can be used, else what is wrong with it
// ("na01_deform.mhd: the data file na01_deform.raw is short: 100 of 27648 bytes").

// A MetaImage displacement field (".mhd" with its data file, or ".mha"): three
// dimensions of `voxels` voxels in all, three float (or double) components per
// voxel, all of its data present and every component finite. Compressed data
// is taken as it is (its size and values are left to the reader).
std::string MetaImageFieldProblem(const std::string &path, long long voxels);
// An Analyze pair: a 348-byte header of a known data type and an image file
// holding every voxel the header declares.
std::string AnalyzePairProblem(const std::string &headerPath);
// A raw field without header (the converter's output): exactly X * Y * Z
// records of three floats, every component finite.
std::string RawFieldProblem(const std::string &path, int X, int Y, int Z);

} // namespace AtlasFiles
