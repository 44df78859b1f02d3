// NIfTI label maps of known geometry (RAS, LPS, permuted and oblique axes,
// anisotropic voxels, gzipped, NIfTI-2) through prepare and back through
// export (into common space, the subject's own prepared grid): every tissue
// stays where it was in the world, to within half a
// prepared voxel, and the same brain stored in two orientations prepares to
// the same volume.
#include "InterchangeFixtures.h"

#include "AnalyzeFileIO.h"
#include "Export.h"
#include "OutputNames.h"
#include "LabelTables.h"
#include "Prepare.h"
#include "PrepareRecord.h"
#include "common.h"
#include "mvcd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

// Builds an analytic phantom in world coordinates, stores it as NIfTI in several voxel geometries
// and follows each tissue by its centroid in millimetres. In the parameterised test PhantomLabel
// is sampled through an Orientation's matrix, PrepareGroup resamples the file onto kGrid,
// WriteZeroResults stands in for a registration that moves nothing, and ExportResults writes the
// labels back. Centroids of the source, the prepared volume and the export are then compared in
// world space, so storage order drops out. The second test compares two prepared volumes voxel by
// voxel. Both tests place the phantom and the sampled fields of view around this one centre.
const Vec3 kBrainCentre{{6.0, -10.0, 12.0}};
// Tissue codes and the FreeSurfer labels of the phantom that map to them.
struct Tissue {
    uint8_t code;
    float label;
};
// The code is looked for in the prepared bytes, the label in the source and in the exported file.
// Both NIfTI volumes are compared as floats with ==, which is exact for whole numbers this small.
const Tissue kTissues[] = {{250, 2}, {150, 3}, {50, 4}, {10, 24}};

// n and toWorld describe the stored grid and its voxel-to-world matrix; version is the NIfTI
// version to write. name appears in failure messages and, cleaned up, in the test's name.
struct Orientation {
    const char *name;
    const char *file;
    std::array<int, 3> n;
    Affine toWorld;
    int version;
};

// The same world field of view (about 150 x 170 x 140 mm around the brain)
// stored in several ways.
std::vector<Orientation> Orientations()
{
    const Vec3 c = kBrainCentre;
    // RAS and LPS must stay the first two entries: the orientation test below takes them by index.
    // In the LIA entry the second stored axis runs along world z and the third along y, so 125 x
    // 1.2, 70 x 2.0 and 142 x 1.2 give 150, 140 and 170.4 mm.
    return {
        {"RAS", "ras.nii", {100, 116, 94}, CentredAffine({1.5, 1.5, 1.5}, {0, 1, 2}, {1, 1, 1}, 0, 0, {100, 116, 94}, c),
         1},
        {"LPS", "lps.nii.gz", {100, 116, 94},
         CentredAffine({1.5, 1.5, 1.5}, {0, 1, 2}, {-1, -1, 1}, 0, 0, {100, 116, 94}, c), 1},
        {"LIA anisotropic", "lia.nii.gz", {125, 70, 142},
         CentredAffine({1.2, 2.0, 1.2}, {0, 2, 1}, {-1, -1, 1}, 0, 0, {125, 70, 142}, c), 1},
        {"oblique NIfTI-2", "oblique.nii.gz", {120, 132, 70},
         CentredAffine({1.3, 1.3, 2.2}, {0, 1, 2}, {1, 1, 1}, 12, 20, {120, 132, 70}, c), 2},
    };
}

// Covers 160 x 160 x 144 mm. Its voxel sizes also set the centroid tolerances: 1.25 mm along x and
// y, 1.5 mm along z.
const CommonGrid kGrid{{{64, 64, 48}}, {{2.5, 2.5, 3.0}}};

// Lays out the results of a one-subject group as export expects them: a field in each direction
// and the warped image. With no displacement the warp is the identity, so any shift found after
// export comes from the grids and matrices. The folder must be new, since copy_file fails on an
// existing target.
void WriteZeroResults(const std::string &dir, const std::string &preparedHeader, const CommonGrid &g)
{
    fs::create_directories(dir);
    const int X = g.size[0], Y = g.size[1], Z = g.size[2];
    FieldVolume zero(Fvector3dalloc3d(X, Y, Z), Z, X);
    WriteDeformationField(Subj2CommonFieldName(dir + "/", 1).c_str(), zero.get(), X, Y, Z, false);
    WriteDeformationField(Common2SubjFieldName(dir + "/", 1).c_str(), zero.get(), X, Y, Z, false);
    fs::copy_file(ImagePathFromHeader(preparedHeader), dir + "/" + WarpedImageName(1));
}

// A file that cannot be opened gives an empty vector, so callers check the size or the content
// before trusting a comparison.
std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RoundTrip : public ::testing::TestWithParam<Orientation> {};

TEST_P(RoundTrip, TissuesStayWithinHalfAVoxelThroughPrepareAndExport)
{
    const Orientation o = GetParam();
    TempDir tmp;
    const std::string in = tmp.file(o.file);
    const TestVolume src = SampleWorld(o.n, o.toWorld, [](const Vec3 &p) { return PhantomLabel(p, kBrainCentre); });
    WriteNifti(in, src, NIFTI_TYPE_FLOAT32, o.version);

    PrepareSettings settings;
    settings.labels = LabelTable::Load("freesurfer");
    // The grid is fixed here instead of being left to prepare, because the sizes, volumes and
    // tolerances below are all worked out from kGrid.
    settings.grid.size = kGrid.size;
    settings.grid.voxelSize = kGrid.voxelSize;
    const PrepareResult r = PrepareGroup({in}, tmp.file("prep"), settings, {});
    // Taken from the JSON on disk, so the matrices compared below are the ones that survive being
    // written and read.
    const PrepareRecord rec = ReadPrepareRecord(tmp.file("prep/prepare.json"));
    ASSERT_EQ(rec.subjects.size(), 1u);
    EXPECT_EQ(rec.size, kGrid.size);
    const std::vector<uint8_t> prepared = ReadBytes(ImagePathFromHeader(r.subjects[0].header));
    ASSERT_EQ(prepared.size(), kGrid.count());

    // Exported back with zero fields: the subject is the common space, its
    // own labels are pulled onto the prepared grid where it lies in the world.
    WriteZeroResults(tmp.file("results"), r.subjects[0].header, kGrid);
    ExportSettings ex{tmp.file("results"), tmp.file("nifti"), tmp.file("prep")};
    ExportResults(ex, {});
    // Two stems are needed for the double ending: lps.nii.gz becomes lps.nii, then lps. For
    // ras.nii the second call changes nothing.
    const std::string stem = fs::path(o.file).stem().stem().string();
    const ReadBack back = ReadNifti(tmp.file("nifti/sub-" + stem + "_space-orvane_dseg.nii.gz"));
    ASSERT_EQ(back.dim[1], kGrid.size[0]);
    ASSERT_EQ(back.dim[2], kGrid.size[1]);
    ASSERT_EQ(back.dim[3], kGrid.size[2]);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 4; ++b)
            EXPECT_NEAR(back.sform.m[a][b], rec.subjects[0].gridToWorld.m[a][b], 1e-3) << o.name;

    for (const Tissue &t : kTissues) {
        size_t nSource = 0, nPrepared = 0, nBack = 0;
        const Vec3 want = WorldCentroid(o.n, o.toWorld, [&](size_t v) { return src.v[v] == t.label; }, &nSource);
        const Vec3 got = WorldCentroid(kGrid.size, rec.subjects[0].gridToWorld,
                                       [&](size_t v) { return prepared[v] == t.code; }, &nPrepared);
        const Vec3 returned =
            WorldCentroid(kGrid.size, back.sform, [&](size_t v) { return back.v[v] == t.label; }, &nBack);
        // A centroid of no voxels means nothing, so a tissue that vanished stops the test before
        // its position is compared.
        ASSERT_GT(nBack, 0u) << o.name << " tissue " << int(t.code);
        ASSERT_GT(nPrepared, 0u) << o.name << " tissue " << int(t.code);
        // The determinant is the signed volume of a voxel. It is negative when the axes form a
        // mirrored set, as for LIA, where it is -2.88, hence the absolute value. Both figures are
        // in cubic millimetres and only their ratio is used.
        const double sourceMl = nSource * std::fabs(o.toWorld.determinant());
        const double preparedMl = nPrepared * kGrid.voxelSize[0] * kGrid.voxelSize[1] * kGrid.voxelSize[2];
        EXPECT_NEAR(preparedMl / sourceMl, 1.0, 0.15) << o.name << " tissue " << int(t.code);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(got[a], want[a], 0.5 * kGrid.voxelSize[a]) << o.name << " tissue " << int(t.code) << " axis " << a;
            // Measured against the source and not against the prepared volume, so the errors of
            // prepare and export together must fit in half a voxel.
            EXPECT_NEAR(returned[a], want[a], 0.5 * kGrid.voxelSize[a])
                << o.name << " tissue " << int(t.code) << " axis " << a;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RoundTrip, ::testing::ValuesIn(Orientations()),
                         [](const ::testing::TestParamInfo<Orientation> &i) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must stay distinct: "oblique NIfTI-2" becomes
                             // oblique_NIfTI_2.
                             std::string s = i.param.name;
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

TEST(PrepareOrientation, OneBrainStoredRasAndLpsPreparesToTheSameVolume)
{
    TempDir tmp;
    const auto all = Orientations();
    std::vector<std::string> inputs;
    for (int s = 0; s < 2; ++s) { // RAS and LPS
        const TestVolume v =
            SampleWorld(all[s].n, all[s].toWorld, [](const Vec3 &p) { return PhantomLabel(p, kBrainCentre); });
        inputs.push_back(tmp.file(all[s].file));
        WriteNifti(inputs.back(), v);
    }
    PrepareSettings settings;
    settings.labels = LabelTable::Load("freesurfer");
    settings.grid.size = kGrid.size;
    settings.grid.voxelSize = kGrid.voxelSize;
    const PrepareResult r = PrepareGroup(inputs, tmp.file("prep"), settings, {});
    const auto a = ReadBytes(ImagePathFromHeader(r.subjects[0].header));
    const auto b = ReadBytes(ImagePathFromHeader(r.subjects[1].header));
    ASSERT_EQ(a.size(), b.size());
    size_t same = 0, tissue = 0;
    for (size_t v = 0; v < a.size(); ++v) {
        same += a[v] == b[v];
        tissue += a[v] != 0;
    }
    // Two blank volumes would agree perfectly, so more than a twentieth of the 196608 voxels must
    // be tissue. Two unreadable files fail here as well, since 0 is not greater than 0.
    EXPECT_GT(tissue, a.size() / 20);
    // Leaves room for at most 196 differing voxels.
    EXPECT_GE(static_cast<double>(same) / a.size(), 0.999);
    // The grid lies on the same world points.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(r.subjects[0].image.gridToWorld.m[i][j], r.subjects[1].image.gridToWorld.m[i][j], 1e-6);
}

} // namespace
