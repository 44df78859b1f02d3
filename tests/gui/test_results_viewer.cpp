// The results viewer on finished runs of every pipeline, made with the
// command line on a small sample group (4 subjects and 2 sequences of 3 time
// points, 32 x 32 x 32 voxels): it opens each one, every view draws pictures
// that are not empty and change with the slice slider; the tissue outlines,
// the Jacobian map (checked against fields of known determinant in both field
// formats), the group-mean rounds and the time points show what they should;
// NIfTI volumes are turned to the world's axes; folders that hold no finished
// run, and broken files, are refused or named rather than drawn.
#include "DialogTestHelpers.h"
#include "ExternalTools.h"
#include "NiftiFiles.h"
#include "ResultVolumes.h"
#include "ResultsViewer.h"
#include "RunProgram.h"
#include "ScriptedPrompts.h"
#include "TempDir.h"
#include "TissueLabels.h"

#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using View = ResultsViewer::View;
using Kind = ScriptedPrompts::Kind;

namespace {

// The share of a picture's pixels that are not black, and how many colours it has.
struct PictureFacts {
    double lit = 0;
    int colours = 0;
};

PictureFacts Facts(const QImage &image)
{
    PictureFacts f;
    std::set<QRgb> seen;
    long long lit = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y) & 0xffffff;
            if (c != 0)
                ++lit;
            if (seen.size() < 1000)
                seen.insert(c);
        }
    f.lit = image.isNull() ? 0 : double(lit) / (double(image.width()) * image.height());
    f.colours = int(seen.size());
    return f;
}

bool HasColour(const QImage &image, QRgb colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) == (colour & 0xffffff))
                return true;
    return false;
}

bool HasTint(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            if (qRed(c) != qGreen(c) || qGreen(c) != qBlue(c))
                return true;
        }
    return false;
}

std::vector<SliceCanvas::Panel> PanelsOfRow(const ResultsViewer &v, int row)
{
    std::vector<SliceCanvas::Panel> out;
    for (const SliceCanvas::Panel &p : v.canvas()->panels())
        if (p.row == row)
            out.push_back(p);
    return out;
}

void WriteFloats(const std::string &path, const std::vector<float> &values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(values.data()), std::streamsize(values.size() * sizeof(float)));
}

} // namespace

class TestResultsViewer : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> dir_;

    QString run(const char *name) const { return QString::fromStdString(dir_->file(name)); }

    void cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), ORVANE_CLI_PATH);
        const ProgramRun r = RunProgram(*dir_, args, ProgramSetting{dir_->path().string(), 0});
        QVERIFY2(r.status == 0, (args[1] + ": " + r.err).c_str());
    }

private slots:
    void initTestCase()
    {
        dir_ = std::make_unique<TempDir>();
        cli({"sample", "--out", "s", "--subjects", "4", "--size", "32", "32", "32", "--sequences", "2", "--nifti"});
        std::vector<std::string> seg, t1, nifti;
        for (int i = 1; i <= 4; ++i) {
            seg.push_back("s/subject0" + std::to_string(i) + "_seg.hdr");
            t1.push_back("s/subject0" + std::to_string(i) + "_t1.hdr");
            nifti.push_back("s/subject0" + std::to_string(i) + "_seg.nii.gz");
        }
        auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        cli(with({"groupwise", "--out", "gw", "--iterations", "2"}, seg));
        cli(with({"groupwise", "--out", "gwi", "--method", "intensity", "--iterations", "1"}, t1));
        cli(with({"groupwise", "--out", "gwn", "--iterations", "1", "--labels", "freesurfer"},
                 {nifti[0], nifti[1], nifti[2]}));
        cli(with({"groupmean", "--out", "gm", "--rounds", "2", "--demons-iterations", "2", "2", "2"}, t1));
        cli({"pairwise", "-i", "2,2,2", "-X", "32,32,32", seg[0], seg[1], "--out", "pw/field.raw", "--warped",
             "pw/warped.hdr"});
        cli({"longitudinal", "--out", "lg", "--iterations", "1", "--pairwise-iterations", "2", "2", "--sequence",
             "s/seq1_tp1_seg.hdr", "s/seq1_tp2_seg.hdr", "s/seq1_tp3_seg.hdr", "--sequence", "s/seq2_tp1_seg.hdr",
             "s/seq2_tp2_seg.hdr", "s/seq2_tp3_seg.hdr"});
    }

    void cleanupTestCase() { dir_.reset(); }

    // Every pipeline's run opens; every view it offers draws pictures that are
    // not empty, and moving the slider (or choosing another plane) changes them.
    void opensEveryPipelineAndDrawsItsSlices_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("pipeline");
        QTest::addColumn<int>("subjects");
        QTest::addColumn<int>("views");
        QTest::newRow("groupwise, segment") << "gw" << "groupwise" << 4 << 3;
        QTest::newRow("groupwise, intensity") << "gwi" << "groupwise" << 4 << 3;
        QTest::newRow("groupwise, NIfTI subjects") << "gwn" << "groupwise" << 3 << 3;
        QTest::newRow("group mean") << "gm" << "groupmean" << 4 << 4;
        QTest::newRow("pairwise") << "pw" << "pairwise" << 1 << 3;
        QTest::newRow("pairwise, its record named") << "pw/field.raw.run.json" << "pairwise" << 1 << 3;
        QTest::newRow("longitudinal") << "lg" << "longitudinal" << 6 << 4;
    }
    void opensEveryPipelineAndDrawsItsSlices()
    {
        QFETCH(QString, folder);
        QFETCH(QString, pipeline);
        QFETCH(int, subjects);
        QFETCH(int, views);
        ResultsViewer v(run(folder.toLatin1().constData()));
        QVERIFY2(v.isOpen(), qPrintable(v.problem()));
        QCOMPARE(v.run().pipeline(), pipeline);
        QCOMPARE(int(v.run().subjects().size()), subjects);
        QCOMPARE(int(v.views().size()), views);
        QCOMPARE(v.viewChoice()->count(), views);
        QCOMPARE(v.subjectChoice()->count(), subjects);
        v.show();
        QVERIFY(QTest::qWaitForWindowExposed(&v));
        QCOMPARE(v.sliceSlider()->maximum(), 31); // 32 axial slices
        QCOMPARE(v.sliceSlider()->value(), 16);

        for (View view : v.views()) {
            v.setView(view);
            v.setSubject(subjects - 1);
            const QString name = v.viewChoice()->currentText();
            QVERIFY2(!v.statusText().contains("Not shown"), qPrintable(name + ": " + v.statusText()));
            const std::vector<SliceCanvas::Panel> &panels = v.canvas()->panels();
            QVERIFY2(panels.size() >= 2, qPrintable(name));
            for (const SliceCanvas::Panel &p : panels) {
                const PictureFacts f = Facts(p.image);
                QVERIFY2(f.lit > 0.15 && f.colours > 2, qPrintable(name + ": " + p.caption));
            }
            const QImage before = v.picture();
            QVERIFY(Facts(before).colours > 3);
            v.sliceSlider()->setValue(10);
            QVERIFY2(v.picture() != before, qPrintable(name));
            QVERIFY(v.statusText().startsWith("Axial slice 11 of 32"));
            v.sliceSlider()->setValue(16);
            QCOMPARE(v.picture(), before);
        }
        v.setView(v.views().front());
        const QImage axial = v.picture();
        v.setPlane(Plane::Coronal);
        QCOMPARE(v.sliceSlider()->maximum(), 31);
        QVERIFY(v.picture() != axial);
        QVERIFY(v.statusText().startsWith("Coronal slice 17 of 32"));
        // Zoom: twice the pixels along each side.
        const int width = v.canvas()->panels().front().image.width();
        v.zoomChoice()->setValue(200);
        QCOMPARE(v.canvas()->panels().front().image.width(), 2 * width);
    }

    // What the views show on a segment-based groupwise run.
    void viewsShowOutlinesJacobianAndTheRecord()
    {
        ResultsViewer v(run("gw"));
        QVERIFY(v.isOpen());
        v.setView(View::MeanAndSubject);
        v.setSubject(1);
        const auto before = PanelsOfRow(v, 0), after = PanelsOfRow(v, 1);
        QCOMPARE(int(before.size()), 2);
        QCOMPARE(int(after.size()), 2);
        QVERIFY(before[1].caption.startsWith("na02 (subject02_seg) before"));
        QVERIFY(after[1].caption.startsWith("na02 (subject02_seg) after"));
        QVERIFY(before[1].image != after[1].image);

        v.setView(View::TissueOutlines);
        for (const SliceCanvas::Panel &p : v.canvas()->panels())
            for (QRgb c : {qRgb(255, 220, 0), qRgb(255, 40, 40), qRgb(0, 230, 255)})
                QVERIFY2(HasColour(p.image, c), qPrintable(p.caption));

        v.setView(View::Jacobian);
        const auto &panels = v.canvas()->panels();
        QVERIFY(panels.front().caption.contains("Jacobian determinant"));
        QVERIFY(HasTint(panels.front().image));
        QVERIFY(HasTint(v.picture())); // with the colour bar

        const QString details = v.findChild<QPlainTextEdit *>("plainTextEdit_Run")->toPlainText();
        for (const char *line : {"Pipeline: groupwise (segment)", "  iterations: 2", "Wall time: ", "Started: ",
                                 "Subjects: 4", "  HIGH 2: 2 iterations"})
            QVERIFY2(details.contains(line), line);
    }

    void groupMeanRoundsAndTimePointsSideBySide()
    {
        ResultsViewer gm(run("gm"));
        QVERIFY(gm.isOpen());
        QCOMPARE(gm.run().meanRounds().size(), 2);
        gm.setView(View::Rounds);
        gm.setSubject(0);
        const auto means = PanelsOfRow(gm, 0), subject = PanelsOfRow(gm, 1);
        QCOMPARE(int(means.size()), 3); // two rounds and the final mean
        QCOMPARE(means.back().caption, QString("final mean"));
        QCOMPARE(int(subject.size()), 2);
        QVERIFY(subject[0].image != subject[1].image);

        ResultsViewer lg(run("lg"));
        QVERIFY(lg.isOpen());
        QCOMPARE(lg.run().sequences(), 2);
        lg.setView(View::TimePoints);
        lg.setSubject(4); // sequence 2, time point 2
        const auto common = PanelsOfRow(lg, 0);
        QCOMPARE(int(common.size()), 3);
        for (int t = 0; t < 3; ++t)
            QCOMPARE(common[size_t(t)].caption, QString("time point %1 (common space)").arg(t + 1));
        QCOMPARE(lg.subjectChoice()->currentText(), QString("sequence 2, time point 2 (seq2_tp2_seg)"));
    }

    // Fields of known determinant, in the engines' raw form (components x, y,
    // z of the engines' axes: y along the file's fastest axis) and as the
    // data of a MetaImage field (components along the file's axes, in mm).
    void jacobianOfKnownFields()
    {
        TempDir d;
        const int N = 8;
        ViewVolume grid;
        grid.fileSize = {N, N, N};
        grid.toWorld = Affine::identity();
        for (int a = 0; a < 3; ++a)
            grid.toWorld.m[size_t(a)][size_t(a)] = a == 2 ? 2.0 : 1.5;
        std::vector<float> raw, mhd;
        for (int k = 0; k < N; ++k)
            for (int j = 0; j < N; ++j)
                for (int i = 0; i < N; ++i) {
                    raw.insert(raw.end(), {0.0f, 0.2f * float(i), 0.0f}); // stretch along the fastest axis
                    mhd.insert(mhd.end(), {0.5f * float(i) * 1.5f, 0.0f, 0.1f * float(k) * 2.0f}); // in mm
                }
        WriteFloats(d.file("raw.field"), raw);
        WriteFloats(d.file("mhd.raw"), mhd);
        const ViewVolume a = LoadJacobianVolume(QString::fromStdString(d.file("raw.field")), FieldFormat::VoxelRaw, grid);
        const ViewVolume b =
            LoadJacobianVolume(QString::fromStdString(d.file("mhd.raw")), FieldFormat::MetaImageRaw, grid);
        QCOMPARE(int(a.count()), N * N * N);
        for (size_t i = 0; i < a.count(); ++i) {
            QVERIFY(std::fabs(a.values[i] - 1.2f) < 1e-4f);
            QVERIFY(std::fabs(b.values[i] - 1.5f * 1.1f) < 1e-4f);
        }
        // A short field is named, not read.
        raw.resize(raw.size() - 3);
        WriteFloats(d.file("raw.field"), raw);
        try {
            LoadJacobianVolume(QString::fromStdString(d.file("raw.field")), FieldFormat::VoxelRaw, grid);
            QFAIL("a short field was read");
        } catch (const std::runtime_error &e) {
            QVERIFY2(QString(e.what()).contains("raw.field: holds 6132 bytes"), e.what());
        }
    }

    // The group mean's MetaImage field gives the Jacobian map of the raw
    // field the bundled MhaToRaw makes of it.
    void jacobianOfAGroupMeanFieldAgreesWithMhaToRaw()
    {
        RunFolder gm;
        QString problem;
        QVERIFY2(gm.open(run("gm"), &problem), qPrintable(problem));
        const RunSubject &s = gm.subjects().front();
        QCOMPARE(s.fieldFormat, FieldFormat::MetaImageRaw);
        const std::string mhd = s.field.left(s.field.size() - 4).toStdString() + ".mhd";
        const std::string converted = dir_->file("na01_converted.field");
        const std::string tool =
            (fs::path(ORVANE_CLI_PATH).parent_path() / kStandInFolderFromProgram / "MhaToRaw").string();
        const ProgramRun r = RunProgram(*dir_, {tool, mhd, converted});
        QVERIFY2(r.status == 0, r.err.c_str());
        const ViewVolume grid = LoadViewVolume(gm.mean());
        const ViewVolume a = LoadJacobianVolume(s.field, FieldFormat::MetaImageRaw, grid);
        const ViewVolume b = LoadJacobianVolume(QString::fromStdString(converted), FieldFormat::VoxelRaw, grid);
        QCOMPARE(a.count(), b.count());
        double largest = 0, spread = 0;
        for (size_t i = 0; i < a.count(); ++i) {
            largest = std::max(largest, double(std::fabs(a.values[i] - b.values[i])));
            spread = std::max(spread, double(std::fabs(a.values[i] - 1.0f)));
        }
        QVERIFY2(largest < 1e-4, qPrintable(QString::number(largest)));
        QVERIFY(spread > 0.01); // the field does deform
    }

    // The same anatomy stored in two voxel orders (RAS and FreeSurfer's LIA)
    // is shown the same: the viewer follows the world's axes, not the file's.
    void niftiVolumesFollowTheWorldAxes()
    {
        TempDir d;
        const std::array<int, 3> n = {4, 5, 6}; // R, A, S
        std::vector<uint8_t> ras(size_t(n[0] * n[1] * n[2])), lia(ras.size());
        for (int z = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x) {
                    const uint8_t value = uint8_t(x + 4 * y + 20 * z);
                    ras[size_t((z * n[1] + y) * n[0] + x)] = value;
                    // LIA: i towards the left, j inferior, k anterior.
                    const int i = n[0] - 1 - x, j = n[2] - 1 - z, k = y;
                    lia[size_t((k * n[2] + j) * n[0] + i)] = value;
                }
        Affine toRas = Affine::identity();
        Affine toLia;
        toLia.m = {{{{-1, 0, 0, 3}}, {{0, 0, 1, 0}}, {{0, -1, 0, 5}}, {{0, 0, 0, 1}}}};
        WriteNiftiBytes(d.file("ras.nii"), n, toRas, ras, false);
        WriteNiftiBytes(d.file("lia.nii.gz"), {n[0], n[2], n[1]}, toLia, lia, false);
        const ViewVolume a = LoadViewVolume(QString::fromStdString(d.file("ras.nii")));
        const ViewVolume b = LoadViewVolume(QString::fromStdString(d.file("lia.nii.gz")));
        QCOMPARE(a.n, n);
        QCOMPARE(b.n, n);
        QCOMPARE(a.values, b.values);
        QCOMPARE(a.at(3, 4, 5), float(3 + 16 + 100));
    }

    // Folders that hold no finished run are refused with a reason; a broken
    // result of a run is named under the pictures instead of drawn.
    void refusesWhatIsNoFinishedRunAndNamesBrokenFiles()
    {
        TempDir d;
        const fs::path empty = d.path() / "empty";
        fs::create_directories(empty);
        struct Case {
            const char *record; // run.json's text ("" none)
            const char *problem;
        } cases[] = {{"", "holds no record of a run"},
                     {"{ not json", "not a run record"},
                     {R"({"format": "other"})", "not a run record of this program"},
                     {R"({"format": "orvane-run", "status": "running"})", "the run did not finish (status \"running\")"},
                     {R"({"format": "orvane-run", "status": "complete", "pipeline": "groupwise", "subjects": []})",
                      "none of the volumes the record names is there"}};
        for (const Case &c : cases) {
            if (*c.record) {
                std::ofstream(empty / "run.json") << c.record;
            }
            ResultsViewer v(QString::fromStdString(empty.string()));
            QVERIFY2(!v.isOpen(), c.problem);
            QVERIFY2(v.problem().contains(c.problem), qPrintable(v.problem()));
            QVERIFY(v.statusText().contains(c.problem));
        }

        // A copy of the groupwise run with one field cut short and one warped image gone.
        const fs::path broken = d.path() / "broken";
        fs::copy(dir_->file("gw"), broken);
        fs::resize_file(broken / "na01_deform.Common2Subj", 100);
        fs::remove(broken / "na02_warped.img");
        ResultsViewer v(QString::fromStdString(broken.string()));
        QVERIFY(v.isOpen());
        v.setView(View::Jacobian);
        v.setSubject(0);
        QVERIFY2(v.statusText().contains("Not shown: ") && v.statusText().contains("na01_deform.Common2Subj: holds 100 bytes"),
                 qPrintable(v.statusText()));
        v.setView(View::MeanAndSubject);
        v.setSubject(1);
        QVERIFY2(v.statusText().contains("na02_warped.img"), qPrintable(v.statusText()));
        QVERIFY(!v.canvas()->panels().empty());
    }

    // Opening through the prompt seam: a folder of several pairwise runs
    // asks which; a folder without a run says so and opens nothing.
    void openingAsksForAPairwiseRunAndWarnsOfNone()
    {
        TempDir d;
        const fs::path two = d.path() / "two";
        fs::copy(dir_->file("pw"), two);
        fs::copy(two / "field.raw.run.json", two / "again.raw.run.json");
        QWidget parent;
        ScriptedPrompts p;
        p.cancelItem();
        QVERIFY(!OpenResultsViewer(&parent, QString::fromStdString(two.string())));
        QCOMPARE(p.callsOf(Kind::GetItem).back().items, QStringList({"again.raw.run.json", "field.raw.run.json"}));
        p.answerItem("field.raw.run.json");
        ResultsViewer *v = OpenResultsViewer(&parent, QString::fromStdString(two.string()));
        QVERIFY(v && v->isVisible());
        QCOMPARE(v->run().recordPath(), QString::fromStdString((two / "field.raw.run.json").string()));
        QCOMPARE(v->parentWidget(), &parent);
        QCOMPARE(p.count(Kind::Warning), 0);

        QVERIFY(!OpenResultsViewer(&parent, QString::fromStdString(d.path().string())));
        QCOMPARE(p.count(Kind::Warning), 1);
        QVERIFY(p.callsOf(Kind::Warning).back().text.contains("holds no record of a run"));
    }
};

QTEST_MAIN(TestResultsViewer)
#include "test_results_viewer.moc"
