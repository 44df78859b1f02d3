// Field up-sampling between levels: the previous level's field, read at half
// the size, interpolated onto the finer grid and scaled.
#include "GroupwiseEngine.h"

#include "VoxelNeighbourhood.h"
#include "common.h"
#include "errors.h"

// Reads the coarse field into a temporary volume and passes it to UpsampleDeformationField.
// Without a header the coarse size is taken from the target size.
void GroupwiseEngine::OpenDeformationField(const char *path, Fvector3d ***out, int X, int Y, int Z,
                                           Definition_of_Groupwise *record, bool header)
{
    // Integer division drops the half voxel of an odd size: 181 gives 90.
    int Xc = X / 2, Yc = Y / 2, Zc = Z / 2;
    if (header) {
        // A field with a header names its own coarse size (square slices).
        FileHandle f(path, "rb");
        int hx = 0, hz = 0;
        f.readExactly(&hx, sizeof hx);
        f.readExactly(&hz, sizeof hz);
        // The sizes come from the file, so they are checked before they set the size of an
        // allocation.
        if (hx <= 0 || hz <= 0)
            throw FileError(path, "field header holds no valid size");
        Xc = Yc = hx;
        Zc = hz;
    }
    FieldVolume coarse(Fvector3dalloc3d(Xc, Yc, Zc), Zc, Xc);
    ReadDeformationField(path, coarse, Xc, Yc, Zc, header);
    UpsampleDeformationField(coarse, Xc, Yc, Zc, out, X, Y, Z, *record);
}

void UpsampleDeformationField(Fvector3d ***coarse, int Xc, int Yc, int Zc, Fvector3d ***out, int X, int Y, int Z,
                              const Definition_of_Groupwise &record)
{
    // The scale works out as 2 - e. More than three edge-preserving passes give e = 0.5 and a
    // scale of 1.5; otherwise a confidence of 0.8 gives e = 0.2 and a scale of 1.8.
    const double e = record.EdgePreservingSmthTimes > 3 ? 0.5 : 1.0 - record.ConfidenceOnLastDeformation;
    const float scale = static_cast<float>(e + (1.0 - e) * 2.0);

    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const float cx = 0.5f * static_cast<float>(x);
                const float cy = 0.5f * static_cast<float>(y);
                const float cz = 0.5f * static_cast<float>(z);
                const int xi = static_cast<int>(cx), yi = static_cast<int>(cy), zi = static_cast<int>(cz);
                const float fx = cx - xi, fy = cy - yi, fz = cz - zi;
                Fvector3d d = {0.0f, 0.0f, 0.0f};
                // Interpolation needs the next coarse voxel on all three axes. Fractions are 0 or
                // 0.5, so x = 5 reads coarse voxels 2 and 3 with half the weight each.
                if (xi < Xc - 1 && yi < Yc - 1 && zi < Zc - 1) {
                    float wsum = 0.0f;
                    Fvector3d s = {0.0f, 0.0f, 0.0f};
                    for (int oz = 0; oz < 2; ++oz)
                        for (int ox = 0; ox < 2; ++ox)
                            for (int oy = 0; oy < 2; ++oy) {
                                const float w =
                                    (ox ? fx : 1.0f - fx) * (oy ? fy : 1.0f - fy) * (oz ? fz : 1.0f - fz);
                                const Fvector3d &v = coarse[zi + oz][xi + ox][yi + oy];
                                s.x += w * v.x;
                                s.y += w * v.y;
                                s.z += w * v.z;
                                wsum += w;
                            }
                    d = {s.x / wsum * scale, s.y / wsum * scale, s.z / wsum * scale};
                } else {
                    // With exactly one axis on its last coarse voxel, that voxel's vector is taken
                    // without interpolation. Positions on the last voxel of two or more axes, or
                    // past the coarse grid, keep a zero vector.
                    const int atLast = (xi == Xc - 1) + (yi == Yc - 1) + (zi == Zc - 1);
                    const int below = (xi < Xc - 1) + (yi < Yc - 1) + (zi < Zc - 1);
                    if (atLast == 1 && below == 2) {
                        const Fvector3d &v = coarse[zi][xi][yi];
                        d = {v.x * scale, v.y * scale, v.z * scale};
                    }
                }
                // Scaling can push a vector's end point out of the fine volume, so clamping comes
                // last.
                ClampDisplacement(d, x, y, z, X, Y, Z);
                out[z][x][y] = d;
            }
}

