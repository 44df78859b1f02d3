// Label tables (built in and from files), label numbers mapped to tissue
// codes as the tables say, grey values scaled from their 99.9th percentile,
// and the common grid taken from the first subject.
#include "InterchangeFixtures.h"

#include "LabelTables.h"
#include "Prepare.h"
#include "common.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>

using namespace ixtest;

namespace {

// A file that cannot be opened gives an empty vector instead of an error, so callers that index
// the result depend on the file having been written.
std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LabelTableFile, RangesCommentsAndNegativeLabels)
{
    // The text mixes a comment line, a trailing comment, a blank line, a range and a label whose
    // leading minus is a sign, not a range dash.
    const LabelTable t = LabelTable::FromText("# tissue table\n"
                                              "  2   250   # white matter\n"
                                              "\n"
                                              "1000-1035 150\n"
                                              "-1 10\n",
                                              "my.txt");
    struct Case {
        int64_t label;
        bool listed;
        int code;
    };
    // Both ends of 1000-1035 belong to the range, so 1000 and 1035 are found while 999 and 1036
    // are not; 3 lies in the gap between entries.
    for (const Case &c : std::vector<Case>{{2, true, 250}, {1000, true, 150}, {1017, true, 150}, {1035, true, 150},
                                           {1036, false, 0}, {999, false, 0}, {-1, true, 10}, {3, false, 0}}) {
        // 77 is none of the table's codes, so a lookup that reports success without storing a code
        // fails the comparison below. For unlisted labels the stored value is not checked.
        uint8_t code = 77;
        EXPECT_EQ(t.lookup(c.label, &code), c.listed) << c.label;
        if (c.listed) {
            EXPECT_EQ(code, c.code) << c.label;
        }
    }
}

TEST(LabelTableFile, FaultsNameTheFileAndLine)
{
    struct Case {
        const char *text;
        const char *message;
    };
    // Overlaps are reported at the later line, naming the clashing label and the line that listed
    // it first: 1-5 meets the single label 2, and 15 falls inside 10-20. An empty table is a fault
    // of the whole file, so its message carries no line number.
    for (const Case &c : std::vector<Case>{
             {"2 250\n3 100\n", "my.txt line 2: tissue code '100'"},
             {"2 250\n1-5 150\n", "my.txt line 2: label 2 is already listed on line 1"},
             {"10-20 150\n15 50\n", "my.txt line 2: label 15 is already listed on line 1"},
             {"2 250 extra\n", "my.txt line 1: expected 'LABEL CODE'"},
             {"two 250\n", "my.txt line 1: 'two' is not a whole label number"},
             {"9-3 250\n", "my.txt line 1: '9-3' is not a range"},
             {"# nothing\n", "my.txt: the label table lists no label"},
         }) {
        try {
            LabelTable::FromText(c.text, "my.txt");
            // Reached only when the parser accepts the text. ADD_FAILURE records this without
            // leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(LabelTable::Load("/no/such/table.txt"), std::runtime_error);
}

TEST(LabelTableFile, BuiltInTablesAreWrittenInTheFileFormat)
{
    // Each built-in text passes through the parser used for users' files, and must list label 0
    // explicitly as background. Starting code at 1 shows that the 0 was really stored.
    for (const std::string &name : LabelTable::BuiltInNames()) {
        const LabelTable t = LabelTable::FromText(LabelTable::BuiltInText(name), name);
        uint8_t code = 1;
        EXPECT_TRUE(t.lookup(0, &code)) << name;
        EXPECT_EQ(code, 0) << name;
    }
}

// A FreeSurfer-numbered map in the workbench's own axis order and voxel size,
// its border grey matter so that the brain fills the grid: prepare copies it
// voxel for voxel, through the table.
TEST(FreeSurferLabels, MapToTissueCodesAsTheTableSaysAndUnknownOnesAreListed)
{
    // Label to expected code. Code 0 covers two situations: 0, 16, 85, 165 and 258 are listed as
    // background, while 21 and 9999 are absent from the table and must also appear in the warning
    // checked below.
    const std::map<int, int> expected = {
        {2, 250},   {41, 250},  {7, 250},   {46, 250},  {251, 250}, {255, 250}, {77, 250},  {5001, 250},
        {3, 150},   {42, 150},  {8, 150},   {47, 150},  {10, 150},  {49, 150},  {11, 150},  {12, 150},
        {13, 150},  {17, 150},  {18, 150},  {26, 150},  {28, 150},  {60, 150},  {1001, 150}, {2035, 150},
        {4, 50},    {43, 50},   {5, 50},    {44, 50},   {14, 50},   {15, 50},   {31, 50},   {72, 50},
        {24, 10},   {0, 0},     {16, 0},    {85, 0},    {165, 0},   {258, 0},   {9999, 0},  {21, 0}};
    const int N = 24;
    // The fill value 3 is itself a label in the map (code 150), so border and gaps are checked by
    // the same lookup as the blocks.
    TestVolume t{{N, N, N}, MakeAffine({1, 1, 1}, {0, 1, 2}, {-1, 1, 1}, 0, 0, {{20, -30, 5}}),
                 std::vector<float>(N * N * N, 3.0f)};
    std::vector<int> labels;
    for (const auto &e : expected)
        labels.push_back(e.first);
    // 2x2x2 blocks inside the border.
    size_t b = 0;
    // Starts run 2, 5, ... 20, seven per axis, and the step of 3 leaves one voxel of label 3
    // between blocks. The bits of c give the corner offsets in i, j and k: c = 6 is (0, 1, 1). The
    // 40 labels fit in the first k layer of 49 places; the assertion after the loops catches a
    // list that outgrows the grid.
    for (int k = 2; k + 2 <= N - 2 && b < labels.size(); k += 3)
        for (int j = 2; j + 2 <= N - 2 && b < labels.size(); j += 3)
            for (int i = 2; i + 2 <= N - 2 && b < labels.size(); i += 3, ++b)
                for (int c = 0; c < 8; ++c)
                    t.v[t.index(i + (c & 1), j + (c >> 1 & 1), k + (c >> 2))] = static_cast<float>(labels[b]);
    ASSERT_EQ(b, labels.size());

    TempDir tmp;
    // Labels such as 5001 and 9999 do not fit in eight bits, hence the 16-bit type.
    WriteNifti(tmp.file("aseg.nii.gz"), t, NIFTI_TYPE_INT16);
    const ProgramRun r = Cli(tmp, {"prepare", "--out", tmp.file("out"), "--labels", "freesurfer", "--size", "24", "24",
                                   "24", "--voxel-size", "1", "1", "1", tmp.file("aseg.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Unknown labels are a warning, not a failure: the exit status stays 0. They are listed in
    // ascending order, each with the 8 voxels of its 2x2x2 block.
    EXPECT_NE(r.err.find("warning: " + tmp.file("aseg.nii.gz") +
                         ": label numbers not in the 'freesurfer' table, set to background (0): 21 (8 voxels), 9999 "
                         "(8 voxels)"),
              std::string::npos)
        << r.err;
    const auto prepared = ReadBytes(tmp.file("out/aseg.img"));
    ASSERT_EQ(prepared.size(), t.v.size());
    // One index serves both volumes because source and prepared grid share axis order and size. A
    // label missing from the map would make at() throw instead of passing unnoticed.
    for (size_t v = 0; v < prepared.size(); ++v)
        ASSERT_EQ(prepared[v], expected.at(static_cast<int>(t.v[v]))) << "label " << t.v[v] << " at voxel " << v;
    const std::string json = SlurpFile(tmp.file("out/prepare.json"));
    EXPECT_NE(json.find("\"unknown_labels\""), std::string::npos);
    EXPECT_NE(json.find("9999"), std::string::npos);
    EXPECT_EQ(SlurpFile(tmp.file("out/subjects.txt")), tmp.file("out/aseg.hdr") + "\n");
}

TEST(FslFastAndUserTables, MapClassesAndTheUsersNumbers)
{
    const int N = 12;
    TestVolume t{{N, N, N}, MakeAffine({2, 2, 2}, {0, 1, 2}, {-1, 1, 1}, 0, 0, {{0, 0, 0}}),
                 std::vector<float>(N * N * N, 2.0f)};
    // Classes 0 to 3 sit side by side at i = 3 to 6 in a volume otherwise of class 2.
    for (int i = 0; i < 4; ++i)
        t.v[t.index(3 + i, 5, 5)] = static_cast<float>(i);
    TempDir tmp;
    WriteNifti(tmp.file("fast_seg.nii"), t, NIFTI_TYPE_UINT8);
    {
        // The enclosing braces close the stream, and so flush the table to disk, before the child
        // process reads it.
        std::ofstream table(tmp.file("mine.txt"));
        table << "# my atlas\n0 0\n1 10\n2 150\n3 50\n";
    }
    struct Case {
        const char *table;
        uint8_t codes[4];
    };
    // The two tables differ only for class 3, 250 against 50, which shows that the user's file is
    // really the one applied.
    for (const Case &c : {Case{"fast", {0, 10, 150, 250}}, Case{"mine.txt", {0, 10, 150, 50}}}) {
        // A built-in table is passed by its bare name, a user's table by its path.
        const std::string table = std::string(c.table) == "fast" ? "fast" : tmp.file(c.table);
        const std::string out = tmp.file(std::string("out_") + c.table);
        const ProgramRun r = Cli(tmp, {"prepare", "--out", out, "--labels", table, "--size", "12", "12", "12",
                                       "--voxel-size", "2", "2", "2", tmp.file("fast_seg.nii")});
        ASSERT_EQ(r.status, 0) << r.err;
        // Every class present is listed in both tables, so no unknown-label warning may appear.
        EXPECT_EQ(r.err, "");
        const auto p = ReadBytes(out + "/fast_seg.img");
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(p[t.index(3 + i, 5, 5)], c.codes[i]) << c.table << " class " << i;
    }
}

TEST(GreyValues, ScaledSoThatZeroStaysAndThe999thPercentileBecomes255)
{
    // 20^3 voxels: background 0, a cube of 500 with a few voxels of 5000
    // (outliers above the percentile) and a slab of 250.
    const int N = 20;
    TestVolume t{{N, N, N}, MakeAffine({1, 1, 1}, {0, 1, 2}, {-1, 1, 1}, 0, 0, {{0, 0, 0}}),
                 std::vector<float>(N * N * N, 0.0f)};
    for (int k = 0; k < N; ++k)
        for (int j = 0; j < N; ++j)
            for (int i = 0; i < N; ++i)
                t.v[t.index(i, j, k)] = i < 10 ? 500.0f : 250.0f;
    // Three voxels of 8000 are fewer than the 0.1 % (8 voxels) above the 99.9th percentile, so
    // they leave the reference at 500.
    for (int i = 0; i < 3; ++i)
        t.v[t.index(0, i, 0)] = 5000.0f;
    // A background corner that stays zero.
    for (int k = 16; k < 20; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 16; i < 20; ++i)
                t.v[t.index(i, j, k)] = 0.0f;
    // The requested grid equals the source grid, so the values checked below are scaled but not
    // interpolated.
    PrepareSettings settings;
    settings.grid.size = {{N, N, N}};
    settings.grid.voxelSize = {{1, 1, 1}};
    TempDir tmp;
    WriteNifti(tmp.file("t1.nii.gz"), t, NIFTI_TYPE_INT16);
    // Called directly instead of through the command line, so that the chosen grey reference can
    // be read from the result.
    const PrepareResult r = PrepareGroup({tmp.file("t1.nii.gz")}, tmp.file("out"), settings, {});
    EXPECT_DOUBLE_EQ(r.subjects[0].image.greyReference, 500.0);
    const auto p = ReadBytes(tmp.file("out/t1.img"));
    EXPECT_EQ(p[t.index(5, 10, 10)], 255);
    EXPECT_EQ(p[t.index(15, 10, 10)], 128); // 250 * 255 / 500 = 127.5
    EXPECT_EQ(p[t.index(0, 1, 0)], 255);    // outlier clamped
    EXPECT_EQ(p[t.index(18, 1, 18)], 0);
}

TEST(CommonGrid, TakenFromTheFirstSubjectInTheWorkbenchAxisOrder)
{
    // LIA: i towards the left, j inferior, k anterior.
    SourceImage first;
    // The field of view is 256 mm left-right (i), 240 mm inferior-superior (j, 200 x 1.2) and 162
    // mm front to back (k, 180 x 0.9). The grid's third dimension therefore comes from j and its
    // second from k.
    first.size = {{256, 200, 180}};
    first.toWorld = MakeAffine({1.0, 1.2, 0.9}, {0, 2, 1}, {-1, -1, 1}, 0, 0, {{0, 0, 0}});
    struct Case {
        const char *name;
        GridRequest request;
        std::array<int, 3> size;
        std::array<double, 3> voxel;
    };
    // With nothing given, the 256 x 180 slice is padded to 256 x 256 at unchanged voxel size. With
    // a size, the voxels divide the field of view: 256 / 128 = 2, 162 / 128, 240 / 100 = 2.4. With
    // a voxel size of 2, the extents need 128, 81 and 120 voxels, and the 81 grows to 128 to keep
    // slices square. With both, the request is taken as it stands.
    const std::vector<Case> cases = {
        {"nothing given: the subject's grid, slices made square", {}, {{256, 256, 200}}, {{1.0, 0.9, 1.2}}},
        {"size only: the subject's field of view", {std::array<int, 3>{{128, 128, 100}}, std::nullopt},
         {{128, 128, 100}}, {{2.0, 162.0 / 128, 2.4}}},
        {"voxel size only", {std::nullopt, std::array<double, 3>{{2, 2, 2}}}, {{128, 128, 120}}, {{2, 2, 2}}},
        {"both", {std::array<int, 3>{{64, 64, 40}}, std::array<double, 3>{{3, 3, 4}}}, {{64, 64, 40}}, {{3, 3, 4}}},
    };
    for (const Case &c : cases) {
        const CommonGrid g = ChooseCommonGrid(first, c.request);
        EXPECT_EQ(g.size, c.size) << c.name;
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(g.voxelSize[a], c.voxel[a], 1e-9) << c.name;
    }
    // Refused sizes: slices that are not square, then square ones that are too small and too
    // large. The voxel size is left open, so the size alone causes the exception.
    for (const std::array<int, 3> bad : {std::array<int, 3>{{64, 80, 40}}, std::array<int, 3>{{4, 4, 40}},
                                          std::array<int, 3>{{2000, 2000, 40}}})
        EXPECT_THROW(ChooseCommonGrid(first, {bad, std::nullopt}), std::invalid_argument);
}

} // namespace
