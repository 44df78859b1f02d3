// orvane-peer-measures: the small volume chores of the peer comparison
// (bench/peers/peer_compare.sh) that a shell cannot do: MetaImage headers for
// Analyze images, the mean of a group of volumes, MetaImage results back to
// Analyze, and the regularity figures of deformation fields (share of folded
// voxels, inverse consistency).
#include "AnalyzeFileIO.h"
#include "FieldJacobian.h"
#include "LabelSequence.h"
#include "common.h"
#include "errors.h"
#include "mvcd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed on stdout for --help, and on stderr when the command is missing or unknown. Each command
// here has a matching branch in main, so a new command has to be added in both places.
const char *kUsage =
    "Usage: orvane-peer-measures COMMAND ...\n"
    "  mhd IMG.hdr OUT.mhd             MetaImage header that reads IMG.img in place\n"
    "  mean OUT.mhd IN.mhd IN.mhd ...  voxel-wise mean (float) of MetaImage volumes\n"
    "  analyze IN.mhd LIKE.hdr OUT.hdr unsigned-byte MetaImage volume as an Analyze\n"
    "                                  pair with LIKE's header\n"
    "  fold-field FIELD MASK.hdr       share of MASK's non-zero voxels where the raw\n"
    "                                  field (3 floats a voxel, voxels) folds\n"
    "  fold-det DET.mhd MASK.hdr       share of MASK's non-zero voxels whose\n"
    "                                  Jacobian determinant (float image) is <= 0\n"
    "  inverse S2C C2S MASK.hdr        mean, 95th percentile and largest\n"
    "                                  |s2c(x) + c2s(x + s2c(x))| over MASK's non-zero\n"
    "                                  voxels, in voxels (S2C recovered and C2S the\n"
    "                                  known inverse map: the recovery error)\n"
    "  magnitude FIELD MASK.hdr        mean and 95th percentile of |field| over MASK's\n"
    "                                  non-zero voxels, in voxels\n"
    "  sequences DIR SEED MOVE BASE.hdr ...\n"
    "                                  longitudinal sequences of 3 time points from\n"
    "                                  the baselines, as orvane-cli sample makes them\n"
    "                                  (atrophy 2 % and ventricle growth a time point),\n"
    "                                  with the head repositioning when MOVE is 1, none\n"
    "                                  when 0\n"
    "  elastix-field DEF.mhd OUT       transformix's deformation field (vectors in mm)\n"
    "                                  as a raw field in voxels (3 floats a voxel)\n"
    "  linear-labels MAT IN.hdr REF.hdr OUT.hdr\n"
    "                                  IN carried onto REF's grid through the\n"
    "                                  pre-registration's voxel matrix MAT\n"
    "                                  (LinearMat-N), nearest neighbour\n"
    "  dice-codes N A.hdr B.hdr ...    mean pairwise Dice of each code 1..N of label\n"
    "                                  volumes of one size ('code K dice' lines, and\n"
    "                                  'mean' over the codes present in any volume)\n"
    "Results are printed as 'key value' lines.\n";

// The size and voxel spacing of a volume in the axis order of its file. In the flat vectors read
// with it, X runs fastest, then Y, then Z.
struct Grid {
    int X = 0, Y = 0, Z = 0;
    float vx = 1, vy = 1, vz = 1;
    // The cast comes first so that the whole product is computed in size_t: 2048 x 2048 x 1024 is
    // 4294967296, which a 32-bit int cannot hold.
    size_t voxels() const { return static_cast<size_t>(X) * Y * Z; }
};

// Commands that take an Analyze mask, label map or template get its grid here. Since other data
// types are refused, they can count one byte a voxel when they read or write the image file.
Grid headerGrid(const std::string &hdr)
{
    const AnalyzeGrid a = ReadAnalyzeGrid(hdr);
    if (a.datatype != 2)
        throw FileError(hdr, "not an unsigned-byte image");
    return Grid{a.x, a.y, a.z, a.vx, a.vy, a.vz};
}

// Reads the first bytes of a file and throws when it is shorter than asked. A longer file passes
// and its tail is ignored, so the caller's count decides how much data is used.
std::vector<char> readBytes(const std::string &path, size_t bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data(bytes);
    if (!in || !in.read(data.data(), static_cast<std::streamsize>(bytes)))
        throw FileError(path, "cannot read " + std::to_string(bytes) + " bytes");
    return data;
}

void writeBytes(const std::string &path, const void *data, size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    if (!out || !out.write(static_cast<const char *>(data), static_cast<std::streamsize>(bytes)))
        throw FileError(path, "cannot write");
}

// A MetaImage volume (uncompressed, one channel, unsigned char or float), as floats.
struct Meta {
    Grid grid;
    std::vector<float> values;
};

// channels: the values per voxel the file must hold (interleaved in values).
Meta readMeta(const std::string &path, int channels = 1)
{
    std::ifstream in(path);
    if (!in)
        throw FileError(path, "cannot open");
    // Keys may come in any order, and a repeated key keeps its last value. Looking up a missing
    // key below yields an empty string, which the checks then treat as absent.
    std::map<std::string, std::string> keys;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto trim = [](std::string s) {
            const auto a = s.find_first_not_of(" \t\r");
            const auto b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    Meta m;
    std::istringstream dims(keys["DimSize"]);
    // A missing or unreadable DimSize leaves a zero in the grid, which the check below refuses. A
    // missing ElementSpacing leaves the default spacing of 1.
    dims >> m.grid.X >> m.grid.Y >> m.grid.Z;
    std::istringstream spacing(keys["ElementSpacing"]);
    spacing >> m.grid.vx >> m.grid.vy >> m.grid.vz;
    if (m.grid.X <= 0 || m.grid.Y <= 0 || m.grid.Z <= 0)
        throw FileError(path, "no 3D DimSize");
    const std::string wanted = std::to_string(channels);
    // A header without ElementNumberOfChannels counts as one channel, so it is accepted for a
    // scalar volume and refused when the caller wants three.
    if (keys["CompressedData"] == "True" ||
        (keys.count("ElementNumberOfChannels") ? keys["ElementNumberOfChannels"] != wanted : channels != 1))
        throw FileError(path, "compressed data, or not " + wanted + " channel(s) a voxel");
    // A relative data file name is taken from the header's own folder, not from the working
    // directory. This is what lets cmdMean write just the file name of its raw data.
    fs::path data = keys["ElementDataFile"];
    if (data.is_relative())
        data = fs::path(path).parent_path() / data;
    const std::string type = keys["ElementType"];
    const size_t n = m.grid.voxels() * static_cast<size_t>(channels);
    m.values.resize(n);
    if (type == "MET_UCHAR") {
        const std::vector<char> raw = readBytes(data.string(), n);
        // The cast to unsigned char keeps values above 127 positive where char is signed: byte 200
        // would otherwise become -56.
        for (size_t i = 0; i < n; ++i)
            m.values[i] = static_cast<unsigned char>(raw[i]);
    } else if (type == "MET_FLOAT") {
        const std::vector<char> raw = readBytes(data.string(), n * sizeof(float));
        std::memcpy(m.values.data(), raw.data(), n * sizeof(float));
    } else {
        throw FileError(path, "element type " + type + " is not read");
    }
    return m;
}

// type and dataFile go into the header as given. A relative dataFile has to be relative to the
// header's folder to be found again by readMeta.
void writeMetaHeader(const std::string &path, const Grid &g, const char *type, const std::string &dataFile)
{
    std::ofstream out(path);
    out << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
        << "CompressedData = False\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = 0 0 0\n"
        << "CenterOfRotation = 0 0 0\nElementSpacing = " << g.vx << ' ' << g.vy << ' ' << g.vz << '\n'
        << "DimSize = " << g.X << ' ' << g.Y << ' ' << g.Z << "\nElementType = " << type
        << "\nElementDataFile = " << dataFile << '\n';
    if (!out)
        throw FileError(path, "cannot write");
}

// Returns the bytes in file order and sets g to the image's grid. The voxel at (x, y, z) is
// element (z * Y + y) * X + x. The conversion to unsigned char keeps label codes above 127 as they
// are.
std::vector<unsigned char> readMask(const std::string &hdr, Grid &g)
{
    g = headerGrid(hdr);
    const std::vector<char> raw = readBytes(ImagePathFromHeader(hdr), g.voxels());
    return std::vector<unsigned char>(raw.begin(), raw.end());
}

int cmdMhd(int argc, char **argv)
{
    if (argc != 2)
        throw std::runtime_error("mhd IMG.hdr OUT.mhd");
    const Grid g = headerGrid(argv[0]);
    // The absolute path lets OUT.mhd lie in any folder while still pointing to the original image;
    // no voxels are copied.
    writeMetaHeader(argv[1], g, "MET_UCHAR", fs::absolute(ImagePathFromHeader(argv[0])).string());
    return 0;
}

// Adds the volumes one after another, so that besides the running sum a single input is held in
// memory. The first volume fixes the grid and the spacing of the result; later ones are compared
// in size, not in spacing.
int cmdMean(int argc, char **argv)
{
    if (argc < 2)
        throw std::runtime_error("mean OUT.mhd IN.mhd ...");
    std::vector<double> sum;
    Grid g;
    for (int i = 1; i < argc; ++i) {
        const Meta m = readMeta(argv[i]);
        if (i == 1) {
            g = m.grid;
            sum.assign(g.voxels(), 0.0);
        } else if (m.grid.X != g.X || m.grid.Y != g.Y || m.grid.Z != g.Z) {
            throw FileError(argv[i], "size differs from the first volume");
        }
        // The sums are kept in double to limit rounding over many volumes, and become float after
        // the division.
        for (size_t k = 0; k < sum.size(); ++k)
            sum[k] += m.values[k];
    }
    std::vector<float> mean(sum.size());
    // argc counts OUT.mhd too, so argc - 1 is the number of inputs: for two volumes with 10 and 13
    // at a voxel, argc is 3 and the mean is 23 / 2 = 11.5.
    for (size_t k = 0; k < sum.size(); ++k)
        mean[k] = static_cast<float>(sum[k] / (argc - 1));
    const fs::path out = argv[0];
    // The voxels go beside the header under the same name with the extension .raw, and the header
    // names them without a folder, so the pair can be moved together.
    const fs::path raw = fs::path(out).replace_extension(".raw");
    writeBytes(raw.string(), mean.data(), mean.size() * sizeof(float));
    writeMetaHeader(out.string(), g, "MET_FLOAT", raw.filename().string());
    return 0;
}

int cmdAnalyze(int argc, char **argv)
{
    if (argc != 3)
        throw std::runtime_error("analyze IN.mhd LIKE.hdr OUT.hdr");
    const Meta m = readMeta(argv[0]);
    const Grid like = headerGrid(argv[1]);
    // The sizes must agree because the output takes LIKE's header, which then describes these
    // voxels. The spacing in IN.mhd is not carried over.
    if (m.grid.X != like.X || m.grid.Y != like.Y || m.grid.Z != like.Z)
        throw FileError(argv[0], "size differs from " + std::string(argv[1]));
    std::vector<unsigned char> bytes(m.values.size());
    // readMeta also accepts float volumes, so values are clamped before they are rounded to a
    // byte: -3 gives 0, 99.6 gives 100 and 300 gives 255. Without the clamp, large values would
    // wrap around.
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<unsigned char>(std::lround(std::min(255.0f, std::max(0.0f, m.values[k]))));
    AnalyzeFileIO io;
    io.CopyHeaderFromAnotherFile(argv[1], argv[2]);
    writeBytes(ImagePathFromHeader(argv[2]), bytes.data(), bytes.size());
    return 0;
}

int cmdFoldField(int argc, char **argv)
{
    if (argc != 2)
        throw std::runtime_error("fold-field FIELD MASK.hdr");
    // The raw field has no header of its own, so the mask's header supplies the size with which
    // both files are read. The field must therefore lie on the mask's grid.
    const Grid g = headerGrid(argv[1]);
    FieldVolume field(Fvector3dalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
    ReadDeformationField(argv[0], field, g.X, g.Y, g.Z, false);
    UCVolume mask(UCalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
    ReadUCImg(ImagePathFromHeader(argv[1]).c_str(), mask, g.X, g.Y, g.Z);
    const FoldingShare f = NonPositiveJacobianShare(field, mask, g.X, g.Y, g.Z);
    std::printf("voxels %lld\nfolded %lld\nshare %.6f\n", f.voxels, f.folded, f.share());
    return 0;
}

int cmdFoldDet(int argc, char **argv)
{
    if (argc != 2)
        throw std::runtime_error("fold-det DET.mhd MASK.hdr");
    const Meta det = readMeta(argv[0]);
    Grid g;
    const std::vector<unsigned char> mask = readMask(argv[1], g);
    // Equal sizes let one flat index k address the same voxel in the determinant image and the
    // mask, as both are held in file order.
    if (det.grid.X != g.X || det.grid.Y != g.Y || det.grid.Z != g.Z)
        throw FileError(argv[0], "size differs from the mask");
    long long voxels = 0, folded = 0;
    for (size_t k = 0; k < mask.size(); ++k)
        if (mask[k]) {
            ++voxels;
            // The comparison adds 1 or 0. A determinant of exactly 0 counts as folded; a NaN
            // compares false and counts as a voxel that is not folded.
            folded += det.values[k] <= 0.0f;
        }
    std::printf("voxels %lld\nfolded %lld\nshare %.6f\n", voxels, folded,
                voxels ? static_cast<double>(folded) / static_cast<double>(voxels) : 0.0);
    return 0;
}

// Takes the vector by value because nth_element reorders it, which leaves the caller's list as it
// was. No interpolation is done between neighbours: the result is one of the values, or 0 for an
// empty list.
double percentile95(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    // The index is 0.95 n rounded down: 50 values give 47.5, hence index 47, the 48th smallest; 10
    // values give index 9, the largest.
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// Trilinear value of the field at a position in voxels, clamped onto the grid.
Fvector3d sampleField(Fvector3d ***f, double x, double y, double z, int X, int Y, int Z)
{
    x = std::min(std::max(x, 0.0), X - 1.0);
    y = std::min(std::max(y, 0.0), Y - 1.0);
    z = std::min(std::max(z, 0.0), Z - 1.0);
    // The lower corner stops at X - 2 so that x0 + 1 is still on the grid. With X = 10 and x = 9,
    // x0 is 8 and fx is 1, so voxel 9 gets the full weight. This needs at least two voxels along
    // each axis.
    const int x0 = std::min(static_cast<int>(x), X - 2), y0 = std::min(static_cast<int>(y), Y - 2),
              z0 = std::min(static_cast<int>(z), Z - 2);
    const double fx = x - x0, fy = y - y0, fz = z - z0;
    Fvector3d r = {0, 0, 0};
    for (int c = 0; c < 8; ++c) {
        // The three bits of c pick one of the eight corners. Each axis contributes its fraction or
        // the rest to 1, so the weights sum to 1: at x = 2.25, corners at 2 get 0.75 and those at
        // 3 get 0.25.
        const int dx = c & 1, dy = (c >> 1) & 1, dz = (c >> 2) & 1;
        const double w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
        // The engine's arrays are indexed slice first, then x, then y, unlike the flat file-order
        // vectors elsewhere in this program.
        const Fvector3d &v = f[z0 + dz][x0 + dx][y0 + dy];
        r.x += static_cast<float>(w * v.x);
        r.y += static_cast<float>(w * v.y);
        r.z += static_cast<float>(w * v.z);
    }
    return r;
}

// Follows each masked voxel through the first field, reads the second where it lands and measures
// how far the two displacements are from cancelling. The three files must share the mask's grid,
// as the raw fields carry no size.
int cmdInverse(int argc, char **argv)
{
    if (argc != 3)
        throw std::runtime_error("inverse S2C C2S MASK.hdr");
    const Grid g = headerGrid(argv[2]);
    FieldVolume s2c(Fvector3dalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
    FieldVolume c2s(Fvector3dalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
    ReadDeformationField(argv[0], s2c, g.X, g.Y, g.Z, false);
    ReadDeformationField(argv[1], c2s, g.X, g.Y, g.Z, false);
    UCVolume mask(UCalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
    ReadUCImg(ImagePathFromHeader(argv[2]).c_str(), mask, g.X, g.Y, g.Z);
    double sum = 0, largest = 0;
    long long voxels = 0;
    std::vector<double> errors;
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                if (!mask[z][x][y])
                    continue;
                const Fvector3d &d = s2c[z][x][y];
                // The displacement is in voxels, so it is added straight to the index. The landing
                // point is usually between voxels, hence the interpolation; one outside the grid
                // takes the value at the nearest border.
                const Fvector3d back = sampleField(c2s, x + d.x, y + d.y, z + d.z, g.X, g.Y, g.Z);
                // The error is the length of the sum of both displacements: a step of (2, 0, 0)
                // answered by (-1.5, 0, 0) leaves 0.5 voxels.
                const double e = std::sqrt(static_cast<double>((d.x + back.x) * (d.x + back.x) +
                                                               (d.y + back.y) * (d.y + back.y) +
                                                               (d.z + back.z) * (d.z + back.z)));
                sum += e;
                largest = std::max(largest, e);
                errors.push_back(e);
                ++voxels;
            }
    std::printf("voxels %lld\nmean %.6f\np95 %.6f\nmax %.6f\n", voxels, voxels ? sum / voxels : 0.0,
                percentile95(errors), largest);
    return 0;
}

int cmdMagnitude(int argc, char **argv)
{
    if (argc != 2)
        throw std::runtime_error("magnitude FIELD MASK.hdr");
    const Grid g = headerGrid(argv[1]);
    FieldVolume f(Fvector3dalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
    ReadDeformationField(argv[0], f, g.X, g.Y, g.Z, false);
    UCVolume mask(UCalloc3d(g.X, g.Y, g.Z), g.Z, g.X);
    ReadUCImg(ImagePathFromHeader(argv[1]).c_str(), mask, g.X, g.Y, g.Z);
    std::vector<double> lengths;
    double sum = 0;
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y)
                if (mask[z][x][y]) {
                    // The components are widened to double before squaring, so the squares and
                    // their sum are not rounded to float.
                    const Fvector3d &d = f[z][x][y];
                    lengths.push_back(std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y +
                                                static_cast<double>(d.z) * d.z));
                    sum += lengths.back();
                }
    std::printf("voxels %zu\nmean %.6f\np95 %.6f\n", lengths.size(), lengths.empty() ? 0.0 : sum / lengths.size(),
                percentile95(lengths));
    return 0;
}

int cmdSequences(int argc, char **argv)
{
    if (argc < 4)
        throw std::runtime_error("sequences DIR SEED MOVE BASE.hdr ...");
    LabelSequenceOptions o;
    // MOVE 1 keeps the default repositioning of LabelSequenceOptions, and 0 sets both its rotation
    // and its shift to zero. The text must match exactly, so a misplaced argument is refused
    // before anything is written.
    if (std::strcmp(argv[2], "0") == 0) {
        o.repositionDegrees = 0;
        o.repositionMm = 0;
    } else if (std::strcmp(argv[2], "1") != 0) {
        throw std::runtime_error("sequences: MOVE must be 0 or 1");
    }
    fs::create_directories(argv[0]);
    // The baselines are the arguments from the fourth on, and 3 is the number of time points. The
    // empty callback discards the messages handed to it.
    WriteLabelSequences(argv[0], std::vector<std::string>(argv + 3, argv + argc), 3,
                        static_cast<uint64_t>(std::strtoull(argv[1], nullptr, 10)), o,
                        [](const std::string &) {});
    return 0;
}

// transformix -def all: one (x, y, z) vector in millimetres a voxel along the
// file's axes. The engine's fields hold voxel units in the order of its
// arrays, whose x is the file's second axis and y the first (square slices).
int cmdElastixField(int argc, char **argv)
{
    if (argc != 2)
        throw std::runtime_error("elastix-field DEF.mhd OUT");
    const Meta m = readMeta(argv[0], 3);
    const Grid &g = m.grid;
    // The voxel order is left unchanged and just the vector components are swapped below. Square
    // slices are required because the engine's x and y trade places with the file's axes.
    if (g.X != g.Y)
        throw FileError(argv[0], "slices are not square");
    std::vector<float> out(m.values.size());
    for (size_t v = 0; v < g.voxels(); ++v) {
        const float *u = m.values.data() + 3 * v;
        // Each component is divided by the spacing of the file axis it came from, before the swap.
        // With spacing (0.5, 1.5, 2), the vector (2, 3, 6) mm becomes (3 / 1.5, 2 / 0.5, 6 / 2) =
        // (2, 4, 3) voxels.
        out[3 * v + 0] = u[1] / g.vy;
        out[3 * v + 1] = u[0] / g.vx;
        out[3 * v + 2] = u[2] / g.vz;
    }
    writeBytes(argv[1], out.data(), out.size() * sizeof(float));
    return 0;
}

// The pre-registration keeps, per subject, the linear part L of the map from
// reference voxels to subject voxels and one point pair: c1 in subject voxels
// and c2, its image in reference voxels. Reference voxel p comes from subject
// voxel L (p - c2) + c1, in the engine's axis order (the file's y, x, z).
int cmdLinearLabels(int argc, char **argv)
{
    if (argc != 4)
        throw std::runtime_error("linear-labels MAT IN.hdr REF.hdr OUT.hdr");
    // The file is a plain run of values in the machine's own format: nine doubles for L row by
    // row, then three floats for c1 and three for c2. With 8-byte doubles and 4-byte floats, that
    // is 96 bytes, with c1 at 72 and c2 at 84.
    const std::vector<char> raw = readBytes(argv[0], 9 * sizeof(double) + 6 * sizeof(float));
    double L[9];
    float c1[3], c2[3];
    std::memcpy(L, raw.data(), sizeof L);
    std::memcpy(c1, raw.data() + sizeof L, sizeof c1);
    std::memcpy(c2, raw.data() + sizeof L + sizeof c1, sizeof c2);
    Grid in, ref;
    const std::vector<unsigned char> src = readMask(argv[1], in);
    ref = headerGrid(argv[2]);
    // The loop visits the reference voxels and looks each one up in IN, so the output has no
    // holes. Voxels whose source lies outside IN keep the 0 set here.
    std::vector<unsigned char> out(ref.voxels(), 0);
    for (int z = 0; z < ref.Z; ++z)
        for (int y = 0; y < ref.Y; ++y)
            for (int x = 0; x < ref.X; ++x) {
                // The matrix's first axis is the file's second and vice versa.
                const double d[3] = {y - c2[0], x - c2[1], z - c2[2]};
                long q[3];
                // Rounding to the nearest voxel keeps label codes whole, where blending could
                // produce codes that are not in IN. With L the identity, c1 = (10, 20, 5) and c2 =
                // (12, 20, 5), reference voxel (30, 40, 5) gives d = (28, 10, 0) and q = (38, 30,
                // 5).
                for (int a = 0; a < 3; ++a)
                    q[a] = std::lround(L[3 * a] * d[0] + L[3 * a + 1] * d[1] + L[3 * a + 2] * d[2] + c1[a]);
                // q is in the engine's order, so its first two entries are swapped back before
                // they index the file: in the example above, x is 30 and y is 38.
                const long qx = q[1], qy = q[0], qz = q[2];
                if (qx < 0 || qy < 0 || qz < 0 || qx >= in.X || qy >= in.Y || qz >= in.Z)
                    continue;
                out[(static_cast<size_t>(z) * ref.Y + y) * ref.X + x] =
                    src[(static_cast<size_t>(qz) * in.Y + qy) * in.X + qx];
            }
    AnalyzeFileIO io;
    io.CopyHeaderFromAnotherFile(argv[2], argv[3]);
    writeBytes(ImagePathFromHeader(argv[3]), out.data(), out.size());
    return 0;
}

// Compares every pair of volumes code by code and averages over the pairs. At least two volumes
// are required, so there is at least one pair to divide by.
int cmdDiceCodes(int argc, char **argv)
{
    if (argc < 3)
        throw std::runtime_error("dice-codes N A.hdr B.hdr ...");
    const int codes = std::atoi(argv[0]);
    // The upper limit is the largest code a byte can hold. Text that is not a number reads as 0
    // and is refused here too.
    if (codes < 1 || codes > 255)
        throw std::runtime_error("dice-codes: N must be 1 to 255");
    std::vector<std::vector<unsigned char>> maps;
    Grid first;
    for (int i = 1; i < argc; ++i) {
        Grid g;
        maps.push_back(readMask(argv[i], g));
        if (i == 1)
            first = g;
        else if (g.X != first.X || g.Y != first.Y || g.Z != first.Z)
            throw FileError(argv[i], "size differs from the first volume");
    }
    double meanSum = 0;
    int present = 0;
    for (int c = 1; c <= codes; ++c) {
        double sum = 0;
        int pairs = 0;
        bool seen = false;
        for (size_t a = 0; a < maps.size(); ++a)
            for (size_t b = a + 1; b < maps.size(); ++b) {
                size_t na = 0, nb = 0, both = 0;
                for (size_t k = 0; k < maps[a].size(); ++k) {
                    const bool ia = maps[a][k] == c, ib = maps[b][k] == c;
                    na += ia;
                    nb += ib;
                    both += ia && ib;
                }
                seen = seen || na || nb;
                // Dice is twice the overlap over the sum of both sizes: 100 and 50 voxels with 30
                // shared give 60 / 150 = 0.4. A pair in which neither volume has the code agrees
                // and scores 1, so a code present in just one of three volumes averages (0 + 0 +
                // 1) / 3 = 0.3333.
                sum += (na + nb) ? 2.0 * both / static_cast<double>(na + nb) : 1.0;
                ++pairs;
            }
        // A code absent from all volumes would score a perfect 1 from every pair, so it is
        // reported as n/a and kept out of the final mean.
        if (!seen) {
            std::printf("code %d n/a\n", c);
            continue;
        }
        std::printf("code %d %.4f\n", c, sum / pairs);
        meanSum += sum / pairs;
        ++present;
    }
    std::printf("mean %.4f\n", present ? meanSum / present : 0.0);
    return 0;
}

} // namespace
// Picks the command by name and passes on the arguments after it, so each command finds its first
// argument at argv[0]. Failures arrive as exceptions and become a message on stderr with exit
// status 1.
int main(int argc, char **argv)
{
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    const std::string cmd = argv[1];
    try {
        if (cmd == "mhd")
            return cmdMhd(argc - 2, argv + 2);
        if (cmd == "mean")
            return cmdMean(argc - 2, argv + 2);
        if (cmd == "analyze")
            return cmdAnalyze(argc - 2, argv + 2);
        if (cmd == "fold-field")
            return cmdFoldField(argc - 2, argv + 2);
        if (cmd == "fold-det")
            return cmdFoldDet(argc - 2, argv + 2);
        if (cmd == "inverse")
            return cmdInverse(argc - 2, argv + 2);
        if (cmd == "magnitude")
            return cmdMagnitude(argc - 2, argv + 2);
        if (cmd == "sequences")
            return cmdSequences(argc - 2, argv + 2);
        if (cmd == "elastix-field")
            return cmdElastixField(argc - 2, argv + 2);
        if (cmd == "linear-labels")
            return cmdLinearLabels(argc - 2, argv + 2);
        if (cmd == "dice-codes")
            return cmdDiceCodes(argc - 2, argv + 2);
        std::fprintf(stderr, "orvane-peer-measures: unknown command %s\n%s", cmd.c_str(), kUsage);
        return 1;
    } catch (const FileError &e) {
        std::fprintf(stderr, "orvane-peer-measures: %s: %s\n", e.path().c_str(), e.systemText().c_str());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orvane-peer-measures: %s: %s\n", cmd.c_str(), e.what());
        return 1;
    }
}
