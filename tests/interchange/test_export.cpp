// export: raw voxel fields become ITK displacement fields (5D NIfTI, intent
// vector, millimetres along LPS), the workbench's axis exchange and the
// linear pre-registration's matrices are honoured, and broken results are
// refused before anything is written.
#include "InterchangeFixtures.h"

#include "AnalyzeFileIO.h"
#include "Export.h"
#include "OutputNames.h"
#include "common.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

constexpr int X = 12, Y = 12, Z = 8;
const float kVoxel[3] = {2.0f, 2.0f, 3.0f};

// A results directory of `subjects` subjects: Common2Subj holds d at every
// voxel, Subj2Common zero, warped volumes a ramp.
void WriteResults(const std::string &dir, int subjects, Fvector3d d)
{
    fs::create_directories(dir);
    FieldVolume c2s(Fvector3dalloc3d(X, Y, Z), Z, X), zero(Fvector3dalloc3d(X, Y, Z), Z, X);
    UCVolume warped(UCalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                c2s.get()[z][x][y] = d;
                warped.get()[z][x][y] = static_cast<unsigned char>(x + 20 * y + z);
            }
    AnalyzeFileIO io;
    for (int s = 1; s <= subjects; ++s) {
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
    const auto written = ExportResults({tmp.file("r"), tmp.file("e"), std::nullopt}, {});
    EXPECT_EQ(written.size(), 6u);

    const ReadBack f = ReadNifti(tmp.file("e/na01_common2subj.nii.gz"));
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
    const ReadBack s2c = ReadNifti(tmp.file("e/na02_subj2common.nii.gz"));
    ASSERT_EQ(s2c.v.size(), 3u * X * Y * Z);
    for (float v : s2c.v)
        ASSERT_EQ(v, 0.0f);

    // The warped volume keeps its bytes; voxel (i, j, k) is the byte at (k*X + j)*Y + i.
    const ReadBack w = ReadNifti(tmp.file("e/na02_warped.nii.gz"));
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
    ExportResults({tmp.file("r"), tmp.file("e"), std::nullopt}, {});
    // Common voxel p is aligned voxel p, subject voxel p - (0, 1, 0) in (i, j, k):
    // RAS (0, -2, 0) mm, LPS (0, 2, 0); the other way round for Subj2Common.
    const Vec3 c2s = FieldAt(ReadNifti(tmp.file("e/na01_common2subj.nii.gz")), 4, 5, 2);
    const Vec3 s2c = FieldAt(ReadNifti(tmp.file("e/na01_subj2common.nii.gz")), 4, 5, 2);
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
         "subjects 1 and 2 would both be exported as a_*.nii.gz"},
        {"damaged record", [](const TempDir &t) { std::ofstream(t.file("r/prepare.json")) << "{\"program\": 3"; },
         "prepare.json: not valid JSON"},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        WriteResults(tmp.file("r"), 2, {0.5f, 0.0f, 0.0f});
        c.damage(tmp);
        try {
            ExportResults({tmp.file("r"), tmp.file("e"), std::nullopt}, {});
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(tmp.file("e"))) << c.name;
    }
}

} // namespace
