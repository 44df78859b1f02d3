// flirt: affine registration of an input image to a reference image.
//
//   flirt -ref REF.hdr -in IN.hdr [-out OUT.hdr] [-omat MATRIX] [-bins N]
//         [-cost leastsq] [-searchrx LO HI] [-searchry LO HI] [-searchrz LO HI]
//         [-dof 12] [-interp trilinear|nearestneighbour]
//
// Writes the input resampled on the reference's grid (header from the
// reference, data type of the input) and the 4 x 4 matrix, row by row, that
// maps input millimetres to reference millimetres (millimetres = voxel index
// times voxel size along each header axis).
#include "AffineRegistration.h"
#include "ToolSupport.h"

#include "common.h"

#include <cstdio>
#include <string>

namespace {

const char *kUsage =
    "usage: flirt -ref REF.hdr -in IN.hdr [-out OUT.hdr] [-omat MATRIX] [-bins N] [-cost leastsq]\n"
    "             [-searchrx LO HI] [-searchry LO HI] [-searchrz LO HI] [-dof 12]\n"
    "             [-interp trilinear|nearestneighbour]";

struct Options {
    std::string ref, in, out, omat;
    AffineSearchRanges ranges;
    bool nearest = false;
};

Options Parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-ref") {
            o.ref = NextArgument(argc, argv, i);
        } else if (a == "-in") {
            o.in = NextArgument(argc, argv, i);
        } else if (a == "-out") {
            o.out = NextArgument(argc, argv, i);
        } else if (a == "-omat") {
            o.omat = NextArgument(argc, argv, i);
        } else if (a == "-bins") {
            // Histogram bins matter only to histogram-based costs; checked and accepted.
            if (ParseIntArgument(a, NextArgument(argc, argv, i)) < 1)
                throw ToolError("option -bins needs a positive count");
        } else if (a == "-cost") {
            const std::string v = NextArgument(argc, argv, i);
            if (v != "leastsq")
                throw ToolError("cost function '" + v + "' is not supported (only leastsq)");
        } else if (a == "-dof") {
            const int dof = ParseIntArgument(a, NextArgument(argc, argv, i));
            if (dof != 12)
                throw ToolError("-dof " + std::to_string(dof) + " is not supported (only 12)");
        } else if (a == "-interp") {
            const std::string v = NextArgument(argc, argv, i);
            if (v == "nearestneighbour")
                o.nearest = true;
            else if (v == "trilinear")
                o.nearest = false;
            else
                throw ToolError("interpolation '" + v + "' is not supported (trilinear or nearestneighbour)");
        } else if (a == "-searchrx" || a == "-searchry" || a == "-searchrz") {
            const int axis = a.back() - 'x';  // -searchrx, -searchry, -searchrz
            const double lo = ParseDoubleArgument(a, NextArgument(argc, argv, i));
            const double hi = ParseDoubleArgument(a, NextArgument(argc, argv, i));
            if (lo > hi)
                throw ToolError("option " + a + ": the lower angle exceeds the upper one");
            o.ranges.lo[axis] = lo;
            o.ranges.hi[axis] = hi;
        } else {
            throw ToolError("unknown option '" + a + "'\n" + kUsage);
        }
    }
    if (o.ref.empty() || o.in.empty())
        throw ToolError(std::string("-ref and -in are required\n") + kUsage);
    if (o.out.empty() && o.omat.empty())
        throw ToolError(std::string("nothing to write: give -out or -omat\n") + kUsage);
    return o;
}

void WriteMatrix(const std::string &path, const Affine &m)
{
    FileHandle f(path.c_str(), "w");
    for (int r = 0; r < 4; ++r) {
        char line[160];
        const int n = std::snprintf(line, sizeof line, "%.10f  %.10f  %.10f  %.10f  \n", m[r][0], m[r][1],
                                    m[r][2], m[r][3]);
        f.writeExactly(line, static_cast<size_t>(n));
    }
    f.finish();
}

int Run(int argc, char **argv)
{
    const Options o = Parse(argc, argv);
    const Volume reference = ReadAnalyze(o.ref);
    const Volume input = ReadAnalyze(o.in);
    const AffineResult result = RegisterAffine(reference, input, o.ranges);
    const Affine &T = result.referenceToInput;
    std::printf("flirt: %d levels, final mean squared difference %.4f\n", result.levels, result.cost);

    if (!o.out.empty()) {
        const Grid &g = reference.grid;
        std::vector<float> out(g.count());
#pragma omp parallel for schedule(static)
        for (int k = 0; k < g.n[2]; ++k)
            for (int j = 0; j < g.n[1]; ++j)
                for (int i = 0; i < g.n[0]; ++i) {
                    const double p[3] = {i * g.sp[0], j * g.sp[1], k * g.sp[2]};
                    double q[3];
                    for (int a = 0; a < 3; ++a)
                        q[a] = (T[a][0] * p[0] + T[a][1] * p[1] + T[a][2] * p[2] + T[a][3]) / input.grid.sp[a];
                    out[g.index(i, j, k)] = o.nearest ? SampleNearest(input, q[0], q[1], q[2])
                                                      : SampleTrilinear(input, q[0], q[1], q[2]);
                }
        WriteAnalyze(o.out, reference.header, input.datatype, g, out);
    }
    if (!o.omat.empty())
        WriteMatrix(o.omat, InvertAffine(T));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return RunTool("flirt", Run, argc, argv);
}
