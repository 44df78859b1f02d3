// BIDS dataset folders named in place of subject lists, and NIfTI subjects
// for the commands that read a run's volumes (longitudinal, pairwise, warp,
// overlap, report): a tiny BIDS tree of 2 subjects x 2 sessions written with
// the NIfTI C library, the sessions becoming a sequence's time points; a NIfTI
// subject gives what its prepared Analyze volume gives.
#include "InterchangeFixtures.h"

#include "AnalyzeFileIO.h"
#include "BidsDataset.h"
#include "OptionTable.h"
#include "common.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ixtest;

namespace {

constexpr int kN = 36;
constexpr double kVoxel = 3.0;

void Touch(const fs::path &p)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p.string()) << "x";
}

// The phantom in FreeSurfer numbers around a centre that moves with the
// subject and the session, in FreeSurfer's LIA voxel order.
void WritePhantom(const fs::path &path, const Vec3 &centre)
{
    fs::create_directories(path.parent_path());
    const Affine a = CentredAffine({kVoxel, kVoxel, kVoxel}, {0, 2, 1}, {-1, -1, 1}, 0, 0, {kN, kN, kN}, {{0, 0, 0}});
    WriteNifti(path.string(), SampleWorld({kN, kN, kN}, a, [&](const Vec3 &p) { return PhantomLabel(p, centre); }),
               NIFTI_TYPE_INT16);
}

// sub-01 and sub-02, sessions ses-01 and ses-02: label maps (_dseg) whose
// brain lies a little elsewhere in every image.
fs::path WriteDataset(const fs::path &root)
{
    for (int s = 1; s <= 2; ++s)
        for (int t = 1; t <= 2; ++t) {
            const std::string sub = "sub-0" + std::to_string(s), ses = "ses-0" + std::to_string(t);
            WritePhantom(root / sub / ses / "anat" / (sub + "_" + ses + "_dseg.nii.gz"),
                         {{2.0 * s + t, -1.5 * t, 1.0 * s}});
        }
    return root;
}

std::vector<uint8_t> Bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QJsonObject Json(const fs::path &p)
{
    std::ifstream in(p);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QJsonDocument::fromJson(QByteArray::fromStdString(s)).object();
}

} // namespace

TEST(BidsDataset, SubjectsAndSessionsInOrderAndLayoutFaults)
{
    TempDir tmp;
    const fs::path d = tmp.path() / "ds";
    // sub-2 before sub-10, ses-2 before ses-10; a subject without sessions;
    // files of other suffixes and folders that are no subjects ignored.
    for (const char *ses : {"ses-10", "ses-2", "ses-1"}) {
        Touch(d / "sub-10" / ses / "anat" / ("sub-10_" + std::string(ses) + "_T1w.nii.gz"));
        Touch(d / "sub-10" / ses / "anat" / ("sub-10_" + std::string(ses) + "_dseg.nii.gz"));
    }
    Touch(d / "sub-10" / "ses-3" / "anat" / "sub-10_ses-3_T2w.nii.gz"); // no T1w: skipped
    Touch(d / "sub-2" / "anat" / "sub-2_T1w.nii");
    Touch(d / "sub-2" / "anat" / "sub-2_dseg.nii.gz");
    Touch(d / "derivatives" / "x.txt");
    Touch(d / "participants.tsv");

    EXPECT_TRUE(IsBidsDataset(d.string()));
    EXPECT_FALSE(IsBidsDataset((d / "sub-2" / "anat").string()));
    const std::vector<BidsSubject> t1 = ReadBidsDataset(d.string(), "T1w");
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[0].label, "sub-2");
    EXPECT_EQ(t1[0].sessions, (std::vector<std::string>{""}));
    EXPECT_EQ(t1[1].sessions, (std::vector<std::string>{"ses-1", "ses-2", "ses-10"}));
    EXPECT_EQ(t1[1].images[2], (d / "sub-10" / "ses-10" / "anat" / "sub-10_ses-10_T1w.nii.gz").string());

    // Label maps for label runs, T1w images for grey-value runs; other words stay.
    EXPECT_EQ(ExpandBidsSubjects({"a.hdr", d.string(), "b.nii"}, true),
              (std::vector<std::string>{"a.hdr", (d / "sub-2/anat/sub-2_dseg.nii.gz").string(),
                                        (d / "sub-10/ses-1/anat/sub-10_ses-1_dseg.nii.gz").string(),
                                        (d / "sub-10/ses-2/anat/sub-10_ses-2_dseg.nii.gz").string(),
                                        (d / "sub-10/ses-10/anat/sub-10_ses-10_dseg.nii.gz").string(), "b.nii"}));
    const auto sequences = BidsSequences(d.string(), false);
    ASSERT_EQ(sequences.size(), 2u);
    EXPECT_EQ(sequences[1].size(), 3u);

    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"two T1w images in one session",
         [](const fs::path &r) {
             Touch(r / "sub-01/ses-01/anat/sub-01_ses-01_run-1_T1w.nii.gz");
             Touch(r / "sub-01/ses-01/anat/sub-01_ses-01_run-2_T1w.nii.gz");
         },
         "holds 2 images *_T1w.nii[.gz] (sub-01_ses-01_run-1_T1w.nii.gz, sub-01_ses-01_run-2_T1w.nii.gz)"},
        {"a subject without a T1w image",
         [](const fs::path &r) {
             Touch(r / "sub-01/anat/sub-01_T1w.nii.gz");
             Touch(r / "sub-02/anat/sub-02_T2w.nii.gz");
         },
         "sub-02 holds no image sub-02/anat/*_T1w.nii[.gz]"},
        {"no subject folder", [](const fs::path &r) { Touch(r / "anat/x_T1w.nii.gz"); }, "holds no sub-* folder"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path r = tmp.path() / ("bad" + std::to_string(i));
        cases[i].make(r);
        try {
            ReadBidsDataset(r.string(), "T1w");
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            EXPECT_NE(e.message.find(cases[i].message), std::string::npos) << e.message;
        }
    }
}

// The dataset's sessions become the time points of one sequence per subject;
// the run on the NIfTI maps writes what a run on their prepared volumes
// writes, and the report reads its results.
TEST(BidsDataset, LongitudinalTakesSessionsAsTimePointsAndTheReportReadsTheRun)
{
    TempDir tmp;
    const fs::path ds = WriteDataset(tmp.path() / "bids");
    const std::string out = tmp.file("long");
    ProgramRun r = Cli(tmp, {"longitudinal", "--out", out, "--labels", "freesurfer", "--iterations", "2",
                             "--pairwise-iterations", "5", "3", ds.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const QJsonObject record = Json(fs::path(out) / "run.json");
    EXPECT_EQ(record["parameters"]["time_points"].toArray(), (QJsonArray{2, 2}));
    const QJsonArray subjects = record["subjects"].toArray();
    ASSERT_EQ(subjects.size(), 4);
    std::vector<std::string> prepared;
    for (const char *stem : {"sub-01_ses-01_dseg", "sub-01_ses-02_dseg", "sub-02_ses-01_dseg", "sub-02_ses-02_dseg"}) {
        const int k = static_cast<int>(prepared.size());
        prepared.push_back((fs::path(out) / "prepared" / (std::string(stem) + ".hdr")).string());
        EXPECT_EQ(subjects[k]["header"].toString().toStdString(), prepared.back());
        EXPECT_TRUE(fs::exists(fs::path(out) / (std::string(stem) + "_warped.img"))) << stem;
    }

    // The same run on the prepared volumes, under the same names elsewhere.
    const fs::path copies = tmp.path() / "copies";
    fs::create_directories(copies);
    for (const std::string &h : prepared) {
        fs::copy_file(h, copies / fs::path(h).filename());
        fs::copy_file(ImagePathFromHeader(h), copies / fs::path(ImagePathFromHeader(h)).filename());
    }
    auto copy = [&](int k) { return (copies / fs::path(prepared[k]).filename()).string(); };
    const std::string again = tmp.file("again");
    r = Cli(tmp, {"longitudinal", "--out", again, "--iterations", "2", "--pairwise-iterations", "5", "3", "--sequence", copy(0), copy(1), "--sequence",
                  copy(2), copy(3)});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *file : {"sub-01_ses-02_dseg_warped.img", "sub-02_ses-02_dseg_deform_Common2Subj",
                             "sub-02_ses-02_dseg_4d_deform.img", "na02_deform.Subj2Common"})
        EXPECT_EQ(Bytes(fs::path(out) / file), Bytes(fs::path(again) / file)) << file;

    r = Cli(tmp, {"report", out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *text : {"2 baselines, 36x36x36, longitudinal run", "seq1 tp2  Dice to the baseline",
                             "seq2 tp2  Dice to the baseline", "seq2  Jacobian"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // The report with the dataset's maps as its labels: the run's prepared volumes are used.
    r = Cli(tmp, {"report", out, "--labels", ds.string(), "--table", "freesurfer", "--out", tmp.file("again.html")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json(tmp.file("again.json"))["subjects"][1]["labels"].toString().toStdString(), prepared[2]);

    // A subject of one session makes no sequence: named before any work.
    fs::remove_all(ds / "sub-02" / "ses-02");
    r = Cli(tmp, {"longitudinal", "--out", tmp.file("short"), "--labels", "freesurfer", ds.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sub-02 has 1 session with a *_dseg image"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp.file("short")));
}

// A two-subject dataset for pairwise (the first the template) and its report;
// overlap and warp take NIfTI maps as their prepared volumes.
TEST(BidsDataset, PairwiseOverlapAndWarpTakeNiftiSubjects)
{
    TempDir tmp;
    const fs::path ds = tmp.path() / "pair";
    WritePhantom(ds / "sub-01/anat/sub-01_dseg.nii.gz", {{0, 0, 0}});
    WritePhantom(ds / "sub-02/anat/sub-02_dseg.nii.gz", {{4, -3, 2}});
    const std::string field = tmp.file("pw/f.field");
    ProgramRun r = Cli(tmp, {"pairwise", "--labels", "freesurfer", ds.string(), "--out", field});
    ASSERT_EQ(r.status, 0) << r.err;
    // By its record, and by the field itself as export takes it.
    for (const std::string &results : {field + ".run.json", field}) {
        r = Cli(tmp, {"report", results});
        ASSERT_EQ(r.status, 0) << results << ": " << r.err;
        EXPECT_NE(r.out.find("2 volumes (template and subject), 36x36x36, pairwise run"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("template  no field"), std::string::npos) << r.out;
    }

    // overlap: the NIfTI maps give what their prepared volumes give.
    const std::string a = (ds / "sub-01/anat/sub-01_dseg.nii.gz").string(),
                      b = (ds / "sub-02/anat/sub-02_dseg.nii.gz").string();
    const fs::path prepared = fs::path(tmp.file("pw")) / "prepared";
    const ProgramRun nifti = Cli(tmp, {"overlap", "--labels", "freesurfer", a, b});
    const ProgramRun analyze = Cli(tmp, {"overlap", (prepared / "sub-01_dseg.hdr").string(),
                                         (prepared / "sub-02_dseg.hdr").string()});
    ASSERT_EQ(nifti.status, 0) << nifti.err;
    ASSERT_EQ(analyze.status, 0) << analyze.err;
    EXPECT_EQ(nifti.out, analyze.out);
    EXPECT_EQ(Cli(tmp, {"overlap", "--labels", "freesurfer", ds.string()}).out, analyze.out);

    // warp: a map the run prepared is taken as prepared (the field's directory
    // holds prepared/prepare.json); the result equals the warp of that volume.
    r = Cli(tmp, {"warp", "--image", b, "--field", field, "--out", tmp.file("w_nifti.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Cli(tmp, {"warp", "--image", (prepared / "sub-02_dseg.hdr").string(), "--field", field, "--out",
                  tmp.file("w_analyze.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(tmp.file("w_nifti.img")), Bytes(tmp.file("w_analyze.img")));
    EXPECT_FALSE(fs::exists(tmp.path() / "prepared")) << "warp keeps no prepared files";
    // A map no run prepared is prepared here; on another grid than the field's it is named with a hint.
    fs::copy_file(b, tmp.file("other_dseg.nii.gz"));
    r = Cli(tmp, {"warp", "--image", tmp.file("other_dseg.nii.gz"), "--labels", "freesurfer", "--field", field, "--size", "40", "40", "36",
                  "--out", tmp.file("w_other.hdr")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("was prepared to that grid: --size X Y Z and --voxel-size A B C name the field's"),
              std::string::npos)
        << r.err;
    r = Cli(tmp, {"warp", "--image", tmp.file("other_dseg.nii.gz"), "--labels", "freesurfer", "--field", field,
                  "--out", tmp.file("w_other.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
}
