// orvane-peer-apply-affine: carries a volume through the matrix the flirt
// stand-in wrote, so that label volumes follow the affine alignment of their
// grey-value volumes (the group-mean peer comparison, groupmean_compare.sh).
//
//   orvane-peer-apply-affine MATRIX IN.hdr REF.hdr OUT.hdr [--linear]
//
// MATRIX: 16 numbers, the 4 x 4 matrix row by row, mapping IN millimetres to
// REF millimetres (flirt's -omat). OUT lies on REF's grid with REF's header
// and IN's data type; sampling is nearest neighbour unless --linear is given.
#include "AffineRegistration.h"
#include "ToolSupport.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

int Run(int argc, char **argv)
{
    if (argc < 5 || argc > 6 || (argc == 6 && std::string(argv[5]) != "--linear"))
        throw ToolError("usage: orvane-peer-apply-affine MATRIX IN.hdr REF.hdr OUT.hdr [--linear]");
    const bool linear = argc == 6;
    Affine m{};
    std::ifstream in(argv[1]);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!(in >> m[r][c]))
                throw ToolError(std::string(argv[1]) + ": not 16 numbers");
    const Affine T = InvertAffine(m); // reference millimetres to input millimetres
    const Volume input = ReadAnalyze(argv[2]);
    const Volume reference = ReadAnalyze(argv[3]);
    WriteAnalyze(argv[4], reference.header, input.datatype, reference.grid,
                 ResampleAffine(reference.grid, input, T, !linear));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return RunTool("orvane-peer-apply-affine", Run, argc, argv);
}
