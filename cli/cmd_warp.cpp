// orvane-cli warp: pulls a volume through a raw deformation field.
#include "AnalyzeFileIO.h"
#include "CliSupport.h"
#include "common.h"
#include "errors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

const char *kWarpHelp =
    "Usage: orvane-cli warp --image IMG.hdr --field FIELD --out OUT.hdr [--nearest | --linear]\n"
    "\n"
    "Warps a volume through a deformation field and writes it as an Analyze pair\n"
    "(OUT.hdr and OUT.img) with the input's size and voxel size.\n"
    "\n"
    "  --image IMG.hdr   Analyze header of the input (unsigned bytes); IMG.img is read\n"
    "  --field FIELD     raw field: no header, one x, y, z float triple per voxel in\n"
    "                    voxel units, X*Y*Z*12 bytes for the image's size; output voxel\n"
    "                    v takes the input at v + field(v)\n"
    "  --out OUT.hdr     output header; OUT.img receives the voxels\n"
    "  --nearest         label warping (default): the nearest voxel's value is copied,\n"
    "                    positions outside the volume give 0\n"
    "  --linear          trilinear interpolation, for grey-value images\n"
    "  --help            this text\n";

bool endsWithHdr(const std::string &p)
{
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".hdr") == 0;
}

// Trilinear pull: positions inside the nearest rule's domain [-0.5, size - 0.5)
// are clamped onto the voxel grid and interpolated; others give 0.
unsigned char ***WarpLinear(unsigned char ***img, Fvector3d ***field, int X, int Y, int Z)
{
    unsigned char ***out = UCalloc3d(X, Y, Z);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                const Fvector3d d = field[z][x][y];
                double p[3] = {static_cast<double>(d.x + static_cast<float>(x)),
                               static_cast<double>(static_cast<float>(y) + d.y),
                               static_cast<double>(d.z + static_cast<float>(z))};
                const int size[3] = {X, Y, Z};
                bool inside = true;
                int i0[3], i1[3];
                double f[3];
                for (int k = 0; k < 3; ++k) {
                    if (!(p[k] >= -0.5 && p[k] < size[k] - 0.5)) {
                        inside = false;
                        break;
                    }
                    const double c = std::clamp(p[k], 0.0, static_cast<double>(size[k] - 1));
                    i0[k] = static_cast<int>(std::floor(c));
                    i1[k] = std::min(i0[k] + 1, size[k] - 1);
                    f[k] = c - i0[k];
                }
                if (!inside)
                    continue;
                auto at = [&](int xi, int yi, int zi) { return static_cast<double>(img[zi][xi][yi]); };
                double v = 0.0;
                for (int cz = 0; cz < 2; ++cz)
                    for (int cx = 0; cx < 2; ++cx)
                        for (int cy = 0; cy < 2; ++cy) {
                            const double w = (cx ? f[0] : 1.0 - f[0]) * (cy ? f[1] : 1.0 - f[1]) *
                                             (cz ? f[2] : 1.0 - f[2]);
                            if (w != 0.0)
                                v += w * at(cx ? i1[0] : i0[0], cy ? i1[1] : i0[1], cz ? i1[2] : i0[2]);
                        }
                out[z][x][y] = static_cast<unsigned char>(std::min(255.0, std::floor(v + 0.5)));
            }
    return out;
}

} // namespace

static int runWarp(int argc, char **argv)
{
    std::string image, fieldPath, out;
    bool linear = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kWarpHelp, stdout);
            return 0;
        } else if (a == "--image") {
            image = NextValue(argc, argv, i);
        } else if (a == "--field") {
            fieldPath = NextValue(argc, argv, i);
        } else if (a == "--out") {
            out = NextValue(argc, argv, i);
        } else if (a == "--nearest") {
            linear = false;
        } else if (a == "--linear") {
            linear = true;
        } else {
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        }
    }
    if (image.empty() || fieldPath.empty() || out.empty())
        throw UsageError{"--image, --field and --out are required (see --help)"};
    if (!endsWithHdr(image))
        throw UsageError{"--image must name an Analyze header (.hdr), got '" + image + "'"};
    if (!endsWithHdr(out))
        throw UsageError{"--out must name an Analyze header (.hdr), got '" + out + "'"};

    AnalyzeFileIO io;
    dsr hdr;
    io.ReadHeaderFile(image.c_str(), &hdr);
    int X = 0, Y = 0, Z = 0, type = 0;
    float vx = 0, vy = 0, vz = 0;
    io.GetImageSize(&hdr, &X, &Y, &Z);
    io.GetImageResolution(&hdr, &vx, &vy, &vz);
    io.GetImageType(&hdr, &type);
    if (X <= 0 || Y <= 0 || Z <= 0)
        throw UsageError{image + ": header has no valid image size (" + std::to_string(X) + " x " +
                         std::to_string(Y) + " x " + std::to_string(Z) + ")"};
    if (type != 2)
        throw UsageError{image + ": only unsigned-byte volumes (datatype 2) can be warped, header says " +
                         std::to_string(type)};

    const unsigned long long want = 12ULL * X * Y * Z;
    std::error_code ec;
    const auto have = std::filesystem::file_size(fieldPath, ec);
    if (ec)
        throw FileError(fieldPath, ec.message());
    if (have != want)
        throw UsageError{fieldPath + ": field file has " + std::to_string(have) + " bytes, but a " +
                         std::to_string(X) + " x " + std::to_string(Y) + " x " + std::to_string(Z) +
                         " field without header needs " + std::to_string(want) + " bytes"};

    const std::string imagePath = ImagePathFromHeader(image);
    RequireImageBytes(imagePath, X, Y, Z);
    UCVolume img(UCalloc3d(X, Y, Z), Z, X);
    ReadUCImg(imagePath.c_str(), img, X, Y, Z);
    FieldVolume field(Fvector3dalloc3d(X, Y, Z), Z, X);
    ReadDeformationField(fieldPath.c_str(), field, X, Y, Z, false);

    UCVolume warped(linear ? WarpLinear(img, field, X, Y, Z) : WarpLabelVolume(img, field, X, Y, Z), Z, X);

    if (!io.WriteHeaderFile(out.c_str(), "CHAR", X, Y, Z, vx, vy, vz))
        throw FileError(out, "cannot write the Analyze header");
    WriteUCImg(ImagePathFromHeader(out).c_str(), warped, X, Y, Z);
    return 0;
}

static CliRegistrar reg({"warp", "warp a volume through a raw deformation field", &runWarp});
