// Images as users hold them: NIfTI-1 and NIfTI-2 files (.nii, .nii.gz, or a
// .hdr/.img pair), read through the NIfTI C library, and the workbench's own
// Analyze 7.5 pairs of unsigned bytes, read with AnalyzeFileIO. Every header
// is checked before any voxel is read; a file that cannot serve as one 3D
// volume raises InputError with a message that starts with its path.
#pragma once

#include "Affine.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// A file that cannot be used as an input image; what() names the file.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest image accepted along one axis, and in voxels overall.
constexpr int kMaxImageAxis = 4096;
constexpr double kMaxImageVoxels = 1024.0 * 1024.0 * 1024.0;
// Voxel sizes outside this range (millimetres) are taken for a broken header.
constexpr double kMinVoxelMm = 0.001;
constexpr double kMaxVoxelMm = 100.0;

struct SourceImage {
    std::string path;
    std::string format;        // "NIfTI-1", "NIfTI-2" or "Analyze 7.5"
    std::array<int, 3> size{{0, 0, 0}};
    // Voxel (i, j, k), i the fastest axis of the file, to RAS+ millimetres.
    Affine toWorld;
    // Where toWorld came from: "sform", "qform", "voxel sizes" (a NIfTI file
    // without orientation) or "analyze" (the workbench's axis order).
    std::string orientationSource;
    bool integerData = false;  // stored as an integer type
    std::vector<float> values; // size[0]*size[1]*size[2] values, file order; empty without data

    size_t count() const { return static_cast<size_t>(size[0]) * size[1] * size[2]; }
    size_t index(int i, int j, int k) const
    {
        return (static_cast<size_t>(k) * size[1] + j) * size[0] + i;
    }
};

// Whether a path names a NIfTI file by its extension (.nii or .nii.gz); a
// .hdr can be either kind and is told apart by its content.
bool HasNiftiExtension(const std::string &path);
// Whether a path names an input image this module reads (.nii, .nii.gz, .hdr, .img).
bool IsImagePath(const std::string &path);
// The file name without directory and image extension ("a/b.nii.gz" -> "b").
std::string ImageStem(const std::string &path);

// Reads and checks an image. With withData false only the header is read
// (values stays empty). Throws InputError for anything that is not one
// readable 3D volume: missing file, unknown format, zero, negative or absurd
// sizes or voxel sizes, more than one volume, unsupported data types, a
// singular orientation, truncated or corrupt (gzip) data.
SourceImage ReadSourceImage(const std::string &path, bool withData);

// The voxel-to-world matrix assumed for the workbench's Analyze volumes: the
// first axis runs towards the subject's left, the second anterior, the third
// superior ("LAS"), voxel (0, 0, 0) at the origin.
Affine WorkbenchAxes(const std::array<double, 3> &voxelSize);
