// Helpers of the stand-in tool tests: running a tool as a child process,
// analytic phantoms, Analyze pairs through the workbench's own writers, and a
// MetaImage field reader and writer of the tests' own (independent of ITK).
//
// Image index (i, j, k): i along the header's first dimension (fastest in the
// file), j along the second, k along the slices; voxel (i, j, k) sits at
// (i * sp0, j * sp1, k * sp2) millimetres.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

struct ToolRun {
    int status = -1;   // exit status, or -1 when the process did not exit normally
    std::string out;   // standard output and standard error, interleaved
};

// Runs <tools dir>/<tool> with the arguments (no shell), in workingDir.
ToolRun RunTool(const std::string &tool, const std::vector<std::string> &args, const std::string &workingDir);

struct TestImage {
    std::array<int, 3> n{{0, 0, 0}};
    std::array<double, 3> sp{{1.0, 1.0, 1.0}};
    std::vector<float> v;
    TestImage() = default;
    TestImage(std::array<int, 3> size, std::array<double, 3> spacing)
        : n(size), sp(spacing), v(static_cast<size_t>(size[0]) * size[1] * size[2], 0.0f) {}
    size_t index(int i, int j, int k) const { return (static_cast<size_t>(k) * n[1] + j) * n[0] + i; }
    float &at(int i, int j, int k) { return v[index(i, j, k)]; }
    float at(int i, int j, int k) const { return v[index(i, j, k)]; }
    size_t count() const { return v.size(); }
};

struct TestField {
    std::array<int, 3> n{{0, 0, 0}};
    std::array<double, 3> sp{{1.0, 1.0, 1.0}};
    std::vector<float> u;  // three millimetre components per voxel, file order
    size_t index(int i, int j, int k) const { return (static_cast<size_t>(k) * n[1] + j) * n[0] + i; }
};

// A brain-like label phantom in millimetres: an ellipsoidal head of "grey
// matter" with a "white matter" core, two "ventricles" and an off-centre blob,
// edges ramped over about one millimetre. Values 0..250.
float PhantomValue(double x, double y, double z, const std::array<double, 3> &centre);

// Samples fn(x_mm, y_mm, z_mm) on the grid.
TestImage MakeImage(std::array<int, 3> size, std::array<double, 3> spacing,
                    const std::function<float(double, double, double)> &fn);

// Writes an unsigned-byte Analyze pair with AnalyzeFileIO::WriteHeaderFile and
// WriteUCImg (values rounded and clamped to 0..255).
void WriteUCharImage(const std::string &headerPath, const TestImage &img);
// Reads header (AnalyzeFileIO) and raw bytes; also returns the header's data type.
TestImage ReadUCharImage(const std::string &headerPath, int *datatype = nullptr);

void WriteMetaField(const std::string &mhdPath, const TestField &f);
TestField ReadMetaField(const std::string &mhdPath);

// Trilinear pull through a millimetre field, zero outside (the tests' own warp).
TestImage WarpImage(const TestImage &img, const TestField &f);
double MeanSquaredDifference(const TestImage &a, const TestImage &b);
// Smallest Jacobian determinant of p -> p + u(p), by central differences.
double MinJacobian(const TestField &f);

std::string ReadTextFile(const std::string &path);
