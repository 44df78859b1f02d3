// Raw 8-bit volume files and deformation-field files: byte layout, headers,
// round trips and the failures of reading and writing.
#include "common.h"
#include "errors.h"
#include "mvcd.h"

#include "TempDir.h"
#include "VolumeTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 2 x 3 x 4 (X x Y x Z): non-square in-plane so that a swapped axis shows.
constexpr int kX = 2, kY = 3, kZ = 4;

// Position of voxel (k, i, j) in a file's data: slices vary slowest, then rows along X, then
// columns along Y. With the default sizes (1, 0, 1) gives (1 * 2 + 0) * 3 + 1 = 7. Volumes of
// another size must pass both X and Y, or the defaults give wrong positions.
size_t Offset(int k, int i, int j, int X = kX, int Y = kY) { return (static_cast<size_t>(k) * X + i) * Y + j; }

// Each component follows its own formula, so swapped components or shifted records show: n = 7
// gives {7.25, -7.5, 10.5}. At the sizes used here the values are exact in a float, which lets the
// checks compare with == and no tolerance.
Fvector3d RecordFor(size_t n)
{
    return {static_cast<float>(n) + 0.25f, -static_cast<float>(n) - 0.5f, static_cast<float>(n) * 1.5f};
}

// Voxel and record number are tied together through Offset here and in ExpectField, so both must
// be called with the same X and Y.
void FillField(Fvector3d ***f, int X, int Y, int Z)
{
    for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
            for (int j = 0; j < Y; ++j)
                f[k][i][j] = RecordFor(Offset(k, i, j, X, Y));
}

// Builds the expected data by counting records from 0, without Offset, so that comparing it with a
// written file checks the voxel order independently. A record is three 4-byte floats, x, y and z
// at +0, +4 and +8.
std::vector<unsigned char> FieldBytes(int X, int Y, int Z)
{
    std::vector<unsigned char> bytes(12 * static_cast<size_t>(X) * Y * Z);
    for (size_t n = 0; n < bytes.size() / 12; ++n) {
        Fvector3d r = RecordFor(n);
        PutValue(bytes, 12 * n, r.x);
        PutValue(bytes, 12 * n + 4, r.y);
        PutValue(bytes, 12 * n + 8, r.z);
    }
    return bytes;
}

// ASSERT_EQ leaves only this helper at the first mismatch, which keeps the log short; the calling
// test carries on after it.
void ExpectField(Fvector3d ***f, int X, int Y, int Z)
{
    for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
            for (int j = 0; j < Y; ++j) {
                Fvector3d want = RecordFor(Offset(k, i, j, X, Y));
                ASSERT_EQ(f[k][i][j].x, want.x) << k << "," << i << "," << j;
                ASSERT_EQ(f[k][i][j].y, want.y) << k << "," << i << "," << j;
                ASSERT_EQ(f[k][i][j].z, want.z) << k << "," << i << "," << j;
            }
}

} // namespace

TEST(VolumeFile, WriteLaysBytesOutSliceRowColumn)
{
    TempDir dir;
    // The allocator takes X, Y, Z but the wrapper takes Z and then X. All of them are ints, so a
    // swapped pair would still compile.
    UCVolume v(UCalloc3d(kX, kY, kZ), kZ, kX);
    // Values run from 100 to 123: they fit a byte, and none is 0, so a voxel that was not written
    // cannot pass for a written one.
    for (int k = 0; k < kZ; ++k)
        for (int i = 0; i < kX; ++i)
            for (int j = 0; j < kY; ++j)
                v[k][i][j] = static_cast<unsigned char>(100 + Offset(k, i, j));
    const std::string path = dir.file("v.img");
    WriteUCImg(path.c_str(), v, kX, kY, kZ);

    std::vector<unsigned char> bytes = ReadBytes(path);
    // Must be an ASSERT, since the lines below index up to byte 23.
    ASSERT_EQ(bytes.size(), 24u);
    // Worked out by hand rather than through Offset: slice 1 starts at byte 2 * 3 = 6, and column
    // 1 of its row 0 is byte 7.
    EXPECT_EQ(bytes[7], v[1][0][1]);
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(bytes[n], 100 + n) << "byte " << n;
}

TEST(VolumeFile, ReadPlacesByteAtOffsetIntoItsVoxel)
{
    TempDir dir;
    const std::string path = dir.file("v.img");
    // 24 bytes holding 200 to 223, which stays below the 255 limit of a byte.
    std::vector<unsigned char> bytes(kX * kY * kZ);
    for (size_t n = 0; n < bytes.size(); ++n)
        bytes[n] = static_cast<unsigned char>(200 + n);
    WriteBytes(path, bytes);

    UCVolume v(UCalloc3d(kX, kY, kZ), kZ, kX);
    ReadUCImg(path.c_str(), v, kX, kY, kZ);
    for (int k = 0; k < kZ; ++k)
        for (int i = 0; i < kX; ++i)
            for (int j = 0; j < kY; ++j)
                EXPECT_EQ(v[k][i][j], bytes[Offset(k, i, j)]) << k << "," << i << "," << j;
}

TEST(VolumeFile, RoundTripKeepsEveryByteValue)
{
    TempDir dir;
    const int X = 16, Y = 16, Z = 1; // 256 voxels: every byte value once
    UCVolume v(UCalloc3d(X, Y, Z), Z, X);
    // Values fall as the position rises. The set includes 0, 10 and 13, which text handling of the
    // file could alter.
    for (int i = 0; i < X; ++i)
        for (int j = 0; j < Y; ++j)
            v[0][i][j] = static_cast<unsigned char>(255 - (i * Y + j));
    const std::string path = dir.file("all.img");
    WriteUCImg(path.c_str(), v, X, Y, Z);
    // A second volume is read into, so the values can only match if they came through the file.
    UCVolume back(UCalloc3d(X, Y, Z), Z, X);
    ReadUCImg(path.c_str(), back, X, Y, Z);
    for (int i = 0; i < X; ++i)
        for (int j = 0; j < Y; ++j)
            EXPECT_EQ(back[0][i][j], v[0][i][j]);
}

TEST(FieldFile, WithoutHeaderIsTwelveBytesPerVoxelInVoxelOrder)
{
    TempDir dir;
    FieldVolume f(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    FillField(f, kX, kY, kZ);
    const std::string path = dir.file("f.Subj2Common");
    WriteDeformationField(path.c_str(), f, kX, kY, kZ, false);
    // Comparing whole vectors also checks the length, 24 * 12 = 288 bytes, so a stray header would
    // fail here.
    EXPECT_EQ(ReadBytes(path), FieldBytes(kX, kY, kZ));
}

TEST(FieldFile, WithHeaderStartsWithXThenZ)
{
    TempDir dir;
    FieldVolume f(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    FillField(f, kX, kY, kZ);
    const std::string path = dir.file("f.hdrfield");
    WriteDeformationField(path.c_str(), f, kX, kY, kZ, true);
    std::vector<unsigned char> bytes = ReadBytes(path);
    // 288 bytes of records plus two 4-byte integers make 296.
    ASSERT_EQ(bytes.size(), 12u * kX * kY * kZ + 8);
    // The header holds X and Z but not Y. As 2, 3 and 4 all differ, a wrong size or order in
    // either slot is caught.
    EXPECT_EQ(ValueAt<int32_t>(bytes, 0), kX);
    EXPECT_EQ(ValueAt<int32_t>(bytes, 4), kZ);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 8, bytes.end()), FieldBytes(kX, kY, kZ));
}

TEST(FieldFile, ReadWithoutHeaderFillsEveryRecord)
{
    TempDir dir;
    const std::string path = dir.file("f.Common2Subj");
    WriteBytes(path, FieldBytes(kX, kY, kZ));
    FieldVolume f(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    // Capturing stdout shows that a read without a header prints nothing, in contrast to the read
    // with one.
    testing::internal::CaptureStdout();
    ReadDeformationField(path.c_str(), f, kX, kY, kZ, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ExpectField(f, kX, kY, kZ);
}

TEST(FieldFile, ReadWithHeaderPrintsItButTakesSizesFromCaller)
{
    TempDir dir;
    const std::string path = dir.file("f.hdrfield");
    std::vector<unsigned char> bytes(8);
    PutValue<int32_t>(bytes, 0, 256); // deliberately not the sizes of the data
    PutValue<int32_t>(bytes, 4, 124);
    std::vector<unsigned char> data = FieldBytes(kX, kY, kZ);
    bytes.insert(bytes.end(), data.begin(), data.end());
    WriteBytes(path, bytes);

    FieldVolume f(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    testing::internal::CaptureStdout();
    ReadDeformationField(path.c_str(), f, kX, kY, kZ, true);
    // The printed numbers come from the file, while the field check below passes only if the
    // caller's 2 x 3 x 4 governed the read.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "image_size=256 z_size=124\n");
    ExpectField(f, kX, kY, kZ);
}

TEST(FieldFile, RoundTripsWithAndWithoutHeader)
{
    TempDir dir;
    // Three different sizes again, and not the defaults, so X and Y are passed to Offset
    // explicitly.
    const int X = 3, Y = 5, Z = 2;
    FieldVolume f(Fvector3dalloc3d(X, Y, Z), Z, X);
    FillField(f, X, Y, Z);
    // The last voxel, record (1 * 3 + 2) * 5 + 4 = 29 of 0 to 29, gets values that are easily
    // lost: negative zero, a tiny number and one close to the lowest float.
    f[1][2][4] = {-0.0f, 1e-30f, -3.4e38f};
    for (bool header : {false, true}) {
        SCOPED_TRACE(header ? "header" : "no header");
        const std::string path = dir.file(header ? "h.fld" : "n.fld");
        WriteDeformationField(path.c_str(), f, X, Y, Z, header);
        FieldVolume back(Fvector3dalloc3d(X, Y, Z), Z, X);
        testing::internal::CaptureStdout();
        ReadDeformationField(path.c_str(), back, X, Y, Z, header);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, header ? "image_size=3 z_size=2\n" : "");
        // Compared as bytes because -0.0f == 0.0f is true, so EXPECT_EQ would miss a lost sign.
        EXPECT_EQ(std::memcmp(&back[1][2][4], &f[1][2][4], sizeof(Fvector3d)), 0);
        // Puts the formula's value back in the special voxel, already checked above, so that
        // ExpectField can run over the whole field.
        back[1][2][4] = RecordFor(Offset(1, 2, 4, X, Y));
        ExpectField(back, X, Y, Z);
    }
}

// --- failures -------------------------------------------------------------

TEST(RawFileFailures, MissingFileRaisesFileErrorWithSystemText)
{
    TempDir dir;
    const std::string path = dir.file("absent.img");
    UCVolume v(UCalloc3d(kX, kY, kZ), kZ, kX);
    FieldVolume f(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    // Runs one call that has to throw FileError. The message is pinned as the path, a colon and a
    // space, then the system text.
    auto expectMissing = [&](auto &&call) {
        try {
            call();
            ADD_FAILURE() << "no FileError for " << path;
        } catch (const FileError &e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_EQ(e.systemText(), "No such file or directory");
            EXPECT_EQ(e.message(), path + ": No such file or directory");
        }
    };
    expectMissing([&] { ReadUCImg(path.c_str(), v, kX, kY, kZ); });
    expectMissing([&] { ReadDeformationField(path.c_str(), f, kX, kY, kZ, false); });
    // The header flag must not change how a failed open is reported.
    expectMissing([&] { ReadDeformationField(path.c_str(), f, kX, kY, kZ, true); });
}

TEST(RawFileFailures, ShortFilesRaiseFileErrorNamingThePath)
{
    TempDir dir;
    struct Case {
        const char *what;
        size_t bytes; // file length; one short of what the read needs
        int kind;     // 0 volume, 1 field, 2 field with header
    };
    // 24 and 288 bytes. A field with a header needs 296, so field + 7 = 295 is one byte short, and
    // a length of 4 ends after the first header integer.
    const size_t volume = kX * kY * kZ, field = 12 * volume;
    const Case cases[] = {
        {"volume one byte short", volume - 1, 0},
        {"empty volume", 0, 0},
        {"field one byte short", field - 1, 1},
        {"field missing its last record", field - 12, 1},
        {"headed field one byte short", field + 7, 2},
        {"header cut in half", 4, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Length and kind both go into the name, as in short23_0, so each case has its own file.
        const std::string path = dir.file(std::string("short") + std::to_string(c.bytes) + "_" + std::to_string(c.kind));
        WriteBytes(path, std::vector<unsigned char>(c.bytes, 1));
        UCVolume v(UCalloc3d(kX, kY, kZ), kZ, kX);
        FieldVolume f(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
        // A read with a header may print before it fails; capturing keeps that out of the test
        // log.
        testing::internal::CaptureStdout();
        try {
            if (c.kind == 0)
                ReadUCImg(path.c_str(), v, kX, kY, kZ);
            else
                ReadDeformationField(path.c_str(), f, kX, kY, kZ, c.kind == 2);
            ADD_FAILURE() << "short file accepted";
        } catch (const FileError &e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_NE(e.message().find(path), std::string::npos);
            // Only the presence of a system text is required here, not its wording, unlike the
            // missing-file test.
            EXPECT_FALSE(e.systemText().empty());
        }
        // Placed after the catch so that both outcomes reach it. GoogleTest allows one stdout
        // capture at a time, so the next case could not start its own if this one stayed open.
        testing::internal::GetCapturedStdout();
    }
}

TEST(RawFileFailures, LongerFileReadsOnlyTheVolume)
{
    TempDir dir;
    const std::string path = dir.file("long.img");
    // 29 bytes for a 24-voxel volume. Only byte 0 differs, so v[0][0][0] is 1 only if reading
    // starts at the beginning of the file; the surplus must not raise an error.
    std::vector<unsigned char> bytes(kX * kY * kZ + 5, 9);
    bytes[0] = 1;
    WriteBytes(path, bytes);
    UCVolume v(UCalloc3d(kX, kY, kZ), kZ, kX);
    ReadUCImg(path.c_str(), v, kX, kY, kZ);
    EXPECT_EQ(v[0][0][0], 1);
    EXPECT_EQ(v[kZ - 1][kX - 1][kY - 1], 9);
}

TEST(RawFileFailures, WritingIntoMissingDirectoryRaisesFileError)
{
    TempDir dir;
    // The parent directory is not created, so the output file cannot be opened.
    const std::string path = dir.file("no-such-dir/out.img");
    UCVolume v(UCalloc3d(kX, kY, kZ), kZ, kX);
    FieldVolume f(Fvector3dalloc3d(kX, kY, kZ), kZ, kX);
    // 0 writes a volume, 1 a field without a header, 2 a field with one.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        try {
            if (kind == 0)
                WriteUCImg(path.c_str(), v, kX, kY, kZ);
            else
                WriteDeformationField(path.c_str(), f, kX, kY, kZ, kind == 2);
            ADD_FAILURE() << "write into a missing directory succeeded";
        } catch (const FileError &e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_EQ(e.systemText(), "No such file or directory");
        }
    }
}

TEST(RawFileFailures, FullDiskRaisesFileErrorInsteadOfSucceedingSilently)
{
    // A Linux device on which writes fail with ENOSPC, which gives a full disk without filling
    // one.
    const char *full = "/dev/full";
    // Small writes stay in the stdio buffer until the close; large ones fail at once.
    const int sizes[][3] = {{2, 3, 4}, {256, 256, 2}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(s[0] * s[1] * s[2]);
        UCVolume v(UCalloc3d(s[0], s[1], s[2]), s[2], s[0]);
        FieldVolume f(Fvector3dalloc3d(s[0], s[1], s[2]), s[2], s[0]);
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(kind);
            try {
                if (kind == 0)
                    WriteUCImg(full, v, s[0], s[1], s[2]);
                else
                    WriteDeformationField(full, f, s[0], s[1], s[2], kind == 2);
                ADD_FAILURE() << "write to a full disk reported success";
            } catch (const FileError &e) {
                EXPECT_EQ(e.path(), full);
                EXPECT_EQ(e.systemText(), "No space left on device");
            }
        }
    }
}
