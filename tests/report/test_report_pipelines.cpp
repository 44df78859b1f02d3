// The quality report on the results of every pipeline, written in code: a
// pairwise run (its FIELD.run.json), a longitudinal run (baselines and time
// points), a group-mean run (labels through its MetaImage fields) and an
// intensity run without label volumes (grey-value measures, not Dice).
#include "AnalyzeFileIO.h"
#include "GroupReport.h"
#include "OptionTable.h"
#include "OutputNames.h"
#include "ReportFixtures.h"
#include "TempDir.h"
#include "common.h"
#include "overlap.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int X = 20, Y = 18, Z = 10;
const float kVoxel[3] = {1.0f, 1.2f, 2.0f};


// The grey image of the same anatomy: smooth, with values that are no tissue codes.
unsigned char grey(int x, int y, int z, float shift)
{
    const double dx = (x - 9.5 - shift) / 7.0, dy = (y - 8.5) / 6.5, dz = (z - 4.5) / 4.0;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    return static_cast<unsigned char>(std::lround(r > 1.2 ? 3.0 : 200.0 * std::exp(-2.0 * r * r) + 7.0));
}

using Volume = std::unique_ptr<UCVolume>;

Volume volume(float shift, bool greyValues = false)
{
    auto v = std::make_unique<UCVolume>(UCalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                (*v)[z][x][y] = greyValues ? grey(x, y, z, shift) : EllipsoidTissue(x, y, z, shift);
    return v;
}

std::string writeVolume(const std::string &header, const Volume &v)
{
    AnalyzeFileIO io;
    io.WriteHeaderFile(header.c_str(), "CHAR", X, Y, Z, kVoxel[0], kVoxel[1], kVoxel[2]);
    WriteUCImg(ImagePathFromHeader(header).c_str(), v->get(), X, Y, Z);
    return header;
}

void writeField(const std::string &path, Fvector3d d)
{
    FieldVolume f(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                f[z][x][y] = d;
    WriteDeformationField(path.c_str(), f.get(), X, Y, Z, false);
}

void writeJson(const std::string &path, const QJsonObject &o)
{
    std::ofstream(path) << QJsonDocument(o).toJson().toStdString();
}

QJsonObject subject(const std::string &header, const QJsonObject &outputs = QJsonObject())
{
    return QJsonObject{{"header", QString::fromStdString(header)}, {"outputs", outputs}};
}

long long count(unsigned char ***v, unsigned char l)
{
    long long n = 0;
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                n += v[z][x][y] == l;
    return n;
}

// The volume pulled through a constant field by the engines' label rule.
Volume pulled(const Volume &v, Fvector3d d)
{
    FieldVolume f(Fvector3dalloc3d(X, Y, Z), Z, X);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                f[z][x][y] = d;
    return std::make_unique<UCVolume>(WarpLabelVolume(v->get(), f.get(), X, Y, Z), Z, X);
}

} // namespace

// Template and subject 2 voxels apart along x; the field pulls the subject
// back onto the template. The report reads the run's FIELD.run.json.
TEST(PipelineReport, PairwiseRunTheSubjectOnTheTemplate)
{
    TempDir dir;
    const Volume templ = volume(0), subj = volume(2);
    const std::string t = writeVolume(dir.file("template.hdr"), templ), s = writeVolume(dir.file("subject.hdr"), subj);
    writeField(dir.file("f.field"), {2, 0, 0});
    writeJson(dir.file("f.field.run.json"),
              QJsonObject{{"pipeline", "pairwise"},
                          {"subjects", QJsonArray{subject(t), subject(s, {{"field_template_to_subject", "f.field"}})}}});
    // By the directory (its one FIELD.run.json) and by the record itself.
    for (const GroupReportInput &input : {GroupReportInput{dir.path().string(), {}, ""},
                                          GroupReportInput{dir.path().string(), {}, dir.file("f.field.run.json")}}) {
        const GroupReport r = BuildGroupReport(input);
        EXPECT_EQ(r.pipeline, "pairwise");
        EXPECT_FALSE(r.greyValues);
        EXPECT_EQ(r.pairs, 1);
        ASSERT_EQ(r.subjects.size(), 2u);
        EXPECT_EQ(r.subjects[0].name, "template");
        EXPECT_FALSE(r.subjects[0].hasField);
        EXPECT_TRUE(r.subjects[1].hasField);
        EXPECT_FALSE(r.subjects[1].hasFieldBack);
        EXPECT_NEAR(r.subjects[1].jacobianMin, 1.0, 1e-9); // a shift
        const Volume after = pulled(subj, {2, 0, 0});
        for (int k = 0; k < kReportTissueCount; ++k) {
            const unsigned char l = kReportedTissues[k].label;
            EXPECT_EQ(r.groupDiceBefore[k], DiceOverlap(templ->get(), subj->get(), X, Y, Z, l));
            EXPECT_EQ(r.groupDiceAfter[k], DiceOverlap(templ->get(), after->get(), X, Y, Z, l));
            EXPECT_GT(r.groupDiceAfter[k], r.groupDiceBefore[k]);
        }
        const QJsonObject json = GroupReportJson(r);
        EXPECT_EQ(json["pipeline"].toString(), "pairwise");
        EXPECT_TRUE(json["subjects"][0]["jacobian"].isNull());
    }
}

// Two sequences of two time points: the baselines in common space (their
// warped labels and fields), every later time point pulled through its
// baseline-to-time-point field onto its baseline.
TEST(PipelineReport, LongitudinalRunBaselinesAndTimePoints)
{
    TempDir dir;
    const std::string out = dir.file("results");
    std::filesystem::create_directories(out);
    // Sequence s: baseline shifted by 2s - 3 (-1, +1), the later time point 1 voxel further.
    std::vector<Volume> before;
    QJsonArray subjects;
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) {
            const float shift = 2.0f * s - 1.0f + static_cast<float>(t);
            const std::string stem = "s" + std::to_string(s + 1) + "t" + std::to_string(t + 1);
            before.push_back(volume(shift));
            writeVolume(dir.file(stem + ".hdr"), before.back());
            writeVolume(out + "/" + stem + "_warped.hdr", volume(0.1f * shift));
            writeField(out + "/" + stem + "_deform_Common2Subj", {shift, 0, 0});
            writeField(out + "/" + stem + "_4d_deform.img", {static_cast<float>(t), 0, 0});
            subjects.append(subject(dir.file(stem + ".hdr"), {{"warped_image", QString::fromStdString(stem + "_warped.img")},
                                                              {"field_common_to_time_point", QString::fromStdString(stem + "_deform_Common2Subj")},
                                                              {"field_baseline_to_time_point", QString::fromStdString(stem + "_4d_deform.img")}}));
        }
    // Only the first baseline's way back is there.
    writeField(Subj2CommonFieldName(out + "/", 1), {1, 0, 0});
    writeJson(out + "/" + kRunRecordFileName,
              QJsonObject{{"pipeline", "longitudinal"},
                          {"parameters", QJsonObject{{"time_points", QJsonArray{2, 2}}}},
                          {"subjects", subjects}});

    const GroupReport r = BuildGroupReport({out, {}, ""});
    EXPECT_EQ(r.pipeline, "longitudinal");
    ASSERT_EQ(r.subjects.size(), 2u);
    EXPECT_EQ(r.subjects[1].name, "seq2");
    EXPECT_EQ(r.subjects[1].labels, dir.file("s2t1.hdr"));
    EXPECT_TRUE(r.subjects[0].hasFieldBack);
    EXPECT_FALSE(r.subjects[1].hasFieldBack);
    EXPECT_NEAR(r.subjects[0].inverseErrorMean, 0.0, 1e-6); // -1 there and +1 back
    EXPECT_EQ(r.pairs, 1);
    for (int k = 0; k < kReportTissueCount; ++k)
        EXPECT_EQ(r.groupDiceBefore[k],
                  DiceOverlap(before[0]->get(), before[2]->get(), X, Y, Z, kReportedTissues[k].label));
    ASSERT_EQ(r.timePoints.size(), 2u);
    for (int s = 0; s < 2; ++s) {
        const TimePointFigures &p = r.timePoints[s];
        EXPECT_EQ(p.sequence, s + 1);
        EXPECT_EQ(p.timePoint, 2);
        EXPECT_EQ(p.labels, dir.file("s" + std::to_string(s + 1) + "t2.hdr"));
        const Volume back = pulled(before[2 * s + 1], {1, 0, 0});
        for (int k = 0; k < kReportTissueCount; ++k) {
            const unsigned char l = kReportedTissues[k].label;
            EXPECT_EQ(p.diceBefore[k], DiceOverlap(before[2 * s + 1]->get(), before[2 * s]->get(), X, Y, Z, l));
            EXPECT_EQ(p.diceAfter[k], DiceOverlap(back->get(), before[2 * s]->get(), X, Y, Z, l));
        }
        EXPECT_GT(p.diceAfter[0], p.diceBefore[0]);
    }
    const QJsonObject json = GroupReportJson(r);
    EXPECT_EQ(json["time_points"].toArray().size(), 2);
    EXPECT_NE(GroupReportHtml(r).find("Time points against their baseline"), std::string::npos);

    // A record that does not say which time points make up a sequence gives no report.
    writeJson(out + "/" + kRunRecordFileName, QJsonObject{{"pipeline", "longitudinal"}, {"subjects", subjects}});
    EXPECT_THROW(BuildGroupReport({out, {}, ""}), UsageError);
}

// A group-mean run's fields are MetaImages in millimetres along the index
// axes (i fastest, the workbench's y): the labels follow them with the
// engines' label rule. Without labels, grey-value subjects give grey-value
// measures, never Dice over grey values read as labels.
TEST(PipelineReport, GroupMeanLabelsThroughMetaImageFieldsAndGreyValuesWithout)
{
    TempDir dir;
    const std::string out = dir.file("results");
    std::filesystem::create_directories(out);
    const int n = 3;
    std::vector<std::string> labels, greys;
    std::vector<Volume> before, greyBefore;
    QJsonArray subjects;
    for (int i = 0; i < n; ++i) {
        const float shift = static_cast<float>(i) - 1.0f;
        const std::string stem = "s" + std::to_string(i + 1);
        before.push_back(volume(shift));
        labels.push_back(writeVolume(dir.file(stem + "_seg.hdr"), before.back()));
        greyBefore.push_back(volume(shift, true));
        greys.push_back(writeVolume(dir.file(stem + "_t1.hdr"), greyBefore.back()));
        writeVolume(out + "/" + WarpedHeaderName(i + 1), volume(0.1f * shift, true));
        // The shift along j (x, 1 mm voxels) and 1.2 mm along i (y, 1.2 mm voxels): (shift, 1, 0) voxels.
        const std::string mhd = out + "/" + GroupMeanFieldName(i + 1);
        std::ofstream(mhd) << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
                              "CompressedData = False\nElementSpacing = 1.2 1 2\nDimSize = "
                           << Y << " " << X << " " << Z
                           << "\nElementNumberOfChannels = 3\nElementType = MET_FLOAT\nElementDataFile = "
                           << "na0" << i + 1 << "_deform.raw\n";
        std::vector<float> u(3ULL * X * Y * Z);
        for (size_t v = 0; v < u.size(); v += 3) {
            u[v] = 1.2f;      // along i (y)
            u[v + 1] = shift; // along j (x)
            u[v + 2] = 0.0f;  // along k (z)
        }
        std::ofstream(out + "/na0" + std::to_string(i + 1) + "_deform.raw", std::ios::binary)
            .write(reinterpret_cast<const char *>(u.data()), static_cast<std::streamsize>(u.size() * sizeof(float)));
        subjects.append(subject(greys.back(), {{"field_metaimage", QString::fromStdString(GroupMeanFieldName(i + 1))},
                                               {"warped_image", QString::fromStdString(WarpedImageName(i + 1))}}));
    }
    writeJson(out + "/" + kRunRecordFileName, QJsonObject{{"pipeline", "groupmean"}, {"subjects", subjects}});

    const GroupReport r = BuildGroupReport({out, labels, ""});
    EXPECT_EQ(r.pipeline, "groupmean");
    EXPECT_FALSE(r.greyValues);
    EXPECT_FALSE(r.afterFromWarpedImages);
    for (int i = 0; i < n; ++i) {
        const Volume after = pulled(before[i], {static_cast<float>(i) - 1.0f, 1, 0});
        for (int k = 0; k < kReportTissueCount; ++k)
            EXPECT_EQ(r.subjects[i].tissues[k].voxelsAfter, count(after->get(), kReportedTissues[k].label));
        EXPECT_FALSE(r.subjects[i].hasFieldBack);
    }
    for (int k = 0; k < kReportTissueCount; ++k)
        EXPECT_NEAR(r.groupDiceAfter[k], 1.0, 0.02) << kReportedTissues[k].name; // all back on one place

    // No labels: the record's subjects are grey images.
    const GroupReport g = BuildGroupReport({out, {}, ""});
    EXPECT_TRUE(g.greyValues);
    EXPECT_GT(g.headVoxels, 0);
    EXPECT_GT(g.meanCorrelationAfter, g.meanCorrelationBefore);
    EXPECT_GT(g.sharpnessAfter, g.sharpnessBefore);
    for (const SubjectFigures &s : g.subjects) {
        EXPECT_GT(s.correlationAfter, 0.99);
        EXPECT_LE(s.correlationAfter, 1.0);
    }
    const QJsonObject json = GroupReportJson(g);
    EXPECT_EQ(json["measure"].toString(), "grey_values");
    EXPECT_FALSE(json["group"].toObject().contains("white_matter"));
    EXPECT_FALSE(json["subjects"][0].toObject().contains("tissues"));
    EXPECT_NE(GroupReportHtml(g).find("grey-value measures instead of tissue overlaps"), std::string::npos);

    // Grey images given as label volumes are refused by name.
    try {
        BuildGroupReport({out, greys, ""});
        ADD_FAILURE() << "grey values taken as labels";
    } catch (const UsageError &e) {
        EXPECT_NE(e.message.find(greys[0] + " holds values that are not tissue codes"), std::string::npos)
            << e.message;
    }
    // A field of another size is named.
    std::ofstream(out + "/" + GroupMeanFieldName(2)) << "NDims = 3\nDimSize = 4 4 4\nElementNumberOfChannels = 3\n"
                                                       "ElementType = MET_FLOAT\nElementDataFile = na02_deform.raw\n";
    EXPECT_THROW(BuildGroupReport({out, labels, ""}), UsageError);
}
