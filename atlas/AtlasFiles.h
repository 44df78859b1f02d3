// Names of the files a group-mean run reads and writes in its working
// directory, and the check that no input is among them.
//
// Subjects are numbered from 1 (na01 ... na09, na10 ...); number N + 1 is the
// group mean seen as one more node of the tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace AtlasFiles {

std::string WarpedHeader(int number);           // "na0%d_warped.hdr"
std::string WarpedImage(int number);            // "na0%d_warped.img"
std::string DeformationField(int number);       // "na0%d_deform.mhd" (written by the demons tool)
std::string TreeHeader(int number);             // "ma0%d_warped.hdr"
std::string TreeImage(int number);              // "ma0%d_warped.img"
std::string DepthCorrectionHeader(int number);  // "ma0%d_warped_cbq.hdr"
std::string DepthCorrectionImage(int number);   // "ma0%d_warped_cbq.img"
// "Round_%d_na0%d_warped_cbq.img" and "..._seg.img" of round r.
std::string RoundImageCopy(int round, int number);
std::string RoundSecondCopy(int round, int number);
std::string RoundMeanImage(int round);          // "GR-%d.img"
std::string RoundMeanHeader(int round);         // "GR-%d.hdr"

extern const char *const kMeanHeader;           // "GR.hdr"
extern const char *const kMeanImage;            // "GR.img"
extern const char *const kInitialMean;          // "InitialMean.img"
extern const char *const kProfile;              // "SharpMean_Profile.txt"
extern const char *const kSecondOutputHeader;   // "temp.hdr", the demons tool's second output
extern const char *const kRawField;             // "temp.img", the raw field of the converter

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
