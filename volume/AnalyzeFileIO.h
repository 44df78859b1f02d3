// Analyze 7.5 headers: read for image size and voxel size, written next to
// the raw volumes the engines produce. Little-endian, 348 bytes.
#pragma once

#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct header_key {
    int32_t sizeof_hdr;
    char data_type[10];
    char db_name[18];
    int32_t extents;
    int16_t session_error;
    char regular;
    char hkey_un0;
};

struct image_dimension {
    int16_t dim[8];
    char vox_units[4];
    char cal_units[8];
    int16_t unused1;
    int16_t datatype;
    int16_t bitpix;
    int16_t dim_un0;
    float pixdim[8];
    float vox_offset;
    float funused1;
    float funused2;
    float funused3;
    float cal_max;
    float cal_min;
    float compressed;
    float verified;
    int32_t glmax;
    int32_t glmin;
};

struct data_history {
    char descrip[80];
    char aux_file[24];
    char orient;
    char originator[10];
    char generated[10];
    char scannum[10];
    char patient_id[10];
    char exp_date[10];
    char exp_time[10];
    char hist_un0[3];
    int32_t views;
    int32_t vols_added;
    int32_t start_field;
    int32_t field_skip;
    int32_t omax;
    int32_t omin;
    int32_t smax;
    int32_t smin;
};

struct dsr {
    header_key hk;
    image_dimension dime;
    data_history hist;
};
#pragma pack(pop)

static_assert(sizeof(dsr) == 348, "Analyze header must be 348 bytes");

class AnalyzeFileIO {
public:
    AnalyzeFileIO();

    // Reads 348 bytes through the checked opener; throws FileError when the
    // file cannot be opened or is shorter than a header.
    void ReadHeaderFile(const char *path, dsr *hdr);
    void GetImageSize(const dsr *hdr, int *x, int *y, int *z) const;
    void GetImageResolution(const dsr *hdr, float *x, float *y, float *z) const;
    void GetImageType(const dsr *hdr, int *type) const;

    // 1 on success, 0 for an unknown type name or an uncreatable file
    // ("unable to create: %s\n" on standard output).
    int WriteHeaderFile(const char *path, const char *typeName, int x, int y, int z,
                        float vx, float vy, float vz);
    // Writes a header with the source's size, voxel size and data type.
    void CopyHeaderFromAnotherFile(const char *source, const char *target);
    // Fills hdr for the type name, sizes and voxel sizes; false for an unknown type name.
    bool MakeHeader(dsr &hdr, const char *typeName, int x, int y, int z, float vx, float vy, float vz) const;

    // Data-type tables: index 0 "UNKNOWN", 1 "BINARY" ... 8 "RGB"; code 2^(i-1).
    static constexpr int kTypeCount = 9;
    const char *typeName(int index) const { return names_[index]; }
    int typeBits(int index) const { return bits_[index]; }

private:
    dsr scratch_;
    char names_[kTypeCount][12];
    int bits_[kTypeCount];
};

// Writes an unsigned-byte volume as an Analyze pair: header (type "CHAR") and
// the image beside it (the header path with ".img" for its last four
// characters). Both are written completely under temporary names before
// either is renamed into place, so a failure leaves neither file behind (and
// any earlier pair of those names as it was). Throws FileError.
void WriteAnalyzeVolume(const std::string &header, unsigned char ***v, int X, int Y, int Z, float vx, float vy,
                        float vz);

// A header's image size, voxel size and data type.
struct AnalyzeGrid {
    int x = 0, y = 0, z = 0;
    float vx = 0, vy = 0, vz = 0;
    int datatype = 0; // the header's data type code (2: unsigned bytes)
};

// Reads them from a header file; throws FileError as ReadHeaderFile does.
AnalyzeGrid ReadAnalyzeGrid(const std::string &headerPath);
