// The road docs/nifti-and-labels.md shows, on a small sample group: `sample --nifti` writes
// the subjects as FreeSurfer-numbered LIA NIfTI files, `prepare` takes them
// back to the workbench's volumes voxel for voxel, `groupwise` registers them
// and `export` writes NIfTI files in one common space, with the sources' numbers.
#include "InterchangeFixtures.h"

#include "Affine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

// Slices are kN by kN and there are kZ of them. The differing sizes let the dimension checks below
// notice when the slice axis ends up in the wrong place.
constexpr int kN = 64, kZ = 32;

std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(NiftiRoad, SampleNiftiPrepareGroupwiseExport)
{
    TempDir tmp;
    const std::string sample = tmp.file("sample"), study = tmp.file("study");
    ProgramRun r = Cli(tmp, {"sample", "--out", sample, "--subjects", "2", "--size", std::to_string(kN),
                             std::to_string(kN), std::to_string(kZ), "--nifti"});
    ASSERT_EQ(r.status, 0) << r.err;

    // FreeSurfer's axis order and numbers.
    const ReadBack seg = ReadNifti(sample + "/subject02_seg.nii.gz");
    ASSERT_EQ(seg.dim[0], 3);
    EXPECT_EQ(seg.sform.axisCodes(), "LIA");
    EXPECT_EQ((std::array<int64_t, 3>{seg.dim[1], seg.dim[2], seg.dim[3]}), (std::array<int64_t, 3>{kN, kZ, kN}));
    std::set<int> labels;
    for (float v : seg.v)
        labels.insert(static_cast<int>(v));
    EXPECT_EQ(labels, (std::set<int>{0, 2, 3, 4, 24, 41, 42, 43}));

    std::vector<std::string> args = {"prepare", "--out", study, "--labels", "freesurfer"};
    for (int s = 1; s <= 2; ++s)
        args.push_back(sample + "/subject0" + std::to_string(s) + "_seg.nii.gz");
    r = Cli(tmp, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Same voxel size and axes: the prepared volume is the workbench's own,
    // moved by whole voxels to centre the brain.
    const auto original = ReadBytes(sample + "/subject02_seg.img");
    const auto prepared = ReadBytes(study + "/subject02_seg.img");
    ASSERT_EQ(prepared.size(), original.size());
    bool found = false;
    for (int dz = -3; dz <= 3 && !found; ++dz)
        for (int dy = -3; dy <= 3 && !found; ++dy)
            for (int dx = -3; dx <= 3 && !found; ++dx) {
                bool same = true;
                for (int k = 0; k < kZ && same; ++k)
                    for (int j = 0; j < kN && same; ++j)
                        for (int i = 0; i < kN && same; ++i) {
                            const int i2 = i + dx, j2 = j + dy, k2 = k + dz;
                            const bool in = i2 >= 0 && j2 >= 0 && k2 >= 0 && i2 < kN && j2 < kN && k2 < kZ;
                            const uint8_t want = in ? original[(static_cast<size_t>(k2) * kN + j2) * kN + i2] : 0;
                            same = prepared[(static_cast<size_t>(k) * kN + j) * kN + i] == want;
                        }
                found = same;
            }
    EXPECT_TRUE(found) << "the prepared volume is not the original moved by whole voxels";

    std::vector<std::string> subjects;
    {
        std::istringstream list(SlurpFile(study + "/subjects.txt"));
        for (std::string line; std::getline(list, line);)
            subjects.push_back(line);
    }
    ASSERT_EQ(subjects.size(), 2u);
    args = {"groupwise", "--iterations", "1", "--out", study};
    args.insert(args.end(), subjects.begin(), subjects.end());
    r = Cli(tmp, args);
    ASSERT_EQ(r.status, 0) << r.err;

    r = Cli(tmp, {"export", "--out", study + "/nifti", study});
    ASSERT_EQ(r.status, 0) << r.err;
    // One common space: every file in it carries subject 1's prepared grid
    // and matrix, and the subjects keep their FreeSurfer numbers there.
    const std::string out = study + "/nifti/";
    const ReadBack atlas = ReadNifti(out + "tpl-orvane_dseg.nii.gz");
    EXPECT_EQ((std::array<int64_t, 4>{atlas.dim[0], atlas.dim[1], atlas.dim[2], atlas.dim[3]}),
              (std::array<int64_t, 4>{3, kN, kN, kZ}));
    for (int s = 1; s <= 2; ++s) {
        const std::string sub = out + "sub-subject0" + std::to_string(s) + "seg_";
        const ReadBack own = ReadNifti(sub + "space-orvane_dseg.nii.gz");
        const ReadBack tissue = ReadNifti(sub + "space-orvane_desc-tissue_dseg.nii.gz");
        const ReadBack field = ReadNifti(sub + "from-native_to-orvane_mode-image_xfm.nii.gz");
        for (const ReadBack *f : {&own, &tissue, &field})
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 4; ++b)
                    ASSERT_NEAR(f->sform.m[a][b], atlas.sform.m[a][b], 1e-4) << s << " " << a << b;
        EXPECT_EQ((std::array<int64_t, 6>{field.dim[0], field.dim[1], field.dim[2], field.dim[3], field.dim[4],
                                          field.dim[5]}),
                  (std::array<int64_t, 6>{5, kN, kN, kZ, 1, 3}));
        // The source's numbers, which the table takes to the engines' tissue codes.
        const std::map<int, int> table = {{0, 0},    {2, 250},  {41, 250}, {3, 150},
                                          {42, 150}, {4, 50},   {43, 50},  {24, 10}};
        ASSERT_EQ(own.v.size(), tissue.v.size());
        size_t same = 0;
        for (size_t v = 0; v < own.v.size(); ++v) {
            const auto it = table.find(static_cast<int>(own.v[v]));
            ASSERT_NE(it, table.end()) << own.v[v];
            same += it->second == static_cast<int>(tissue.v[v]);
        }
        EXPECT_GE(static_cast<double>(same) / own.v.size(), 0.99) << s;
    }
}

} // namespace
