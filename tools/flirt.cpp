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
#include "OptionTable.h"
#include "ToolSupport.h"

#include "common.h"

#include <cstdio>
#include <string>

namespace {

// Parse guarantees that at least one of out and omat is set; an empty one means that output was
// not requested. ranges keeps its own defaults for an axis whose search option is absent.
struct Options {
    std::string ref, in, out, omat;
    AffineSearchRanges ranges;
    bool nearest = false;
};

// Fills an OptionTable whose entries point at o and at locals, so parsing stores values directly
// into them. Rules that span several values, such as the order of search bounds, are checked
// afterwards. Each violation found here throws ToolError.
Options Parse(int argc, char **argv)
{
    Options o;
    int bins = 256;
    std::string cost, dof, interp;
    double search[3][2] = {};
    bool searchGiven[3] = {false, false, false};
    OptionTable t("");
    t.helpNames({});
    t.add("-ref", {Text("REF.hdr", &o.ref)}, "reference image").required();
    t.add("-in", {Text("IN.hdr", &o.in)}, "input image").required();
    t.add("-out", {Text("OUT.hdr", &o.out)}, "the input resampled on the reference's grid");
    t.add("-omat", {Text("MATRIX", &o.omat)}, "the 4 x 4 matrix, input millimetres to reference millimetres");
    // Histogram bins matter only to histogram-based costs; checked and accepted.
    t.add("-bins", {Integer("N", &bins, 1, 1 << 20)}, "histogram bins (accepted)");
    // The value is compared and then dropped, since least squares is the only cost that can be
    // chosen.
    t.add("-cost", {Custom("leastsq", [](const std::string &, const std::string &v) {
              if (v != "leastsq")
                  throw ToolError("cost function '" + v + "' is not supported (only leastsq)");
          })},
          "cost function");
    // Adding axis to 'x' makes the names -searchrx, -searchry and -searchrz. searchGiven records
    // which were present, because a bound of 0 is a valid angle and cannot serve as the sign of a
    // missing option.
    for (int axis = 0; axis < 3; ++axis)
        t.add(std::string("-searchr") + char('x' + axis),
              {Real("LO", &search[axis][0], Range::Closed(-180, 180)),
               Real("HI", &search[axis][1], Range::Closed(-180, 180))},
              "search range of the rotation about this axis (degrees)", &searchGiven[axis]);
    // The value is compared as text, so "12" is accepted but "12.0" is not.
    t.add("-dof", {Custom("12", [](const std::string &, const std::string &v) {
              if (v != "12")
                  throw ToolError("-dof " + v + " is not supported (only 12)");
          })},
          "degrees of freedom");
    // Captures o by reference, so o must outlive the parse call below.
    t.add("-interp", {Custom("trilinear|nearestneighbour", [&o](const std::string &, const std::string &v) {
              if (v == "nearestneighbour")
                  o.nearest = true;
              else if (v == "trilinear")
                  o.nearest = false;
              else
                  throw ToolError("interpolation '" + v + "' is not supported (trilinear or nearestneighbour)");
          })},
          "interpolation of -out");
    // Built after the options have been added, and used twice: as the parser's error hint and in
    // the nothing-to-write error.
    const std::string usage = t.synopsis("usage: flirt");
    t.errorHint("\n" + usage);
    t.parse(argc, argv);
    for (int axis = 0; axis < 3; ++axis) {
        if (!searchGiven[axis])
            continue;
        // The table checks each bound against -180 to 180 separately, so their order is tested
        // here. Equal bounds pass, while 10 followed by -10 is refused.
        if (search[axis][0] > search[axis][1])
            throw ToolError(std::string("option -searchr") + char('x' + axis) +
                            ": the lower angle exceeds the upper one");
        o.ranges.lo[axis] = search[axis][0];
        o.ranges.hi[axis] = search[axis][1];
    }
    if (o.out.empty() && o.omat.empty())
        throw ToolError("nothing to write: give -out or -omat\n" + usage);
    return o;
}

// Writes one text line per matrix row, with ten decimals and two spaces after each number,
// including the last.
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

    if (!o.out.empty())
        WriteAnalyze(o.out, reference.header, input.datatype, reference.grid,
                     ResampleAffine(reference.grid, input, T, o.nearest));
    if (!o.omat.empty())
        WriteMatrix(o.omat, InvertAffine(T));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return RunTool("flirt", Run, argc, argv);
}
