// Analyze 7.5 headers: the exact bytes written, reading them back, the type
// table and copying a header from another file.
#include "AnalyzeFileIO.h"
#include "errors.h"

#include "TempDir.h"
#include "VolumeTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The 348 bytes a freshly written header must hold, built field by field.
std::vector<unsigned char> ExpectedHeader(int16_t datatype, int16_t bitpix, int16_t x, int16_t y, int16_t z,
                                          float vx, float vy, float vz)
{
    // Starting from zeros makes every byte not set below an expected zero, so a stray value
    // anywhere in a written header is noticed.
    std::vector<unsigned char> b(348, 0);
    // An Analyze header opens with its own length as a 32-bit integer.
    PutValue<int32_t>(b, 0, 348);
    b[38] = 'r';
    // Entry 0 is the number of dimensions and entry 4 the number of volumes. At two bytes each
    // from offset 40, x lands at 42, y at 44 and z at 46.
    const int16_t dim[8] = {4, x, y, z, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        PutValue<int16_t>(b, 40 + 2 * i, dim[i]);
    b[56] = ' ';
    b[60] = ' ';
    PutValue<int16_t>(b, 70, datatype);
    PutValue<int16_t>(b, 72, bitpix);
    // Entry i describes the same axis as dim[i], so the voxel sizes start at entry 1: offsets 80,
    // 84 and 88.
    const float pixdim[8] = {0, vx, vy, vz, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        PutValue<float>(b, 76 + 4 * i, pixdim[i]);
    return b;
}

} // namespace

TEST(AnalyzeHeader, RecordFieldsSitAtTheirOffsets)
{
    EXPECT_EQ(sizeof(dsr), 348u);
    dsr h{};
    const unsigned char *base = reinterpret_cast<const unsigned char *>(&h);
    // Gives a field's distance in bytes from the start of the record. ExpectedHeader uses several
    // of these offsets as literals, so a layout change in dsr has to be matched there too.
    auto at = [&](const void *field) { return static_cast<const unsigned char *>(field) - base; };
    EXPECT_EQ(at(&h.hk.regular), 38);
    EXPECT_EQ(at(&h.dime.dim[0]), 40);
    EXPECT_EQ(at(&h.dime.vox_units), 56);
    EXPECT_EQ(at(&h.dime.cal_units), 60);
    EXPECT_EQ(at(&h.dime.datatype), 70);
    EXPECT_EQ(at(&h.dime.bitpix), 72);
    EXPECT_EQ(at(&h.dime.pixdim[0]), 76);
    EXPECT_EQ(at(&h.dime.vox_offset), 108);
    EXPECT_EQ(at(&h.dime.glmin), 144);
    EXPECT_EQ(at(&h.hist.descrip), 148);
    EXPECT_EQ(at(&h.hist.orient), 252);
    EXPECT_EQ(at(&h.hist.hist_un0), 313);
    EXPECT_EQ(at(&h.hist.views), 316);
    EXPECT_EQ(at(&h.hist.smin), 344);
}

TEST(AnalyzeHeader, WriteCharHeaderHasExactBytes)
{
    TempDir dir;
    const std::string path = dir.file("subj.hdr");
    AnalyzeFileIO io;
    EXPECT_EQ(io.WriteHeaderFile(path.c_str(), "CHAR", 256, 256, 124, 1.0f, 1.0f, 1.5f), 1);
    std::vector<unsigned char> bytes = ReadBytes(path);
    std::vector<unsigned char> want = ExpectedHeader(2, 8, 256, 256, 124, 1.0f, 1.0f, 1.5f);
    // A fatal check on the length keeps the indexing below within the vector; comparing byte by
    // byte then names the exact offset that differs.
    ASSERT_EQ(bytes.size(), 348u);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(bytes[i], want[i]) << "byte " << i;
}

TEST(AnalyzeHeader, EveryTypeNameGivesItsCodeAndBits)
{
    struct Case {
        const char *name;
        int16_t code, bits;
    };
    // Codes double from 1 to 128, but the bit counts follow no such rule: INT and FLOAT share 32,
    // COMPLEX and DOUBLE share 64, and RGB has the highest code with only 24.
    const Case cases[] = {{"BINARY", 1, 1}, {"CHAR", 2, 8},      {"SHORT", 4, 16},  {"INT", 8, 32},
                          {"FLOAT", 16, 32}, {"COMPLEX", 32, 64}, {"DOUBLE", 64, 64}, {"RGB", 128, 24}};
    TempDir dir;
    AnalyzeFileIO io;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".hdr");
        ASSERT_EQ(io.WriteHeaderFile(path.c_str(), c.name, 10, 20, 30, 0.5f, 0.75f, 2.0f), 1);
        EXPECT_EQ(ReadBytes(path), ExpectedHeader(c.code, c.bits, 10, 20, 30, 0.5f, 0.75f, 2.0f));
        // Reading the file back shows that the reader finds the type at the place the writer put
        // it.
        dsr h;
        io.ReadHeaderFile(path.c_str(), &h);
        int type = 0;
        io.GetImageType(&h, &type);
        EXPECT_EQ(type, c.code);
    }
}

TEST(AnalyzeHeader, UnknownOrLowerCaseTypeWritesNothing)
{
    TempDir dir;
    AnalyzeFileIO io;
    // The name must match exactly: lower case, an empty name and a trailing blank are all refused,
    // as is the table's own UNKNOWN entry.
    for (const char *name : {"UNKNOWN", "char", "", "CHAR "}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file("nothing.hdr");
        testing::internal::CaptureStdout();
        EXPECT_EQ(io.WriteHeaderFile(path.c_str(), name, 8, 8, 8, 1, 1, 1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // An existing file of that name is left as it is.
    const std::string keep = dir.file("keep.hdr");
    // Three known bytes show the type is checked before the target is opened for writing; opening
    // it first would already have emptied the file.
    WriteBytes(keep, {1, 2, 3});
    EXPECT_EQ(io.WriteHeaderFile(keep.c_str(), "UNKNOWN", 8, 8, 8, 1, 1, 1), 0);
    EXPECT_EQ(ReadBytes(keep), (std::vector<unsigned char>{1, 2, 3}));
}

TEST(AnalyzeHeader, UncreatableTargetReportsOnStdoutAndReturnsZero)
{
    TempDir dir;
    AnalyzeFileIO io;
    // The parent directory does not exist, so the file cannot be created. Unlike the read path
    // this does not throw: the caller learns of it from the zero return and the line on stdout.
    const std::string path = dir.file("missing/out.hdr");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = io.WriteHeaderFile(path.c_str(), "CHAR", 8, 8, 8, 1, 1, 1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "unable to create: " + path + "\n");
    EXPECT_EQ(err, "");
}

TEST(AnalyzeHeader, WritingTruncatesAnExistingFile)
{
    TempDir dir;
    AnalyzeFileIO io;
    const std::string path = dir.file("old.hdr");
    // The old file is longer than a header, so writing without truncation would leave 652 old
    // bytes behind the first 348.
    WriteBytes(path, std::vector<unsigned char>(1000, 0xEE));
    ASSERT_EQ(io.WriteHeaderFile(path.c_str(), "CHAR", 4, 5, 6, 1, 1, 1), 1);
    EXPECT_EQ(ReadBytes(path), ExpectedHeader(2, 8, 4, 5, 6, 1, 1, 1));
}

TEST(AnalyzeHeader, ReadGivesSizeResolutionAndType)
{
    TempDir dir;
    const std::string path = dir.file("in.hdr");
    // The three sizes differ, so swapped axes would show, and 0.9375 and 1.5 are exact in binary,
    // which allows the voxel sizes to be compared without a tolerance.
    std::vector<unsigned char> b = ExpectedHeader(2, 8, 256, 192, 124, 0.9375f, 0.9375f, 1.5f);
    PutValue<int16_t>(b, 48, 3); // dim[4] is not part of the size
    WriteBytes(path, b);
    AnalyzeFileIO io;
    dsr h;
    io.ReadHeaderFile(path.c_str(), &h);
    int x = 0, y = 0, z = 0, type = 0;
    io.GetImageSize(&h, &x, &y, &z);
    EXPECT_EQ(x, 256);
    EXPECT_EQ(y, 192);
    EXPECT_EQ(z, 124);
    float vx = 0, vy = 0, vz = 0;
    io.GetImageResolution(&h, &vx, &vy, &vz);
    EXPECT_EQ(vx, 0.9375f);
    EXPECT_EQ(vy, 0.9375f);
    EXPECT_EQ(vz, 1.5f);
    io.GetImageType(&h, &type);
    EXPECT_EQ(type, 2);
}

TEST(AnalyzeHeader, SizesAreSignedSixteenBitWidenedToInt)
{
    dsr h{};
    h.dime.dim[1] = -2;
    h.dime.dim[2] = 32767;
    // The bit pattern 0x8000 is -32768 as a signed 16-bit value. An unsigned reading would give
    // 32768, so this pins down sign extension; negative sizes are passed on unchanged, and
    // checking them is left to the caller.
    h.dime.dim[3] = static_cast<int16_t>(0x8000);
    AnalyzeFileIO io;
    int x = 0, y = 0, z = 0;
    io.GetImageSize(&h, &x, &y, &z);
    EXPECT_EQ(x, -2);
    EXPECT_EQ(y, 32767);
    EXPECT_EQ(z, -32768);
}

TEST(AnalyzeHeader, ReadFailuresRaiseFileError)
{
    TempDir dir;
    AnalyzeFileIO io;
    dsr h;
    const std::string missing = dir.file("absent.hdr");
    try {
        io.ReadHeaderFile(missing.c_str(), &h);
        ADD_FAILURE() << "missing header read";
    } catch (const FileError &e) {
        EXPECT_EQ(e.path(), missing);
        EXPECT_EQ(e.systemText(), "No such file or directory");
    }
    const std::string shortHeader = dir.file("short.hdr");
    // One byte less than a full record, the smallest shortfall a reader has to notice. Only the
    // path is checked afterwards, not the wording of the message.
    WriteBytes(shortHeader, std::vector<unsigned char>(347, 0));
    try {
        io.ReadHeaderFile(shortHeader.c_str(), &h);
        ADD_FAILURE() << "347-byte header read";
    } catch (const FileError &e) {
        EXPECT_EQ(e.path(), shortHeader);
    }
}

TEST(AnalyzeHeader, CopyOfShortHeaderWritesShortWithSixteenBits)
{
    TempDir dir;
    const std::string source = dir.file("src.hdr");
    const std::string target = dir.file("dst.hdr");
    // A header from another tool: the copy keeps only size, voxel size and type.
    std::vector<unsigned char> b = ExpectedHeader(4, 16, 181, 217, 181, 1.0f, 1.25f, 2.5f);
    PutValue<int16_t>(b, 72, 99);      // odd bitpix: the copy uses the table
    PutValue<int32_t>(b, 140, 4095);   // glmax
    b[148] = 'd';                      // descrip
    PutValue<float>(b, 76 + 4 * 4, 7); // pixdim[4]
    PutValue<int16_t>(b, 48, 5);       // dim[4]
    WriteBytes(source, b);

    AnalyzeFileIO io;
    testing::internal::CaptureStdout();
    io.CopyHeaderFromAnotherFile(source.c_str(), target.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The expected header is built afresh, so it shows what the copy drops: bitpix returns from 99
    // to 16, dim[4] from 5 to 1, and glmax, descrip and pixdim[4] to zero.
    EXPECT_EQ(ReadBytes(target), ExpectedHeader(4, 16, 181, 217, 181, 1.0f, 1.25f, 2.5f));
}

TEST(AnalyzeHeader, CopyEveryKnownTypeAndSkipOthers)
{
    TempDir dir;
    AnalyzeFileIO io;
    // Indexed by i - 1, in the same order as the codes 1 << (i - 1): i = 5 gives code 16, FLOAT,
    // with 32 bits.
    const int bits[] = {1, 8, 16, 32, 32, 64, 64, 24};
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        const int16_t code = static_cast<int16_t>(1 << (i - 1));
        const std::string source = dir.file("s" + std::to_string(i) + ".hdr");
        const std::string target = dir.file("t" + std::to_string(i) + ".hdr");
        // The source carries a bitpix of 0, so the right number in the target can only have come
        // from the type table.
        WriteBytes(source, ExpectedHeader(code, 0, 3, 4, 5, 1, 2, 3));
        io.CopyHeaderFromAnotherFile(source.c_str(), target.c_str());
        EXPECT_EQ(ReadBytes(target), ExpectedHeader(code, static_cast<int16_t>(bits[i - 1]), 3, 4, 5, 1, 2, 3));
    }
    // These are zero, a value between two codes, the power of two after the last code, and a
    // negative number. Each is skipped without a message and without creating the target.
    for (int16_t code : {0, 3, 256, -1}) {
        SCOPED_TRACE(code);
        const std::string source = dir.file("odd.hdr");
        const std::string target = dir.file("odd-out.hdr");
        WriteBytes(source, ExpectedHeader(code, 8, 3, 4, 5, 1, 2, 3));
        testing::internal::CaptureStdout();
        io.CopyHeaderFromAnotherFile(source.c_str(), target.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST(AnalyzeHeader, CopyFailures)
{
    TempDir dir;
    AnalyzeFileIO io;
    const std::string source = dir.file("src.hdr");
    WriteBytes(source, ExpectedHeader(2, 8, 3, 4, 5, 1, 1, 1));

    // The two ends fail differently: a target that cannot be created is reported on stdout and the
    // call returns, while a source that cannot be read throws and leaves no target behind.
    const std::string target = dir.file("missing/dst.hdr");
    testing::internal::CaptureStdout();
    io.CopyHeaderFromAnotherFile(source.c_str(), target.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to create: " + target + "\n");

    const std::string absent = dir.file("absent.hdr");
    EXPECT_THROW(io.CopyHeaderFromAnotherFile(absent.c_str(), dir.file("x.hdr").c_str()), FileError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.hdr")));
}

TEST(AnalyzeHeader, TypeTableHoldsNineNamesAndBits)
{
    AnalyzeFileIO io;
    // From index 1 on, entry i belongs to code 1 << (i - 1), so CHAR at index 2 is code 2 and RGB
    // at index 8 is code 128. Index 0 stands for no known type. A name inserted in the middle
    // would shift the codes after it.
    const char *names[] = {"UNKNOWN", "BINARY", "CHAR", "SHORT", "INT", "FLOAT", "COMPLEX", "DOUBLE", "RGB"};
    const int bits[] = {0, 1, 8, 16, 32, 32, 64, 64, 24};
    // Fatal, so the loop does not ask for entries beyond a shorter table.
    ASSERT_EQ(AnalyzeFileIO::kTypeCount, 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(io.typeName(i), names[i]);
        EXPECT_EQ(io.typeBits(i), bits[i]);
    }
}
