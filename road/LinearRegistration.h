// Linear pre-registration: every subject is aligned affinely to the first one
// with flirt before the non-rigid registration, and the engines read the
// aligned images in place of the inputs. The groupwise form also converts each
// affine matrix flirt writes ("AtoB.mat", millimetres of the input to
// millimetres of the reference) into voxel form and keeps it in "LinearMat-%d".
//
// All relative names ("AtoB.mat", "LinearMat-%d", "na0%d_linear.hdr") are in
// the working directory. The loops run synchronously; the warning box that a
// dialog shows before the groupwise and group-mean loops
// (kLinearPreRegistrationWarning) is the dialog's business.
#pragma once

#include "ExternalTools.h"
#include "OutputNames.h" // LinearAlignedName, GroupMeanAlignedName, LinearMatName
#include "RunObserver.h"
#include "ValueRange.h"

#include <functional>
#include <string>
#include <vector>

// Text of the "Warning" box shown before the groupwise and group-mean loops.
extern const char *const kLinearPreRegistrationWarning;
// The matrix file flirt writes into the working directory: "AtoB.mat".
extern const char *const kFlirtMatrixName;

// How every flirt run of a pre-registration waits. timeoutSeconds: a run that
// takes longer is ended and fails the subject ("flirt: still running after
// 30 s, ended"); 0, the default, waits as long as it takes. running, when set,
// is told about every second which run ("flirt (subject 2)") has been running
// for how long (for a progress line).
// The range of a tool time limit in seconds, for every front end (the
// commands' --tool-timeout, the dialogs' "Tool time limit" box): 0, no limit,
// to 1e7.
Range ToolTimeoutRange();

struct LinearToolWait {
    double timeoutSeconds = 0;
    std::function<void(const std::string &what, double elapsedSeconds)> running;
};

// Every loop below ends at the first subject whose alignment fails: flirt
// missing, not started, ended by a signal, exiting with a non-zero status, or
// not writing its outputs (the aligned image, and "AtoB.mat" where a matrix
// is converted). The loop then throws ToolRunError naming the subject (from 1),
// its file and the tool's report. Before each flirt run, whatever an earlier
// run left under that subject's output names is removed, so a run that writes
// nothing cannot pass an earlier run's image or matrix on. After each tool run
// the observer, when given, is asked whether to stop (RunCancelled).

// Throws ToolRunError MissingToolText("flirt", tools) ("flirt not found on
// PATH nor among the stand-ins of <program> (<folder>)") when no flirt can be
// run: the check a front end makes before any work of a run with linear
// pre-registration.
void RequireLinearRegistrationTool(const ToolLocations &tools = ToolLocations::standard());

// Converts flirt's matrix file into the voxel-space form and writes it.
//   matrixFile: text, 16 numbers, the 4x4 matrix row by row (read with "%f").
//   outputFile: 96 bytes: L^-1 as nine doubles row by row, then c1 = (128, 128, 62)
//               and c2 as float triples, where K(p) = L (p - c1) + c2 maps subject
//               voxels to reference voxels.
//   r: the reference's voxel size, s: the subject's (pixdim 1 to 3 of the headers).
// On standard output: "Matrix before transforming to my format:" and the
// axis-exchanged inverse (Mat_Print), then "Matrix at my format:" and L^-1.
// Returns 1.
// Failures: matrixFile cannot be opened -> prints "cannot open file <name>\n" on
// standard output and throws FileError(matrixFile, system text); it holds fewer
// than 16 numbers -> FileError(matrixFile, ...); outputFile cannot be created ->
// prints "cannot open file\n" and throws FileError(outputFile, system text); a
// failed write -> FileError(outputFile, ...); a singular matrix -> NumericalError
// (from Mat_Inverse: "gaussj: Singular Matrix-1" or "-2").
int FSLMat2MyMat(const char *matrixFile, const char *outputFile, float rx, float ry, float rz, float sx,
                 float sy, float sz);

// Groupwise pre-registration. headers: the subjects' Analyze header paths; the
// first is the reference. Reads the first header's voxel size, then for subject
// i = 1 ... N: reads header i's voxel size, forms LinearAlignedName(header i),
// formats command A1 (reference = headers[0], input = header i, output = the
// aligned name), hands the command line to out.panel, runs flirt (its report
// of a problem goes to out.panel as one line), then FSLMat2MyMat("AtoB.mat",
// LinearMatName(i), reference voxel size, subject i's voxel size), whose
// matrices go to standard output.
// Writes (through flirt) the aligned images and "AtoB.mat", and "LinearMat-1" ...
// "LinearMat-N". Returns the aligned header paths in subject order: they replace
// the subject list for the engine. An empty list does nothing and returns {}.
// Throws ToolRunError for a failed alignment, FileError when a header or
// "AtoB.mat" cannot be read, NumericalError for a singular matrix.
std::vector<std::string> GroupwiseLinearPreRegistration(const std::vector<std::string> &headers,
                                                        const ToolOutput &out,
                                                        const ToolLocations &tools = ToolLocations::standard(),
                                                        RunObserver *observer = nullptr,
                                                        const LinearToolWait &wait = LinearToolWait());

// Group-mean pre-registration. For subject i = 1 ... N: forms
// GroupMeanAlignedName(i), formats command A2 (reference = headers[0], input =
// header i, output = the aligned name), hands the line to out.panel and to
// out.console (standard output by default), runs flirt (problems reported to
// out.panel). No header is read and no matrix converted.
// Returns the aligned names "na01_linear.hdr" ... in subject order.
std::vector<std::string> GroupMeanLinearPreRegistration(const std::vector<std::string> &headers,
                                                        const ToolOutput &out,
                                                        const ToolLocations &tools = ToolLocations::standard(),
                                                        RunObserver *observer = nullptr,
                                                        const LinearToolWait &wait = LinearToolWait());

// Longitudinal pre-registration over the flat list of all time points of all
// sequences (sequence 1's time points first); the reference is the first entry.
// For every entry: forms LinearAlignedName(entry), formats command A1
// (reference = timePoints[0], input = entry, output = the aligned name), hands the
// line to out.panel, runs flirt (problems reported to out.panel). No matrix
// conversion. Returns the aligned names in the order of the list; the
// failure of entry k (from 1) names it as "subject k".
std::vector<std::string> LongitudinalLinearPreRegistration(const std::vector<std::string> &timePoints,
                                                           const ToolOutput &out,
                                                           const ToolLocations &tools = ToolLocations::standard(),
                                                           RunObserver *observer = nullptr,
                                                        const LinearToolWait &wait = LinearToolWait());

// The longitudinal pre-registration of whole sequences as the front ends run
// it: every time point is linked into kLinearInputDirectory (LinkLinearInputs),
// the links are aligned (LongitudinalLinearPreRegistration), and the aligned
// time points are read back as sequences (ReadSequences). Returns the aligned
// header paths in the order of the flat list. Throws FileError naming the
// first time point flirt left without a usable aligned image, so that a failed
// tool run ends the run instead of passing for an alignment.
std::vector<std::string> AlignSequencesLinearly(const std::vector<std::vector<std::string>> &sequences,
                                                const ToolOutput &out,
                                                const ToolLocations &tools = ToolLocations::standard(),
                                                RunObserver *observer = nullptr,
                                                const LinearToolWait &wait = LinearToolWait());

// The same with the aligned images' place given by the caller, as the
// time points' outputs (TimePointOutputStems): folder empty, beside every
// time point's header (LinearAlignedName: "/d/a.hdr" -> "/d/a_linear.hdr",
// two time points of one file name in different folders kept apart by their
// folders); otherwise linked into folder/kLinearInputDirectory and aligned
// there ("." for the working directory: AlignSequencesLinearly).
std::vector<std::string> AlignSequencesLinearlyInto(const std::string &folder,
                                                    const std::vector<std::vector<std::string>> &sequences,
                                                    const ToolOutput &out,
                                                    const ToolLocations &tools = ToolLocations::standard(),
                                                    RunObserver *observer = nullptr,
                                                const LinearToolWait &wait = LinearToolWait());

// The aligned images' names AlignSequencesLinearly gives the time points,
// known before it runs: "linear/NN_<file name without extension>_linear.hdr",
// relative to the working directory, sequence by sequence.
std::vector<std::vector<std::string>> LinearAlignedLinkNames(const std::vector<std::vector<std::string>> &sequences);

// Links every subject's header and image into the folder kLinearInputDirectory
// of the working directory (created when missing), as
// LinearInputLinkStem(i, file name without extension) with ".hdr" and ".img",
// replacing links left by an earlier run. Returns the links' header paths,
// relative to the working directory ("linear/01_a.hdr"), in subject order.
// Aligning the links instead of the inputs puts the aligned images into that
// folder, never beside the users' data.
// Throws std::filesystem::filesystem_error when a link cannot be made.
std::vector<std::string> LinkLinearInputs(const std::vector<std::string> &headers);
// The same into folder/kLinearInputDirectory; the links' paths start with
// folder + "/" ("." gives LinkLinearInputs).
std::vector<std::string> LinkLinearInputsInto(const std::string &folder, const std::vector<std::string> &headers);
