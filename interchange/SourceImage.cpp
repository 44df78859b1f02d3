/*
 * Reads one image file, NIfTI or Analyze, into a SourceImage. ReadSourceImage is the entry: it
 * checks the name, turns an .img name into its header's, makes sure the header can be opened, and
 * then picks the reader. The Analyze reader checks the header field by field and compares the data
 * file's size with it before loading any voxel, so a header-only call finds the same mismatches.
 */
#include "SourceImage.h"

#include "AnalyzeFileIO.h"
#include "NiftiFiles.h"
#include "common.h"
#include "errors.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The length test must come first: the sizes are unsigned, and the subtraction would wrap for a
// string shorter than the suffix.
bool EndsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Num(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// The workbench's own volumes: an Analyze 7.5 header in the machine's byte
// order and X*Y*Z unsigned bytes, the header's first dimension fastest.
SourceImage ReadAnalyzeImage(const std::string &headerPath, bool withData)
{
    AnalyzeFileIO io;
    dsr hdr;
    try {
        io.ReadHeaderFile(headerPath.c_str(), &hdr);
    } catch (const FileError &e) {
        throw InputError(headerPath + ": cannot read the header (" + e.systemText() + ")");
    }
    // The size field doubles as a byte-order test: 348 written in the other order reads as
    // 1543569408.
    if (hdr.hk.sizeof_hdr != 348)
        throw InputError(headerPath + ": not an Analyze 7.5 or NIfTI header (or one written in the other byte order)");
    int x = 0, y = 0, z = 0, type = 0;
    float vx = 0, vy = 0, vz = 0;
    io.GetImageSize(&hdr, &x, &y, &z);
    io.GetImageResolution(&hdr, &vx, &vy, &vz);
    io.GetImageType(&hdr, &type);
    const int n[3] = {x, y, z};
    const float v[3] = {vx, vy, vz};
    static const char *axis[3] = {"first", "second", "third"};
    for (int a = 0; a < 3; ++a) {
        if (n[a] < 2)
            throw InputError(headerPath + ": the header gives " + std::to_string(n[a]) + " voxels along the " +
                             axis[a] + " axis; a 3D volume is needed");
        if (!std::isfinite(v[a]) || v[a] <= 0.0f)
            throw InputError(headerPath + ": the header gives voxel size " + Num(v[a]) + " along the " + axis[a] +
                             " axis (zero, negative or not a number)");
        if (v[a] < kMinVoxelMm || v[a] > kMaxVoxelMm)
            throw InputError(headerPath + ": the header gives voxel size " + Num(v[a]) + " mm along the " + axis[a] +
                             " axis (outside " + Num(kMinVoxelMm) + " to " + Num(kMaxVoxelMm) + " mm)");
    }
    // dim[0] is the number of dimensions, so dim[4] counts only when that is at least 4. A fourth
    // dimension of length 1 is still one volume and is accepted.
    if (hdr.dime.dim[0] >= 4 && hdr.dime.dim[4] > 1)
        throw InputError(headerPath + ": holds " + std::to_string(hdr.dime.dim[4]) +
                         " volumes (a 4D image); give one 3D volume");
    if (type != 2)
        throw InputError(headerPath + ": Analyze data type " + std::to_string(type) +
                         " is not read; Analyze images must hold unsigned bytes (type 2). Convert other types to "
                         "NIfTI first");

    SourceImage img;
    img.path = headerPath;
    img.format = "Analyze 7.5";
    img.size = {x, y, z};
    img.toWorld = WorkbenchAxes({v[0], v[1], v[2]});
    img.orientationSource = "analyze";
    img.integerData = true;

    const std::string imagePath = ImagePathFromHeader(headerPath);
    std::error_code ec;
    const auto bytes = fs::file_size(imagePath, ec);
    if (ec)
        throw InputError(imagePath + ": cannot read the image file (" + ec.message() + ")");
    // The match must be exact, so a longer file is refused too. A 256 x 256 x 128 header needs
    // 8388608 bytes, one per voxel.
    if (bytes != img.count())
        throw InputError(imagePath + ": the image file has " + std::to_string(bytes) + " bytes, its header asks for " +
                         std::to_string(img.count()));
    // Without data, values stays empty although size and toWorld are filled in.
    if (!withData)
        return img;
    std::vector<unsigned char> raw(img.count());
    FileHandle f(imagePath.c_str(), "rb");
    f.readExactly(raw.data(), raw.size());
    img.values.assign(raw.begin(), raw.end());
    return img;
}

} // namespace

// World x grows to the right while the first axis runs to the left, hence the minus sign: with 2
// mm voxels, index 3 adds -6 mm to x. Entries not set here keep Affine's defaults.
Affine WorkbenchAxes(const std::array<double, 3> &voxelSize)
{
    Affine a;
    a.m[0][0] = -voxelSize[0];
    a.m[1][1] = voxelSize[1];
    a.m[2][2] = voxelSize[2];
    return a;
}

// The comparison is case-sensitive, so a name ending in ".NII" does not count.
bool HasNiftiExtension(const std::string &path)
{
    return EndsWith(path, ".nii") || EndsWith(path, ".nii.gz");
}

bool IsImagePath(const std::string &path)
{
    return HasNiftiExtension(path) || EndsWith(path, ".hdr") || EndsWith(path, ".img");
}

// Removes one known ending as a whole: "scan.v2.nii.gz" gives "scan.v2", where the library's
// stem() would leave "scan.v2.nii". A name with no known ending is returned unchanged.
std::string ImageStem(const std::string &path)
{
    std::string name = fs::path(path).filename().string();
    for (const char *ext : {".nii.gz", ".nii", ".hdr", ".img"})
        if (EndsWith(name, ext))
            return name.substr(0, name.size() - std::strlen(ext));
    return name;
}

SourceImage ReadSourceImage(const std::string &path, bool withData)
{
    if (!IsImagePath(path))
        throw InputError(path + ": not a NIfTI (.nii, .nii.gz) or Analyze (.hdr) image name");
    std::string header = path;
    if (EndsWith(path, ".img"))
        header = path.substr(0, path.size() - 4) + ".hdr";
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path cannot be examined;
    // directories are refused here as well.
    if (!fs::is_regular_file(header, ec))
        throw InputError(header + ": no such file");
    {
        std::ifstream probe(header, std::ios::binary);
        if (!probe)
            throw InputError(header + ": cannot be opened for reading");
    }
    // An .hdr name may belong to a NIfTI pair or to Analyze, so the pair test has to run before
    // Analyze is assumed.
    if (HasNiftiExtension(header) || IsNiftiPairHeader(header))
        return ReadNiftiImage(header, withData);
    return ReadAnalyzeImage(header, withData);
}
