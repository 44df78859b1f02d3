// The group reader every front end checks its subjects with, and the headers
// written for the warped volumes.
#include "AnalyzeFileIO.h"
#include "GroupInput.h"
#include "GroupOutputs.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Fault = GroupInputError::Fault;

namespace {

// Writes <name>.hdr with the given size and type, and <name>.img of `bytes`
// bytes (X*Y*Z by default; none when negative). Returns the header path.
std::string writeSubject(const TempDir &dir, const std::string &name, int X, int Y, int Z,
                         const char *type = "CHAR", long bytes = -2)
{
    // The name may hold a folder, as "other/a2" does in the sequence test. That folder has to
    // exist beforehand, because the ofstream below creates no directories.
    const std::string hdr = dir.file(name + ".hdr");
    AnalyzeFileIO io;
    io.WriteHeaderFile(hdr.c_str(), type, X, Y, Z, 1.0f, 1.5f, 2.0f);
    // Only -2 asks for the default; -1 stays negative and so leaves the image out. The cast makes
    // the whole product a long. The default follows odd sizes too: 0x32x32 gives 0 bytes and an
    // empty image file, while 32x-32x32 gives -32768 and therefore no image at all.
    if (bytes == -2)
        bytes = static_cast<long>(X) * Y * Z;
    if (bytes >= 0) {
        std::ofstream f(dir.file(name + ".img"), std::ios::binary);
        f << std::string(static_cast<size_t>(bytes), '\0');
    }
    return hdr;
}

// Returns the fault ReadGroup throws for these headers. When nothing is thrown, the failure is
// recorded first, and the value returned after it is there only because the function must return
// something. A case that expects TooFewSubjects therefore still fails if its group is accepted.
Fault faultOf(const std::vector<std::string> &headers, const GroupRules &rules = GroupRules())
{
    try {
        ReadGroup(headers, rules);
    } catch (const GroupInputError &e) {
        return e.fault();
    }
    ADD_FAILURE() << "the group was accepted";
    return Fault::TooFewSubjects;
}

// The three sizes differ from each other, so a reader that swapped two axes would be caught.
TEST(GroupInput, AGoodGroupGivesItsSizeAndImages)
{
    TempDir dir;
    const std::vector<std::string> h = {writeSubject(dir, "a", 32, 40, 36), writeSubject(dir, "b", 32, 40, 36)};
    const Group g = ReadGroup(h);
    EXPECT_EQ(g.X, 32);
    EXPECT_EQ(g.Y, 40);
    EXPECT_EQ(g.Z, 36);
    // An assertion that ends the test, since the next lines index the second subject.
    ASSERT_EQ(g.subjects.size(), 2u);
    EXPECT_EQ(g.subjects[1].image, dir.file("b.img"));
    // writeSubject gives voxels of 1.0 x 1.5 x 2.0, and 1.5 is exact in a float, so plain equality
    // works.
    EXPECT_EQ(g.subjects[1].voxelY, 1.5f);
    EXPECT_EQ(g.headers(), h);
}

// Each case is built to break one rule. Where the fault belongs to a single subject, the good
// volume comes first and the faulty one second. Where it belongs to the whole group, both volumes
// have the same size, so that SizeDiffers cannot be reported in place of the expected fault.
TEST(GroupInput, EveryFaultIsFoundBeforeAnyWork)
{
    TempDir dir;
    const std::string a = writeSubject(dir, "a", 32, 32, 32);
    const std::string b = writeSubject(dir, "b", 32, 32, 32);
    struct Case {
        const char *what;
        std::vector<std::string> headers;
        Fault fault;
        GroupRules rules;
    };
    GroupRules square;
    square.squareSlices = true;
    GroupRules twoAtMost;
    twoAtMost.maxSubjects = 2;
    GroupRules shortPaths;
    // One byte less than the first path's own length, so the limit is missed by the smallest
    // possible margin.
    shortPaths.maxPathBytes = a.size() - 1;
    // The volumes are written while this array is being built, so they all exist before the first
    // case runs. The 16-bit image gets 2 * 32768 = 65536 bytes, the right amount for its type,
    // which leaves the type as its only fault. The short and long images hold 32767 and 32769
    // bytes, one to either side of the 32768 that 32x32x32 needs.
    const Case cases[] = {
        {"one subject", {a}, Fault::TooFewSubjects, {}},
        {"three of at most two", {a, b, a}, Fault::TooManySubjects, twoAtMost},
        {"a long path", {a, b}, Fault::PathTooLong, shortPaths},
        {"not a header name", {a, dir.file("b.img")}, Fault::NotHeaderName, {}},
        {"a missing header", {a, dir.file("none.hdr")}, Fault::HeaderUnreadable, {}},
        {"no size", {a, writeSubject(dir, "zero", 0, 32, 32)}, Fault::NoImageSize, {}},
        {"a negative size", {a, writeSubject(dir, "neg", 32, -32, 32)}, Fault::NoImageSize, {}},
        {"16-bit voxels", {a, writeSubject(dir, "short", 32, 32, 32, "SHORT", 2 * 32 * 32 * 32)},
         Fault::NotUnsignedBytes, {}},
        {"another size", {a, writeSubject(dir, "big", 32, 32, 33)}, Fault::SizeDiffers, {}},
        {"no image", {a, writeSubject(dir, "noimg", 32, 32, 32, "CHAR", -1)}, Fault::ImageUnreadable, {}},
        {"a short image", {a, writeSubject(dir, "shortimg", 32, 32, 32, "CHAR", 32 * 32 * 32 - 1)},
         Fault::ImageBytes, {}},
        {"a long image", {a, writeSubject(dir, "longimg", 32, 32, 32, "CHAR", 32 * 32 * 32 + 1)},
         Fault::ImageBytes, {}},
        {"slices not square", {writeSubject(dir, "r1", 32, 40, 32), writeSubject(dir, "r2", 32, 40, 32)},
         Fault::NotSquare, square},
        {"too small for level 0", {writeSubject(dir, "s1", 32, 32, 31), writeSubject(dir, "s2", 32, 32, 31)},
         Fault::TooSmall, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(faultOf(c.headers, c.rules), c.fault) << c.what;
}

// Checks the parts of the error a user sees. Subjects are counted from 1, and 0 means that the
// fault belongs to the group as a whole.
TEST(GroupInput, MessagesNameTheSubjectAndWhatWorks)
{
    TempDir dir;
    // Both volumes are also below the 32x32x32 minimum, so the first check shows that differing
    // sizes are reported ahead of a size that is too small.
    const std::string a = writeSubject(dir, "a", 20, 20, 20);
    const std::string b = writeSubject(dir, "b", 20, 20, 21);
    try {
        ReadGroup({a, b});
        FAIL();
    } catch (const GroupInputError &e) {
        EXPECT_EQ(e.subject(), 2);
        EXPECT_EQ(e.path(), b);
        EXPECT_EQ(std::string(e.what()), b + ": image size 20x20x21 differs from the first subject's 20x20x20");
    }
    try {
        // The same path twice is no fault to ReadGroup. It only makes the sizes agree, which
        // leaves the minimum size as the rule that is broken.
        ReadGroup({a, a});
        FAIL();
    } catch (const GroupInputError &e) {
        EXPECT_EQ(e.fault(), Fault::TooSmall);
        EXPECT_EQ(e.subject(), 0);
        EXPECT_NE(std::string(e.what()).find("the smallest size that works is 32x32x32"), std::string::npos)
            << e.what();
    }
}

TEST(GroupInput, RulesSwitchChecksOff)
{
    TempDir dir;
    // Headers alone, small, any count from none: what a dialog checks when files are added.
    GroupRules headersOnly;
    // Each of these three settings is needed below: the first admits the empty list, the second
    // the 8x8x4 volume, and the third a header that has no image beside it.
    headersOnly.minSubjects = 0;
    headersOnly.levelZero = false;
    headersOnly.images = false;
    EXPECT_EQ(ReadGroup({}, headersOnly).subjects.size(), 0u);
    const std::string h = writeSubject(dir, "h", 8, 8, 4, "CHAR", -1);
    EXPECT_EQ(ReadGroup({h}, headersOnly).Z, 4);
    // The data type is checked even then.
    const std::string s = writeSubject(dir, "s", 8, 8, 4, "SHORT", -1);
    EXPECT_EQ(faultOf({h, s}, headersOnly), Fault::NotUnsignedBytes);
}

TEST(SequenceInput, SequencesAreCheckedAsOneGroup)
{
    TempDir dir;
    // Must come before the twin is written, because writeSubject cannot create the folder.
    fs::create_directory(dir.path() / "other");
    const std::string a1 = writeSubject(dir, "a1", 32, 32, 32), a2 = writeSubject(dir, "a2", 32, 32, 32);
    const std::string b1 = writeSubject(dir, "b1", 32, 32, 32), b2 = writeSubject(dir, "b2", 32, 32, 32);
    const std::string wide = writeSubject(dir, "wide", 32, 36, 32), small = writeSubject(dir, "small", 24, 24, 24);
    const std::string small2 = writeSubject(dir, "small2", 24, 24, 24);
    const std::string twin = writeSubject(dir, "other/a2", 32, 32, 32);
    const std::string bigger = writeSubject(dir, "bigger", 40, 40, 40);

    // The sequences come back as one flat list, two times two subjects, with one common size.
    const Group g = ReadSequences({{a1, a2}, {b1, b2}});
    EXPECT_EQ(g.X, 32);
    EXPECT_EQ(g.subjects.size(), 4u);
    // One sequence needs no groupwise stage, so small volumes are fine.
    EXPECT_EQ(ReadSequences({{small, small2}}).X, 24);

    // The message is looked for as a part of the error text, so a case gives only the words that
    // matter. Sequences and time points are both counted from 1. Outputs are told apart by file
    // name without folder, which is why a2 and other/a2 collide. The small volumes also repeat
    // their paths across sequences, yet TooSmall is expected, so the size rule must be tested
    // before the one on equal outputs.
    const struct {
        const char *what;
        std::vector<std::vector<std::string>> sequences;
        Fault fault;
        const char *message;
    } cases[] = {
        {"no sequence", {}, Fault::TooFewSubjects, "at least 1 sequence is needed"},
        {"one time point", {{a1, a2}, {b1}}, Fault::TooFewSubjects, "sequence 2 has 1 time point"},
        {"sizes differ between sequences", {{a1, a2}, {b1, bigger}}, Fault::SizeDiffers,
         "sequence 2, time point 2: "},
        {"non-square slices", {{wide, wide}}, Fault::NotSquare, "square slices"},
        {"small for the baselines' levels", {{small, small2}, {small2, small}}, Fault::TooSmall, "too small"},
        {"a path in two sequences", {{a1, a2}, {b1, a2}}, Fault::SameOutputs,
         "sequence 2, time point 2: "},
        {"one file name in two folders", {{a1, a2}, {b1, twin}}, Fault::SameOutputs, "a2_*"},
        {"a missing image", {{a1, dir.file("none.hdr")}}, Fault::HeaderUnreadable, "sequence 1, time point 2"},
    };
    for (const auto &c : cases) {
        try {
            ReadSequences(c.sequences);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const GroupInputError &e) {
            EXPECT_EQ(e.fault(), c.fault) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(GroupOutputs, WarpedHeadersCopyEachInputsSizeAndVoxelSize)
{
    TempDir dir;
    const std::string a = writeSubject(dir, "a", 8, 9, 10);
    // The slash at the end matters, as file names are appended to this string directly.
    const std::string out = (dir.path() / "out").string() + "/";
    fs::create_directory(out);
    // One header given twice yields two files, numbered by position in the list. An empty result
    // means that every header was written.
    EXPECT_TRUE(WriteWarpedHeaders({a, a}, out).empty());
    AnalyzeFileIO io;
    dsr hdr;
    io.ReadHeaderFile((out + "na02_warped.hdr").c_str(), &hdr);
    int x, y, z, type;
    float vx, vy, vz;
    io.GetImageSize(&hdr, &x, &y, &z);
    io.GetImageResolution(&hdr, &vx, &vy, &vz);
    io.GetImageType(&hdr, &type);
    // Folds the three sizes into one number, 800 + 90 + 10 = 900. Swapping x and y would give 900
    // + 80 + 10 = 990.
    EXPECT_EQ(x * 100 + y * 10 + z, 8 * 100 + 9 * 10 + 10);
    EXPECT_EQ(vz, 2.0f);
    EXPECT_EQ(type, 2);
    // A directory that does not exist: the names that could not be written.
    EXPECT_EQ(WriteWarpedHeaders({a}, dir.file("missing/")), std::vector<std::string>{dir.file("missing/na01_warped.hdr")});
}

} // namespace
