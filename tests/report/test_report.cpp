// The quality report on a small group written in code: its Dice figures against
// the overlap code, its field figures against fields of known regularity, the
// grey-value case, the run record, the page and the refusals.
#include "AnalyzeFileIO.h"
#include "GroupReport.h"
#include "OptionTable.h"
#include "OutputNames.h"
#include "ReportFixtures.h"
#include "TempDir.h"
#include "common.h"
#include "overlap.h"

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test builds a Group, which writes a run's label volumes, warped images and displacement
// fields to disk and keeps the same volumes in memory. BuildGroupReport works from the files
// alone, and the tests compare its figures with values computed afresh from the memory copies.
// Tests that damage files or add a run record do so after the Group is built and before the report
// is. The grid has to match the one EllipsoidTissue is laid out for, and the literal 3600 in an
// expected message is 20 * 18 * 10, so changing a size means changing that text too.
constexpr int X = 20, Y = 18, Z = 10, S = 3;


using Volume = std::unique_ptr<UCVolume>;

// Volumes are indexed [z][x][y]. A nonzero replace0With fills the background with that value,
// while 0 leaves the labels as they are.
Volume makeVolume(float shift, unsigned char replace0With = 0)
{
    auto v = std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) {
                // The condition on the next line needs both a background voxel and a replacement
                // value, so tissue voxels keep their label even in the grey-value group.
                const unsigned char l = EllipsoidTissue(x, y, z, shift);
                (*v)[z][x][y] = l == 0 && replace0With ? replace0With : l;
            }
    return v;
}

// Writes the same displacement at every voxel. Such a field is a pure shift, so its Jacobian
// determinant is 1 everywhere, and passing NaN makes every voxel bad at once. An existing field at
// the path is replaced.
void writeField(const std::string &path, Fvector3d d)
{
    FieldVolume f(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                f[z][x][y] = d;
    WriteDeformationField(path.c_str(), f.get(), X, Y, Z, false);
}

// Holds both sides of the comparison: the files under dir that the report reads, and the volumes
// they were written from. The label files lie directly in dir and the run's output in the results
// folder below it.
struct Group {
    TempDir dir;
    std::vector<std::string> labels;
    std::vector<Volume> before, after;
    std::string results;

    // Subject i (from 0) lies shifted by i - 1 along x; its common-to-subject
    // field shifts by the same and the way back undoes it, except for the
    // last subject, whose way back is missing (zero).
    explicit Group(bool greyWarped = false)
    {
        results = dir.file("results");
        std::filesystem::create_directories(results);
        AnalyzeFileIO io;
        for (int i = 0; i < S; ++i) {
            // Gives shifts of -1, 0 and 1 for the three subjects. The middle one already lies in
            // common space, so both its fields are zero.
            const float shift = static_cast<float>(i) - 1.0f;
            const std::string stem = dir.file("subject" + std::to_string(i + 1));
            labels.push_back(stem + ".hdr");
            // The uneven voxel size is what the picture check relies on: a slice of Z by Y voxels
            // has the ratio 20 / 21.6, about 0.93, where cubic voxels would give 10 / 18, about
            // 0.56, well outside the tolerance.
            io.WriteHeaderFile(labels.back().c_str(), "CHAR", X, Y, Z, 1.0f, 1.2f, 2.0f);
            before.push_back(makeVolume(shift));
            WriteUCImg((stem + ".img").c_str(), before.back()->get(), X, Y, Z);
            // In common space the subjects nearly agree.
            after.push_back(makeVolume(0.3f * shift, greyWarped ? 77 : 0));
            // File names count subjects from 1 while the vectors count from 0, hence i + 1 here
            // and for the fields.
            WriteUCImg((results + "/" + WarpedImageName(i + 1)).c_str(), after.back()->get(), X, Y, Z);
            writeField(results + "/" + Common2SubjFieldName("", i + 1), {shift, 0, 0});
            // For subject 3 the way out shifts by 1 and the way back by 0, so a round trip ends 1
            // voxel off. The inverse-consistency expectations rest on this.
            writeField(results + "/" + Subj2CommonFieldName("", i + 1), {i == S - 1 ? 0.0f : -shift, 0, 0});
        }
    }
    // The pointers are borrowed from the volumes, so they are valid only as long as the Group
    // lives.
    std::vector<unsigned char ***> raw(const std::vector<Volume> &v) const
    {
        std::vector<unsigned char ***> out;
        for (const Volume &p : v)
            out.push_back(p->get());
        return out;
    }
};

long long count(unsigned char ***v, unsigned char l)
{
    long long n = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                n += v[z][x][y] == l;
    return n;
}

// Reads the bytes unchanged, so it serves for images as well as text. A file that cannot be opened
// gives an empty string.
std::string readText(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

TEST(GroupReport, FiguresAgreeWithTheOverlapCodeAndTheFields)
{
    Group g;
    const GroupReport r = BuildGroupReport({g.results, g.labels, ""});
    ASSERT_EQ(r.subjects.size(), static_cast<size_t>(S));
    EXPECT_TRUE(r.afterFromWarpedImages);
    // Three subjects make 3 * 2 / 2 = 3 unordered pairs.
    EXPECT_EQ(r.pairs, 3);
    EXPECT_FALSE(r.hasRunRecord);
    const auto before = g.raw(g.before), after = g.raw(g.after);
    for (int t = 0; t < kReportTissueCount; ++t) {
        const unsigned char l = kReportedTissues[t].label;
        // Exactly what `orvane-cli overlap` computes.
        EXPECT_EQ(r.groupDiceBefore[t], MeanPairwiseDice(before, X, Y, Z, l).mean);
        EXPECT_EQ(r.groupDiceAfter[t], MeanPairwiseDice(after, X, Y, Z, l).mean);
        // Before registration the subjects lie 1 or 2 voxels apart, afterwards only 0.3 or 0.6, so
        // the overlap of each reported tissue has to rise.
        EXPECT_GT(r.groupDiceAfter[t], r.groupDiceBefore[t]);
        for (int i = 0; i < S; ++i) {
            double b = 0, a = 0;
            for (int j = 0; j < S; ++j)
                if (j != i) {
                    // A subject's figure is its mean Dice with the others, itself left out. With S
                    // = 3 each of the two partners adds half. The sum may be rounded in another
                    // order than the report's, hence the tolerance of 1e-12 where the group means
                    // are compared exactly.
                    b += DiceOverlap(before[i], before[j], X, Y, Z, l) / (S - 1);
                    a += DiceOverlap(after[i], after[j], X, Y, Z, l) / (S - 1);
                }
            const TissueFigures &f = r.subjects[i].tissues[t];
            EXPECT_NEAR(f.diceBefore, b, 1e-12);
            EXPECT_NEAR(f.diceAfter, a, 1e-12);
            EXPECT_EQ(f.voxelsBefore, count(before[i], l));
            EXPECT_EQ(f.voxelsAfter, count(after[i], l));
        }
    }
    for (int i = 0; i < S; ++i) {
        const SubjectFigures &s = r.subjects[i];
        // A shift neither stretches nor folds.
        EXPECT_NEAR(s.jacobianMin, 1.0, 1e-6);
        EXPECT_NEAR(s.jacobianMax, 1.0, 1e-6);
        EXPECT_EQ(s.nonPositiveShare, 0.0);
        // The mask must cover something but not the whole grid; otherwise the field figures would
        // be taken over nothing, or over background too.
        EXPECT_GT(s.maskVoxels, 0);
        EXPECT_LT(s.maskVoxels, X * Y * Z);
        EXPECT_GT(s.inverseErrorVoxels, 0);
    }
    EXPECT_NEAR(r.subjects[0].inverseErrorMean, 0.0, 1e-6);
    EXPECT_NEAR(r.subjects[2].inverseErrorMean, 1.0, 1e-6); // the way back is missing
    // Every voxel counted misses by the same length, so the percentile equals the mean.
    EXPECT_NEAR(r.subjects[2].inverseErrorP95, 1.0, 1e-6);
    for (const auto &p : r.pictures)
        for (const QImage &im : p.jacobian)
            EXPECT_FALSE(im.isNull());
    // Voxels of 1 x 1.2 x 2 mm: the pictures keep the proportions.
    EXPECT_NEAR(static_cast<double>(r.meanBefore[1].height()) / r.meanBefore[1].width(), (Z * 2.0) / (Y * 1.2), 0.05);
}

TEST(GroupReport, GreyValueResultsTakeTheLabelsThroughTheFields)
{
    // The background value 77 is no tissue label, so the warped images can no longer pass for
    // label volumes.
    Group g(true);
    const GroupReport r = BuildGroupReport({g.results, g.labels, ""});
    EXPECT_FALSE(r.afterFromWarpedImages);
    for (int i = 0; i < S; ++i) {
        // The expected counts come from the field file the report itself reads, applied to the
        // subject's original labels.
        FieldVolume f(Fvector3dalloc3d(X, Y, Z), Z, X);
        ReadDeformationField((g.results + "/" + Common2SubjFieldName("", i + 1)).c_str(), f.get(), X, Y, Z, false);
        UCVolume pulled(WarpLabelVolume(g.before[i]->get(), f.get(), X, Y, Z), Z, X);
        for (int t = 0; t < kReportTissueCount; ++t)
            EXPECT_EQ(r.subjects[i].tissues[t].voxelsAfter, count(pulled.get(), kReportedTissues[t].label));
    }
}

TEST(GroupReport, PageJsonAndRunRecord)
{
    Group g;
    std::string html = GroupReportHtml(BuildGroupReport({g.results, g.labels, ""}));
    EXPECT_NE(html.find("no run record"), std::string::npos);
    // Every picture is a PNG that Qt reads back.
    const std::string tag = "data:image/png;base64,";
    int pictures = 0;
    // Searching on from at + 1 steps past the start of the current match, so each embedded picture
    // is visited once.
    for (size_t at = html.find(tag); at != std::string::npos; at = html.find(tag, at + 1)) {
        // The base64 text runs from the end of the tag to the quote that closes the attribute.
        const size_t end = html.find('"', at);
        QImage image;
        ASSERT_TRUE(image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(html.substr(at + tag.size(), end - at - tag.size()))), "PNG"));
        ++pictures;
    }
    // Comes to 27 for three subjects. A picture added to or dropped from the page changes this
    // sum.
    EXPECT_EQ(pictures, 3 + 3 + S * 6 + S); // means, per subject outlines and Jacobians, colour bars

    // A run record lists the subjects, the command line and the times.
    QJsonObject record{
        {"orvane_version", "0.1"},
        {"command_line", QJsonArray{"orvane-cli", "groupwise", "--iterations", "2", "--out", "results"}},
        {"parameters", QJsonObject{{"iterations", 2}, {"deformation_rate", 0.05}}},
        {"stages", QJsonArray{QJsonObject{{"index", 0}, {"name", "LOW"}, {"size", QJsonArray{5, 4, 2}},
                                          {"iterations", 2}, {"seconds", 1.25},
                                          {"phases", QJsonObject{{"correspondence", 0.75}}}}}},
        {"wall_seconds", 3.5},
        {"peak_memory_bytes", 64.0 * 1048576},
    };
    QJsonArray subjects;
    for (const std::string &l : g.labels)
        subjects.append(QJsonObject{{"header", QString::fromStdString(l)}});
    // The array is stored by value, so it must be complete before it goes into the record.
    record["subjects"] = subjects;
    // The temporary stream is closed at the end of this statement, so the record is wholly on disk
    // before the report reads it.
    std::ofstream(g.results + "/" + kRunRecordFileName) << QJsonDocument(record).toJson().toStdString();

    // No labels are passed, so the subjects and their order have to come from the record.
    const GroupReport r = BuildGroupReport({g.results, {}, ""});
    EXPECT_TRUE(r.hasRunRecord);
    ASSERT_EQ(r.subjects.size(), static_cast<size_t>(S));
    EXPECT_EQ(r.subjects[1].labels, g.labels[1]);
    const std::string htmlPath = g.dir.file("page.html");
    // The JSON file takes the page's name with the extension changed, and its path is the return
    // value.
    EXPECT_EQ(WriteGroupReport(r, htmlPath), g.dir.file("page.json"));
    html = readText(htmlPath);
    EXPECT_EQ(html.find("no run record"), std::string::npos);
    // The page rounds seconds to one decimal, so 1.25 appears as 1.3 and 0.75 as 0.8, and 64 *
    // 1048576 bytes appear as 64.0 MiB. The command line is the record's array joined with spaces.
    for (const char *text : {"orvane-cli groupwise --iterations 2 --out results", "deformation_rate",
                             "<td>LOW</td><td>5 x 4 x 2</td><td>2</td><td>1.3</td>", "correspondence 0.8",
                             "64.0 MiB"})
        EXPECT_NE(html.find(text), std::string::npos) << text;

    // The numbers are compared exactly, so the JSON must keep full double precision, unlike the
    // rounded page.
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(readText(g.dir.file("page.json")))).object();
    // Also ties index 0 of the reported tissues to white matter.
    EXPECT_EQ(json["group"]["white_matter"]["mean_pairwise_dice_after"].toDouble(), r.groupDiceAfter[0]);
    EXPECT_EQ(json["subjects"][2]["inverse_consistency_error"]["mean"].toDouble(), r.subjects[2].inverseErrorMean);
    // The list has S entries, not the S - 1 that the mean over the other subjects uses.
    EXPECT_EQ(json["subjects"][0]["tissues"]["ventricles"]["dice_to_each_after"].toArray().size(), S);
    EXPECT_EQ(json["run"]["wall_seconds"].toDouble(), 3.5);
}

TEST(GroupReport, IncompleteInputIsRefusedBeforeAnyWork)
{
    Group g;
    // Without labels the run record must name them.
    try {
        BuildGroupReport({g.results, {}, ""});
        FAIL() << "no labels accepted";
    } catch (const UsageError &e) {
        EXPECT_NE(e.message.find("--labels"), std::string::npos) << e.message;
    }
    // The record of a pipeline the report does not know is named, not read as a groupwise run's.
    std::ofstream(g.results + "/" + kRunRecordFileName)
        << QJsonDocument(QJsonObject{{"pipeline", "atlas"}}).toJson().toStdString();
    // Labels are given this time, so the record's pipeline is the only thing left to refuse.
    try {
        BuildGroupReport({g.results, g.labels, ""});
        FAIL() << "an unknown pipeline's record accepted";
    } catch (const UsageError &e) {
        EXPECT_NE(e.message.find("results of a atlas run"), std::string::npos) << e.message;
    }
    // The record has to go first, or the checks below would be refused because of it and not
    // because of the field.
    std::filesystem::remove(g.results + "/" + kRunRecordFileName);
    const std::string missing = g.results + "/" + Subj2CommonFieldName("", 2);
    // 100 bytes are far too few for the 3600 vectors of a field, yet the file still exists, which
    // sets this case apart from the missing one below.
    std::filesystem::resize_file(missing, 100);
    try {
        BuildGroupReport({g.results, g.labels, ""});
        FAIL() << "short field accepted";
    } catch (const UsageError &e) {
        EXPECT_NE(e.message.find(missing), std::string::npos) << e.message;
    }
    std::filesystem::remove(missing);
    EXPECT_THROW(BuildGroupReport({g.results, g.labels, ""}), UsageError);
    EXPECT_THROW(BuildGroupReport({g.dir.file("nowhere"), g.labels, ""}), UsageError);
}

// Label volumes that do not match the run's subjects and fields that are not
// finite give no report (an inverse-consistency error of 0 over no voxel, or
// a report on fewer subjects, would look like a result).
TEST(GroupReport, MismatchedLabelsAndDamagedFieldsAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // One way to spoil a good group: change may alter the files, the label list handed to the
    // report, or both, and message is a part of the refusal expected.
    struct Case {
        const char *name;
        std::function<void(Group &, std::vector<std::string> &)> change;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"fewer labels than results",
         [](Group &, std::vector<std::string> &labels) { labels.pop_back(); },
         "holds results of subject 3 (na03_warped.img or its fields), but only 2 label volumes were given"},
        {"fewer labels than the record lists",
         [](Group &g, std::vector<std::string> &labels) {
             // The record must list all three headers, so it is written before the last label is
             // dropped. Results of subject 3 are still there as well, so the message expected
             // shows that the record's count is the one reported.
             QJsonArray subjects;
             for (const std::string &l : g.labels)
                 subjects.append(QJsonObject{{"header", QString::fromStdString(l)}});
             std::ofstream(g.results + "/" + kRunRecordFileName)
                 << QJsonDocument(QJsonObject{{"subjects", subjects}}).toJson().toStdString();
             labels.pop_back();
         },
         "lists 3 subjects, but 2 label volumes were given"},
        {"all-NaN way back",
         [nan](Group &g, std::vector<std::string> &) {
             writeField(g.results + "/" + Subj2CommonFieldName("", 2), {nan, nan, nan});
         },
         "na02_deform.Subj2Common holds 3600 of 3600 displacements that are not finite"},
        {"one infinite displacement from common space",
         [inf](Group &g, std::vector<std::string> &) {
             // A single bad component in one voxel has to be enough for a refusal.
             FieldVolume f(Fvector3dalloc3d(X, Y, Z), Z, X);
             f[3][4][5] = {0, inf, 0};
             WriteDeformationField((g.results + "/" + Common2SubjFieldName("", 1)).c_str(), f.get(), X, Y, Z, false);
         },
         "subject 1: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages files, so each gets a new group.
        Group g;
        std::vector<std::string> labels = g.labels;
        c.change(g, labels);
        try {
            BuildGroupReport({g.results, labels, ""});
            // Unlike FAIL, this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "a report was made";
        } catch (const UsageError &e) {
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
}

// The page is never written over what the report reads, nor over a pipe.
TEST(GroupReport, PageNeverReplacesAResultOrAnInput)
{
    Group g;
    const GroupReport r = BuildGroupReport({g.results, g.labels, ""});
    const std::string warped = readText(g.results + "/" + WarpedImageName(1));
    // The second path contains a needless "./", so comparing path strings as they stand would miss
    // it. The list covers results as well as a label header, which is an input outside the results
    // folder.
    for (const std::string &page : {g.results + "/" + WarpedImageName(1), g.results + "/./" + WarpedHeaderName(2),
                                    g.labels[0], g.results + "/" + Common2SubjFieldName("", 3)}) {
        SCOPED_TRACE(page);
        EXPECT_THROW(WriteGroupReport(r, page), UsageError);
    }
    // Throwing is not enough; the image must also hold the same bytes as before.
    EXPECT_EQ(readText(g.results + "/" + WarpedImageName(1)), warped);
    // Opening a pipe for writing blocks while nobody reads it, so a report that simply opened its
    // output could hang here.
    ASSERT_EQ(::mkfifo(g.dir.file("pipe.json").c_str(), 0600), 0);
    // The page's own path is free; it is the JSON path derived from it that hits the pipe.
    EXPECT_THROW(WriteGroupReport(r, g.dir.file("pipe.html")), UsageError);
    // The refusal must not leave a page behind without its JSON.
    EXPECT_FALSE(std::filesystem::exists(g.dir.file("pipe.html")));
}
