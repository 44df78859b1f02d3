/*
 * Names and checks the files of a group-mean run. One half works on names alone: it recognises
 * output names, lists the files for a given number of subjects and rounds, and finds inputs that
 * share a file with an existing output. The other half opens what is on disk and judges fields and
 * Analyze pairs, returning an empty string for a file that passes and otherwise a message naming
 * the path. The checks go from cheap to costly, first existence and header, then byte counts, and
 * for fields last a scan of the values. They keep no state between calls, and what they find wrong
 * with a file comes back as text for the caller to act on.
 */
#include "AtlasFiles.h"

#include "AnalyzeFileIO.h"
#include "OutputNames.h"
#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace AtlasFiles {

// Swaps the last four characters for ".raw", so "na01_deform.mhd" gives "na01_deform.raw". The
// extension itself is not looked at, and a path shorter than four characters simply gets ".raw"
// appended.
std::string MetaImageData(const std::string &mhdPath)
{
    const std::string stem = mhdPath.size() >= 4 ? mhdPath.substr(0, mhdPath.size() - 4) : mhdPath;
    return stem + ".raw";
}

// The whole name has to match, without any directory part, and case counts. Subject numbers need
// at least two digits: "na01_warped.hdr" and "GR-3.img" are output names, "na1_warped.hdr" and
// "my_GR.img" are not. With linearOutputs the "_linear" pairs count as well. A new output name has
// to be added here and in GroupMeanRunFiles, since neither is derived from the other.
bool IsRunOutputName(const std::string &name, bool linearOutputs)
{
    // Static, so the pattern is compiled on the first call only; InputsOverwrittenByRun calls this
    // once for each directory entry.
    static const std::regex outputs(
        "(na|ma)[0-9]{2,}_warped\\.(hdr|img)"
        "|ma[0-9]{2,}_warped_cbq\\.(hdr|img)"
        "|na[0-9]{2,}_deform\\.(mhd|raw)"
        "|Round_[0-9]+_na[0-9]{2,}_warped_(cbq|seg)\\.img"
        "|GR(-[0-9]+)?\\.(hdr|img)"
        "|InitialMean\\.img|SharpMean_Profile\\.txt"
        "|temp\\.(hdr|img)|Temp2?\\.(mhd|raw)|Temp_warped_(cbq|seg)\\.(hdr|img)");
    static const std::regex linear("na[0-9]{2,}_linear\\.(hdr|img)");
    return std::regex_match(name, outputs) || (linearOutputs && std::regex_match(name, linear));
}

// Returns the offending header paths as the caller gave them, in input order. A subject is listed
// once even if both its header and its image collide.
std::vector<std::string> InputsOverwrittenByRun(const std::vector<std::string> &headers,
                                                const fs::path &workingDirectory, bool linearOutputs)
{
    // Every existing entry of the directory with an output name; a new file
    // of such a name cannot be an input.
    std::vector<fs::path> outputs;
    // The error_code overloads make a directory that cannot be opened or read further end the loop
    // instead of throwing.
    std::error_code ec;
    for (fs::directory_iterator it(workingDirectory, ec), end; !ec && it != end; it.increment(ec))
        if (IsRunOutputName(it->path().filename().string(), linearOutputs))
            outputs.push_back(it->path());

    std::vector<std::string> offending;
    for (const std::string &h : headers) {
        bool hit = false;
        // Either half of the pair is enough: an input whose image alone would be overwritten is
        // reported through its header.
        for (const std::string &file : {h, ImagePathFromHeader(h)}) {
            for (const fs::path &out : outputs) {
                // equivalent compares the files themselves and so sees through hard links, but
                // yields false when the input does not exist. The comparison of resolved paths
                // still catches that case, and makes a relative input absolute first.
                std::error_code e;
                // Same file, through a link or a hard link, or the same name.
                if (fs::equivalent(file, out, e) ||
                    fs::weakly_canonical(fs::absolute(file), e) == fs::weakly_canonical(out, e)) {
                    hit = true;
                    break;
                }
            }
            if (hit)
                break;
        }
        if (hit)
            offending.push_back(h);
    }
    return offending;
}

// The list is worked out from the counts alone, without looking at the disk. For 2 subjects, 1
// round and the plain mean it holds 35 entries: 8 for the subjects, 4 for the round, 3 for the
// group mean and profile, 2 for the mean's node, 6 tree copies, 2 depth correction files and 10
// scratch files. The sharp mean adds 3, a second copy per subject and the initial mean.
std::vector<RunFile> GroupMeanRunFiles(int subjects, int rounds, bool sharpMean)
{
    std::vector<RunFile> files;
    // Subject 0 marks a file listed under no single subject; real subjects count from 1. The last
    // argument tells results from by-products.
    auto add = [&](const std::string &name, const std::string &role, int subject, bool result) {
        files.push_back({name, role, subject, result});
    };
    for (int n = 1; n <= subjects; ++n) {
        add(WarpedImageName(n), "warped_image", n, true);
        add(WarpedHeaderName(n), "warped_header", n, true);
        // Without a round nothing is registered, so no fields are listed.
        if (rounds > 0) {
            add(GroupMeanFieldName(n), "field_metaimage", n, true);
            // The data file the bundled demons program writes beside the field.
            add(MetaImageData(GroupMeanFieldName(n)), "field_data", n, false);
        }
    }
    for (int r = 0; r < rounds; ++r) {
        for (int n = 1; n <= subjects; ++n) {
            add(RoundImageCopyName(r, n), "file", 0, true);
            if (sharpMean)
                add(RoundSecondCopyName(r, n), "file", 0, true);
        }
        add(RoundMeanImageName(r), "file", 0, true);
        add(RoundMeanHeaderName(r), "file", 0, true);
    }
    add(kGroupMeanImageName, "file", 0, true);
    add(kGroupMeanHeaderName, "file", 0, true);
    add(kSharpMeanProfileName, "file", 0, true);
    if (sharpMean)
        add(kInitialMeanImageName, "file", 0, true);

    // The mean as node N + 1 of the tree, the tree rounds' copies, and the
    // tools' scratch files.
    const int mean = subjects + 1;
    add(WarpedImageName(mean), "file", 0, false);
    add(WarpedHeaderName(mean), "file", 0, false);
    // Runs up to and including the mean's node, because the tree has subjects + 1 nodes.
    for (int n = 1; n <= mean; ++n) {
        add(TreeImageName(n), "file", 0, false);
        add(TreeHeaderName(n), "file", 0, false);
    }
    add(DepthCorrectionImageName(mean), "file", 0, false);
    add(DepthCorrectionHeaderName(mean), "file", 0, false);
    for (const char *scratch : {"temp.hdr", "temp.img", "Temp.mhd", "Temp.raw", "Temp2.mhd", "Temp2.raw",
                                "Temp_warped_cbq.hdr", "Temp_warped_cbq.img", "Temp_warped_seg.hdr",
                                "Temp_warped_seg.img"})
        add(scratch, "file", 0, false);
    return files;
}

std::vector<std::string> RunFileNames(const std::vector<RunFile> &files)
{
    std::vector<std::string> names;
    for (const RunFile &f : files)
        names.push_back(f.name);
    return names;
}

namespace {

// Strips "\r" too, so headers with Windows line ends parse the same. The test for npos is needed
// because substr would throw on a string of blanks only.
std::string Trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return std::string();
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string Lower(std::string s)
{
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The components of a field that are NaN or infinite, among count values of
// size bytes each (4: float, 8: double) read from in.
long long NonFiniteValues(std::istream &in, long long count, int size, bool swap)
{
    // Returns -1 when the stream ends or fails before count values were read, so callers test for
    // non-zero first and then for the sign. The stream must already stand at the first value.
    long long bad = 0;
    // 65536 is a multiple of both 4 and 8, so no value is split between two blocks. A float field
    // of 64x64x32 voxels has 1572864 bytes and takes 24 blocks.
    std::vector<unsigned char> buf(1 << 16);
    long long left = count * size;
    while (left > 0) {
        const std::streamsize n = static_cast<std::streamsize>(std::min<long long>(left, buf.size()));
        in.read(reinterpret_cast<char *>(buf.data()), n);
        if (in.gcount() != n)
            return -1;
        for (std::streamsize e = 0; e + size <= n; e += size) {
            unsigned char b[8];
            std::memcpy(b, buf.data() + e, static_cast<size_t>(size));
            if (swap)
                std::reverse(b, b + size);
            if (size == 4) {
                float v;
                std::memcpy(&v, b, 4);
                bad += std::isfinite(v) ? 0 : 1;
            } else {
                double v;
                std::memcpy(&v, b, 8);
                bad += std::isfinite(v) ? 0 : 1;
            }
        }
        left -= n;
    }
    return bad;
}

std::string SizeProblem(const std::string &path, unsigned long long have, unsigned long long need)
{
    return path + " is short: " + std::to_string(have) + " of " + std::to_string(need) + " bytes";
}

} // namespace

// voxels is the voxel count of the images, against which the product of the three sizes is
// compared. An empty result means that no problem was found; for compressed data and slice lists
// that covers the header only.
std::string MetaImageFieldProblem(const std::string &path, long long voxels)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return path + ": missing or unreadable";
    std::map<std::string, std::string> keys;
    std::string line, dataFile;
    std::streampos dataStart = 0;
    // Reads "key = value" lines up to ElementDataFile, which has to come last because with LOCAL
    // the binary data starts right after it. Blank lines are skipped, and a repeated key keeps its
    // last value.
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (Trim(line).empty())
                continue;
            return path + ": not a MetaImage header (line '" + Trim(line).substr(0, 60) + "')";
        }
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        keys[key] = value;
        if (key == "ElementDataFile") {
            dataFile = value;
            // Taken just after the line was consumed, so it is the offset of the first data byte
            // when the data is LOCAL.
            dataStart = in.tellg();
            break;
        }
        // Bounds the parsing of a file that has "=" in its lines but is no header.
        if (keys.size() > 200)
            return path + ": not a MetaImage header";
    }
    if (dataFile.empty())
        return path + ": not a MetaImage header (no ElementDataFile)";
    if (Trim(keys["NDims"]) != "3")
        return path + ": not a 3D field (NDims " + (keys.count("NDims") ? keys["NDims"] : std::string("missing")) +
               ")";
    long long dims[3] = {0, 0, 0};
    {
        std::istringstream ds(keys["DimSize"]);
        if (!(ds >> dims[0] >> dims[1] >> dims[2]) || dims[0] < 1 || dims[1] < 1 || dims[2] < 1)
            return path + ": no valid DimSize ('" + keys["DimSize"] + "')";
    }
    if (dims[0] * dims[1] * dims[2] != voxels)
        return path + ": the field has " + std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" +
               std::to_string(dims[2]) + " voxels, the images " + std::to_string(voxels);
    const std::string channels = keys.count("ElementNumberOfChannels") ? keys["ElementNumberOfChannels"] : "1";
    if (Trim(channels) != "3")
        return path + ": not a displacement field (" + channels + " components per voxel, need 3)";
    const std::string type = keys["ElementType"];
    // Size 0 stands for every other component type and is refused below.
    const int size = type == "MET_FLOAT" ? 4 : type == "MET_DOUBLE" ? 8 : 0;
    if (size == 0)
        return path + ": components of type '" + type + "' (need MET_FLOAT or MET_DOUBLE)";
    const std::string compressed = Lower(keys.count("CompressedData") ? keys["CompressedData"] : "false");
    // The stored length of compressed data says nothing about the voxel count, so neither size nor
    // values are checked.
    if (compressed == "true")
        return std::string();
    // BinaryDataByteOrderMSB wins over ElementByteOrderMSB; with neither, the data counts as
    // little-endian. Swapping on "true" suits a little-endian host.
    const std::string msb =
        Lower(keys.count("BinaryDataByteOrderMSB") ? keys["BinaryDataByteOrderMSB"]
                                                   : (keys.count("ElementByteOrderMSB") ? keys["ElementByteOrderMSB"]
                                                                                         : "false"));
    const bool swap = msb == "true";
    const long long values = voxels * 3;
    const unsigned long long need = static_cast<unsigned long long>(values) * static_cast<unsigned long long>(size);
    std::error_code ec;
    if (dataFile == "LOCAL") {
        const unsigned long long total = fs::file_size(path, ec);
        // The header shares the file with the data, so its bytes are subtracted before comparing.
        const unsigned long long have = ec ? 0 : total - static_cast<unsigned long long>(dataStart);
        if (have < need)
            return path + ": the data is short: " + std::to_string(have) + " of " + std::to_string(need) + " bytes";
        in.clear();
        in.seekg(dataStart);
        const long long bad = NonFiniteValues(in, values, size, swap);
        if (bad != 0)
            return path + ": " + (bad < 0 ? std::string("cannot read its data")
                                          : std::to_string(bad) + " of " + std::to_string(values) +
                                                " field components are not finite (NaN or infinite)");
        return std::string();
    }
    if (dataFile.find('%') != std::string::npos || dataFile.rfind("LIST", 0) == 0)
        return std::string(); // a list of slice files: left to the reader
    fs::path data(dataFile);
    // A relative data file is looked up beside the header, not in the working directory.
    if (data.is_relative())
        data = fs::path(path).parent_path() / data;
    const unsigned long long have = fs::file_size(data, ec);
    // Has to come before the comparison: on an error file_size returns the largest possible value,
    // which would pass as long enough.
    if (ec)
        return path + ": its data file " + dataFile + " is missing";
    if (have < need)
        return path + ": its data file " + SizeProblem(dataFile, have, need);
    std::ifstream din(data, std::ios::binary);
    const long long bad = NonFiniteValues(din, values, size, swap);
    if (bad != 0)
        return path + ": " + (bad < 0 ? "cannot read its data file " + dataFile
                                      : std::to_string(bad) + " of " + std::to_string(values) +
                                            " field components are not finite (NaN or infinite)");
    return std::string();
}

// Checks that header and image exist and that the image holds at least the bytes the header
// promises. A longer image is accepted, and voxel values are not examined.
std::string AnalyzePairProblem(const std::string &headerPath)
{
    std::error_code ec;
    const unsigned long long hsize = fs::file_size(headerPath, ec);
    if (ec)
        return headerPath + ": missing";
    if (hsize < sizeof(dsr))
        return SizeProblem(headerPath, hsize, sizeof(dsr));
    dsr h{};
    {
        std::ifstream in(headerPath, std::ios::binary);
        in.read(reinterpret_cast<char *>(&h), sizeof h);
        if (!in)
            return headerPath + ": cannot be read";
    }
    // Works on unsigned values so that the right shift brings in no sign bits. A dimension of 256
    // in the other byte order reads as 1 and becomes 256 again.
    auto swap16 = [](int16_t v) { return static_cast<int16_t>((static_cast<uint16_t>(v) >> 8) | (static_cast<uint16_t>(v) << 8)); };
    bool swapped = false;
    // The header's own length field reveals the byte order. 348 written in the other order reads
    // as 1543569408; reversing its four bytes gives 348 back, and from then on the 16-bit fields
    // are swapped too.
    if (h.hk.sizeof_hdr != 348) {
        int32_t v = h.hk.sizeof_hdr;
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        std::reverse(b, b + 4);
        std::memcpy(&v, b, 4);
        if (v != 348)
            return headerPath + ": not an Analyze header";
        swapped = true;
    }
    // Three 16-bit dimensions multiply to less than 2^45, so the product cannot overflow.
    long long count = 1;
    for (int a = 1; a <= 3; ++a) {
        const int16_t d = swapped ? swap16(h.dime.dim[a]) : h.dime.dim[a];
        if (d < 1)
            return headerPath + ": dimension " + std::to_string(a) + " is " + std::to_string(d);
        count *= d;
    }
    const int16_t bits = swapped ? swap16(h.dime.bitpix) : h.dime.bitpix;
    // Whole bytes only, since the size below is formed with bits / 8, which would be 0 for 1-bit
    // images.
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64)
        return headerPath + ": " + std::to_string(bits) + " bits per voxel";
    const std::string image = ImagePathFromHeader(headerPath);
    const unsigned long long need = static_cast<unsigned long long>(count) * static_cast<unsigned long long>(bits / 8);
    const unsigned long long have = fs::file_size(image, ec);
    if (ec)
        return image + ": missing";
    if (have < need)
        return SizeProblem(image, have, need);
    return std::string();
}

// A raw field has no header to describe it, so its length must match exactly, neither shorter nor
// longer: 64x64x32 voxels need 64 * 64 * 32 * 3 * 4 = 1572864 bytes. The values are read as floats
// in the host's byte order.
std::string RawFieldProblem(const std::string &path, int X, int Y, int Z)
{
    std::error_code ec;
    const unsigned long long have = fs::file_size(path, ec);
    if (ec)
        return path + ": missing";
    // The cast on the first factor carries the whole product in 64 bits; as int it could overflow
    // for large images.
    const unsigned long long need = static_cast<unsigned long long>(X) * Y * Z * 3 * sizeof(float);
    if (have < need)
        return SizeProblem(path, have, need);
    if (have > need)
        return path + " holds " + std::to_string(have) + " bytes, a field of the images' size " +
               std::to_string(need);
    std::ifstream in(path, std::ios::binary);
    const long long values = static_cast<long long>(X) * Y * Z * 3;
    const long long bad = NonFiniteValues(in, values, 4, false);
    if (bad != 0)
        return path + ": " + (bad < 0 ? std::string("cannot be read")
                                      : std::to_string(bad) + " of " + std::to_string(values) +
                                            " field components are not finite (NaN or infinite)");
    return std::string();
}

} // namespace AtlasFiles
