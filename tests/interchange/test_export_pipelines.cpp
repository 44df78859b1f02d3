// export on the results of every pipeline, run for real on a small sample
// group: pairwise (a field and its run record), longitudinal (sessions of
// each sequence's baseline) and group mean (its MetaImage fields and means)
// each give their file list, in one common space, with the fields' axes and
// directions right (the subject's own image pulled through the exported map
// matches the engine's warped volume).
#include "InterchangeFixtures.h"

#include "PrepareRecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

// Builds one sample and two-timepoint sequences from it, then takes a table of cases through one
// loop: run the pipeline, export its results, check what came out. Each case carries its exact set
// of file names, put together by SubjectFiles and With from kFieldFiles, and FilesIn reads the
// export directory back as the same kind of set. Grid matrices are then compared file by file, and
// a case that names two images has their voxels compared too, through a label table or
// Correlation. Later steps read what earlier commands wrote, so a failed command ends the test.
std::set<std::string> FilesIn(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Joins the subject's name and each kind with an underscore: "sub-subject02seg" and
// "space-orvane_dseg.nii.gz" give "sub-subject02seg_space-orvane_dseg.nii.gz". A set, so that it
// compares with FilesIn whatever the order.
std::set<std::string> SubjectFiles(const std::string &bids, const std::vector<std::string> &kinds)
{
    std::set<std::string> out;
    for (const std::string &k : kinds)
        out.insert(bids + "_" + k);
    return out;
}

const std::vector<std::string> kFieldFiles = {"from-native_to-orvane_mode-image_xfm.nii.gz",
                                              "from-orvane_to-native_mode-image_xfm.nii.gz",
                                              "space-orvane_desc-jacobian_map.nii.gz",
                                              "space-orvane_desc-logjacobian_map.nii.gz"};

// Takes the first list by value, so appending to it leaves the shared kFieldFiles as it was for
// the next case.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pearson correlation from running sums; b must be at least as long as a. For {1,2,3} and {2,4,6}
// it is (28 - 24) / sqrt(2 * 8) = 1. Two all-zero images give 0/0, a NaN, which fails the caller's
// EXPECT_GE.
double Correlation(const std::vector<float> &a, const std::vector<float> &b)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const double n = static_cast<double>(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        sa += a[i], sb += b[i], saa += a[i] * a[i], sbb += b[i] * b[i], sab += a[i] * b[i];
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

TEST(ExportPipelines, PairwiseLongitudinalAndGroupMeanResultsBecomeNifti)
{
    TempDir tmp;
    const std::string sample = tmp.file("sample");
    ProgramRun r = Cli(tmp, {"sample", "--out", sample, "--subjects", "3", "--size", "32", "32", "32", "--nifti"});
    ASSERT_EQ(r.status, 0) << r.err;
    // No new subjects here: the sequences grow from two label maps of the first sample, which must
    // therefore exist already.
    r = Cli(tmp, {"sample", "--out", tmp.file("seq"), "--subjects", "0", "--timepoints", "2", sample + "/subject01_seg.hdr", sample + "/subject02_seg.hdr"});
    ASSERT_EQ(r.status, 0) << r.err;

    struct Case {
        const char *name;
        std::vector<std::string> run;
        std::string results;          // what export is given
        std::set<std::string> files;  // what it writes
        std::string own, engine;      // the subject's own image and the engine's warped one, in common space
        // Chooses the comparison: true matches voxels through the label table, false correlates
        // grey values.
        bool labels;
    };
    // Four sessions of five files each, 20 names. Both sessions of a sequence carry the name of
    // its first timepoint, so seq1_tp2_seg is expected as sub-seq1tp1seg_ses-2.
    std::set<std::string> longitudinal;
    for (const char *s : {"sub-seq1tp1seg_ses-1", "sub-seq1tp1seg_ses-2", "sub-seq2tp1seg_ses-1",
                          "sub-seq2tp1seg_ses-2"})
        for (const std::string &f : SubjectFiles(s, With(kFieldFiles, {"space-orvane_desc-tissue_dseg.nii.gz"})))
            longitudinal.insert(f);
    // Two template images and six files for each of the two subjects, 14 names in all.
    std::set<std::string> groupMean = {"tpl-orvane_T1w.nii.gz", "tpl-orvane_desc-round0_T1w.nii.gz"};
    for (const char *s : {"sub-subject01t1", "sub-subject02t1"})
        for (const std::string &f : SubjectFiles(
                 s, With(kFieldFiles, {"space-orvane_T1w.nii.gz", "space-orvane_desc-scaled_T1w.nii.gz"})))
            groupMean.insert(f);
    const std::vector<Case> cases = {
        {"pairwise",
         {"pairwise", "-i", "2,2,2", "--labels", "freesurfer", sample + "/subject01_seg.nii.gz",
          sample + "/subject02_seg.nii.gz", "--out", tmp.file("pw/field.raw"), "--warped", tmp.file("pw/w.hdr")},
         tmp.file("pw/field.raw"),
         SubjectFiles("sub-subject02seg",
                      With(kFieldFiles, {"space-orvane_dseg.nii.gz", "space-orvane_desc-tissue_dseg.nii.gz"})),
         "sub-subject02seg_space-orvane_dseg.nii.gz", "sub-subject02seg_space-orvane_desc-tissue_dseg.nii.gz", true},
        {"longitudinal",
         {"longitudinal", "--out", tmp.file("lg"), "--iterations", "1", "--pairwise-iterations", "1", "1",
          "--sequence", tmp.file("seq/seq1_tp1_seg.hdr"), tmp.file("seq/seq1_tp2_seg.hdr"), "--sequence",
          tmp.file("seq/seq2_tp1_seg.hdr"), tmp.file("seq/seq2_tp2_seg.hdr")},
         tmp.file("lg"), longitudinal, "", "", true},
        {"group mean",
         {"groupmean", "--out", tmp.file("gm"), "--rounds", "1", "--demons-iterations", "2", "2", "2",
          sample + "/subject01_t1.nii.gz", sample + "/subject02_t1.nii.gz"},
         tmp.file("gm"), groupMean, "sub-subject02t1_space-orvane_T1w.nii.gz",
         "sub-subject02t1_space-orvane_desc-scaled_T1w.nii.gz", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r = Cli(tmp, c.run);
        ASSERT_EQ(r.status, 0) << r.err;
        // The first letter of the case's name keeps the export directories apart (export-p,
        // export-l, export-g); a new case needs a new letter, or FilesIn would also list another
        // case's files.
        const std::string out = tmp.file(std::string("export-") + c.name[0]);
        r = Cli(tmp, {"export", "--out", out, c.results});
        ASSERT_EQ(r.status, 0) << r.err;
        // Sets are compared whole, so an unexpected extra file fails as a missing one does.
        EXPECT_EQ(FilesIn(out), c.files);

        // One matrix on every file in common space: the first subject's
        // prepared grid (the pairwise template's), or the workbench's axes.
        const std::string record = (fs::is_directory(c.results) ? fs::path(c.results) : fs::path(c.results).parent_path())
                                       .string() + "/prepared/prepare.json";
        // Without a record the expected voxels are 240 / 32 = 7.5 mm in the slice and 6 mm between
        // slices, with the first axis negative: world x falls as the index rises.
        const Affine common = fs::exists(record) ? ReadPrepareRecord(record).subjects[0].gridToWorld
                                                      : Affine{{{{{-240.0 / 32, 0, 0, 0}},
                                                                 {{0, 240.0 / 32, 0, 0}},
                                                                 {{0, 0, 6, 0}},
                                                                 {{0, 0, 0, 1}}}}};
        for (const std::string &f : c.files) {
            // Only the from-orvane_to-native map is left out of the comparison with the common
            // matrix; the from-native_to-orvane map is held to it.
            if (f.find("_to-native_") != std::string::npos)
                continue;
            const ReadBack b = ReadNifti(out + "/" + f);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 4; ++j)
                    ASSERT_NEAR(b.sform.m[i][j], common.m[i][j], 1e-4) << f;
        }
        // The longitudinal case names no image pair, so its checks end with the file list and the
        // matrices.
        if (c.own.empty())
            continue;
        const ReadBack own = ReadNifti(out + "/" + c.own), engine = ReadNifti(out + "/" + c.engine);
        // Both comparisons below index engine.v by own.v's length, so unequal sizes have to stop
        // the test here.
        ASSERT_EQ(own.v.size(), engine.v.size());
        if (c.labels) {
            // FreeSurfer numbers to the engine's tissue codes; left and right share a code, as 2
            // and 41 both give 250. A number outside the table makes at() throw, which fails the
            // test.
            const std::map<int, int> table = {{0, 0},    {2, 250}, {41, 250}, {3, 150},
                                              {42, 150}, {4, 50},  {43, 50},  {24, 10}};
            size_t same = 0;
            for (size_t v = 0; v < own.v.size(); ++v)
                same += table.at(static_cast<int>(own.v[v])) == static_cast<int>(engine.v[v]);
            // One voxel in a hundred may differ: on a grid of 32 x 32 x 32 = 32768 voxels, up to
            // 327.
            EXPECT_GE(static_cast<double>(same) / own.v.size(), 0.99);
        } else {
            // Correlation ignores a positive scale and an offset, so the subject's own grey values
            // can be held against the scaled image.
            EXPECT_GE(Correlation(own.v, engine.v), 0.99);
        }
    }
}

} // namespace
