// Shared pieces of the stand-in tools: Analyze image pairs read and written
// byte for byte (the header's first dimension is the fastest axis of the
// image file), displacement fields in millimetres, trilinear sampling,
// warping and composition, and the tools' common main (options: OptionTable).
//
// Index convention here: (i, j, k) with i along the header's first dimension
// (fastest in the file), j along the second, k along the slices; the voxel
// (i, j, k) sits at the millimetre point (i * sp[0], j * sp[1], k * sp[2]).
#pragma once

#include "AnalyzeFileIO.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// A failure a tool reports as "<tool>: <message>" on standard error, exit 1.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Analyze data-type codes the tools read and write.
enum AnalyzeType : int {
    kTypeUChar = 2,
    kTypeShort = 4,
    kTypeInt = 8,
    kTypeFloat = 16,
    kTypeDouble = 64,
    kTypeSChar = 256,
    kTypeUShort = 512,
};

// Bits per voxel of a supported type; 0 when the type is not supported.
int AnalyzeTypeBits(int datatype);

// "x.hdr", "x.img" and "x" all name the pair x.hdr / x.img.
struct AnalyzePair {
    std::string header;
    std::string image;
};
AnalyzePair AnalyzePairFor(const std::string &path);

struct Grid {
    std::array<int, 3> n{{0, 0, 0}};
    std::array<double, 3> sp{{1.0, 1.0, 1.0}};
    size_t count() const { return static_cast<size_t>(n[0]) * n[1] * n[2]; }
    size_t index(int i, int j, int k) const
    {
        return (static_cast<size_t>(k) * n[1] + j) * n[0] + i;
    }
    bool sameShape(const Grid &o, double spacingTolerance = 1e-4) const;
};

// A scalar volume with its Analyze header (in machine byte order).
struct Volume {
    Grid grid;
    dsr header{};
    int datatype = kTypeUChar;
    std::vector<float> v;  // grid.count() values, file order
};

// Reads header and raw data; headers written in the other byte order are
// recognised by their size field and converted.
Volume ReadAnalyze(const std::string &path);

// Writes a pair: the header is headerTemplate with the grid's sizes and voxel
// sizes and the given data type; values are rounded and clamped to the type.
void WriteAnalyze(const std::string &path, const dsr &headerTemplate, int datatype, const Grid &grid,
                  const std::vector<float> &values);

// A displacement field in millimetres on a grid: three floats (along i, j, k)
// per voxel, file order. A grid point p takes the other image's value at p + u(p).
struct Field {
    Grid grid;
    std::vector<float> u;
    explicit Field(const Grid &g = Grid()) : grid(g), u(g.count() * 3, 0.0f) {}
};

// Trilinear sample at a continuous index; points farther than a rounding
// error outside [0, n-1] on any axis give 0.
float SampleTrilinear(const Volume &vol, double x, double y, double z);
// Nearest-neighbour sample (round half up); outside gives 0.
float SampleNearest(const Volume &vol, double x, double y, double z);

// Trilinear sample of the field with the position clamped into the grid.
std::array<float, 3> SampleFieldClamped(const Field &f, double x, double y, double z);

// Pulls the image through the field: output(p) = image(p + u(p)), on the field's grid.
std::vector<float> WarpThroughField(const Volume &image, const Field &field);

// outer(p) = inner(p) + outer_(p + inner(p)): the returned field applies inner first.
// Both fields must lie on the same grid.
Field ComposeFields(const Field &outer, const Field &inner);

// Runs body, turning ToolError, the data layer's errors and anything else
// into "<tool>: <message>" on standard error and exit status 1.
int RunTool(const char *tool, int (*body)(int argc, char **argv), int argc, char **argv);
