// export: raw voxel fields become ITK displacement fields (5D NIfTI, intent
// vector, millimetres along LPS), the workbench's axis exchange and the
// linear pre-registration's matrices are honoured, every file in common
// space carries one matrix (the reference subject's), the sources' labels
// keep their numbers, the template and Jacobian maps hold what they say, and
// broken results are refused before anything is written.
#include "InterchangeFixtures.h"

#include "AnalyzeFileIO.h"
#include "Export.h"
#include "OutputNames.h"
#include "PrepareRecord.h"
#include "Sampling.h"
#include "common.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

constexpr int X = 12, Y = 12, Z = 8;
const float kVoxel[3] = {2.0f, 2.0f, 3.0f};

// A results directory of `subjects` subjects: Common2Subj holds d at every
// voxel, Subj2Common zero, warped volumes a ramp.
// warpedValue(subject, x, y, z) gives the warped volumes (a ramp by default);
// field(x, y, z) the Common2Subj vectors (d by default).
void WriteResults(const std::string &dir, int subjects, Fvector3d d,
                  std::function<unsigned char(int, int, int, int)> warpedValue = nullptr,
                  std::function<Fvector3d(int, int, int)> field = nullptr)
{
    fs::create_directories(dir);
    FieldVolume c2s(Fvector3dalloc3d(X, Y, Z), Z, X), zero(Fvector3dalloc3d(X, Y, Z), Z, X);
    UCVolume warped(UCalloc3d(X, Y, Z), Z, X);
    AnalyzeFileIO io;
    for (int s = 1; s <= subjects; ++s) {
        for (int z = 0; z < Z; ++z)
            for (int x = 0; x < X; ++x)
                for (int y = 0; y < Y; ++y) {
                    c2s.get()[z][x][y] = field ? field(x, y, z) : d;
                    warped.get()[z][x][y] =
                        warpedValue ? warpedValue(s, x, y, z) : static_cast<unsigned char>(x + 20 * y + z);
                }
        WriteDeformationField(Common2SubjFieldName(dir + "/", s).c_str(), c2s.get(), X, Y, Z, false);
        WriteDeformationField(Subj2CommonFieldName(dir + "/", s).c_str(), zero.get(), X, Y, Z, false);
        WriteUCImg((dir + "/" + WarpedImageName(s)).c_str(), warped.get(), X, Y, Z);
        io.WriteHeaderFile((dir + "/" + WarpedHeaderName(s)).c_str(), "CHAR", X, Y, Z, kVoxel[0], kVoxel[1],
                           kVoxel[2]);
    }
}

// The vector of voxel (i, j, k) of an exported field.
Vec3 FieldAt(const ReadBack &f, int i, int j, int k)
{
    const size_t n = static_cast<size_t>(X) * Y * Z, v = (static_cast<size_t>(k) * Y + j) * X + i;
    return {{f.v[v], f.v[n + v], f.v[2 * n + v]}};
}

TEST(ExportFields, RawVoxelRecordsBecomeLpsMillimetresInItksLayout)
{
    TempDir tmp;
    // Record x runs along the header's second dimension, y along the first.
    WriteResults(tmp.file("r"), 2, {1.0f, 2.0f, 0.5f});
    const auto written = ExportResults({tmp.file("r"), tmp.file("e")}, {});
    // Per subject: warped volume, two fields, Jacobian and its log; the mean.
    EXPECT_EQ(written.size(), 11u);

    const ReadBack f = ReadNifti(tmp.file("e/sub-na01_from-native_to-orvane_mode-image_xfm.nii.gz"));
    ASSERT_EQ(f.dim[0], 5);
    EXPECT_EQ((std::array<int64_t, 5>{f.dim[1], f.dim[2], f.dim[3], f.dim[4], f.dim[5]}),
              (std::array<int64_t, 5>{X, Y, Z, 1, 3}));
    EXPECT_EQ(f.intent, NIFTI_INTENT_VECTOR);
    EXPECT_EQ(f.datatype, NIFTI_TYPE_FLOAT32);
    // Workbench axes without prepare.json: LAS, voxel (0, 0, 0) at the origin.
    const double want[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 4; ++b)
            EXPECT_NEAR(f.sform.m[a][b], want[a][b], 1e-6);
    // (i, j, k) displacement (2, 1, 0.5) voxels = RAS (-4, 2, 1.5) mm = LPS (4, -2, 1.5).
    for (const auto &p : {std::array<int, 3>{{0, 0, 0}}, std::array<int, 3>{{5, 7, 3}}}) {
        const Vec3 u = FieldAt(f, p[0], p[1], p[2]);
        EXPECT_FLOAT_EQ(u[0], 4.0f);
        EXPECT_FLOAT_EQ(u[1], -2.0f);
        EXPECT_FLOAT_EQ(u[2], 1.5f);
    }
    const ReadBack s2c = ReadNifti(tmp.file("e/sub-na02_from-orvane_to-native_mode-image_xfm.nii.gz"));
    ASSERT_EQ(s2c.v.size(), 3u * X * Y * Z);
    for (float v : s2c.v)
        ASSERT_EQ(v, 0.0f);

    // The warped volume keeps its bytes; voxel (i, j, k) is the byte at (k*X + j)*Y + i.
    // Not tissue codes: grey values.
    const ReadBack w = ReadNifti(tmp.file("e/sub-na02_space-orvane_desc-scaled_T1w.nii.gz"));
    ASSERT_EQ(w.datatype, NIFTI_TYPE_UINT8);
    ASSERT_EQ(w.v.size(), static_cast<size_t>(X) * Y * Z);
    EXPECT_EQ(w.v[(3 * Y + 5) * X + 7], 5 + 20 * 7 + 3);
}

TEST(ExportFields, LinearPreRegistrationIsFoldedIntoBothFields)
{
    TempDir tmp;
    WriteResults(tmp.file("r"), 1, {0.0f, 0.0f, 0.0f});
    // The aligned image is the subject moved by one voxel along the engines'
    // x (the header's second dimension): K(p) = p + (1, 0, 0).
    {
        double linv[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        float c1[3] = {128, 128, 62}, c2[3] = {129, 128, 62};
        std::ofstream f(tmp.file("r/" + LinearMatName(1)), std::ios::binary);
        f.write(reinterpret_cast<char *>(linv), sizeof linv);
        f.write(reinterpret_cast<char *>(c1), sizeof c1);
        f.write(reinterpret_cast<char *>(c2), sizeof c2);
    }
    ExportResults({tmp.file("r"), tmp.file("e")}, {});
    // Common voxel p is aligned voxel p, subject voxel p - (0, 1, 0) in (i, j, k):
    // RAS (0, -2, 0) mm, LPS (0, 2, 0); the other way round for Subj2Common.
    const Vec3 c2s = FieldAt(ReadNifti(tmp.file("e/sub-na01_from-native_to-orvane_mode-image_xfm.nii.gz")), 4, 5, 2);
    const Vec3 s2c = FieldAt(ReadNifti(tmp.file("e/sub-na01_from-orvane_to-native_mode-image_xfm.nii.gz")), 4, 5, 2);
    const Vec3 wantC2s{{0, 2, 0}}, wantS2c{{0, -2, 0}};
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(c2s[a], wantC2s[a], 1e-5) << a;
        EXPECT_NEAR(s2c[a], wantS2c[a], 1e-5) << a;
    }
}

TEST(ExportFaults, BrokenResultsAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char *name;
        std::function<void(const TempDir &)> damage;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"short field",
         [](const TempDir &t) { fs::resize_file(Common2SubjFieldName(t.file("r/"), 2), 100); },
         "na02_deform.Common2Subj: field of 100 bytes, the grid needs 13824"},
        {"missing warped volume", [](const TempDir &t) { fs::remove(t.file("r/" + WarpedImageName(2))); },
         "na02_warped.img: warped volume missing"},
        {"more results than prepared subjects",
         [](const TempDir &t) {
             std::ofstream(t.file("r/prepare.json"))
                 << R"({"program": "orvane-cli prepare", "size": [12, 12, 8], "voxel_size": [2, 2, 3],
                    "subjects": [{"source": "/a.nii", "prepared": "/p/a.hdr", "kind": "labels",
                    "source_size": [12, 12, 8],
                    "source_to_world": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                    "grid_to_world": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";
         },
         "holds results of more subjects than the 1 of"},
        {"two subjects of one name (an edited record)",
         [](const TempDir &t) {
             const std::string subject = R"({"source": "/a.nii", "kind": "labels", "source_size": [12, 12, 8],
                    "source_to_world": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                    "grid_to_world": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "prepared": )";
             std::ofstream(t.file("r/prepare.json"))
                 << R"({"program": "orvane-cli prepare", "size": [12, 12, 8], "voxel_size": [2, 2, 3],
                    "subjects": [)" << subject << R"("/p/a.hdr"}, )" << subject << R"("/q/a.hdr"}]})";
         },
         "subjects 1 and 2 would both be exported as sub-a_*"},
        {"damaged record", [](const TempDir &t) { std::ofstream(t.file("r/prepare.json")) << "{\"program\": 3"; },
         "prepare.json: not valid JSON"},
        {"unfinished run",
         [](const TempDir &t) {
             std::ofstream(t.file("r/run.json")) << R"({"format": "orvane-run", "status": "failed",
                 "pipeline": "groupwise", "subjects": [{"header": "/a.hdr"}]})";
         },
         "the run did not finish (status 'failed')"},
        {"longitudinal run with linear pre-registration",
         [](const TempDir &t) {
             std::ofstream(t.file("r/run.json")) << R"({"format": "orvane-run", "status": "complete",
                 "pipeline": "longitudinal", "parameters": {"linear": true}, "subjects": [{"header": "/a.hdr"}]})";
         },
         "a longitudinal run with --linear is not exported"},
        {"group-mean run with linear pre-registration",
         [](const TempDir &t) {
             std::ofstream(t.file("r/run.json")) << R"({"format": "orvane-run", "status": "complete",
                 "pipeline": "groupmean", "subjects": [{"header": "/a.hdr"}]})";
             std::ofstream(t.file("r/" + GroupMeanAlignedName(1))) << "aligned";
         },
         "a group-mean run with linear pre-registration (na01_linear.hdr) is not exported"},
        {"group-mean field of another size",
         [](const TempDir &t) {
             std::ofstream(t.file("r/run.json")) << R"({"format": "orvane-run", "status": "complete",
                 "pipeline": "groupmean", "subjects": [{"header": ")" << t.file("r/na01_warped.hdr")
                                                 << R"(", "outputs": {"field_metaimage": "f.mhd"}}]})";
             std::ofstream(t.file("r/f.mhd")) << "NDims = 3\nElementNumberOfChannels = 3\nElementType = MET_FLOAT\n"
                                                 "DimSize = 12 12 9\nElementSpacing = 2 2 3\nElementDataFile = f.raw\n";
         },
         "f.mhd: DimSize is '12 12 9', a displacement field of the run needs '12 12 8'"},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        WriteResults(tmp.file("r"), 2, {0.5f, 0.0f, 0.0f});
        c.damage(tmp);
        try {
            ExportResults({tmp.file("r"), tmp.file("e")}, {});
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(tmp.file("e"))) << c.name;
    }
}

// Two FreeSurfer-numbered subjects in LIA order whose brains lie 25 mm apart
// in their worlds (prepare centres each grid on its brain), with cortex
// numbered 1035 (above a byte) on the right; results of a run on their
// prepared grids: Common2Subj stretches the second axis by 10 %, the warped
// label maps are halves of tissue codes.
struct CommonSpaceRun {
    TempDir tmp;
    std::string study = tmp.file("study");
    std::vector<TestVolume> sources;
    PrepareRecord record;

    CommonSpaceRun()
    {
        const std::array<int, 3> n{{40, 36, 44}};
        std::vector<std::string> args = {"prepare", "--out", study, "--labels", "freesurfer", "--size", "12",
                                         "12", "8", "--voxel-size", "8", "8", "12"};
        for (int s = 0; s < 2; ++s) {
            const Vec3 centre = s == 0 ? Vec3{{0, 0, 0}} : Vec3{{25, -12, 8}};
            const Affine a = CentredAffine({{2.5, 2.5, 2.5}}, {{0, 2, 1}}, {{-1, -1, 1}}, 0, 0, n, centre);
            sources.push_back(SampleWorld(n, a, [&](const Vec3 &p) {
                const float l = PhantomLabel(p, centre);
                return l == 3 && p[0] > centre[0] ? 1035.0f : l;
            }));
            const std::string path = tmp.file(s == 0 ? "a.nii.gz" : "b.nii.gz");
            WriteNifti(path, sources.back());
            args.push_back(path);
        }
        const ProgramRun r = Cli(tmp, args);
        if (r.status != 0)
            throw std::runtime_error(r.err);
        record = ReadPrepareRecord(study + "/prepare.json");
        WriteResults(
            study, 2, {0, 0, 0},
            [](int s, int x, int y, int) -> unsigned char {
                // Header axes (i, j) = (y, x) of the engines' records.
                if (s == 1)
                    return y < X / 2 ? 250 : 150;
                return x < Y / 2 ? 250 : 0;
            },
            [](int x, int, int) { return Fvector3d{0.1f * x, 0.0f, 0.0f}; });
    }
    // Common voxel (i, j, k) -> prepared voxel of a subject.
    static Vec3 Mapped(int i, int j, int k) { return {{double(i), 1.1 * j, double(k)}}; }
};

void ExpectSameMatrix(const Affine &a, const Affine &b, const std::string &what)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            ASSERT_NEAR(a.m[r][c], b.m[r][c], 1e-4) << what << " [" << r << "][" << c << "]";
}

TEST(ExportCommonSpace, EveryFileInCommonSpaceCarriesTheReferenceSubjectsMatrix)
{
    CommonSpaceRun run;
    const Affine g1 = run.record.subjects[0].gridToWorld, g2 = run.record.subjects[1].gridToWorld;
    // The prepared grids lie apart: without one common matrix the subjects
    // would not overlap in world coordinates.
    EXPECT_GT(std::fabs(g1.m[0][3] - g2.m[0][3]), 10.0);

    for (int reference : {1, 2}) {
        SCOPED_TRACE("reference " + std::to_string(reference));
        const std::string out = run.tmp.file("e" + std::to_string(reference));
        ExportSettings settings{run.study, out};
        settings.reference = reference;
        const auto written = ExportResults(settings, {});
        const Affine common = reference == 1 ? g1 : g2;
        std::set<std::string> names;
        for (const std::string &w : written) {
            const std::string name = fs::path(w).filename().string();
            names.insert(name);
            if (name.find(".nii.gz") == std::string::npos)
                continue;
            // The back fields lie on each subject's own grid in its world.
            const bool toNative = name.find("_to-native_") != std::string::npos;
            ExpectSameMatrix(ReadNifti(w).sform,
                             toNative ? (name.rfind("sub-a_", 0) == 0 ? g1 : g2) : common, name);
        }
        const std::set<std::string> want = {
            "sub-a_space-orvane_desc-tissue_dseg.nii.gz", "sub-a_space-orvane_dseg.nii.gz",
            "sub-a_from-native_to-orvane_mode-image_xfm.nii.gz", "sub-a_from-orvane_to-native_mode-image_xfm.nii.gz",
            "sub-a_space-orvane_desc-jacobian_map.nii.gz", "sub-a_space-orvane_desc-logjacobian_map.nii.gz",
            "sub-b_space-orvane_desc-tissue_dseg.nii.gz", "sub-b_space-orvane_dseg.nii.gz",
            "sub-b_from-native_to-orvane_mode-image_xfm.nii.gz", "sub-b_from-orvane_to-native_mode-image_xfm.nii.gz",
            "sub-b_space-orvane_desc-jacobian_map.nii.gz", "sub-b_space-orvane_desc-logjacobian_map.nii.gz",
            "tpl-orvane_label-WM_probseg.nii.gz", "tpl-orvane_label-GM_probseg.nii.gz",
            "tpl-orvane_dseg.nii.gz", "tpl-orvane_dseg.tsv"};
        EXPECT_EQ(names, want);

        // Common point p corresponds to subject b's point at its mapped voxel.
        const ReadBack f = ReadNifti(out + "/sub-b_from-native_to-orvane_mode-image_xfm.nii.gz");
        for (const auto &p : {std::array<int, 3>{{0, 0, 0}}, std::array<int, 3>{{7, 9, 5}}}) {
            const Vec3 from = common.apply({{double(p[0]), double(p[1]), double(p[2])}});
            const Vec3 to = g2.apply(CommonSpaceRun::Mapped(p[0], p[1], p[2]));
            const Vec3 u = FieldAt(f, p[0], p[1], p[2]);
            EXPECT_NEAR(u[0], -(to[0] - from[0]), 1e-3);
            EXPECT_NEAR(u[1], -(to[1] - from[1]), 1e-3);
            EXPECT_NEAR(u[2], to[2] - from[2], 1e-3);
        }
    }
}

TEST(ExportCommonSpace, SourceLabelsKeepTheirNumbersAndTheTemplateCountsTheSubjects)
{
    CommonSpaceRun run;
    const std::string out = run.tmp.file("e");
    ExportResults({run.study, out}, {});

    // The source's own numbers, nearest neighbour through the map.
    for (int s = 0; s < 2; ++s) {
        const std::string id = s == 0 ? "a" : "b";
        const ReadBack own = ReadNifti(out + "/sub-" + id + "_space-orvane_dseg.nii.gz");
        EXPECT_EQ(own.datatype, NIFTI_TYPE_INT16) << id;
        EXPECT_EQ(own.intent, NIFTI_INTENT_LABEL) << id;
        const TestVolume &src = run.sources[static_cast<size_t>(s)];
        const Affine toSource = src.toWorld.inverse() * run.record.subjects[static_cast<size_t>(s)].gridToWorld;
        std::set<int> seen;
        size_t wrong = 0;
        for (int k = 0; k < Z; ++k)
            for (int j = 0; j < Y; ++j)
                for (int i = 0; i < X; ++i) {
                    const long idx = NearestVoxel(src.n, toSource.apply(CommonSpaceRun::Mapped(i, j, k)));
                    const float want = idx < 0 ? 0.0f : src.v[static_cast<size_t>(idx)];
                    const float got = own.v[(static_cast<size_t>(k) * Y + j) * X + i];
                    wrong += got != want;
                    seen.insert(static_cast<int>(got));
                }
        EXPECT_EQ(wrong, 0u) << id;
        EXPECT_TRUE(seen.count(1035) && seen.count(2) && seen.count(3)) << id;
    }

    // Quadrants (i < 6 or not, j < 6 or not): subject a is WM | GM along i,
    // subject b WM | background along j.
    const ReadBack wm = ReadNifti(out + "/tpl-orvane_label-WM_probseg.nii.gz");
    const ReadBack gm = ReadNifti(out + "/tpl-orvane_label-GM_probseg.nii.gz");
    const ReadBack major = ReadNifti(out + "/tpl-orvane_dseg.nii.gz");
    struct Quadrant {
        int i, j;
        float wm, gm;
        int majority; // a tie goes to the lower code
    };
    for (const Quadrant &q : {Quadrant{2, 2, 1.0f, 0.0f, 250}, Quadrant{2, 9, 0.5f, 0.0f, 0},
                              Quadrant{9, 2, 0.5f, 0.5f, 150}, Quadrant{9, 9, 0.0f, 0.5f, 0}}) {
        const size_t v = (static_cast<size_t>(3) * Y + q.j) * X + q.i;
        EXPECT_FLOAT_EQ(wm.v[v], q.wm) << q.i << "," << q.j;
        EXPECT_FLOAT_EQ(gm.v[v], q.gm) << q.i << "," << q.j;
        EXPECT_EQ(major.v[v], q.majority) << q.i << "," << q.j;
    }
    EXPECT_EQ(major.intent, NIFTI_INTENT_LABEL);
    std::ifstream tsv(out + "/tpl-orvane_dseg.tsv");
    const std::string legend((std::istreambuf_iterator<char>(tsv)), std::istreambuf_iterator<char>());
    EXPECT_NE(legend.find("250\twhite matter\tWM\n"), std::string::npos) << legend;

    // The map stretches the second axis by 10 %, the grids have one voxel size.
    const ReadBack jac = ReadNifti(out + "/sub-b_space-orvane_desc-jacobian_map.nii.gz");
    const ReadBack logJac = ReadNifti(out + "/sub-b_space-orvane_desc-logjacobian_map.nii.gz");
    ASSERT_EQ(jac.v.size(), static_cast<size_t>(X) * Y * Z);
    for (size_t v = 0; v < jac.v.size(); v += 37) {
        EXPECT_NEAR(jac.v[v], 1.1f, 1e-4) << v;
        EXPECT_NEAR(logJac.v[v], std::log(1.1f), 1e-4) << v;
    }
}

TEST(ExportCommonSpace, GreyImagesOfTheSubjectsArePulledThroughTheSameMapsAndAveraged)
{
    CommonSpaceRun run;
    // A grey image linear in world millimetres, on its own oblique grid that
    // covers both subjects: trilinear sampling gives it back exactly.
    auto grey = [](const Vec3 &w) { return static_cast<float>(100 + w[0] + 2 * w[1] - 0.5 * w[2]); };
    const std::array<int, 3> gn{{60, 56, 52}};
    const TestVolume g = SampleWorld(
        gn, CentredAffine({{2.2, 2.4, 2.6}}, {{1, 0, 2}}, {{1, -1, 1}}, 8, -12, gn, {{12, -6, 4}}), grey);
    WriteNifti(run.tmp.file("grey.nii.gz"), g);
    ExportSettings settings{run.study, run.tmp.file("e")};
    settings.greyImages = {run.tmp.file("grey.nii.gz"), run.tmp.file("grey.nii.gz")};
    ExportResults(settings, {});
    const ReadBack a = ReadNifti(run.tmp.file("e/sub-a_space-orvane_T1w.nii.gz"));
    const ReadBack b = ReadNifti(run.tmp.file("e/sub-b_space-orvane_T1w.nii.gz"));
    const ReadBack mean = ReadNifti(run.tmp.file("e/tpl-orvane_T1w.nii.gz"));
    ASSERT_EQ(mean.datatype, NIFTI_TYPE_FLOAT32);
    for (const auto &p : {std::array<int, 3>{{3, 4, 2}}, std::array<int, 3>{{8, 6, 5}}, std::array<int, 3>{{5, 2, 4}}}) {
        const size_t v = (static_cast<size_t>(p[2]) * Y + p[1]) * X + p[0];
        const Vec3 m = CommonSpaceRun::Mapped(p[0], p[1], p[2]);
        const float wantA = grey(run.record.subjects[0].gridToWorld.apply(m));
        const float wantB = grey(run.record.subjects[1].gridToWorld.apply(m));
        EXPECT_NEAR(a.v[v], wantA, 1e-2);
        EXPECT_NEAR(b.v[v], wantB, 1e-2);
        EXPECT_NEAR(mean.v[v], (wantA + wantB) / 2, 1e-2);
    }
}

TEST(ExportCommonSpace, UnusableSettingsAreRefused)
{
    TempDir tmp;
    WriteResults(tmp.file("r"), 2, {0, 0, 0});
    struct Case {
        const char *name;
        std::string templateName;
        int reference;
        std::vector<std::string> grey;
        const char *message;
    };
    for (const Case &c :
         {Case{"reference beyond the subjects", "orvane", 3, {}, "--reference 3: the run has 2 subjects"},
          Case{"template name with a separator", "my_atlas", 1, {}, "letters and digits only"},
          Case{"grey images not one per subject", "orvane", 1, {"g.nii.gz"}, "--grey: 1 image for the 2 exported"},
          Case{"grey images for grey subjects", "orvane", 1, {"g.nii.gz", "h.nii.gz"}, "are grey values already"}}) {
        ExportSettings settings{tmp.file("r"), tmp.file("e")};
        settings.templateName = c.templateName;
        settings.reference = c.reference;
        settings.greyImages = c.grey;
        try {
            ExportResults(settings, {});
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(tmp.file("e"))) << c.name;
    }
}

} // namespace
