// Preparing images as users hold them (NIfTI of any size and orientation,
// label maps of any numbering, Analyze) for the engines: every image is
// resampled into one common grid in the workbench's axis order (LAS: the
// first axis towards the subject's left, the second anterior, the third
// superior), centred on the image's brain, and written as an Analyze pair of
// unsigned bytes.
//
// Label maps are mapped to tissue codes through a label table and resampled
// by a per-tissue partial-volume vote: every prepared voxel is covered by a
// lattice of sub-samples (about two per source voxel along each axis), each
// sub-sample takes the tissue of the nearest source voxel, and the tissue
// covering most of the voxel wins (on a tie, the tissue at the voxel's
// centre). Grey-value images are sampled trilinearly at a lattice of one
// sub-sample per source voxel (one at the centre when the grid is no coarser
// than the source) and averaged, then scaled so that 0 stays 0 and the 99.9th
// percentile of the image's positive values becomes 255.
//
// The brain is the set of white-matter, grey-matter and ventricle voxels of a
// label map (all non-background voxels when it has none), or the voxels of a
// grey-value image at or above a tenth of that percentile. Its bounding box
// in world coordinates is centred in the grid: the prepared voxel at
// (n - 1) / 2 along every axis sits on the box's centre. A box taller than the
// grid keeps its superior end in the grid instead (the neck is cut, not the
// top of the brain). A grid whose voxels match the source's in size and
// direction then moves by less than half a voxel onto the source's voxels, so
// that they are copied without interpolation.
//
// One subject at a time (PrepareImage) or a whole group (PrepareGroup, which
// checks every input before it writes anything).
#pragma once

#include "Affine.h"
#include "LabelTables.h"
#include "SourceImage.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Smallest and largest prepared grid along an axis.
constexpr int kMinGridAxis = 8;
constexpr int kMaxGridAxis = 1024;
// The percentile of the positive grey values that becomes 255.
constexpr double kGreyPercentile = 99.9;
// Grey-value voxels at or above this fraction of that value count as head.
constexpr double kGreyForegroundFraction = 0.1;

struct CommonGrid {
    std::array<int, 3> size{{0, 0, 0}};            // along the LAS axes; size[0] == size[1]
    std::array<double, 3> voxelSize{{1.0, 1.0, 1.0}}; // millimetres
    size_t count() const { return static_cast<size_t>(size[0]) * size[1] * size[2]; }
};

struct GridRequest {
    std::optional<std::array<int, 3>> size;
    std::optional<std::array<double, 3>> voxelSize;
};

// The common grid: what the request gives, the rest from the first subject's
// header (its field of view, reoriented). Throws std::invalid_argument for
// sizes the engines cannot use (slices that are not square, fewer than
// kMinGridAxis or more than kMaxGridAxis voxels along an axis).
CommonGrid ChooseCommonGrid(const SourceImage &first, const GridRequest &request);

// One prepared image in memory.
struct PreparedImage {
    CommonGrid grid;
    std::vector<uint8_t> values;       // grid.count() bytes, file order (first axis fastest)
    Affine gridToWorld;                // prepared voxel -> the source's world (RAS+ mm)
    Affine gridToSource;               // prepared voxel -> source voxel
    Vec3 gridCentre{{0, 0, 0}};        // world point at the grid's centre, mm
    Vec3 brainExtent{{0, 0, 0}};       // world bounding box size, mm
    bool labels = false;
    double greyReference = 0.0;        // grey images: the source value that became 255
    std::map<int64_t, size_t> unknownLabels; // label number -> source voxels (labels not in the table)
};

// Checks the voxel values of a source read with its data: a label map must
// hold whole numbers and some brain, a grey-value image some positive value.
// Throws InputError naming the file.
void CheckSourceValues(const SourceImage &src, const LabelTable *labels);

// Resamples one image into the grid; labels == nullptr for a grey-value image.
PreparedImage PrepareImage(const SourceImage &src, const CommonGrid &grid, const LabelTable *labels);

// The same onto a grid whose place in the world is given (the prepared grid
// of another image of the same subject: its label map onto the grid its grey
// image was prepared to), in place of a grid centred on the image's brain.
PreparedImage PrepareImageOnGrid(const SourceImage &src, const CommonGrid &grid, const Affine &gridToWorld,
                                 const LabelTable *labels);

// Writes the Analyze pair <dir>/<stem>.hdr/.img; returns the header path.
std::string WritePreparedImage(const PreparedImage &img, const std::string &dir, const std::string &stem);

struct PrepareSettings {
    std::optional<LabelTable> labels; // absent: grey-value images
    GridRequest grid;
};

struct PreparedSubject {
    std::string source;  // absolute path of the input
    std::string header;  // absolute path of the prepared Analyze header
    std::string format;
    std::array<int, 3> sourceSize{{0, 0, 0}};
    Affine sourceToWorld;
    std::string sourceAxes;
    std::string orientationSource;
    PreparedImage image; // values released after writing
};

struct PrepareResult {
    CommonGrid grid;
    std::string labelTable; // empty for grey values
    std::vector<PreparedSubject> subjects;
};

// Messages for the user while a group is prepared.
struct PrepareLog {
    std::function<void(const std::string &)> info;    // progress lines
    std::function<void(const std::string &)> warning; // unknown labels, brains cut off ...
};

// Prepares one input into <outDir>/<stem>.hdr/.img (reading and checking it
// first) and tells log about it: the form for a subject prepared on the fly.
// Throws InputError for a bad input, FileError when writing fails.
// writeDir, when given, is where the pair is written instead (a staging
// folder whose files are moved into outDir afterwards); the subject's header
// path names its place in outDir all the same.
PreparedSubject PrepareSubjectFile(const std::string &input, const std::string &outDir, const std::string &stem,
                                   const CommonGrid &grid, const LabelTable *labels, const PrepareLog &log,
                                   const std::string &writeDir = std::string());

// Prepares a group into outDir: first reads and checks every input (headers,
// data, values; names that would collide or overwrite an input, output names
// taken by a directory, device or pipe), so that a bad file stops the run
// before anything is written; then writes every subject's Analyze pair,
// "subjects.txt" (the prepared headers, one absolute path a line, ready for
// groupwise) and "prepare.json", all into a staging folder in outDir that is
// moved into place once every file is complete: a failure (a full disk)
// leaves none of them and the earlier ones as they were. Throws InputError for
// a bad input, std::invalid_argument for an unusable grid, UsageError for an
// unusable output name, FileError when writing fails.
PrepareResult PrepareGroup(const std::vector<std::string> &inputs, const std::string &outDir,
                           const PrepareSettings &settings, const PrepareLog &log);

// Whether two paths name the same file (existing or not).
bool SamePath(const std::filesystem::path &a, const std::filesystem::path &b);

// The one-line description of unknown labels ("30 (12 voxels), 62 (3 voxels)").
std::string DescribeUnknownLabels(const std::map<int64_t, size_t> &unknown);
