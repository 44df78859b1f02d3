// NIfTI subjects handed to the registration commands directly: they are
// prepared into the run's output directory (OUT/prepared), registered with
// the list's Analyze subjects, and the run's prepare.json lets export take the
// results back; bad files stop a run before any work, and nothing is ever
// written beside the inputs.
#include "InterchangeFixtures.h"

#include "AnalyzeFileIO.h"
#include "NiftiSubjects.h"
#include "PrepareRecord.h"
#include "common.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

// A 36-voxel cube of 3 mm voxels holds the whole phantom (about 100 mm across).
constexpr int kN = 36;
constexpr double kVoxel = 3.0;
const Vec3 kCentre{{4, -10, 12}};

std::set<std::string> Listing(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(e.path(), dir).string());
    return names;
}

std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint8_t TissueOf(float freesurfer)
{
    switch (static_cast<int>(freesurfer)) {
    case 2: return 250;
    case 3: return 150;
    case 4: return 50;
    case 24: return 10;
    default: return 0;
    }
}

// The phantom in FreeSurfer numbers, stored with the given axes.
TestVolume PhantomNifti(std::array<int, 3> perm, std::array<int, 3> signs)
{
    const Affine a = CentredAffine({kVoxel, kVoxel, kVoxel}, perm, signs, 0, 0, {kN, kN, kN}, kCentre);
    return SampleWorld({kN, kN, kN}, a, [](const Vec3 &p) { return PhantomLabel(p, kCentre); });
}

// The same phantom as the workbench holds it: an Analyze pair in tissue codes,
// LAS axes, brain in the middle of the grid.
void WriteAnalyzePhantom(const std::string &header)
{
    const Affine las = CentredAffine({kVoxel, kVoxel, kVoxel}, {0, 1, 2}, {-1, 1, 1}, 0, 0, {kN, kN, kN}, kCentre);
    const TestVolume t = SampleWorld({kN, kN, kN}, las, [](const Vec3 &p) { return PhantomLabel(p, kCentre); });
    AnalyzeFileIO io;
    ASSERT_TRUE(io.WriteHeaderFile(header.c_str(), "CHAR", kN, kN, kN, kVoxel, kVoxel, kVoxel));
    std::vector<char> bytes(t.v.size());
    for (size_t i = 0; i < t.v.size(); ++i)
        bytes[i] = static_cast<char>(TissueOf(t.v[i]));
    std::ofstream(ImagePathFromHeader(header), std::ios::binary).write(bytes.data(), bytes.size());
}

double Dice(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, uint8_t code)
{
    size_t both = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        na += a[i] == code;
        nb += b[i] == code;
        both += a[i] == code && b[i] == code;
    }
    return na + nb ? 2.0 * both / static_cast<double>(na + nb) : 0.0;
}

std::vector<std::string> Lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(SlurpFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(NiftiSubjects, GroupwiseRegistersAMixedListAndExportFindsTheRecord)
{
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directories(data / "a");
    fs::create_directories(data / "b");
    // Two subjects of one file name (as in per-subject folders), one gzipped
    // in FreeSurfer's LIA order, one in RAS; and an Analyze subject.
    const std::string lia = (data / "a" / "seg.nii.gz").string(), ras = (data / "b" / "seg.nii").string();
    const std::string analyze = (data / "atlas.hdr").string();
    WriteNifti(lia, PhantomNifti({0, 2, 1}, {-1, -1, 1}), NIFTI_TYPE_INT16);
    WriteNifti(ras, PhantomNifti({0, 1, 2}, {1, 1, 1}));
    WriteAnalyzePhantom(analyze);
    const auto before = Listing(data);

    const std::string out = tmp.file("run");
    ProgramRun r = Cli(tmp, {"groupwise", "--out", out, "--iterations", "1", "--labels", "freesurfer", lia, analyze,
                             ras});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listing(data), before) << "something was written beside the inputs";

    // The NIfTI subjects prepared into OUT/prepared on the Analyze subject's grid.
    const fs::path prepared = fs::path(out) / "prepared";
    EXPECT_EQ(Lines((prepared / "subjects.txt").string()),
              (std::vector<std::string>{(prepared / "seg.hdr").string(), fs::absolute(analyze).string(),
                                        (prepared / "seg_2.hdr").string()}));
    const auto atlas = ReadBytes(ImagePathFromHeader(analyze));
    for (const char *stem : {"seg", "seg_2"}) {
        AnalyzeFileIO io;
        dsr h;
        io.ReadHeaderFile((prepared / (std::string(stem) + ".hdr")).string().c_str(), &h);
        int x = 0, y = 0, z = 0;
        io.GetImageSize(&h, &x, &y, &z);
        EXPECT_EQ((std::array<int, 3>{x, y, z}), (std::array<int, 3>{kN, kN, kN})) << stem;
        const auto v = ReadBytes((prepared / (std::string(stem) + ".img")).string());
        std::set<int> codes(v.begin(), v.end());
        EXPECT_EQ(codes, (std::set<int>{0, 10, 50, 150, 250})) << stem;
        // The same brain as the Analyze subject's, turned to its axes.
        EXPECT_GT(Dice(v, atlas, 250), 0.9) << stem;
        EXPECT_GT(Dice(v, atlas, 150), 0.85) << stem;
    }
    for (int s = 1; s <= 3; ++s)
        EXPECT_TRUE(fs::exists(fs::path(out) / ("na0" + std::to_string(s) + "_warped.img"))) << s;

    // export reads OUT/prepared/prepare.json: names and source grids.
    const PrepareRecord record = ReadPrepareRecord((prepared / "prepare.json").string());
    ASSERT_EQ(record.subjects.size(), 3u);
    EXPECT_EQ(record.subjects[1].prepared, fs::absolute(analyze).string());
    r = Cli(tmp, {"export", "--out", tmp.file("nifti"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    // One common space, the first subject's prepared grid in its world, for
    // the NIfTI and the Analyze subjects alike.
    for (const char *f : {"sub-seg_space-orvane_dseg.nii.gz", "sub-atlas_space-orvane_desc-tissue_dseg.nii.gz",
                          "sub-seg2_space-orvane_dseg.nii.gz"}) {
        const ReadBack warped = ReadNifti(tmp.file(std::string("nifti/") + f));
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 4; ++b)
                EXPECT_NEAR(warped.sform.m[a][b], record.subjects[0].gridToWorld.m[a][b], 1e-4) << f;
    }
    EXPECT_TRUE(fs::exists(tmp.file("nifti/sub-seg2_from-orvane_to-native_mode-image_xfm.nii.gz")));

    // A run again on the prepared volumes keeps the record that describes them;
    // a run on other subjects leaves no record of the earlier ones behind.
    std::vector<std::string> again = {"groupwise", "--out", out, "--iterations", "0"};
    for (const std::string &h : Lines((prepared / "subjects.txt").string()))
        again.push_back(h);
    r = Cli(tmp, again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(prepared / "prepare.json"));
    r = Cli(tmp, {"groupwise", "--out", out, "--iterations", "0", analyze, analyze});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(prepared / "prepare.json"));
}

TEST(NiftiSubjects, BadFilesStopTheRunBeforeAnyWork)
{
    struct Case {
        const char *name;
        std::vector<std::string> command; // before the subjects
        std::function<void(const std::string &)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"truncated gzip", {"groupwise", "--labels", "freesurfer"},
         [](const std::string &p) {
             TestVolume t = PhantomNifti({0, 1, 2}, {1, 1, 1});
             for (size_t v = 0; v < t.v.size(); ++v)
                 t.v[v] = static_cast<float>((v * 2654435761u) % 97);
             WriteNifti(p, t);
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         "truncated or damaged"},
        {"probabilities as labels", {"groupwise", "--labels", "freesurfer"},
         [](const std::string &p) {
             TestVolume t = PhantomNifti({0, 1, 2}, {1, 1, 1});
             t.v[t.index(kN / 2, kN / 2, kN / 2)] = 0.5f;
             WriteNifti(p, t);
         },
         "holds the value 0.5"},
        {"4D image", {"groupmean", "--rounds", "1"},
         [](const std::string &p) { WriteNifti(p, PhantomNifti({0, 1, 2}, {1, 1, 1}), NIFTI_TYPE_FLOAT32, 1, 2); },
         "holds 2 volumes"},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        fs::create_directories(tmp.file("data"));
        const std::string good = tmp.file("data/good.nii.gz"), bad = tmp.file("data/bad.nii.gz");
        WriteNifti(good, PhantomNifti({0, 1, 2}, {1, 1, 1}));
        c.make(bad);
        const auto before = Listing(tmp.file("data"));
        std::vector<std::string> args = c.command;
        for (const std::string &a : {std::string("--out"), tmp.file("out"), good, bad})
            args.push_back(a);
        const ProgramRun r = Cli(tmp, args);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(bad), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(tmp.file("out/prepared"))) << c.name << ": work was done";
        EXPECT_EQ(Listing(tmp.file("data")), before) << c.name << ": something was written beside the inputs";
    }

    // FreeSurfer numbers read as tissue codes (no --labels) name the option.
    {
        TempDir tmp;
        const std::string seg = tmp.file("seg.nii.gz");
        WriteNifti(seg, PhantomNifti({0, 1, 2}, {1, 1, 1}));
        const ProgramRun r = Cli(tmp, {"groupwise", "--out", tmp.file("out"), seg, seg});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("no voxel holds a tissue"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--labels names their numbering"), std::string::npos) << r.err;
    }

    // Commands that work on a run's volumes prepare a NIfTI image no run
    // prepared, with the same checks, and write nothing when it fails them.
    TempDir tmp;
    const std::string nii = tmp.file("labels.nii.gz");
    WriteNifti(nii, PhantomNifti({0, 1, 2}, {1, 1, 1}));
    const ProgramRun warp = Cli(tmp, {"warp", "--image", nii, "--field", tmp.file("f"), "--out", tmp.file("w.hdr")});
    EXPECT_EQ(warp.status, 1);
    EXPECT_NE(warp.err.find(nii + ": no voxel holds a tissue"), std::string::npos) << warp.err;
    EXPECT_NE(warp.err.find("--labels names their numbering"), std::string::npos) << warp.err;
    EXPECT_FALSE(fs::exists(tmp.file("w.hdr")));
    EXPECT_FALSE(fs::exists(tmp.file("prepared")));
}

// In the library: grey values without a table, labels by the table, the
// grid from the first subject unless asked for.
TEST(NiftiSubjects, GreyValuesAndGridRequests)
{
    TempDir tmp;
    const std::string t1 = tmp.file("t1.nii.gz");
    TestVolume grey = PhantomNifti({0, 2, 1}, {-1, -1, 1});
    for (float &v : grey.v)
        v = v == 2 ? 900.0f : v == 3 ? 600.0f : v == 0 ? 0.0f : 200.0f;
    WriteNifti(t1, grey);

    GroupRules rules;
    rules.minSubjects = 1;
    std::vector<std::string> headers;
    const Group g = ReadSubjectGroup({t1}, rules, tmp.file("out"), NiftiSubjectSettings(), PrepareLog(), &headers);
    EXPECT_EQ((std::array<int, 3>{g.X, g.Y, g.Z}), (std::array<int, 3>{kN, kN, kN}));
    ASSERT_EQ(headers.size(), 1u);
    const auto v = ReadBytes(ImagePathFromHeader(headers[0]));
    std::set<int> values(v.begin(), v.end());
    EXPECT_GT(values.size(), 3u) << "grey values are interpolated";
    EXPECT_EQ(*values.rbegin(), 255);

    NiftiSubjectSettings asked;
    asked.grid.size = std::array<int, 3>{{40, 40, 34}};
    asked.labels = LabelTable::Load("freesurfer");
    const std::string seg = tmp.file("seg.nii");
    WriteNifti(seg, PhantomNifti({0, 1, 2}, {1, 1, 1}));
    const Group h = ReadSubjectGroup({seg}, rules, tmp.file("out2"), asked, PrepareLog(), &headers);
    EXPECT_EQ((std::array<int, 3>{h.X, h.Y, h.Z}), (std::array<int, 3>{40, 40, 34}));

    // A grid too small for the three levels is refused before anything is written.
    asked.grid.size = std::array<int, 3>{{16, 16, 16}};
    EXPECT_THROW(ReadSubjectGroup({seg}, rules, tmp.file("out3"), asked, PrepareLog()), GroupInputError);
    EXPECT_FALSE(fs::exists(tmp.file("out3")));
}

// Label maps for the report of a run that prepared the subjects' grey
// images: each map is prepared onto the grid its subject's grey image was
// prepared to (not centred on its own brain), so that its tissues lie on the
// run's voxels where they lie in the subject's world.
TEST(NiftiSubjects, LabelMapsLandOnTheGridTheirSubjectWasPreparedTo)
{
    TempDir tmp;
    const std::string seg = tmp.file("sub_dseg.nii.gz"), t1 = tmp.file("sub_T1w.nii.gz");
    const TestVolume labels = PhantomNifti({0, 2, 1}, {-1, -1, 1});
    WriteNifti(seg, labels, NIFTI_TYPE_INT16);
    // The grey image's head reaches further to one side (a bright slab), so
    // that its grid lies elsewhere than one centred on the brain.
    TestVolume grey = labels;
    for (int k = 0; k < kN; ++k)
        for (int j = 0; j < kN; ++j)
            for (int i = 0; i < 3; ++i)
                grey.v[grey.index(i, j, k)] = 150.0f;
    for (float &v : grey.v)
        v = v == 2 ? 900.0f : v == 3 ? 600.0f : v;
    WriteNifti(t1, grey);
    const std::string results = tmp.file("run");
    PrepareSettings asGrey;
    PrepareGroup({t1}, (fs::path(results) / "prepared").string(), asGrey, PrepareLog());
    const PrepareRecord record = ReadPrepareRecord(results + "/prepared/prepare.json");
    ASSERT_EQ(record.subjects.size(), 1u);

    NiftiSubjectSettings settings;
    settings.labels = LabelTable::Load("freesurfer");
    std::string scratchDir;
    {
        const ScratchLabelMaps maps({seg}, results, settings, PrepareLog());
        ASSERT_EQ(maps.headers().size(), 1u);
        scratchDir = fs::path(maps.headers()[0]).parent_path().string();
        const auto v = ReadBytes(ImagePathFromHeader(maps.headers()[0]));
        ASSERT_EQ(v.size(), static_cast<size_t>(kN) * kN * kN);
        // White matter where the source has it, through the grey image's grid.
        const Vec3 want = WorldCentroid(labels.n, labels.toWorld, [&](size_t i) { return labels.v[i] == 2; });
        const Vec3 got = WorldCentroid(record.size, record.subjects[0].gridToWorld, [&](size_t i) { return v[i] == 250; });
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(got[a], want[a], 1.5) << "axis " << a;
        // A map centred on its own brain would lie elsewhere on the run's voxels.
        const PreparedImage own =
            PrepareImage(ReadSourceImage(seg, true), CommonGrid{record.size, record.voxelSize}, &*settings.labels);
        double moved = 0;
        for (int a = 0; a < 3; ++a)
            moved = std::max(moved, std::fabs(own.gridToWorld.m[a][3] - record.subjects[0].gridToWorld.m[a][3]));
        EXPECT_GT(moved, 1.5);
        // A map the run prepared itself is its prepared volume.
        const ScratchLabelMaps same({t1}, results, settings, PrepareLog());
        EXPECT_EQ(same.headers()[0], record.subjects[0].prepared);
    }
    EXPECT_FALSE(fs::exists(scratchDir)) << "the temporary folder stays";
}

} // namespace
