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
    const Grid &g = reference.grid;
    std::vector<float> out(g.count());
    for (int k = 0; k < g.n[2]; ++k)
        for (int j = 0; j < g.n[1]; ++j)
            for (int i = 0; i < g.n[0]; ++i) {
                const double p[3] = {i * g.sp[0], j * g.sp[1], k * g.sp[2]};
                double q[3];
                for (int a = 0; a < 3; ++a)
                    q[a] = (T[a][0] * p[0] + T[a][1] * p[1] + T[a][2] * p[2] + T[a][3]) / input.grid.sp[a];
                out[g.index(i, j, k)] =
                    linear ? SampleTrilinear(input, q[0], q[1], q[2]) : SampleNearest(input, q[0], q[1], q[2]);
            }
    WriteAnalyze(argv[4], reference.header, input.datatype, g, out);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return RunTool("orvane-peer-apply-affine", Run, argc, argv);
}
