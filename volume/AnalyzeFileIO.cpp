/*
 * Reads and builds Analyze headers, and writes unsigned-byte volumes with their header. The
 * constructor fills a table in which index i stands for type code 1 << (i - 1); MakeHeader uses it
 * to go from name to code, and CopyHeaderFromAnotherFile to go back. Headers are read and written
 * as raw structures in machine byte order, without conversion.
 */
#include "AnalyzeFileIO.h"

#include "FileReplace.h"
#include "common.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

AnalyzeFileIO::AnalyzeFileIO()
{
    static const char *const kNames[kTypeCount] = {"UNKNOWN", "BINARY", "CHAR",    "SHORT", "INT",
                                                   "FLOAT",   "COMPLEX", "DOUBLE", "RGB"};
    // Runs parallel to kNames, so the two lists must keep the same order: index 5 is "FLOAT" with
    // 32 bits.
    static const int kBits[kTypeCount] = {0, 1, 8, 16, 32, 32, 64, 64, 24};
    std::memset(&scratch_, 0, sizeof scratch_);
    std::memset(names_, 0, sizeof names_);
    for (int i = 0; i < kTypeCount; ++i) {
        // Copying at most one character less than the entry holds leaves its last byte at the zero
        // set by memset, so the name stays terminated.
        std::strncpy(names_[i], kNames[i], sizeof names_[i] - 1);
        bits_[i] = kBits[i];
    }
}

void AnalyzeFileIO::ReadHeaderFile(const char *path, dsr *hdr)
{
    FileHandle f(path, "rb");
    // Copies the bytes straight into the packed structure, whose size is fixed at 348. The size
    // field is not examined; ReadAnalyze does that itself to detect the byte order.
    f.readExactly(hdr, sizeof(dsr));
}

void AnalyzeFileIO::GetImageSize(const dsr *hdr, int *x, int *y, int *z) const
{
    *x = hdr->dime.dim[1];
    *y = hdr->dime.dim[2];
    *z = hdr->dime.dim[3];
}

void AnalyzeFileIO::GetImageResolution(const dsr *hdr, float *x, float *y, float *z) const
{
    *x = hdr->dime.pixdim[1];
    *y = hdr->dime.pixdim[2];
    *z = hdr->dime.pixdim[3];
}

AnalyzeGrid ReadAnalyzeGrid(const std::string &headerPath)
{
    AnalyzeFileIO io;
    // Needs no initial value: the read either fills the whole structure or throws.
    dsr hdr;
    io.ReadHeaderFile(headerPath.c_str(), &hdr);
    AnalyzeGrid g;
    io.GetImageSize(&hdr, &g.x, &g.y, &g.z);
    io.GetImageResolution(&hdr, &g.vx, &g.vy, &g.vz);
    io.GetImageType(&hdr, &g.datatype);
    return g;
}

void AnalyzeFileIO::GetImageType(const dsr *hdr, int *type) const
{
    *type = hdr->dime.datatype;
}

bool AnalyzeFileIO::MakeHeader(dsr &hdr, const char *typeName, int x, int y, int z, float vx, float vy,
                               float vz) const
{
    std::memset(&hdr, 0, sizeof hdr);
    // -1 marks "no match yet", as no table entry yields it. On failure hdr has still been cleared
    // and holds this mark.
    hdr.dime.datatype = -1;
    // Starts at 1, so "UNKNOWN" is refused like a name not in the table. "SHORT" is found at i =
    // 3, giving code 1 << 2 = 4 and 16 bits.
    for (int i = 1; i < kTypeCount; ++i) {
        if (std::strcmp(typeName, names_[i]) == 0) {
            hdr.dime.datatype = static_cast<int16_t>(1 << (i - 1));
            hdr.dime.bitpix = static_cast<int16_t>(bits_[i]);
            break;
        }
    }
    if (hdr.dime.datatype == -1)
        return false;

    hdr.hk.sizeof_hdr = 348;
    hdr.hk.regular = 'r';
    hdr.dime.dim[0] = 4;
    hdr.dime.dim[1] = static_cast<int16_t>(x);
    hdr.dime.dim[2] = static_cast<int16_t>(y);
    hdr.dime.dim[3] = static_cast<int16_t>(z);
    hdr.dime.dim[4] = 1;
    std::strcpy(hdr.dime.vox_units, " ");
    std::strcpy(hdr.dime.cal_units, " ");
    hdr.dime.pixdim[1] = vx;
    hdr.dime.pixdim[2] = vy;
    hdr.dime.pixdim[3] = vz;
    return true;
}

int AnalyzeFileIO::WriteHeaderFile(const char *path, const char *typeName, int x, int y, int z,
                                   float vx, float vy, float vz)
{
    dsr hdr;
    // An unknown type name returns before the path is touched and prints nothing; only a failed
    // write prints the message.
    if (!MakeHeader(hdr, typeName, x, y, z, vx, vy, vz))
        return 0;
    // Written whole under a temporary name and renamed into place: a header
    // that did not reach the disk whole never appears.
    try {
        WriteFileWhole(path, &hdr, sizeof hdr);
    } catch (const FileError &) {
        std::printf("unable to create: %s\n", path);
        return 0;
    }
    return 1;
}

void AnalyzeFileIO::CopyHeaderFromAnotherFile(const char *source, const char *target)
{
    ReadHeaderFile(source, &scratch_);
    const char *name = nullptr;
    for (int i = 1; i < kTypeCount; ++i) {
        // Turns the code back into a name: 16 matches at i = 5, "FLOAT". Codes that are not a
        // single power of two from 1 to 128 match nothing, and the target is then not written.
        if ((1 << (i - 1)) == scratch_.dime.datatype) {
            name = names_[i];
            break;
        }
    }
    if (!name)
        return;
    // The header is rebuilt from these values, so other source fields, such as the description, do
    // not reach the target.
    WriteHeaderFile(target, name, scratch_.dime.dim[1], scratch_.dime.dim[2], scratch_.dime.dim[3],
                    scratch_.dime.pixdim[1], scratch_.dime.pixdim[2], scratch_.dime.pixdim[3]);
}

void WriteAnalyzeVolume(const std::string &header, unsigned char ***v, int X, int Y, int Z, float vx, float vy,
                        float vz)
{
    AnalyzeFileIO io;
    dsr hdr;
    // "CHAR" is in the table, so this call succeeds; it sets 8 bits per voxel, matching the single
    // bytes written below.
    io.MakeHeader(hdr, "CHAR", X, Y, Z, vx, vy, vz);
    PendingFile image(ImagePathFromHeader(header));
    for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
            image.write(v[k][i], static_cast<size_t>(Y));
    PendingFile head(header);
    head.write(&hdr, sizeof hdr);
    // Both files are closed before the first commit, so an error in closing either one stops the
    // function before a rename. The image is committed first, so its new header does not appear
    // ahead of it.
    image.close();
    head.close();
    image.commit();
    head.commit();
}
