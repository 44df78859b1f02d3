// orvane-peer-measures: the small volume chores of the peer comparison
// (bench/peers/peer_compare.sh) that a shell cannot do: MetaImage headers for
// Analyze images, the mean of a group of volumes, MetaImage results back to
// Analyze, and the regularity figures of deformation fields (share of folded
// voxels, inverse consistency).
#include "AnalyzeFileIO.h"
#include "FieldJacobian.h"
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
    "  inverse S2C C2S MASK.hdr        mean and largest |s2c(x) + c2s(x + s2c(x))|\n"
    "                                  over MASK's non-zero voxels, in voxels\n"
    "  affine-nearest MATRIX REF.hdr IN.hdr OUT.hdr\n"
    "                                  IN resampled on REF's grid with nearest\n"
    "                                  neighbour through a flirt -omat matrix (IN\n"
    "                                  millimetres to REF millimetres)\n"
    "  codes-dice CODES A.hdr B.hdr ...  mean pairwise Dice of every label code\n"
    "                                  1..CODES (pairs where it occurs) and the\n"
    "                                  mean over the codes that occur\n"
    "Results are printed as 'key value' lines.\n";

struct Grid {
    int X = 0, Y = 0, Z = 0;
    float vx = 1, vy = 1, vz = 1;
    size_t voxels() const { return static_cast<size_t>(X) * Y * Z; }
};

Grid headerGrid(const std::string &hdr)
{
    const AnalyzeGrid a = ReadAnalyzeGrid(hdr);
    if (a.datatype != 2)
        throw FileError(hdr, "not an unsigned-byte image");
    return Grid{a.x, a.y, a.z, a.vx, a.vy, a.vz};
}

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

Meta readMeta(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw FileError(path, "cannot open");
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
    dims >> m.grid.X >> m.grid.Y >> m.grid.Z;
    std::istringstream spacing(keys["ElementSpacing"]);
    spacing >> m.grid.vx >> m.grid.vy >> m.grid.vz;
    if (m.grid.X <= 0 || m.grid.Y <= 0 || m.grid.Z <= 0)
        throw FileError(path, "no 3D DimSize");
    if (keys["CompressedData"] == "True" ||
        (keys.count("ElementNumberOfChannels") && keys["ElementNumberOfChannels"] != "1"))
        throw FileError(path, "compressed or multi-channel data is not read");
    fs::path data = keys["ElementDataFile"];
    if (data.is_relative())
        data = fs::path(path).parent_path() / data;
    const std::string type = keys["ElementType"];
    const size_t n = m.grid.voxels();
    m.values.resize(n);
    if (type == "MET_UCHAR") {
        const std::vector<char> raw = readBytes(data.string(), n);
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
    writeMetaHeader(argv[1], g, "MET_UCHAR", fs::absolute(ImagePathFromHeader(argv[0])).string());
    return 0;
}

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
        for (size_t k = 0; k < sum.size(); ++k)
            sum[k] += m.values[k];
    }
    std::vector<float> mean(sum.size());
    for (size_t k = 0; k < sum.size(); ++k)
        mean[k] = static_cast<float>(sum[k] / (argc - 1));
    const fs::path out = argv[0];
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
    if (m.grid.X != like.X || m.grid.Y != like.Y || m.grid.Z != like.Z)
        throw FileError(argv[0], "size differs from " + std::string(argv[1]));
    std::vector<unsigned char> bytes(m.values.size());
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
    if (det.grid.X != g.X || det.grid.Y != g.Y || det.grid.Z != g.Z)
        throw FileError(argv[0], "size differs from the mask");
    long long voxels = 0, folded = 0;
    for (size_t k = 0; k < mask.size(); ++k)
        if (mask[k]) {
            ++voxels;
            folded += det.values[k] <= 0.0f;
        }
    std::printf("voxels %lld\nfolded %lld\nshare %.6f\n", voxels, folded,
                voxels ? static_cast<double>(folded) / static_cast<double>(voxels) : 0.0);
    return 0;
}

// Trilinear value of the field at a position in voxels, clamped onto the grid.
Fvector3d sampleField(Fvector3d ***f, double x, double y, double z, int X, int Y, int Z)
{
    x = std::min(std::max(x, 0.0), X - 1.0);
    y = std::min(std::max(y, 0.0), Y - 1.0);
    z = std::min(std::max(z, 0.0), Z - 1.0);
    const int x0 = std::min(static_cast<int>(x), X - 2), y0 = std::min(static_cast<int>(y), Y - 2),
              z0 = std::min(static_cast<int>(z), Z - 2);
    const double fx = x - x0, fy = y - y0, fz = z - z0;
    Fvector3d r = {0, 0, 0};
    for (int c = 0; c < 8; ++c) {
        const int dx = c & 1, dy = (c >> 1) & 1, dz = (c >> 2) & 1;
        const double w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
        const Fvector3d &v = f[z0 + dz][x0 + dx][y0 + dy];
        r.x += static_cast<float>(w * v.x);
        r.y += static_cast<float>(w * v.y);
        r.z += static_cast<float>(w * v.z);
    }
    return r;
}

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
    for (int z = 0; z < g.Z; ++z)
        for (int x = 0; x < g.X; ++x)
            for (int y = 0; y < g.Y; ++y) {
                if (!mask[z][x][y])
                    continue;
                const Fvector3d &d = s2c[z][x][y];
                const Fvector3d back = sampleField(c2s, x + d.x, y + d.y, z + d.z, g.X, g.Y, g.Z);
                const double e = std::sqrt(static_cast<double>((d.x + back.x) * (d.x + back.x) +
                                                               (d.y + back.y) * (d.y + back.y) +
                                                               (d.z + back.z) * (d.z + back.z)));
                sum += e;
                largest = std::max(largest, e);
                ++voxels;
            }
    std::printf("voxels %lld\nmean %.6f\nmax %.6f\n", voxels, voxels ? sum / voxels : 0.0, largest);
    return 0;
}

} // namespace

// The 4 x 4 matrix of a flirt -omat file, row by row.
std::vector<double> readMatrix(const std::string &path)
{
    std::ifstream in(path);
    std::vector<double> m(16);
    for (double &v : m)
        if (!(in >> v))
            throw FileError(path, "not a 4 x 4 matrix");
    return m;
}

// Output voxel (i, j, k) of REF (header axes, the first fastest) takes the
// input voxel nearest to M^-1 (i sx, j sy, k sz): the labels go through the
// same affine map as the aligned volume flirt writes.
int cmdAffineNearest(int argc, char **argv)
{
    if (argc != 4)
        throw std::runtime_error("wants MATRIX REF.hdr IN.hdr OUT.hdr");
    const std::vector<double> m = readMatrix(argv[0]);
    const AnalyzeGrid ref = ReadAnalyzeGrid(argv[1]);
    const AnalyzeGrid in = ReadAnalyzeGrid(argv[2]);
    if (in.datatype != 2)
        throw FileError(argv[2], "not an unsigned-byte image");
    const size_t inVoxels = static_cast<size_t>(in.x) * in.y * in.z;
    const std::vector<char> input = readBytes(ImagePathFromHeader(argv[2]), inVoxels);
    // Inverse of the affine part (3 x 3 by cofactors) and of the translation.
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], k = m[10];
    const double det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
    if (std::fabs(det) < 1e-12)
        throw std::runtime_error("singular matrix");
    const double inv[9] = {(e * k - f * h) / det, (c * h - b * k) / det, (b * f - c * e) / det,
                           (f * g - d * k) / det, (a * k - c * g) / det, (c * d - a * f) / det,
                           (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
    const double t[3] = {m[3], m[7], m[11]};
    std::vector<unsigned char> out(static_cast<size_t>(ref.x) * ref.y * ref.z, 0);
    for (int kz = 0; kz < ref.z; ++kz)
        for (int jy = 0; jy < ref.y; ++jy)
            for (int ix = 0; ix < ref.x; ++ix) {
                const double p[3] = {ix * ref.vx - t[0], jy * ref.vy - t[1], kz * ref.vz - t[2]};
                const double q[3] = {(inv[0] * p[0] + inv[1] * p[1] + inv[2] * p[2]) / in.vx,
                                     (inv[3] * p[0] + inv[4] * p[1] + inv[5] * p[2]) / in.vy,
                                     (inv[6] * p[0] + inv[7] * p[1] + inv[8] * p[2]) / in.vz};
                const long qi = std::lround(q[0]), qj = std::lround(q[1]), qk = std::lround(q[2]);
                if (qi < 0 || qj < 0 || qk < 0 || qi >= in.x || qj >= in.y || qk >= in.z)
                    continue;
                out[(static_cast<size_t>(kz) * ref.y + jy) * ref.x + ix] = static_cast<unsigned char>(
                    input[(static_cast<size_t>(qk) * in.y + qj) * in.x + qi]);
            }
    AnalyzeFileIO io;
    io.CopyHeaderFromAnotherFile(argv[1], argv[3]);
    writeBytes(ImagePathFromHeader(argv[3]), out.data(), out.size());
    return 0;
}

// Mean pairwise Dice per code over every pair of the volumes (one size).
int cmdCodesDice(int argc, char **argv)
{
    if (argc < 3)
        throw std::runtime_error("wants CODES and at least two headers");
    const int codes = std::atoi(argv[0]);
    if (codes < 1 || codes > 255)
        throw std::runtime_error("CODES must be 1 to 255");
    std::vector<std::vector<char>> v;
    Grid g0;
    for (int i = 1; i < argc; ++i) {
        const Grid g = headerGrid(argv[i]);
        if (i == 1)
            g0 = g;
        else if (g.voxels() != g0.voxels())
            throw FileError(argv[i], "size differs from " + std::string(argv[1]));
        v.push_back(readBytes(ImagePathFromHeader(argv[i]), g.voxels()));
    }
    double total = 0.0;
    int present = 0;
    for (int code = 1; code <= codes; ++code) {
        double sum = 0.0;
        int pairs = 0;
        for (size_t a = 0; a < v.size(); ++a)
            for (size_t b = a + 1; b < v.size(); ++b) {
                long long both = 0, na = 0, nb = 0;
                for (size_t x = 0; x < g0.voxels(); ++x) {
                    const bool ia = static_cast<unsigned char>(v[a][x]) == code;
                    const bool ib = static_cast<unsigned char>(v[b][x]) == code;
                    na += ia;
                    nb += ib;
                    both += ia && ib;
                }
                if (na + nb > 0) {
                    sum += 2.0 * static_cast<double>(both) / static_cast<double>(na + nb);
                    ++pairs;
                }
            }
        if (!pairs) { // in no volume: left out of the mean
            std::printf("code%d n/a\n", code);
            continue;
        }
        const double dice = sum / pairs;
        std::printf("code%d %.4f\n", code, dice);
        total += dice;
        ++present;
    }
    if (present)
        std::printf("mean %.4f\n", total / present);
    else
        std::printf("mean n/a\n");
    return 0;
}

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
        if (cmd == "affine-nearest")
            return cmdAffineNearest(argc - 2, argv + 2);
        if (cmd == "codes-dice")
            return cmdCodesDice(argc - 2, argv + 2);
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
