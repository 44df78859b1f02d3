// `orvane-cli prepare` as a process: bad files are refused with a message
// naming them and exit status 1 before any work, and nothing is ever written
// beside the inputs.
#include "InterchangeFixtures.h"

#include "AnalyzeFileIO.h"
#include "common.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

// Runs the prepare command on small volumes written on the spot and judges it by exit status,
// message and the files it leaves. SmallBrain supplies a valid volume, which the cases spoil
// through its values, through Patch on the header bytes, or by cutting the file. Listing taken
// before and after a run shows whether the input directory changed. The refusal cases each get a
// temporary directory of their own, while the output test reuses one directory on purpose, since
// its later steps need what an earlier run wrote.
std::set<std::string> Listing(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A block of 8 x 8 x 6 = 384 voxels of one value in a 16 x 16 x 12 grid of zeros. Its lowest
// corner is (4, 4, 3), which is the voxel the non-integer case expects to be named. The default 3
// is a label in the freesurfer table but no tissue code, and the tests use both facts.
TestVolume SmallBrain(float inside = 3.0f)
{
    const int N = 16;
    TestVolume t{{N, N, 12}, MakeAffine({1.5, 1.5, 2}, {0, 1, 2}, {1, 1, 1}, 0, 0, {{0, 0, 0}}),
                 std::vector<float>(N * N * 12, 0.0f)};
    for (int k = 3; k < 9; ++k)
        for (int j = 4; j < 12; ++j)
            for (int i = 4; i < 12; ++i)
                t.v[t.index(i, j, k)] = inside;
    return t;
}

// Header field offsets of a NIfTI-1 file.
constexpr long kDimOffset = 40, kPixdimOffset = 76;

// Overwrites sizeof(T) bytes in place, so callers spell out T to match the header field: int16_t
// for dim, float for pixdim. Use it on uncompressed .nii files only; in a gzipped file the offset
// would not fall on the header field.
template <typename T>
void Patch(const std::string &path, long offset, T value)
{
    // Opening for both reading and writing keeps the rest of the file; an output-only stream would
    // empty it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char *>(&value), sizeof value);
}

// Each case makes one bad file beside a good one and expects exit status 1, the bad file's path
// and its own message in the error text, no output directory and unchanged inputs.
TEST(PrepareCommand, BadFilesAreRefusedNamingTheFileBeforeAnyWork)
{
    struct Case {
        const char *name;
        const char *file;
        std::function<void(const std::string &)> make;
        const char *message;
        // Adds --labels freesurfer to the command, so that the images are read as label maps and
        // not as grey values.
        bool labels;
    };
    const std::vector<Case> cases = {
        {"truncated gzip", "cut.nii.gz",
         [](const std::string &p) {
             // Labels that do not compress away, cut inside the data.
             TestVolume t = SmallBrain();
             // Gives whole numbers from 0 to 96 (v = 1 gives 12), so the file cannot be refused
             // for fractional labels instead of for the cut.
             for (size_t v = 0; v < t.v.size(); ++v)
                 t.v[v] = static_cast<float>((v * 2654435761u) % 97);
             WriteNifti(p, t);
             // Multiplies before dividing: 2 / 3 on its own would be 0 in integers and empty the
             // file.
             fs::resize_file(p, fs::file_size(p) * 2 / 3);
         },
         "truncated or damaged", true},
        {"zero size", "zero.nii",
         [](const std::string &p) {
             WriteNifti(p, SmallBrain());
             // dim[0] holds the number of dimensions, so the second axis is dim[2], at byte 40 + 4
             // = 44.
             Patch<int16_t>(p, kDimOffset + 2 * 2, 0);
         },
         "0 voxels along the second axis", true},
        {"negative size", "neg.nii",
         [](const std::string &p) {
             WriteNifti(p, SmallBrain());
             Patch<int16_t>(p, kDimOffset + 2 * 3, -12);
         },
         "-12 voxels along the third axis", true},
        {"absurd size", "huge.nii",
         [](const std::string &p) {
             WriteNifti(p, SmallBrain());
             // Still within int16_t, whose largest value is 32767, so the reader sees 30000 and
             // not a wrapped negative size.
             Patch<int16_t>(p, kDimOffset + 2 * 1, 30000);
         },
         "30000 voxels along the first axis", true},
        {"zero voxel size", "flat.nii",
         [](const std::string &p) {
             WriteNifti(p, SmallBrain());
             // pixdim[0] is not a voxel size, so the second axis is pixdim[2], at byte 76 + 8 =
             // 84.
             Patch<float>(p, kPixdimOffset + 4 * 2, 0.0f);
         },
         "voxel size 0 along the second axis", true},
        {"negative voxel size", "mirror.nii",
         [](const std::string &p) {
             WriteNifti(p, SmallBrain());
             Patch<float>(p, kPixdimOffset + 4 * 1, -1.5f);
         },
         "voxel size -1.5 along the first axis", true},
        {"absurd voxel size", "giant.nii",
         [](const std::string &p) {
             WriteNifti(p, SmallBrain());
             Patch<float>(p, kPixdimOffset + 4 * 3, 5000.0f);
         },
         "voxel size 5000 mm along the third axis", true},
        {"4D image", "fmri.nii.gz", [](const std::string &p) { WriteNifti(p, SmallBrain(), NIFTI_TYPE_FLOAT32, 1, 3); },
         "holds 3 volumes", true},
        {"non-integer labels", "prob.nii.gz", [](const std::string &p) { WriteNifti(p, SmallBrain(2.5f)); },
         "holds the value 2.5 at voxel (4, 4, 3)", true},
        {"NaN label", "nan.nii.gz",
         [](const std::string &p) {
             TestVolume t = SmallBrain();
             // Inside the block, while the infinite label below sits in the background corner:
             // both places have to be checked.
             t.v[t.index(5, 6, 4)] = std::nanf("");
             WriteNifti(p, t);
         },
         "holds the value nan at voxel (5, 6, 4)", true},
        {"infinite label", "inf.nii",
         [](const std::string &p) {
             TestVolume t = SmallBrain();
             t.v[t.index(0, 0, 0)] = -INFINITY;
             WriteNifti(p, t);
         },
         "holds the value -inf at voxel (0, 0, 0)", true},
        {"not an image", "notes.nii", [](const std::string &p) { std::ofstream(p) << "not an image"; },
         "not a readable NIfTI header", true},
        {"16-bit Analyze", "short.hdr",
         [](const std::string &p) {
             AnalyzeFileIO io;
             io.WriteHeaderFile(p.c_str(), "SHORT", 16, 16, 12, 1, 1, 1);
             // Two bytes for each of the 3072 voxels, as the header says, so that the data type
             // and not a short file is what gets refused.
             std::ofstream(ImagePathFromHeader(p)) << std::string(16 * 16 * 12 * 2, '\0');
         },
         "Analyze images must hold unsigned bytes", false},
        {"missing file", "absent.nii.gz", [](const std::string &) {}, "no such file", false},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        fs::create_directories(tmp.file("data"));
        const std::string good = tmp.file("data/good.nii.gz"), bad = tmp.file(std::string("data/") + c.file);
        WriteNifti(good, SmallBrain());
        c.make(bad);
        // Taken after the bad file is made, so that any difference later comes from the command.
        const auto before = Listing(tmp.file("data"));
        std::vector<std::string> args = {"prepare", "--out", tmp.file("out")};
        if (c.labels) {
            args.push_back("--labels");
            args.push_back("freesurfer");
        }
        // The good file goes first: a command that prepared images one by one would already have
        // written it when it met the bad one, and the check for the output directory would fail.
        args.push_back(good);
        args.push_back(bad);
        const ProgramRun r = Cli(tmp, args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(bad), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(tmp.file("out"))) << c.name << ": work was done";
        EXPECT_EQ(Listing(tmp.file("data")), before) << c.name << ": something was written beside the inputs";
    }
}

// The steps build on each other: a refused run, a good run into the same directory, then an input
// taken from that directory, and last two inputs that share a name.
TEST(PrepareCommand, WritesOnlyIntoItsOutputDirectoryAndNeverOverAnInput)
{
    TempDir tmp;
    fs::create_directories(tmp.file("data"));
    WriteNifti(tmp.file("data/s1.nii.gz"), SmallBrain());
    WriteNifti(tmp.file("data/s2.nii"), SmallBrain());
    const auto before = Listing(tmp.file("data"));
    ProgramRun r = Cli(tmp, {"prepare", "--out", tmp.file("out"), "--labels", "tissue", "--size", "16", "16", "12",
                             tmp.file("data/s1.nii.gz"), tmp.file("data/s2.nii")});
    // 3 is not a tissue code: every voxel is unknown, so no brain is left.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no voxel holds a tissue"), std::string::npos) << r.err;

    r = Cli(tmp, {"prepare", "--out", tmp.file("out"), "--labels", "freesurfer", "--size", "16", "16", "12",
                  tmp.file("data/s1.nii.gz"), tmp.file("data/s2.nii")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listing(tmp.file("data")), before);
    // The exact list: a header and image pair for each input, the subject list and the record,
    // with nothing left over from the refused run.
    EXPECT_EQ(Listing(tmp.file("out")), (std::set<std::string>{"s1.hdr", "s1.img", "s2.hdr", "s2.img",
                                                               "subjects.txt", "prepare.json"}));

    // An Analyze input prepared into its own directory would be overwritten.
    const ProgramRun same = Cli(tmp, {"prepare", "--out", tmp.file("out"), "--labels", "tissue",
                                      tmp.file("out/s1.hdr")});
    // The good run above wrote out/s1.hdr, and preparing it into the same directory would give
    // that very path again.
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("would overwrite it"), std::string::npos) << same.err;
    // Two inputs of one name.
    fs::create_directories(tmp.file("data2"));
    // Folder and extension differ from data/s1.nii.gz, but both names reduce to s1, so the two
    // outputs would collide.
    WriteNifti(tmp.file("data2/s1.nii"), SmallBrain());
    const ProgramRun twice = Cli(tmp, {"prepare", "--out", tmp.file("out2"), "--labels", "freesurfer",
                                       tmp.file("data/s1.nii.gz"), tmp.file("data2/s1.nii")});
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("would be prepared as s1.hdr"), std::string::npos) << twice.err;
    EXPECT_FALSE(fs::exists(tmp.file("out2")));
}

// Grey values that are not finite count as 0, as the library reads them;
// only label maps are refused for them.
TEST(PrepareCommand, NonFiniteGreyValuesCountAsZero)
{
    TempDir tmp;
    TestVolume grey = SmallBrain(100.0f), zeroed = grey;
    // Two voxels in the block and one in the background. With the first axis running fastest, (5,
    // 6, 4) is voxel 1125, odd, and becomes NaN; the others, 0 and 1416, become infinity.
    for (const size_t v : {grey.index(5, 6, 4), grey.index(0, 0, 0), grey.index(8, 8, 5)}) {
        grey.v[v] = v % 2 ? std::nanf("") : INFINITY;
        zeroed.v[v] = 0.0f;
    }
    WriteNifti(tmp.file("grey.nii.gz"), grey);
    WriteNifti(tmp.file("zeroed.nii.gz"), zeroed);
    for (const char *name : {"grey", "zeroed"}) {
        const ProgramRun r = Cli(tmp, {"prepare", "--out", tmp.file(std::string("out-") + name),
                                       tmp.file(std::string(name) + ".nii.gz")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Compared byte for byte, header included, although the inputs are named differently; a header
    // that stored the input's name would fail here.
    EXPECT_EQ(SlurpFile(tmp.file("out-grey/grey.img")), SlurpFile(tmp.file("out-zeroed/zeroed.img")));
    EXPECT_EQ(SlurpFile(tmp.file("out-grey/grey.hdr")), SlurpFile(tmp.file("out-zeroed/zeroed.hdr")));
}

TEST(PrepareCommand, OptionFaultsAndTableListing)
{
    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // The test never creates x.nii, so these messages have to come from the option checks, ahead
    // of any complaint about a missing file. The nan case matters because every ordered comparison
    // with NaN is false: a check written as "below 0.001 or above 100" would let it through.
    for (const Case &c : std::vector<Case>{
             {{"prepare", "x.nii"}, "--out is required"},
             {{"prepare", "--out", "o"}, "no image given"},
             {{"prepare", "--out", "o", "--size", "64", "80", "40", "x.nii"}, "--size needs square slices"},
             {{"prepare", "--out", "o", "--size", "4", "4", "40", "x.nii"}, "--size X must lie between 8 and 1024"},
             {{"prepare", "--out", "o", "--voxel-size", "1", "0", "1", "x.nii"}, "--voxel-size B must lie between 0.001 and 100"},
             {{"prepare", "--out", "o", "--voxel-size", "1", "nan", "1", "x.nii"}, "--voxel-size B must lie between"},
             {{"prepare", "--out", "o", "--labels", "aseg", "x.nii"}, "label table 'aseg' is neither"},
             {{"prepare", "--show-table", "nope"}, "--show-table expects"},
         }) {
        const ProgramRun r = Cli(tmp, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Listing a table needs neither --out nor an image. In this table 3 stands for tissue code
    // 250, where the freesurfer table gives 3 the code 150.
    const ProgramRun table = Cli(tmp, {"prepare", "--show-table", "fast"});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("3 250"), std::string::npos) << table.out;
}

} // namespace
