// Raw volume and deformation-field files, the label-warping rule, the
// numbered file names of the engines and two small shared helpers.
//
// Raw 8-bit volume: X*Y*Z bytes, slice by slice, row (x) by row, Y bytes a row;
// v[k][i][j] is the byte at (k*X + i)*Y + j.
// Field file: optional header (int X, int Z), then one Fvector3d (x, y, z floats)
// per voxel in the same order.
#pragma once

#include "errors.h"
#include "mvcd.h"

#include <cstdio>
#include <memory>
#include <string>

class PendingFile;

// Opens with the C library; throws FileError (path, system text) on failure.
// Reading modes open regular files only ("not a regular file" for a FIFO or
// device, without blocking on it).
FILE *myopen(const char *path, const char *mode);

// Closes on scope exit. finish() closes now and reports a failed flush.
// Opened for writing ("w", "wb"), the file is written under a temporary name
// beside path and finish() renames it into place (FileReplace.h): a write
// that fails or never finishes leaves no partial file under path.
class FileHandle {
public:
    FileHandle(const char *path, const char *mode);
    ~FileHandle();
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    FILE *get() const { return f_; }
    // Reads exactly n bytes or throws FileError naming the path.
    void readExactly(void *dst, size_t n);
    // Writes exactly n bytes or throws FileError with the system's text.
    void writeExactly(const void *src, size_t n);
    // Closes, throwing if buffered data could not be written (full disk).
    void finish();
private:
    FILE *f_ = nullptr;
    std::string path_;
    std::unique_ptr<PendingFile> pending_;
};

void ReadUCImg(const char *path, unsigned char ***v, int X, int Y, int Z);
void WriteUCImg(const char *path, unsigned char ***v, int X, int Y, int Z);
void ReadDeformationField(const char *path, Fvector3d ***f, int X, int Y, int Z, bool header);
void WriteDeformationField(const char *path, Fvector3d ***f, int X, int Y, int Z, bool header);

void NormalizeVector(float *v, int n);

// Nearest-neighbour pull of a label volume through a field: output voxel
// (z, x, y) takes labels at trunc(pos + d + 0.5), or 0 outside the volume.
// Returns a new volume (UCalloc3d(X, Y, Z)); the caller releases it.
unsigned char ***WarpLabelVolume(unsigned char ***labels, Fvector3d ***field, int X, int Y, int Z);

// The voxels of a field whose displacement has a NaN or infinite component.
long long CountNonFiniteVectors(Fvector3d ***field, int X, int Y, int Z);

// Warps and writes the result with WriteUCImg.
void SaveWarpedLabels(const char *path, unsigned char ***labels, Fvector3d ***field, int X, int Y, int Z);

// Subject numbering: "<prefix><stem>0<n><suffix>" for n <= 9, else without the zero.
// NumberedName("out/", "na", 3, "_warped.img") == "out/na03_warped.img".
std::string NumberedName(const std::string &prefix, const std::string &stem, int number,
                         const std::string &suffix);

// A header path becomes its image path by replacing the last four characters with ".img".
std::string ImagePathFromHeader(const std::string &headerPath);
