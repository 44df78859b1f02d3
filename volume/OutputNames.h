// The names of every file the registration pipelines write, in one place.
//
// Subjects are numbered from 1 in the order of the subject list; a zero digit
// is inserted before the numbers 1 to 9 (na03, na12). "Directory" arguments
// are prefixes used verbatim: a non-empty one ends with "/".
#pragma once

#include <string>
#include <utility>
#include <vector>

// ---- groupwise registration -------------------------------------------------
// Fields written at the end of every level and read at the start of the next.
std::string Subj2CommonFieldName(const std::string &outputDirectory, int number); // naNN_deform.Subj2Common
std::string Common2SubjFieldName(const std::string &outputDirectory, int number); // naNN_deform.Common2Subj
// The subject's volume warped into common space (after the finest level, in
// the working directory) and the Analyze header written for it.
std::string WarpedImageName(int number);  // naNN_warped.img
std::string WarpedHeaderName(int number); // naNN_warped.hdr
// Every file the groupwise engines leave in the working directory (with an
// empty output directory) for `subjects` subjects, in a fixed order: per
// subject its two fields and its warped volume.
std::vector<std::string> GroupwiseOutputFiles(int subjects);

// ---- linear pre-registration ------------------------------------------------
// The aligned image of the groupwise and longitudinal pipelines: the header
// path without its last four characters followed by "_linear.hdr"
// ("/data/s7.hdr" -> "/data/s7_linear.hdr"); a path shorter than four
// characters keeps all its characters.
std::string LinearAlignedName(const std::string &headerPath);
// The group-mean pipeline's aligned image, in the working directory.
std::string GroupMeanAlignedName(int number); // naNN_linear.hdr
// The voxel-space affine matrix of subject `number`: "LinearMat-%d", no zero.
std::string LinearMatName(int number);
// The folder of the working directory where the subjects' images are linked
// before alignment, so that the aligned images never land beside the inputs,
// and the name of subject `number`'s link there for a header whose file name
// without extension is stem ("01_subject01_seg").
extern const char *const kLinearInputDirectory; // "linear"
std::string LinearInputLinkStem(int number, const std::string &stem);

// Every file a groupwise run (command or dialog) writes into its output
// directory besides its folders, for `subjects` subjects: the engines' files
// (GroupwiseOutputFiles), the warped volumes' headers and, with linear
// pre-registration, the matrices "LinearMat-N" and flirt's "AtoB.mat".
std::vector<std::string> GroupwiseRunFiles(int subjects, bool linear);

// ---- diagnostic dumps -----------------------------------------------------------
// Diagnostic volumes and texts of the engines (edge maps, driving points,
// forces) go to this folder of the working directory, never among the results.
extern const char *const kDiagnosticsDirectory; // "diagnostics"
// "<workingDirectory>/diagnostics/<name>" ("diagnostics/<name>" for an empty
// working directory); creates the folder when it is missing.
std::string DiagnosticPath(const std::string &workingDirectory, const std::string &name);
// ---- longitudinal registration ---------------------------------------------
// A time point's own outputs are named after its header's file name: the
// name without its directory and without its last four characters (".hdr"),
// followed by a fixed ending, in the working directory.
// "/d/s1_t2.hdr" -> "s1_t2".
std::string LongitudinalOutputStem(const std::string &headerPath);

// Field of the pairwise registration of frame `frame` (from 2) to frame 1:
// prefix + "1" + frame + suffix ("na12_deform.img", "na111_deform.img").
std::string SpatialFieldName(const std::string &prefix, int frame, const std::string &suffix);
// Field of the registration of frame `later` to frame `earlier`:
// prefix + earlier + later + suffix ("na23_deform.img", "na1011_deform.img").
std::string TemporalFieldName(const std::string &prefix, int earlier, int later, const std::string &suffix);

// The first two time points (indices into headers) whose outputs would share
// their names (the same file name, wherever it lies), or {-1, -1}.
std::pair<int, int> FirstSharedOutputStem(const std::vector<std::string> &headers);

// The time point's longitudinal field (on its baseline's grid).
std::string LongitudinalFieldName(const std::string &headerPath);   // s1_t2_4d_deform.img
// The composed field from the common space to the time point.
std::string TimePointCommon2SubjName(const std::string &headerPath); // s1_t2_deform_Common2Subj
// The time point's labels warped into the common space, and their header.
std::string TimePointWarpedImageName(const std::string &headerPath);  // s1_t2_warped.img
std::string TimePointWarpedHeaderName(const std::string &headerPath); // s1_t2_warped.hdr

// Where a time point's outputs go: its stem P, which every output name of the
// time point extends (P + "_4d_deform.img", ...). Beside its header: the
// header path without its last four characters ("/d/s1_t2.hdr" -> "/d/s1_t2").
std::string TimePointStemBesideHeader(const std::string &headerPath);

// The four outputs of a time point of stem P.
struct TimePointOutputNames {
    std::string longitudinalField; // P_4d_deform.img, on its baseline's grid
    std::string common2Subj;       // P_deform_Common2Subj
    std::string warpedImage;       // P_warped.img
    std::string warpedHeader;      // P_warped.hdr
    std::vector<std::string> all() const { return {common2Subj, warpedImage, warpedHeader, longitudinalField}; }
};
TimePointOutputNames TimePointOutputsAt(const std::string &stem);

// The stems of every time point of a run (in the flat order, sequence after
// sequence), the one place that says where a time point's outputs go.
// - folder empty: beside each header (TimePointStemBesideHeader).
// - otherwise everything goes into folder ("." for the working directory,
//   which gives bare relative names): a time point takes its file name
//   without directory and extension ("s1_t2"), unless another time point of
//   the run has the same file name (two folders' "t1.hdr", or one path given
//   twice); each of those goes into a sub-folder of its own named after its
//   place, "seq<s>_tp<t>" (s, t from 1): "seq2_tp1/t1".
// Two time points get the same stem only beside their headers, for one
// header given twice (FirstSharedStem tells).
std::vector<std::string> TimePointOutputStems(const std::vector<std::vector<std::string>> &sequences,
                                              const std::string &folder);
// The sub-folder of time point t of sequence s (from 1): "seq<s>_tp<t>".
std::string TimePointSubfolder(int sequence, int timePoint);
// The first two stems that are equal (indices), or {-1, -1}.
std::pair<int, int> FirstSharedStem(const std::vector<std::string> &stems);

// ---- group-mean registration --------------------------------------------------
// In the working directory. The subjects' warped images and their headers are
// WarpedImageName / WarpedHeaderName; number N + 1 is the group mean seen as
// one more node of the spanning tree.
std::string GroupMeanFieldName(int number);             // naNN_deform.mhd, written by the demons program
std::string TreeHeaderName(int number);                 // maNN_warped.hdr
std::string TreeImageName(int number);                  // maNN_warped.img
std::string DepthCorrectionHeaderName(int number);      // maNN_warped_cbq.hdr
std::string DepthCorrectionImageName(int number);       // maNN_warped_cbq.img
std::string RoundImageCopyName(int round, int number);  // Round_R_naNN_warped_cbq.img
std::string RoundSecondCopyName(int round, int number); // Round_R_naNN_warped_seg.img
std::string RoundMeanImageName(int round);              // GR-R.img
std::string RoundMeanHeaderName(int round);             // GR-R.hdr
extern const char *const kGroupMeanHeaderName;          // "GR.hdr"
extern const char *const kGroupMeanImageName;           // "GR.img"
extern const char *const kInitialMeanImageName;         // "InitialMean.img"
extern const char *const kSharpMeanProfileName;         // "SharpMean_Profile.txt"
extern const char *const kDemonsSecondOutputName;       // "temp.hdr", the demons program's second output
extern const char *const kConvertedFieldName;           // "temp.img", the field converter's raw output

// ---- command line -------------------------------------------------------------
// The engines' diagnostic lines of a groupwise command.
extern const char *const kGroupwiseLogName; // "groupwise.log"
// The engines' diagnostic lines of a longitudinal command.
extern const char *const kLongitudinalLogName; // "longitudinal.log"
// The engine's and tools' lines of a group-mean command.
extern const char *const kGroupMeanLogName; // "groupmean.log"
