// MhaToRaw FIELD.mhd OUT
//
// Converts a MetaImage displacement field (millimetres, index axes i, j, k with
// i the fastest) into the workbench's raw field file: one record of three
// little-endian floats (x, y, z) per voxel, no header, in voxel units. The
// workbench addresses volumes v[z][x][y] with y the innermost index, so record
// y runs along i (the header's first dimension), x along j and z along k, and
// the records follow the file order of the images (k, then j, then i).
#include "FieldIO.h"
#include "OptionTable.h"
#include "ToolSupport.h"

#include "common.h"
#include "mvcd.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *kUsage = "usage: MhaToRaw FIELD.mhd OUT";

int Run(int argc, char **argv)
{
    std::vector<std::string> words;
    OptionTable t("");
    t.helpNames({}).errorHint(std::string("\n") + kUsage).positional("FILE", &words);
    t.parse(argc, argv);
    if (argc != 3)
        throw ToolError(kUsage);
    const Field field = ReadMetaField(argv[1]);
    const Grid &g = field.grid;
    // Workbench sizes: X along j (rows), Y along i (innermost), Z slices.
    const int X = g.n[1], Y = g.n[0], Z = g.n[2];
    FieldVolume out(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < X; ++j)
            for (int i = 0; i < Y; ++i) {
                const float *u = &field.u[3 * g.index(i, j, k)];
                Fvector3d &r = out.get()[k][j][i];
                r.x = static_cast<float>(u[1] / g.sp[1]);
                r.y = static_cast<float>(u[0] / g.sp[0]);
                r.z = static_cast<float>(u[2] / g.sp[2]);
            }
    WriteDeformationField(argv[2], out.get(), X, Y, Z, false);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return RunTool("MhaToRaw", Run, argc, argv);
}
