/*
 * Reorders the voxels of an image along other axes without moving them in the world, and uses that
 * to write the workbench's volumes as NIfTI. The writer centres the volume first, then reorients
 * it, then converts the values voxel by voxel. Left and right are told apart by world x, so the
 * centring also decides where the midline lies.
 */
#include "NiftiCopies.h"

#include "NiftiFiles.h"
#include "Sampling.h"
#include "TissueLabels.h"

#include <stdexcept>

SourceImage Reoriented(const SourceImage &img, const std::string &axisCodes)
{
    static const std::string positive = "RAS", negative = "LPI";
    if (axisCodes.size() != 3)
        throw std::invalid_argument("axis codes '" + axisCodes + "' are not three letters");
    const auto current = ClosestWorldAxes(img.toWorld);
    // For every new voxel axis t: the old axis along the same world axis, and
    // whether it runs the other way.
    int from[3];
    bool flip[3];
    bool used[3] = {false, false, false};
    for (int t = 0; t < 3; ++t) {
        const char c = axisCodes[t];
        const auto p = positive.find(c), n = negative.find(c);
        const int world = static_cast<int>(p != std::string::npos ? p : n);
        if (p == std::string::npos && n == std::string::npos)
            throw std::invalid_argument("axis codes '" + axisCodes + "': '" + c + "' is not one of R L A P S I");
        // Finds the old voxel axis lying along the wanted world axis. This needs ClosestWorldAxes
        // to give every world axis to one voxel axis, because s is used as an index from here on.
        int s = 0;
        while (s < 3 && current[s].world != world)
            ++s;
        if (used[s])
            throw std::invalid_argument("axis codes '" + axisCodes + "' name one direction twice");
        used[s] = true;
        from[t] = s;
        flip[t] = current[s].sign != (p != std::string::npos ? 1 : -1);
    }
    // newToOld: new voxel index -> old voxel index.
    Affine newToOld;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            newToOld.m[r][c] = 0.0;
    SourceImage out = img;
    // Going from LAS to LIA, new axis 1 comes from old axis 2 and is flipped: with 100 old slices,
    // new index 0 maps to old index 99 and index 99 to 0.
    for (int t = 0; t < 3; ++t) {
        const int s = from[t];
        out.size[t] = img.size[s];
        newToOld.m[s][t] = flip[t] ? -1.0 : 1.0;
        newToOld.m[s][3] = flip[t] ? img.size[s] - 1 : 0.0;
    }
    out.toWorld = img.toWorld * newToOld;
    if (!img.values.empty())
        ForEachVoxel(out.size, [&](size_t v, const Vec3 &p) {
            // The matrix holds only 0, 1, -1 and whole offsets, so the casts to int lose nothing.
            const Vec3 o = newToOld.apply(p);
            out.values[v] = img.values[GridIndex(img.size, static_cast<int>(o[0]), static_cast<int>(o[1]),
                                                 static_cast<int>(o[2]))];
        });
    return out;
}

void WriteWorkbenchVolumeAsNifti(const std::string &analyzeHeader, const std::string &niftiPath,
                                 const std::string &axisCodes, bool freeSurferNumbers)
{
    SourceImage img = ReadSourceImage(analyzeHeader, true);
    // Scanners put the world origin near the middle of the field of view.
    const Vec3 mid = img.toWorld.apply({{(img.size[0] - 1) / 2.0, (img.size[1] - 1) / 2.0, (img.size[2] - 1) / 2.0}});
    for (int r = 0; r < 3; ++r)
        img.toWorld.m[r][3] -= mid[r];
    img = Reoriented(img, axisCodes);
    std::vector<uint8_t> bytes(img.count());
    ForEachVoxel(img.size, [&](size_t v, const Vec3 &p) {
        const int value = static_cast<int>(img.values[v]);
        if (!freeSurferNumbers) {
            bytes[v] = static_cast<uint8_t>(value);
            return;
        }
        // A voxel exactly on the midline (x = 0) counts as left.
        const bool right = img.toWorld.apply(p)[0] > 0.0;
        switch (value) {
        case TissueLabel::WhiteMatter: bytes[v] = right ? 41 : 2; break;
        case TissueLabel::GreyMatter: bytes[v] = right ? 42 : 3; break;
        case TissueLabel::Ventricle: bytes[v] = right ? 43 : 4; break;
        case TissueLabel::CSF: bytes[v] = 24; break;
        default: bytes[v] = 0; break;
        }
    });
    WriteNiftiBytes(niftiPath, img.size, img.toWorld, bytes, freeSurferNumbers);
}
