// The groupwise registration dialog driven headless: subjects are added through
// a scripted file chooser, every box and the check list answer from a script,
// and every test runs in its own temporary working directory (the engines and
// the result check write there).
#include "DialogTestHelpers.h"
#include "Dlg_Check.h"
#include "GroupFixtures.h"
#include "OutputNames.h"
#include "RunProgram.h"
#include "ScriptedPrompts.h"
#include "TempDir.h"
#include "tamarind_gui.h"
#include "GroupwiseCost.h"
#include "Groupwise_Def.h"
#include "TimeLeft.h"
#include "WorkerRun.h"
#include "DialogRun.h"

#include <atomic>

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <omp.h>
#include <memory>

using Kind = ScriptedPrompts::Kind;

namespace {

// Size of the group that runs through the engine: its coarsest level (a quarter
// of each axis, 8 x 8 x 8 here) must still give every subject driving voxels
// that span space, or the affine fit is singular (with 16 slices it is).
constexpr int kRunX = 32, kRunY = 32, kRunZ = 32;

// The counterpart of the helper in the group-mean test, for this dialog's panel name. An empty
// panel gives one empty string, so last() works on it as well.
QStringList panelLines(QWidget *dialog)
{
    return child<QTextBrowser>(dialog, "textBrowser_OutputInfo")->toPlainText().split('\n');
}

// The paths in row order. A row without an item yields an empty string instead of a null access,
// so the number of entries equals the number of rows.
QStringList tableRows(QWidget *dialog)
{
    QTableWidget *t = child<QTableWidget>(dialog, "tableWidget_InputInfo");
    QStringList rows;
    for (int i = 0; i < t->rowCount(); ++i)
        rows << (t->item(i, 0) ? t->item(i, 0)->text() : QString());
    return rows;
}

// Order X, Y, Z, subject number. Tests that care only about the count take last().
QList<int> imageSpinBoxes(QWidget *d)
{
    return {child<QSpinBox>(d, "spinBox_Image_X")->value(), child<QSpinBox>(d, "spinBox_Image_Y")->value(),
            child<QSpinBox>(d, "spinBox_Image_Z")->value(), child<QSpinBox>(d, "spinBox_SubjectNum")->value()};
}

// Returns -1 for a missing file, which keeps it apart from an empty one; a comparison with an
// expected size therefore also checks that the file exists.
qint64 fileSize(const QString &path)
{
    return QFileInfo(path).exists() ? QFileInfo(path).size() : -1;
}

// Plain files of the current directory, sorted by name so that two listings can be compared
// directly. Folders are left out and hidden files too, so a test that cares about those has to
// list them itself.
QStringList directoryListing()
{
    return QDir::current().entryList(QDir::Files, QDir::Name);
}

// The parts of an Analyze header the tests compare: the size in voxels, the voxel size and the
// data type.
struct HeaderInfo {
    int x, y, z;
    float vx, vy, vz;
    int type;
};

// Reads the raw header once and has AnalyzeFileIO unpack it into the three groups of fields.
// Callers compare the result for an output with that for its input, or with the numbers they
// wrote.
HeaderInfo readHeader(const QString &path)
{
    AnalyzeFileIO io;
    dsr h;
    io.ReadHeaderFile(path.toLocal8Bit().constData(), &h);
    HeaderInfo r;
    io.GetImageSize(&h, &r.x, &r.y, &r.z);
    io.GetImageResolution(&h, &r.vx, &r.vy, &r.vz);
    io.GetImageType(&h, &r.type);
    return r;
}

// The shape of the subjects that run through the engine.
SubjectShape RunShape()
{
    // Sets the size and leaves the other fields at their defaults. It returns a fresh copy, so a
    // caller can change the voxel size or the shift without affecting other tests.
    SubjectShape s;
    s.X = kRunX;
    s.Y = kRunY;
    s.Z = kRunZ;
    return s;
}

} // namespace

// A tool of that name and script put first on the search path for the life of
// the object; the earlier search path comes back at its end.
struct ToolOnPath {
    // Initialised before the constructor's body runs, so it holds the search path as it was before
    // the tool's folder was put in front.
    QByteArray oldPath = qgetenv("PATH");
    // True once the script has been written and made executable. Tests check it before going on,
    // because otherwise a tool of the same name further along the search path might answer.
    bool ready = false;
    // Creates the folder, writes the script, makes it executable and then extends the search path.
    // The path is changed even when writing failed, so the destructor has the same thing to undo
    // in both cases.
    ToolOnPath(const QString &bin, const char *name, const char *script)
    {
        QFile tool(bin + "/" + name);
        ready = QDir().mkpath(bin) && tool.open(QIODevice::WriteOnly) && tool.write(script) >= 0;
        // Closed before the permissions change and before anyone runs it: the text has to be on
        // disk, and many systems refuse to execute a file still open for writing.
        tool.close();
        ready = ready && tool.setPermissions(tool.permissions() | QFileDevice::ExeOwner);
        qputenv("PATH", bin.toLocal8Bit() + ":" + oldPath);
    }
    // Programs started later in this process inherit the environment, so the old value has to
    // return before the next test.
    ~ToolOnPath() { qputenv("PATH", oldPath); }
    // A copy would put the search path back when it was destroyed, while the original was still
    // meant to be in force.
    ToolOnPath(const ToolOnPath &) = delete;
    ToolOnPath &operator=(const ToolOnPath &) = delete;
};

// Qt Test runs the private slots one by one, each between init() and cleanup(), and repeats those
// with a _data partner for each row. No dialog is kept in the class, so state passes between tests
// through neither widgets nor files.
class TestGroupwiseDialog : public QObject {
    Q_OBJECT

private:
    // Created anew in init() and released in cleanup(), after the process has left it.
    std::unique_ptr<TempDir> dir_;
    // Where the process was before the test. cleanup() goes back there, so the temporary folder is
    // no longer the current directory when it is released.
    QString previousDir_;

    QString path(const QString &name) const { return QString::fromStdString(dir_->file(name.toStdString())); }

    // Gives the subjects small differences so that there is something to register. The x and y
    // shifts for i = 0, 1, 2 are (-1, 0), (0, 1) and (1, -1), added to those of spec, and the
    // stretch alternates between 1.0 and 1.04, replacing that of spec. The pattern repeats after
    // six subjects. With withImages false only headers are written, enough for tests that stop
    // before the images are looked at.
    QStringList writeGroup(const QString &prefix, int n, SubjectShape spec = SubjectShape(), bool withImages = true)
    {
        QStringList paths;
        for (int i = 0; i < n; ++i) {
            SubjectShape s = spec;
            s.shiftX += static_cast<float>(i % 3) - 1.0f;
            s.shiftY += static_cast<float>((i + 1) % 3) - 1.0f;
            s.stretch = 1.0f + 0.04f * static_cast<float>(i % 2);
            // Files are numbered from 1. The prefix may contain a folder, as in "data/s", which
            // the caller creates beforehand.
            const std::string stem = dir_->file((prefix + QString::number(i + 1)).toStdString());
            paths << QString::fromStdString(withImages ? WriteSubject(stem, s) : WriteHeaderOnly(stem, s));
        }
        return paths;
    }

    // Adds the paths through the Add button.
    static void add(ScriptedPrompts &p, Tamarind_GUI &d, const QStringList &paths)
    {
        // Queued before the click, because the file chooser asks for its answer while the click is
        // being handled. An empty list plays the part of a cancelled chooser.
        p.answerOpenFileNames(paths);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Add"), Qt::LeftButton);
    }

private slots:
    void init()
    {
        // Remembered before the change of directory, so cleanup() has the right place to return
        // to.
        previousDir_ = QDir::currentPath();
        dir_ = std::make_unique<TempDir>();
        // A failed check in init() makes Qt Test skip the test itself, so no test writes its files
        // into the directory the program was started from.
        QVERIFY(!dir_->path().empty());
        QVERIFY(QDir::setCurrent(QString::fromStdString(dir_->path().string())));
    }

    void cleanup()
    {
        // Leave the folder first, then release it. Qt Test calls cleanup() after a failed test as
        // well, so the next test does not start in a directory that has gone.
        QDir::setCurrent(previousDir_);
        dir_.reset();
    }

    // Compares the form with fixed values: names and titles other code or users may refer to, the
    // ranges, and the starting values a run would take if nobody touched the widgets.
    void formMatchesTheStoredSettings()
    {
        Tamarind_GUI d;
        QCOMPARE(d.objectName(), QString("DialogGR"));
        QCOMPARE(d.windowTitle(), QString("Hierarchical Feature-Based Groupwise Registration"));
        // Equal minimum and maximum sizes make the window fixed.
        QCOMPARE(d.minimumSize(), QSize(787, 699));
        QCOMPARE(d.maximumSize(), QSize(787, 699));
        QTabWidget *tabs = child<QTabWidget>(&d, "tabWidget");
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->widget(0)->objectName(), QString("tab_Basic"));
        QCOMPARE(tabs->tabText(0), QString("Basic"));
        QCOMPARE(tabs->widget(1)->objectName(), QString("tab"));
        QCOMPARE(tabs->tabText(1), QString("Advance"));
        // The blank at the end belongs to the text of the box and takes part in the comparison.
        QCOMPARE(child<QCheckBox>(&d, "checkBox_LinearReg")->text(), QString("Linear Registration "));
        QTableWidget *t = child<QTableWidget>(&d, "tableWidget_InputInfo");
        QCOMPARE(t->columnCount(), 1);
        QCOMPARE(t->horizontalHeaderItem(0)->text(), QString("File name"));
        QCOMPARE(t->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);

        // The widgets show what a run would use.
        QCOMPARE(child<QDoubleSpinBox>(&d, "doubleSpinBox_DeformRate")->value(), 0.05);
        QCOMPARE(child<QDoubleSpinBox>(&d, "doubleSpinBox_PointwiseSim")->value(), 0.8);
        QCOMPARE(child<QDoubleSpinBox>(&d, "doubleSpinBox_RegionwiseSim")->value(), 0.6);
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Iterations")->value(), 20);
        // The slider counts in hundredths: 50 appears as a smoothness of 0.5 in the parameter
        // list.
        QCOMPARE(child<QSlider>(&d, "horizontalSlider_Smooth")->value(), 50);
        QCOMPARE(imageSpinBoxes(&d), QList<int>({256, 256, 124, 0}));
        for (const char *name : {"doubleSpinBox_DeformRate", "doubleSpinBox_PointwiseSim", "doubleSpinBox_RegionwiseSim"}) {
            QDoubleSpinBox *b = child<QDoubleSpinBox>(&d, name);
            QCOMPARE(b->decimals(), 2);
            QCOMPARE(b->singleStep(), 0.01);
            QCOMPARE(b->maximum(), 1.0);
        }
        // The size comes from the subjects' headers, so the user can read it but not type it.
        QVERIFY(child<QSpinBox>(&d, "spinBox_Image_X")->isReadOnly());
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Image_X")->maximum(), 32767); // any Analyze size
        // The range of the box is wider than the group a user can add, which ends at 100 subjects;
        // oversizedInputIsRejectedWhenAdded covers that limit.
        QCOMPARE(child<QSpinBox>(&d, "spinBox_SubjectNum")->maximum(), 1000);
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Iterations")->maximum(), 99);
        // Starts at 0, and with 0 the parameter list has no line about refinement rounds.
        QSpinBox *refine = child<QSpinBox>(&d, "spinBox_RefineRounds");
        QCOMPARE(refine->value(), 0);
        QCOMPARE(refine->maximum(), 200);
        QVERIFY(!refine->toolTip().isEmpty());
        // Enabled in a fresh dialog, so the button can be used without a run in this session. A
        // cancelled, stopped or failed run turns it off, as later tests check.
        QVERIFY(child<QPushButton>(&d, "pushButton_Check")->isEnabled());
    }

    // Adds files in two passes and then cancels a third, following the size boxes, the count, the
    // table and the panel. Headers alone are enough here, since no image is read when files are
    // added.
    void addingFilesSetsSizesCountsAndPanel()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape spec;
        // Three different numbers, so that two axes swapped on their way to the boxes would show.
        spec.X = 40;
        spec.Y = 36;
        spec.Z = 12;
        const QStringList first = writeGroup("s", 3, spec, false);
        add(p, d, first);
        QCOMPARE(p.callsOf(Kind::OpenFileNames).at(0).filter, QString("Images (*.hdr *.nii *.nii.gz)"));
        QCOMPARE(tableRows(&d), first);
        QCOMPARE(imageSpinBoxes(&d), QList<int>({40, 36, 12, 3}));
        // One line for each path in the order chosen, then the verdict on the sizes. The path and
        // "is selected." follow each other without a blank.
        QCOMPARE(panelLines(&d),
                 QStringList({first[0] + "is selected.", first[1] + "is selected.", first[2] + "is selected.",
                              "Size matched."}));

        // A second pass adds to the count.
        const QStringList more = writeGroup("t", 2, spec, false);
        add(p, d, more);
        // The count grows from 3 to 5 while the size stays, as the second pass has the same one.
        QCOMPARE(imageSpinBoxes(&d), QList<int>({40, 36, 12, 5}));
        QCOMPARE(tableRows(&d), first + more);

        // A cancelled chooser reads nothing and counts the rows.
        add(p, d, QStringList());
        QCOMPARE(imageSpinBoxes(&d), QList<int>({40, 36, 12, 5}));
        QCOMPARE(panelLines(&d).last(), QString("Size matched."));
        QCOMPARE(p.count(Kind::Warning), 0);

        // The stored values are the ones the parameter list shows.
        QVERIFY(d.GetAllSubjects());
        // GetParmsBeforeRunning lists stored values, so the rows have to be collected first. Run
        // does this itself; a test that asks for the list directly has to call it.
        QStringList list;
        d.GetParmsBeforeRunning(list);
        QCOMPARE(list.at(0), QString("Image size is 40x36x12\n"));
        QCOMPARE(list.at(1), QString("Subject number is 5\n"));
    }

    // Shows the two places where sizes are compared. Adding compares the files within one pass,
    // and Run compares the group as a whole.
    void mismatchedSizesWarnAndChangeNothing()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        const QStringList good = writeGroup("s", 2, SubjectShape(), false);
        add(p, d, good);
        // The default shape is 32 voxels along each axis.
        QCOMPARE(imageSpinBoxes(&d), QList<int>({32, 32, 32, 2}));

        SubjectShape other;
        other.Z = 8;
        const QStringList mixed = {writeGroup("a", 1, SubjectShape(), false).at(0),
                                   writeGroup("b", 1, other, false).at(0)};
        // One file of 32 slices and one of 8 in the same pass. The pass is refused, though its
        // rows remain in the table while the size and the count keep their earlier values.
        add(p, d, mixed);
        QCOMPARE(texts(p.callsOf(Kind::Warning)), QStringList({"Warning|The image size does not match."}));
        QCOMPARE(tableRows(&d), good + mixed); // the rows stay
        QCOMPARE(imageSpinBoxes(&d), QList<int>({32, 32, 32, 2}));
        QVERIFY(panelLines(&d).last().endsWith("is selected."));

        // The rows no longer match the stored count.
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.callsOf(Kind::Warning).back().text, QString("The subject number does not match."));
        QCOMPARE(p.count(Kind::Exec), 0);

        // Sizes are compared per pass; at Run every subject is compared with the first.
        Tamarind_GUI d2;
        // Both passes are consistent in themselves, so adding raises no warning. The boxes show
        // the size of the latest pass, 8 slices, and the count of both passes together, 3.
        add(p, d2, good);
        add(p, d2, {mixed[1]});
        QCOMPARE(imageSpinBoxes(&d2), QList<int>({32, 32, 8, 3}));
        QCOMPARE(d2.Run(), -1);
        QCOMPARE(p.callsOf(Kind::Warning).back().text, QString("The image size does not match."));
        QCOMPARE(p.count(Kind::Exec), 0);
    }

    // Delete and Clear keep the subject number in step with the rows, so a run
    // after them goes on with what the table lists.
    void deleteAndClearKeepTheSubjectNumberInStep()
    {
        // One script serves both dialogs below, so its counts run on: the warning of the empty
        // dialog is already number one when the second dialog is tried.
        ScriptedPrompts p;
        {
            // Nothing added: nothing to run.
            Tamarind_GUI empty;
            QCOMPARE(empty.Run(), -1);
            QCOMPARE(texts(p.callsOf(Kind::Warning)), QStringList({"Warning|No any input."}));
            QCOMPARE(p.count(Kind::Exec), 0);
        }
        Tamarind_GUI d;
        const QStringList paths = writeGroup("s", 3);
        add(p, d, paths);
        QTableWidget *t = child<QTableWidget>(&d, "tableWidget_InputInfo");
        // Delete removes the current row, so the second subject is made current before the click.
        t->setCurrentCell(1, 0);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Delete"), Qt::LeftButton);
        QCOMPARE(tableRows(&d), QStringList({paths[0], paths[2]}));
        QCOMPARE(imageSpinBoxes(&d).last(), 2);

        QStringList shown;
        // Records what the check list shows and then rejects it, which ends Run without starting
        // the engine.
        p.answerExec([&shown](QDialog *dlg) {
            shown = qobject_cast<Dlg_Check *>(dlg)->shownLines();
            return int(QDialog::Rejected);
        });
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Run"), Qt::LeftButton);
        // Still the one warning of the empty dialog: with the row deleted, Run raised no
        // objection.
        QCOMPARE(p.count(Kind::Warning), 1);
        QCOMPARE(p.count(Kind::Exec), 1);
        QVERIFY(shown.contains("Subject number is 2"));
        // The paths close the list, so the last two lines are the subjects left in the table.
        QCOMPARE(shown.mid(shown.size() - 2), QStringList({paths[0], paths[2]}));

        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Clear"), Qt::LeftButton);
        QCOMPARE(t->rowCount(), 0);
        // Clearing a QTableWidget completely also drops its column header. The column, its title
        // and its stretching therefore have to be in place after the Clear button.
        QCOMPARE(t->columnCount(), 1);
        QCOMPARE(t->horizontalHeaderItem(0)->text(), QString("File name"));
        QCOMPARE(t->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(panelLines(&d).last(), QString("All subjects have been removed"));
        QCOMPARE(imageSpinBoxes(&d).last(), 0);
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Warning), 2);
        // With the table empty again, the message is the one a fresh dialog gives.
        QCOMPARE(p.callsOf(Kind::Warning).back().text, QString("No any input."));

        // Adding files again: Run reaches the check list with them.
        add(p, d, paths.mid(0, 2));
        QCOMPARE(imageSpinBoxes(&d).last(), 2);
        p.answerExec(int(QDialog::Rejected));
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Warning), 2);
        // Two check lists in total, one for the reduced group and one for the group added after
        // Clear, with no further warning.
        QCOMPARE(p.count(Kind::Exec), 2);
    }

    // The user can back out at two points before the engine starts: at the parameter list, or at
    // the method choice that follows it.
    void cancellingLeavesCheckResultDisabled_data()
    {
        QTest::addColumn<bool>("acceptCheckList");
        QTest::newRow("check list cancelled") << false;
        QTest::newRow("method choice cancelled") << true;
    }

    // Both ways of backing out have to leave the same state: Check Result off, no run announced in
    // the panel and no field written. Whether the method question appeared is the one difference.
    void cancellingLeavesCheckResultDisabled()
    {
        QFETCH(bool, acceptCheckList);
        ScriptedPrompts p;
        Tamarind_GUI d;
        add(p, d, writeGroup("s", 2));
        QStringList shown;
        // In the second row the parameter list is accepted, which leads on to the method choice,
        // and that is then cancelled. In the first row the method choice must not appear, so
        // nothing is queued for it.
        if (acceptCheckList) {
            p.answerExec(acceptAndRecord(&shown));
            p.cancelItem();
        } else {
            p.answerExec([&shown](QDialog *dlg) {
                shown = qobject_cast<Dlg_Check *>(dlg)->shownLines();
                return int(QDialog::Rejected);
            });
        }
        QCOMPARE(d.Run(), -1);
        QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
        const auto execs = p.callsOf(Kind::Exec);
        // The parameter list is the one dialog executed in both rows; the method choice is
        // recorded as a separate kind of prompt.
        QCOMPARE(execs.size(), size_t(1));
        QCOMPARE(execs[0].dialogClassName, QString("Dlg_Check"));
        QCOMPARE(execs[0].dialogObjectName, QString("DialogChk"));
        // Numbers appear in the list with six decimals, whatever the widget shows.
        QVERIFY(shown.contains("Deformation rate is 0.050000"));
        QCOMPARE(p.count(Kind::GetItem), acceptCheckList ? 1 : 0);
        if (acceptCheckList) {
            const auto item = p.callsOf(Kind::GetItem).at(0);
            QCOMPARE(item.title, QString("Groupwise method type"));
            QCOMPARE(item.text, QString("Select a groupwise method:"));
            // The segment-based engine comes first and is preselected, as the index 0 below
            // confirms.
            QCOMPARE(item.items, QStringList({"Segment-based Groupwise", "Intensity-based Groupwise"}));
            QCOMPARE(item.current, 0);
            QVERIFY(!item.editable);
        }
        QCOMPARE(p.count(Kind::Warning), 0);
        QVERIFY(!panelLines(&d).contains("Start to run group-wise registration."));
        QCOMPARE(directoryListing().filter("_deform.").size(), 0);
    }

    // Takes the values along their two routes out of the widgets: GetParmsBeforeRunning turns them
    // into text for the check list, and GetParameters puts them into the record the engine uses.
    void parameterListAndRecordFollowTheWidgets()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        const QStringList paths = writeGroup("s", 2, SubjectShape(), false);
        add(p, d, paths);
        // Collects the subjects first, because the size, the count and the paths in the list come
        // from there.
        QVERIFY(d.GetAllSubjects());
        QStringList list;
        d.GetParmsBeforeRunning(list);
        QCOMPARE(list, QStringList({"Image size is 32x32x32\n", "Subject number is 2\n", "Iteration number is 20\n",
                                    "Point-wise Similarity is 0.800000\n", "Region-wise Similarity is 0.600000\n",
                                    "Deformation rate is 0.050000\n", "Smoothness is 0.500000\n",
                                    "Below is the subject file name information: \n", paths[0], paths[1]}));

        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(7);
        child<QDoubleSpinBox>(&d, "doubleSpinBox_DeformRate")->setValue(0.12);
        child<QDoubleSpinBox>(&d, "doubleSpinBox_PointwiseSim")->setValue(0.7);
        child<QDoubleSpinBox>(&d, "doubleSpinBox_RegionwiseSim")->setValue(0.45);
        // 30 hundredths, so 0.3 in both the list and the record.
        child<QSlider>(&d, "horizontalSlider_Smooth")->setValue(30);
        // The same list object is passed again and the new values are found at the old positions,
        // so the call replaces the contents and does not append to them.
        d.GetParmsBeforeRunning(list);
        QCOMPARE(list.mid(2, 5), QStringList({"Iteration number is 7\n", "Point-wise Similarity is 0.700000\n",
                                              "Region-wise Similarity is 0.450000\n",
                                              "Deformation rate is 0.120000\n", "Smoothness is 0.300000\n"}));

        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_LargeDeform"), Qt::LeftButton);
        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_InverseForce"), Qt::LeftButton);
        // Clicking a box or moving a value does not have to reach the record until this call,
        // which reads the widgets.
        d.GetParameters();
        const Definition_of_Groupwise &r = d.definition();
        // The dialog offers one rate and one iteration count, and the three levels share them.
        for (int l = 0; l < 3; ++l) {
            QCOMPARE(r.Deform_RATE[l], 0.12f);
            QCOMPARE(r.iter[l], 7);
        }
        // Unlike the iterations and the rate, this setting differs from level to level.
        QCOMPARE(r.search_resolution[0], 12);
        QCOMPARE(r.search_resolution[1], 10);
        QCOMPARE(r.search_resolution[2], 8);
        // The widgets hold doubles and the record floats, so the expected values are written as
        // float constants to be rounded the same way.
        QCOMPARE(r.PointSimilarity, 0.7f);
        QCOMPARE(r.MatchingDegreeOfMdlOnImgEdge, 0.45f);
        QCOMPARE(r.DfmSmthCoeff, 0.3f);
        QCOMPARE(r.SubjectNumber, 2);
        QCOMPARE(r.ImageSizeX, 32);
        QCOMPARE(r.ImageSizeZ, 32);
        QVERIFY(r.BigVentricle);
        QVERIFY(r.InverseForce);
        // This box was not clicked; the two neighbouring switches must not set it along with their
        // own.
        QVERIFY(!r.YoungBrain);
        QCOMPARE(r.RefinementRounds, 0);

        // Refinement rounds: listed before the run when chosen, and in the record.
        child<QSpinBox>(&d, "spinBox_RefineRounds")->setValue(12);
        // With refinement chosen the list gains a line, and the quick mode adds another after its
        // box is clicked. The positions shift, so these are looked up by content and not by index.
        d.GetParmsBeforeRunning(list);
        QVERIFY(list.contains("Refinement rounds after the levels: 12\n"));
        QVERIFY(!list.join("").contains("Quick mode"));
        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_Quick"), Qt::LeftButton);
        d.GetParmsBeforeRunning(list);
        QVERIFY(list.contains("Quick mode: 4 partners per subject and iteration\n"));
        // The additional lines go in before the subjects: the last path still closes the list.
        QCOMPARE(list.last(), paths[1]);
        d.GetParameters();
        QCOMPARE(d.definition().RefinementRounds, 12);
    }

    // The Fast Preset box: on, the widgets show the preset's values and the
    // record carries all of them (those the dialog does not offer too); off,
    // the values shown stay and the others go back to the defaults.
    void fastPresetBoxSetsThePresetAndUncheckingKeepsTheWidgets()
    {
        Tamarind_GUI d;
        // The expected numbers are taken from the same preset function the dialog can use, so most
        // of this test follows a change of the preset. The smoothness of 25 or 0.25 and the 0
        // smoothing passes are written out and would have to be changed by hand.
        GroupwiseSettings fast;
        QVERIFY(ApplyGroupwisePreset("fast", fast));
        QCheckBox *box = child<QCheckBox>(&d, "checkBox_FastPreset");
        QCOMPARE(box->text(), QString("Fast Preset"));
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(box->isChecked());
        QCOMPARE(panelLines(&d), QStringList({"Set to the fast preset."}));
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Iterations")->value(), fast.iterations);
        QCOMPARE(child<QSpinBox>(&d, "spinBox_RefineRounds")->value(), fast.refineRounds);
        QCOMPARE(child<QSlider>(&d, "horizontalSlider_Smooth")->value(), 25);
        QVERIFY(child<QCheckBox>(&d, "checkBox_Quick")->isChecked());
        d.GetParameters();
        const Definition_of_Groupwise &r = d.definition();
        // The coarsest level takes the iteration count shown in the widget, whereas the finest has
        // a number of its own that no box shows.
        QCOMPARE(r.iter[0], fast.iterations);
        QCOMPARE(r.iter[2], fast.finestIterations);
        QCOMPARE(r.RefinementRounds, fast.refineRounds);
        QCOMPARE(r.DfmSmthCoeff, 0.25f);
        QCOMPARE(r.QuickPartners, kQuickPartners);
        QCOMPARE(r.EdgePreservingSmthTimes, 0);
        QCOMPARE(r.DrivingVoxelStride[2], fast.finestDrivingStride);
        QVERIFY(r.RefinementOnBrain);
        QCOMPARE(r.RefinementStepSigma, fast.refineStepSmoothing);

        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(panelLines(&d).last(), QString("Unset the fast preset: the settings shown stay."));
        d.GetParameters();
        // A settings object as constructed supplies the expected defaults for the values without a
        // widget.
        const GroupwiseSettings defaults;
        QCOMPARE(d.definition().iter[0], fast.iterations);
        // With the preset off, the finest level goes back to the number in the box, just like the
        // coarsest. The number itself is still the one the preset put there.
        QCOMPARE(d.definition().iter[2], fast.iterations);
        QCOMPARE(d.definition().RefinementRounds, fast.refineRounds);
        QCOMPARE(d.definition().EdgePreservingSmthTimes, defaults.edgePreservingPasses);
        QVERIFY(!d.definition().RefinementOnBrain);
        QCOMPARE(d.definition().RefinementStepSigma, defaults.refineStepSmoothing);
    }

    // An empty last column means that the box adds no line when it is cleared.
    void checkBoxesReportTheirState_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("checkedLine");
        QTest::addColumn<QString>("uncheckedLine");
        QTest::newRow("large") << "checkBox_LargeDeform" << "Set to Large Deformation" << "Unset to Large Deformation";
        QTest::newRow("soft") << "checkBox_SoftCorres" << "Set to soft correspondence."
                              << "Set to binary correspondence.";
        QTest::newRow("consistent") << "checkBox_InverseForce" << "Set to use consistent correspondence." << "";
        QTest::newRow("openmp") << "checkBox_OpenMP" << "use OpenMP to speedup." << "use the single thread.";
        QTest::newRow("linear") << "checkBox_LinearReg" << "do the linear registration first." << "";
    }

    // Each row starts with a fresh dialog, so the whole panel can be compared: exactly one line
    // after the first click, and after the second either two or still one.
    void checkBoxesReportTheirState()
    {
        QFETCH(QString, box);
        QFETCH(QString, checkedLine);
        QFETCH(QString, uncheckedLine);
        Tamarind_GUI d;
        QCheckBox *b = child<QCheckBox>(&d, box.toLatin1().constData());
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(b->isChecked());
        QCOMPARE(panelLines(&d), QStringList({checkedLine}));
        QTest::mouseClick(b, Qt::LeftButton);
        QStringList expected = {checkedLine};
        // Without this test an empty string would be expected as a line of its own, and the rows
        // with nothing to report would not match.
        if (!uncheckedLine.isEmpty())
            expected << uncheckedLine;
        QCOMPARE(panelLines(&d), expected);
    }

    // The rows change one influence on the estimate after another: the number of subjects, the
    // iterations and the quick mode. With 3 * iterations + 20 the bar's maximum is 20, 26 and 23.
    void estimateIsShownBeforeTheLevels_data()
    {
        QTest::addColumn<int>("subjects");
        QTest::addColumn<int>("iterations");
        QTest::addColumn<bool>("quick");
        QTest::newRow("18 subjects, no iterations") << 18 << 0 << false;
        QTest::newRow("3 subjects, 2 iterations") << 3 << 2 << false;
        QTest::newRow("6 subjects, quick, 1 iteration") << 6 << 1 << true;
    }

    // The estimate shown before the levels run is this engine's predicted
    // time for the group's size and subjects, the iterations and the mode, in
    // the line of old (hours) and in a readable form; the progress bar, set to
    // 20 before the levels, then shows the share of the predicted work done:
    // from 0 when the engine starts to its maximum, never going back.
    void estimateIsShownBeforeTheLevels()
    {
        QFETCH(int, subjects);
        QFETCH(int, iterations);
        QFETCH(bool, quick);
        ScriptedPrompts p;
        Tamarind_GUI d;
        add(p, d, writeGroup("s", subjects, RunShape()));
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(iterations);
        if (quick)
            QTest::mouseClick(child<QCheckBox>(&d, "checkBox_Quick"), Qt::LeftButton);
        QProgressBar *bar = child<QProgressBar>(&d, "progressBar");
        QList<int> progress;
        // Connected before Run, so that the values set before the levels are recorded too; the
        // first 20 among them marks the place where the engine takes over.
        connect(bar, &QProgressBar::valueChanged, this, [&progress](int v) { progress << v; });
        // The answers are queued in the order in which Run asks: the parameter list, then the
        // method.
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        QCOMPARE(d.Run(), 1);

        // Describes the same run to the cost model a second time, independently of the dialog.
        // Size, iterations, partners and threads must agree with what the dialog passes on, or the
        // two texts below differ.
        GroupwiseCostInput in;
        in.X = kRunX;
        in.Y = kRunY;
        in.Z = kRunZ;
        in.subjects = subjects;
        // One number in the dialog means the same number for all three levels.
        in.iterations[0] = in.iterations[1] = in.iterations[2] = iterations;
        // Partners are limited in the quick mode alone; 0 is passed when the box is off.
        in.partners = quick ? kQuickPartners : 0;
        in.threads = omp_get_max_threads();
        const double seconds = GroupwiseWorkPlan(in).total();
        QVERIFY(seconds > 0);
        // Built with the same two decimals as the dialog's text, since both the panel line and the
        // warning are compared with it as strings. A prediction of 36 seconds, for instance, reads
        // as 0.01 hours.
        const QString estimate =
            QString::asprintf("the estimated running time is %1.2f hours with multiple CPUs.", seconds / 3600.0);
        const QStringList lines = panelLines(&d);
        QVERIFY(lines.contains("Start to run group-wise registration."));
        QVERIFY(lines.contains(estimate));
        const QString readable = QString("That is %1 with %2 threads for %3 subjects of 32 x 32 x 32 voxels.")
                                     .arg(QString::fromStdString(TimeLeftEstimate::DescribeDuration(seconds)))
                                     .arg(in.threads)
                                     .arg(subjects);
        QVERIFY2(lines.contains(readable), qPrintable(lines.join("\n")));
        // The estimate is the single warning of a run that succeeds.
        QCOMPARE(texts(p.callsOf(Kind::Warning)), QStringList({"Important|" + estimate}));

        QCOMPARE(bar->maximum(), 3 * iterations + 20);
        // Drops everything up to and including the first 20. The maximum can itself be 20, as in
        // the row without iterations, so the search has to take the first occurrence and not the
        // last.
        const QList<int> run = progress.mid(progress.indexOf(20) + 1);
        QVERIFY(!run.isEmpty());
        QCOMPARE(run.first(), 0);
        QCOMPARE(run.last(), bar->maximum());
        // Equal neighbours would be accepted; what must not happen is a value smaller than the one
        // before it.
        QVERIFY2(std::is_sorted(run.begin(), run.end()), qPrintable(QString::number(run.size())));
    }

    // Headers without images: the run stops before any work with a warning
    // naming the first missing image, and the dialog lives on.
    void missingImagesStopTheRunBeforeAnyWork()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        // The last argument leaves the images out, so the dialog accepts the files when they are
        // added and finds the gap at Run.
        const QStringList paths = writeGroup("s", 2, SubjectShape(), false);
        add(p, d, paths);
        QCOMPARE(d.Run(), -1);
        const auto warnings = p.callsOf(Kind::Warning);
        QCOMPARE(warnings.size(), size_t(1));
        QCOMPARE(warnings[0].title, QString("Warning"));
        // Cuts off the four characters of ".hdr" and puts the image's extension in their place.
        const QString missing = paths[0].left(paths[0].size() - 4) + ".img";
        QVERIFY2(warnings[0].text.contains("cannot open subject image " + missing), qPrintable(warnings[0].text));
        QCOMPARE(p.count(Kind::Exec), 0);
        QVERIFY(!panelLines(&d).contains("Start to run group-wise registration."));
        QCOMPARE(directoryListing().filter("_deform.").size(), 0);

        // Still usable: with the images written, Run gets as far as the check list.
        writeGroup("s", 2);
        // The images have just been written under the same names, so the paths in the table are
        // valid now and nothing has to be added again.
        p.answerExec(int(QDialog::Rejected));
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Exec), 1);
    }

    // Complements the test above: the first two subjects are complete, so the search for missing
    // images has to go on to the last one.
    void missingImageOfALaterSubjectIsNamed()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        const QStringList paths = writeGroup("s", 3);
        const QString gone = paths[2].left(paths[2].size() - 4) + ".img";
        // Removes the image and leaves the header, so the subject can still be added.
        QVERIFY(QFile::remove(gone));
        add(p, d, paths);
        QCOMPARE(d.Run(), -1);
        const auto warnings = p.callsOf(Kind::Warning);
        QCOMPARE(warnings.back().title, QString("Warning"));
        // The colon and the blank are part of the check. What follows them is left open.
        QVERIFY2(warnings.back().text.startsWith("cannot open subject image " + gone + ": "),
                 qPrintable(warnings.back().text));
        QCOMPARE(p.count(Kind::Exec), 0);
        QCOMPARE(p.count(Kind::Information), 0);
        // The dialog keeps working after the refused run.
        add(p, d, QStringList());
        QCOMPARE(panelLines(&d).last(), QString("Size matched."));
    }

    // The rule concerns the intensity engine alone. The refusal therefore has to wait until the
    // method has been chosen, which is why both answers are queued.
    void intensityNeedsSquareSlices()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape spec;
        spec.X = 40;
        spec.Y = 32;
        add(p, d, writeGroup("s", 2, spec));
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Intensity-based Groupwise");
        // Listed after the subjects were written, so that any difference after Run would be the
        // work of the dialog.
        const QStringList before = directoryListing();
        QCOMPARE(d.Run(), -1);
        const auto warnings = p.callsOf(Kind::Warning);
        QCOMPARE(warnings.size(), size_t(1));
        QCOMPARE(warnings[0].title, QString("Warning"));
        QVERIFY2(warnings[0].text.contains("square slices"), qPrintable(warnings[0].text));
        // 40 by 32 voxels in a slice with the default 32 slices: the message has to give the size
        // that was refused.
        QVERIFY(warnings[0].text.contains("40x32x32"));
        QVERIFY(!panelLines(&d).contains("Start to run group-wise registration."));
        QCOMPARE(directoryListing(), before);
        QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
    }

    // Tries the two limits on both sides: a table of 100 subjects and a path of 299 characters.
    void oversizedInputIsRejectedWhenAdded()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;

        QStringList many;
        // One name more than the table takes. No such files exist, so the count has to be checked
        // before any header is read.
        for (int i = 0; i < 101; ++i)
            many << path(QString("m%1.hdr").arg(i));
        add(p, d, many);
        QCOMPARE(p.count(Kind::Warning), 1);
        QVERIFY(p.callsOf(Kind::Warning).back().text.contains("100"));
        QCOMPARE(tableRows(&d), QStringList());

        // 299 characters fit, 300 do not.
        const QString base = QString::fromStdString(dir_->path().string()) + "/";
        // What remains for the folders when the path as a whole is to have 299 characters. With a
        // base of 21 characters, 299 - 21 - 6 gives 272.
        const int dirLength = 299 - base.size() - QString("/x.hdr").size();
        // A very long temporary path would leave no room for the two folders, and the lengths
        // below would not come out right.
        QVERIFY(dirLength > 10);
        // Directory names are limited to 255 characters: nest two.
        const int half = dirLength / 2;
        // The separator between the two folders counts as well, hence the - 1. For 272 the parts
        // are 136, 1 and 135 characters.
        const QString longDir = base + QString(half, 'd') + "/" + QString(dirLength - half - 1, 'e');
        QVERIFY(QDir().mkpath(longDir));
        const QString fits = longDir + "/x.hdr";
        QCOMPARE(fits.size(), 299);
        WriteHeaderOnly((longDir + "/x").toStdString(), SubjectShape());
        // One letter more makes 300. This file is not written, since its length has to be enough
        // for the refusal.
        const QString tooLong = longDir + "/xy.hdr";
        add(p, d, {tooLong});
        QCOMPARE(p.count(Kind::Warning), 2);
        QVERIFY(p.callsOf(Kind::Warning).back().text.contains(tooLong));
        QCOMPARE(tableRows(&d), QStringList());
        add(p, d, {fits});
        QCOMPARE(p.count(Kind::Warning), 2);
        QCOMPARE(tableRows(&d), QStringList({fits}));
        // The path of 299 characters also gets through the collecting step that Run uses, not just
        // into the table.
        QVERIFY(d.GetAllSubjects());

        // 99 rows plus 2 more is one too many; plus 1 fits.
        Tamarind_GUI d2;
        // One header serves for all rows; the dialog accepts the same path more than once.
        const QString h = QString::fromStdString(WriteHeaderOnly(dir_->file("same"), SubjectShape()));
        add(p, d2, QStringList(99, h));
        QCOMPARE(imageSpinBoxes(&d2).last(), 99);
        // A pass is refused as a whole: of the two files, one would still have fitted, yet the
        // count stays at 99.
        add(p, d2, {h, h});
        QCOMPARE(p.count(Kind::Warning), 3);
        QCOMPARE(imageSpinBoxes(&d2).last(), 99);
        add(p, d2, {h});
        QCOMPARE(imageSpinBoxes(&d2).last(), 100);
        QCOMPARE(p.count(Kind::Warning), 3);
    }

    // Check Result shows a list and writes the headers once it is accepted. Ten subjects are used
    // so that the numbers in the names go from one digit to two.
    void checkResultWritesHeadersOnOkOnly()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        QStringList paths;
        for (int i = 0; i < 10; ++i) {
            SubjectShape s;
            s.X = 20;
            s.Y = 24;
            s.Z = 6;
            // The voxel size differs from subject to subject, from 0.90 to 0.99 in x and from 2.5
            // down to 1.6 in z. A header copied from the wrong subject would show in the
            // comparison below.
            s.vx = 0.9f + 0.01f * static_cast<float>(i);
            s.vy = 1.1f;
            s.vz = 2.5f - 0.1f * static_cast<float>(i);
            paths << QString::fromStdString(WriteHeaderOnly(dir_->file("subject" + std::to_string(i + 1)), s));
        }
        add(p, d, paths);
        // Stands in for the collecting that a run does. Without it Check Result refuses, as the
        // next test shows.
        QVERIFY(d.GetAllSubjects());

        QStringList list;
        d.CheckWarpResult(list);
        // One introductory line and ten subjects, so the entry for subject n stands at index n.
        QCOMPARE(list.size(), 11);
        QCOMPARE(list[0], QString("Please go through the output infomation panel for detail."));
        QCOMPARE(list[9], paths[8] + "-->na09_warped.hdr");
        QCOMPARE(list[10], paths[9] + "-->na10_warped.hdr");

        // The headers written for the subjects are in this listing already; cancelling must add
        // nothing to it.
        const QStringList before = directoryListing();
        p.answerExec(int(QDialog::Rejected));
        QCOMPARE(d.CheckResult(), -1);
        QCOMPARE(directoryListing(), before);

        QStringList shown;
        p.answerExec(acceptAndRecord(&shown));
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_Check"), Qt::LeftButton);
        QCOMPARE(shown, list);
        for (int i = 0; i < 10; ++i) {
            const QString name = QString::fromStdString(WarpedHeaderName(i + 1));
            // An Analyze header has a fixed length of 348 bytes. The helper returns -1 for a
            // missing file, so this is an existence check too.
            QCOMPARE(fileSize(name), qint64(348));
            const HeaderInfo in = readHeader(paths[i]);
            const HeaderInfo out = readHeader(name);
            QCOMPARE(out.x, in.x);
            QCOMPARE(out.y, in.y);
            QCOMPARE(out.z, in.z);
            QCOMPARE(out.vx, in.vx);
            QCOMPARE(out.vy, in.vy);
            QCOMPARE(out.vz, in.vz);
            QCOMPARE(out.type, 2);
        }
        QVERIFY(QFileInfo::exists("na10_warped.hdr"));
        QCOMPARE(p.count(Kind::Warning), 0);
    }

    // Two different cases: a dialog with nothing in it, where the list can be accepted and yields
    // no file, and one with subjects that no run has collected, which is refused.
    void checkResultWithoutSubjects()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        QStringList list;
        d.CheckWarpResult(list);
        QCOMPARE(list, QStringList({"No any input."}));
        p.answerExec(int(QDialog::Accepted));
        // Accepting gives 1 although there was nothing to write; the result says how the list was
        // answered.
        QCOMPARE(d.CheckResult(), 1);
        QCOMPARE(directoryListing(), QStringList());

        // Subjects added but never collected by a run: nothing to check yet.
        add(p, d, writeGroup("s", 2, SubjectShape(), false));
        const QStringList before = directoryListing();
        // No answer is queued for this call, since the refusal comes before the list would be
        // shown.
        QCOMPARE(d.CheckResult(), -1);
        QCOMPARE(p.callsOf(Kind::Warning).back().text, QString("The subject number does not match."));
        QCOMPARE(directoryListing(), before);
    }

    // One complete run with the segment engine, from the check list through the files on disk to
    // the lines in the panel and the headers written by Check Result.
    void fullRunOnATinyGroup()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape spec = RunShape();
        // Differs from the other axes and is looked for again in the warped headers at the end.
        spec.vx = 1.25f;
        const QStringList paths = writeGroup("s", 3, spec);
        add(p, d, paths);
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(2);
        QStringList shown;
        p.answerExec(acceptAndRecord(&shown));
        p.answerItem("Segment-based Groupwise");
        const int result = d.Run();
        // On failure the warnings the dialog raised are printed, which usually tell more than the
        // return value.
        QVERIFY2(result == 1, qPrintable(texts(p.callsOf(Kind::Warning)).join("\n")));

        QVERIFY(shown.contains("Iteration number is 2"));
        QCOMPARE(texts(p.callsOf(Kind::Warning)).size(), 1);
        QVERIFY(texts(p.callsOf(Kind::Warning)).first().startsWith("Important|the estimated running time is "));
        QCOMPARE(texts(p.callsOf(Kind::Information)),
                 QStringList({"DONE|The whole group-wise registration is complete. Please click the 'Check Result' "
                              "button to check the results."}));
        QVERIFY(child<QPushButton>(&d, "pushButton_Check")->isEnabled());
        // Six iterations over the three levels and the 20 of the preparation make 26, and the bar
        // has to stand there at the end.
        QCOMPARE(child<QProgressBar>(&d, "progressBar")->maximum(), 3 * 2 + 20);
        QCOMPARE(child<QProgressBar>(&d, "progressBar")->value(), 20 + 3 * 2);

        // A field takes 12 bytes a voxel, 393216 for this group, while a warped image takes a
        // single byte a voxel, 32768. The LL suffix makes the product 64 bits wide, matching the
        // result of fileSize.
        const qint64 field = 12LL * kRunX * kRunY * kRunZ;
        for (int i = 1; i <= 3; ++i) {
            const QString n = QString("na0%1").arg(i);
            QCOMPARE(fileSize(n + "_deform.Subj2Common"), field);
            QCOMPARE(fileSize(n + "_deform.Common2Subj"), field);
            QCOMPARE(fileSize(n + "_warped.img"), qint64(kRunX * kRunY * kRunZ));
        }

        const QStringList lines = panelLines(&d);
        QVERIFY(lines.contains("Start to perform group-wise registration..."));
        const int warped = lines.indexOf("Warped image list.");
        QVERIFY(warped >= 0);
        QCOMPARE(lines.mid(warped + 1, 3), QStringList({paths[0] + "-->na01_warped.hdr",
                                                        paths[1] + "-->na02_warped.hdr",
                                                        paths[2] + "-->na03_warped.hdr"}));
        const int fields = lines.indexOf("Deformation field list.");
        // The fields are listed after the images, so what follows this heading can be searched
        // without meeting the lines of the image list.
        QVERIFY(fields > warped);
        // The listing ends where the report's lines begin.
        QStringList listed = lines.mid(fields + 1).filter("-->");
        // Two fields for each of three subjects.
        QCOMPARE(listed.size(), 6);
        for (int i = 1; i <= 3; ++i) {
            for (const char *kind : {"Subj2Common", "Common2Subj"}) {
                const QString name = QString("na0%1_deform.%2").arg(i).arg(kind);
                const QString line = paths[i - 1] + "-->" + name;
                // The lines are looked up one at a time, so their order within the list is left
                // open.
                QVERIFY2(listed.contains(line), qPrintable(line));
                QVERIFY(QFileInfo::exists(name));
            }
        }

        // The warped volumes get headers like their inputs.
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.CheckResult(), 1);
        for (int i = 1; i <= 3; ++i) {
            const HeaderInfo out = readHeader(QString("na0%1_warped.hdr").arg(i));
            QCOMPARE(out.x, kRunX);
            QCOMPARE(out.y, kRunY);
            QCOMPARE(out.z, kRunZ);
            QCOMPARE(out.vx, 1.25f);
            // RunShape leaves the slice distance at its default, which is 2.0.
            QCOMPARE(out.vz, 2.0f);
        }
    }

    // The engine works in a thread of its own: progress arrives while the
    // dialog's event loop runs, Stop ends the run after at most one more
    // iteration and leaves no result file, and a second Run then registers the
    // group as the command line does, byte for byte, and offers its report.
    void stopEndsTheRunAndASecondRunMatchesTheCommandLine()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        const QStringList paths = writeGroup("w", 3, RunShape());
        add(p, d, paths);
        // Three iterations for each level, so there is plenty of work left when Stop is pressed
        // after the first.
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(3);
        QProgressBar *bar = child<QProgressBar>(&d, "progressBar");
        QPushButton *stop = child<QPushButton>(&d, "pushButton_Stop");
        QPushButton *report = child<QPushButton>(&d, "pushButton_ShowReport");
        QVERIFY(!stop->isEnabled());

        // Stop is pressed when the first iteration has been reported.
        int updatesAfterStop = -1;
        // The bar's text changes as the run goes on, so it is copied at the moment of the click
        // and examined after Run.
        QString formatAtStop;
        // The object that drives the run is found as a child of the dialog. Its worker sends the
        // step reports both connections below listen to.
        DialogRun *dialogRun = d.findChild<DialogRun *>();
        QVERIFY(dialogRun);
        // The signal comes from the engine's thread and the receiver lives in the dialog's, so Qt
        // queues the call and makes it from the event loop. That is what allows it to touch
        // widgets.
        auto onStep = connect(&dialogRun->worker(), &WorkerRun::stepDone, this,
                              [&](int, const QString &, int, int, double) {
                                  // The counter doubles as a state: -1 until Stop has been
                                  // clicked, then 0, and one more for every report that arrives
                                  // afterwards. A second click is thereby ruled out.
                                  if (updatesAfterStop >= 0) {
                                      ++updatesAfterStop;
                                      return;
                                  }
                                  QVERIFY(stop->isEnabled());
                                  formatAtStop = bar->format();
                                  QTest::mouseClick(stop, Qt::LeftButton);
                                  updatesAfterStop = 0;
                              });
        // Counted where the engine reports, as it reports: the queued reports
        // the dialog sees may lag the engine by an iteration or two on a
        // loaded machine, so the bound on the iterations after Stop is taken
        // in the engine's thread.
        std::atomic<int> stepsAfterStop{0};
        auto onStepInEngine = connect(
            &dialogRun->worker(), &WorkerRun::stepDone, this,
            [&](int, const QString &, int, int, double) {
                // Asks the worker whether Stop has arrived, instead of using the dialog's counter,
                // which belongs to the other thread.
                if (dialogRun->worker().stopRequested())
                    ++stepsAfterStop;
            },
            Qt::DirectConnection);
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        // Three outcomes are told apart by the return value: 1 for a finished run, 0 for a stopped
        // one and -1 for one that was refused, cancelled or failed.
        QCOMPARE(d.Run(), 0);
        // Both functions refer to local variables and describe the first run. Cut off here, they
        // leave the counts as they are when the second run begins.
        disconnect(onStep);
        disconnect(onStepInEngine);
        // The step's report reached the dialog's thread queued, during Run:
        // the dialog's event loop turned while the engine worked.
        QVERIFY(updatesAfterStop >= 0);
        // Levels count from 0 and iterations from 1, so this is the very first report.
        QVERIFY2(formatAtStop.contains("level 0 (LOW), iteration 1/3"), qPrintable(formatAtStop));
        QVERIFY2(formatAtStop.contains(" left"), qPrintable(formatAtStop));
        QVERIFY2(stepsAfterStop <= 1, qPrintable(QString::number(stepsAfterStop)));
        QVERIFY(!d.running());
        QCOMPARE(texts(p.callsOf(Kind::Information)).filter("Stopped|").size(), 1);
        QVERIFY(panelLines(&d).contains("Stopping after the current iteration..."));
        // The function supplies the names of the results for three subjects, and the comparison
        // with the command line uses the same list.
        for (const std::string &name : GroupwiseOutputFiles(3))
            QVERIFY2(!QFileInfo::exists(QString::fromStdString(name)), name.c_str());
        QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
        QVERIFY(!report->isEnabled());
        // The buttons are back in the state before a run, so a new one can be started from the
        // same dialog.
        QVERIFY(child<QPushButton>(&d, "pushButton_Run")->isEnabled());
        QVERIFY(!stop->isEnabled());

        // A second Run goes to the end.
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        // Nothing was added or set again: the second run has to work from the same table and
        // widgets, unaffected by the one that was stopped.
        QCOMPARE(d.Run(), 1);
        QCOMPARE(bar->value(), bar->maximum());
        // The iteration count is the one setting that was changed in the dialog, so it is the one
        // passed here. The results go to a folder of their own, beside the dialog's files of the
        // same names.
        std::vector<std::string> args = {ORVANE_CLI_PATH, "groupwise", "--iterations", "3", "--out", "cli"};
        for (const QString &s : paths)
            args.push_back(s.toStdString());
        const ProgramRun cli = RunProgram(*dir_, args);
        QVERIFY2(cli.status == 0, cli.err.c_str());
        for (const std::string &name : GroupwiseOutputFiles(3)) {
            QFile mine(QString::fromStdString(name)), theirs(QString::fromStdString("cli/" + name));
            QVERIFY(mine.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly));
            // A byte comparison also covers the order of the computations: a difference in the
            // last digit of a field would be found.
            QVERIFY2(mine.readAll() == theirs.readAll(), name.c_str());
        }

        // The report of the run, its group means in the panel, and Show report.
        QVERIFY(report->isEnabled());
        // The dialog reports an absolute path, which stays right if the working directory changes
        // later.
        QCOMPARE(d.reportPath(), QDir::current().absoluteFilePath("report.html"));
        QVERIFY(QFileInfo(d.reportPath()).size() > 1000);
        QVERIFY(QFileInfo::exists("report.json"));
        const QString html = child<QTextBrowser>(&d, "textBrowser_OutputInfo")->toHtml();
        QCOMPARE(html.count("orvane-report:"), 6);
        QTest::mouseClick(report, Qt::LeftButton);
        // The recorded text is the title and the message with a bar between them. Opening a file
        // has no title, so the bar comes first.
        QCOMPARE(texts(p.callsOf(Kind::OpenExternally)),
                 QStringList({"|" + QUrl::fromLocalFile(d.reportPath()).toString()}));
    }

    // Closing the window during a run asks first; Yes stops the run and the
    // window closes when it has ended.
    void closingDuringARunAsksAndStops()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        add(p, d, writeGroup("c", 2, RunShape()));
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(3);
        // The window has to be open for its closing to mean anything; the visibility check at the
        // end depends on it.
        d.show();
        QProgressBar *bar = child<QProgressBar>(&d, "progressBar");
        bool asked = false;
        // Runs inside the event loop while the engine works, which is the situation of a user who
        // closes the window in the middle of a run.
        connect(bar, &QProgressBar::valueChanged, this, [&](int v) {
            // Waits until the bar has passed 20, so the value set before the levels does not
            // trigger it. The maximum is 29, so the run is well advanced but not over. The flag
            // keeps later values from asking again.
            if (v <= 20 || asked)
                return;
            asked = true;
            // The answer has to be queued before close(), which asks its question straight away.
            p.answerQuestion(false);
            QVERIFY(!d.close()); // No: the run goes on
            p.answerQuestion(true);
            // close() reports false in both cases. After Yes the window must remain until the
            // engine has ended, and the check after Run shows that it was closed then.
            QVERIFY(!d.close()); // Yes: closes once the run has stopped
        });
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        QCOMPARE(d.Run(), 0);
        QCOMPARE(p.count(Kind::Question), 2);
        QVERIFY(!d.isVisible());
        QVERIFY(!QFileInfo::exists(QString::fromStdString(WarpedImageName(1))));
    }

    // NIfTI subjects are listed as they are and prepared into the working
    // directory's "prepared" folder when Run starts, with the Analyze
    // subject's size; the dialog asks for their label numbering.
    void niftiSubjectsArePreparedAtRun()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape spec = RunShape();
        // A voxel size off the default, followed through the preparation into the prepared header
        // and the final warped one.
        spec.vx = 1.25f;
        QDir().mkdir("data");
        const QStringList analyze = writeGroup("data/a", 1, spec);
        SubjectShape shifted = spec;
        shifted.shiftX = 1.0f;
        const QString gz = path("data/s1.nii.gz"), nii = path("data/s2.nii");
        WriteNiftiSubject(gz.toStdString(), shifted);
        WriteNiftiSubject(nii.toStdString(), spec);
        // Listed after the three subjects were written, to show later that the preparation left
        // their folder alone.
        const QStringList before = QDir("data").entryList(QDir::Files, QDir::Name);

        // The Analyze subject stands between the two NIfTI files, so the numbering of the results
        // has to follow the table and not the file type.
        add(p, d, {gz, analyze[0], nii});
        QCOMPARE(tableRows(&d), QStringList({gz, analyze[0], nii}));
        QCOMPARE(imageSpinBoxes(&d), QList<int>({kRunX, kRunY, kRunZ, 3}));
        QVERIFY(panelLines(&d).contains("Size matched."));

        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(1);
        // Three answers in the order of the questions: the parameter list, the method and the
        // numbering of the labels. The last is asked because NIfTI files are in the group.
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        p.answerItem("Tissue codes (250 WM, 150 GM, 50 ventricle, 10 CSF)");
        QCOMPARE(d.Run(), 1);
        const auto items = p.callsOf(Kind::GetItem);
        // The method is the first of the two choices and the label question the second.
        QCOMPARE(items.size(), size_t(2));
        QCOMPARE(items[1].title, QString("NIfTI label maps"));

        QCOMPARE(QDir("data").entryList(QDir::Files, QDir::Name), before);
        // The prepared files keep the names of their sources. prepare.json and subjects.txt are
        // written next to them.
        for (const char *name : {"s1.hdr", "s1.img", "s2.hdr", "s2.img", "prepare.json", "subjects.txt"})
            QVERIFY2(QFileInfo::exists(QString("prepared/") + name), name);
        const HeaderInfo prepared = readHeader("prepared/s1.hdr");
        QCOMPARE(QList<int>({prepared.x, prepared.y, prepared.z}), QList<int>({kRunX, kRunY, kRunZ}));
        QCOMPARE(prepared.vx, 1.25f);
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(fileSize(QString("na0%1_warped.img").arg(i)), qint64(kRunX * kRunY * kRunZ));
        // The result list names the user's files; Check Result reads the prepared headers.
        QVERIFY(panelLines(&d).contains(gz + "-->na01_warped.hdr"));
        p.answerExec(int(QDialog::Accepted));
        QCOMPARE(d.CheckResult(), 1);
        // Subject 3 is the uncompressed NIfTI file; its voxel size has come through the prepared
        // header to the warped one.
        QCOMPARE(readHeader("na03_warped.hdr").vx, 1.25f);
    }

    // A damaged NIfTI file stops the run with its name before anything is
    // prepared; cancelling the label question stops it too.
    void badNiftiSubjectsStopTheRun()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape spec = RunShape();
        const QString good = path("good.nii.gz"), cut = path("cut.nii.gz");
        WriteNiftiSubject(good.toStdString(), spec);
        WriteNiftiSubject(cut.toStdString(), spec);
        // Half of the compressed file remains, so its beginning can still be read when it is added
        // and the damage comes to light at Run.
        std::filesystem::resize_file(cut.toStdString(), std::filesystem::file_size(cut.toStdString()) / 2);
        add(p, d, {good, cut});
        // No answers are queued: the damaged file has to stop the run before the parameter list.
        QCOMPARE(d.Run(), -1);
        const QStringList warnings = texts(p.callsOf(Kind::Warning));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains(cut) && warnings[0].contains("truncated or damaged"), qPrintable(warnings[0]));
        QVERIFY(!QFileInfo::exists("prepared"));

        // A second script and dialog, so that the counts and answers of the first part do not mix
        // with those of the second.
        ScriptedPrompts q;
        Tamarind_GUI e;
        add(q, e, {good, good});
        q.answerExec(int(QDialog::Accepted));
        q.answerItem("Segment-based Groupwise");
        // The first choice, the method, has been answered; this cancels the second, the label
        // question.
        q.cancelItem();
        QCOMPARE(e.Run(), -1);
        QVERIFY(!QFileInfo::exists("prepared"));
        QVERIFY(!QFileInfo::exists("na01_warped.img"));
    }

    // The intensity-based choice drives the intensity engine, which reports through
    // its own progress slot starting from 0.
    void intensityChoiceRunsTheIntensityEngine()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        // The default run size has square slices, which the intensity engine requires.
        SubjectShape spec = RunShape();
        const QStringList paths = writeGroup("g", 2, spec);
        add(p, d, paths);
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(1);
        QProgressBar *bar = child<QProgressBar>(&d, "progressBar");
        QList<int> progress;
        connect(bar, &QProgressBar::valueChanged, this, [&progress](int v) { progress << v; });
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Intensity-based Groupwise");
        const int result = d.Run();
        QVERIFY2(result == 1, qPrintable(texts(p.callsOf(Kind::Warning)).join("\n")));

        // The two engines announce themselves with different lines, so the panel tells which one
        // ran.
        const QStringList lines = panelLines(&d);
        QVERIFY(lines.contains("Start to perform intensity based group-wise registration..."));
        QVERIFY(!lines.contains("Start to perform group-wise registration..."));
        QCOMPARE(bar->maximum(), 3 * 1 + 20);
        // 20 before the levels, then the share of the predicted work done,
        // from 0 and never back; when "DONE" is shown the bar stands full.
        const QList<int> run = progress.mid(progress.indexOf(20) + 1);
        QVERIFY(!run.isEmpty() && run.first() == 0 && std::is_sorted(run.begin(), run.end()));
        QCOMPARE(run.last(), 3 * 1 + 20);
        QCOMPARE(bar->value(), bar->maximum());
        for (int i = 1; i <= 2; ++i) {
            QCOMPARE(fileSize(QString("na0%1_deform.Subj2Common").arg(i)), 12LL * kRunX * kRunY * kRunZ);
            QCOMPARE(fileSize(QString("na0%1_warped.img").arg(i)), qint64(kRunX * kRunY * kRunZ));
        }
        QVERIFY(child<QPushButton>(&d, "pushButton_Check")->isEnabled());
    }

    void linearRegistrationAlignsFirstInTheWorkingDirectory()
    {
        // A stand-in for flirt on the search path: it moves the input image to
        // the aligned name (so only the aligned images remain for the engine),
        // copies the header and writes an identity matrix.
        const ToolOnPath flirt(path("bin"), "flirt",
                               "#!/bin/sh\n"
                               "in=\"$4\"; out=\"$6\"\n"
                               "cp \"$in\" \"$out\" || exit 1\n"
                               "mv \"${in%.hdr}.img\" \"${out%.hdr}.img\" || exit 1\n"
                               "printf '1 0 0 0\\n0 1 0 0\\n0 0 1 0\\n0 0 0 1\\n' > AtoB.mat\n");
        // Checked first, since without the script the test might start a real flirt or none at
        // all.
        QVERIFY(flirt.ready);

        // The user's inputs lie in a folder of their own, away from the working directory.
        QVERIFY(QDir().mkpath(path("data")));
        ScriptedPrompts p;
        Tamarind_GUI d;
        const QStringList paths = writeGroup("data/s", 3);
        const QStringList inputsBefore = QDir(path("data")).entryList(QDir::Files, QDir::Name);
        add(p, d, paths);
        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_LinearReg"), Qt::LeftButton);
        // No iterations, so what the test observes is the linear step and the writing of the
        // results.
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(0);
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        QCOMPARE(d.Run(), 1);

        const auto warnings = p.callsOf(Kind::Warning);
        QCOMPARE(warnings.size(), size_t(2));
        QCOMPARE(warnings[1].title, QString("Warning"));
        // The second warning of the run is the notice about the linear step.
        QCOMPARE(warnings[1].text, QString("All the subjects will affine register with the first input subject."));
        // Nothing was written beside the inputs, and the inputs are whole.
        QCOMPARE(QDir(path("data")).entryList(QDir::Files, QDir::Name), inputsBefore);
        const QStringList lines = panelLines(&d);
        const QString links = "linear";
        for (int i = 0; i < 3; ++i) {
            // The marker %1 occurs twice and one arg() fills both, so i = 1 gives "linear/02_s2":
            // a running number and the name of the subject's own file.
            const QString link = links + QString("/0%1_s%1").arg(i + 1);
            QVERIFY2(QFileInfo::exists(link + "_linear.img"), qPrintable(link));
            // Counting the arguments explains the script above: -ref and its file are 1 and 2, -in
            // and its file 3 and 4, -out and its file 5 and 6. The script thus finds the input in
            // $4 and the output in $6. A change of this order in the command has to be followed
            // there.
            const QString command =
                "flirt -ref " + links + "/01_s1.hdr -in " + link + ".hdr -out " + link + "_linear.hdr";
            // The command's line may carry more arguments after these, so the start of the line is
            // compared.
            bool found = false;
            for (const QString &l : lines)
                found = found || l.startsWith(command);
            QVERIFY2(found, qPrintable(command));
            QCOMPARE(fileSize(QString("LinearMat-%1").arg(i + 1)), qint64(96));
            QCOMPARE(fileSize(QString("na0%1_warped.img").arg(i + 1)), qint64(kRunX * kRunY * kRunZ));
        }
        // The listing still names the inputs the user chose.
        QVERIFY(lines.contains(paths[1] + "-->na02_warped.hdr"));
    }

    // A run into an output folder chosen elsewhere, with everything that
    // writes besides the results (the linear step's links, matrices and
    // flirt's AtoB.mat, the intensity engine's diagnostics): all of it lands
    // in the chosen folder, listed in its run.json; the working directory
    // the dialog was started in gets nothing.
    void aChosenFolderTakesEveryFileOfTheRun()
    {
        const ToolOnPath flirt(path("bin"), "flirt",
                               "#!/bin/sh\n"
                               "in=\"$4\"; out=\"$6\"\n"
                               "cp \"$in\" \"$out\" && cp \"${in%.hdr}.img\" \"${out%.hdr}.img\" || exit 1\n"
                               "printf '1 0 0 0\\n0 1 0 0\\n0 0 1 0\\n0 0 0 1\\n' > AtoB.mat\n");
        QVERIFY(flirt.ready);
        QVERIFY(QDir().mkpath(path("data")));
        const QStringList paths = writeGroup("data/s", 2, RunShape());
        // Includes folders, among them "bin" and "data", so a stray folder would be noticed as
        // well as a stray file.
        const QStringList startBefore = QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // Four levels that do not exist yet, to be created by the dialog.
        const QString chosen = path("results/of/the/run");

        ScriptedPrompts p;
        Tamarind_GUI d;
        add(p, d, paths);
        p.answerExistingDirectory(chosen);
        QTest::mouseClick(child<QPushButton>(&d, "pushButton_OutputFolder"), Qt::LeftButton);
        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_LinearReg"), Qt::LeftButton);
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(1);
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Intensity-based Groupwise");
        QCOMPARE(d.Run(), 1);

        // The single newcomer is the top of the chosen folder. It can be appended at the end
        // because the listing is sorted and "results" comes after "bin" and "data".
        QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), startBefore + QStringList{"results"});
        QDir out(chosen);
        // One sample of each kind: results of the engine, the matrix of the linear step, the file
        // flirt leaves in its working directory, an aligned image and the record of the run.
        for (const char *name : {"na01_deform.Subj2Common", "na02_warped.img", "LinearMat-2", "AtoB.mat",
                                 "linear/02_s2_linear.img", "run.json"})
            QVERIFY2(out.exists(name), name);
        QVERIFY(!out.entryList(QDir::Files, QDir::Name).filter(QRegularExpression("^\\.orvane-run")).size());
        QVERIFY(!QDir(out.filePath("diagnostics")).isEmpty());
        QFile file(out.filePath("run.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(record.value("method").toString(), QString("intensity"));
        QCOMPARE(record.value("parameters").toObject().value("linear").toBool(), true);
        const QJsonArray subjects = record.value("subjects").toArray();
        QCOMPARE(subjects.size(), 2);
        // The record keeps two paths for a subject: the header the user chose, and the file that
        // was really registered, relative to the output folder.
        QCOMPARE(subjects[1].toObject().value("header").toString(), paths[1]);
        QCOMPARE(subjects[1].toObject().value("registered").toString(), QString("linear/02_s2_linear.hdr"));
        QStringList listed;
        // Gathers the paths of the listed outputs, so the files written by the tool and by the
        // diagnostics can be looked up.
        for (const QJsonValue &o : record.value("outputs").toArray())
            listed << o.toObject().value("path").toString();
        QVERIFY(listed.contains("AtoB.mat"));
        QVERIFY(listed.filter(QRegularExpression("^diagnostics/")).size() > 0);

        // Check Result writes the warped headers into that folder too.
        p.answerExec(int(QDialog::Accepted));
        // The dialog remembers where the run went: the warped header appears in the chosen folder
        // and not in the working directory.
        QCOMPARE(d.CheckResult(), 1);
        QVERIFY(out.exists("na02_warped.hdr"));
        QVERIFY(!QFileInfo::exists("na02_warped.hdr"));
    }

    // An input lying in the output folder under the name of a result is
    // refused before any work, and stays as it was; so is an output folder
    // that is a file.
    void unusableOutputFoldersAreRefused()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        const QStringList paths = writeGroup("s", 2, RunShape());
        // A copy of the first subject takes the name that the second subject's result would get,
        // and is then added as the second subject.
        QVERIFY(QFile::copy(paths[0], "na02_warped.hdr") && QFile::copy(path("s1.img"), "na02_warped.img"));
        const QString input = QDir::current().absoluteFilePath("na02_warped.hdr");
        add(p, d, {paths[1], input});
        const QStringList before = directoryListing();
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        QCOMPARE(d.Run(), -1);
        const QString warning = p.callsOf(Kind::Warning).back().text;
        QVERIFY2(warning.contains("would overwrite its input " + input) && warning.contains("output folder"),
                 qPrintable(warning));
        QCOMPARE(directoryListing(), before);
        // Hidden folders are included, so a temporary folder left behind by the refused run would
        // be found.
        QCOMPARE(QDir::current().entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(p.count(Kind::Information), 0);

        // An output folder that names a file is refused; the file stays.
        QFile plain(path("plain"));
        // A file of one byte takes the name chosen for the output folder; its size is enough to
        // see later whether it was replaced.
        QVERIFY(plain.open(QIODevice::WriteOnly) && plain.write("x") == 1);
        plain.close();
        ScriptedPrompts q;
        Tamarind_GUI e;
        add(q, e, paths);
        // Typed into the field directly, which covers the way to an output folder that does not go
        // through the chooser.
        child<QLineEdit>(&e, "lineEdit_OutputFolder")->setText(path("plain"));
        q.answerExec(int(QDialog::Accepted));
        q.answerItem("Segment-based Groupwise");
        QCOMPARE(e.Run(), -1);
        QVERIFY2(q.callsOf(Kind::Warning).back().text.contains("cannot create output directory " + path("plain")),
                 qPrintable(q.callsOf(Kind::Warning).back().text));
        QCOMPARE(fileSize(path("plain")), qint64(1));
        QCOMPARE(q.count(Kind::Information), 0);
    }

    // A flirt that fails ends the run with a warning naming the subject and the
    // tool's status: no level runs, no "DONE".
    void failedLinearRegistrationEndsTheRun()
    {
        // The script does nothing but return 3, and that number has to come back in the warning.
        const ToolOnPath flirt(path("bin"), "flirt", "#!/bin/sh\nexit 3\n");
        QVERIFY(flirt.ready);

        ScriptedPrompts p;
        Tamarind_GUI d;
        const QStringList paths = writeGroup("f", 2);
        add(p, d, paths);
        QTest::mouseClick(child<QCheckBox>(&d, "checkBox_LinearReg"), Qt::LeftButton);
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(0);
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        QCOMPARE(d.Run(), -1);

        const auto warnings = p.callsOf(Kind::Warning);
        QVERIFY(!warnings.empty());
        QCOMPARE(warnings.back().title, QString("Warning"));
        // Beginning and end are checked separately, since the part between them names the
        // subject's file, whose path changes with the temporary folder.
        QVERIFY2(warnings.back().text.startsWith("linear pre-registration of subject 1 ("),
                 qPrintable(warnings.back().text));
        QVERIFY2(warnings.back().text.endsWith("failed: flirt: exited with status 3"),
                 qPrintable(warnings.back().text));
        QCOMPARE(p.count(Kind::Information), 0);
        // The linear step comes before the levels, so its failure must leave no field behind.
        QVERIFY(!QFileInfo::exists("na01_deform.Subj2Common"));
        QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
    }

    // A volume wider than 1024 voxels keeps its size through the image size
    // boxes into the parameter list and the record.
    void wideVolumesKeepTheirSize()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape wide;
        // The other two axes keep their 32 voxels, which keeps the files small.
        wide.X = 1040;
        add(p, d, writeGroup("w", 2, wide));
        QCOMPARE(imageSpinBoxes(&d), QList<int>({1040, 32, 32, 2}));
        QStringList shown;
        // Cancelling the check list is enough here: the size has reached both the list and the
        // record by then.
        p.answerExec([&shown](QDialog *dlg) {
            shown = qobject_cast<Dlg_Check *>(dlg)->shownLines();
            return int(QDialog::Rejected);
        });
        QCOMPARE(d.Run(), -1);
        QVERIFY2(shown.contains("Image size is 1040x32x32"), qPrintable(shown.join("|")));
        // Read after the cancelled run, in the same way as the list above, so text and record can
        // be seen to agree.
        QCOMPARE(d.definition().ImageSizeX, 1040);
        QCOMPARE(p.count(Kind::Warning), 0);
    }

    // Headers the engines cannot read are refused when added and at Run, before
    // any work: no size, a negative size, 16-bit voxels.
    void unusableHeadersAreRefused_data()
    {
        // A size of 0 or less is tried with the usual voxel type and the wrong type with a usual
        // size, so each row has one reason for its refusal.
        QTest::addColumn<int>("x");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::newRow("zero size") << 0 << "CHAR" << "valid image size";
        QTest::newRow("negative size") << -32 << "CHAR" << "valid image size";
        QTest::newRow("16-bit voxels") << 32 << "SHORT" << "not unsigned bytes";
    }

    void unusableHeadersAreRefused()
    {
        QFETCH(int, x);
        QFETCH(QString, type);
        QFETCH(QString, message);
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape shape;
        shape.X = x;
        // A complete subject accompanies the bad one, so the bad header has to be found among
        // others.
        const QString good = writeGroup("g", 1).at(0);
        const QString bad = QString::fromStdString(
            WriteHeaderOnly(dir_->file("bad"), shape, type.toLatin1().constData()));
        // For the 16-bit row the image has 2 * 32 * 32 * 32 = 65536 bytes, the right length for
        // its type. Neither a missing nor a short image can then be the cause of the warning. The
        // rows without a valid size get no image.
        if (x > 0) {
            // An image of the size the header's type asks for (two bytes a voxel).
            QFile img(path("bad.img"));
            QVERIFY(img.open(QIODevice::WriteOnly));
            img.write(QByteArray(2 * x * shape.Y * shape.Z, '\1'));
        }
        add(p, d, {good, bad});
        // One warning for the whole pass, and it has to be the one about the header.
        QCOMPARE(p.count(Kind::Warning), 1);
        QVERIFY2(p.callsOf(Kind::Warning).back().text.contains(message),
                 qPrintable(p.callsOf(Kind::Warning).back().text));

        // Added as a pass of its own it is refused too, and Run never reaches
        // the check list with it.
        Tamarind_GUI d2;
        // The good subject is accepted first and raises no warning, so the second warning in total
        // comes from the bad header alone.
        add(p, d2, {good});
        add(p, d2, {bad});
        QCOMPARE(p.count(Kind::Warning), 2);
        QVERIFY(p.callsOf(Kind::Warning).back().text.contains(message));
        // Run finds the group unusable as well and stops before the list of parameters.
        QCOMPARE(d2.Run(), -1);
        QCOMPARE(p.count(Kind::Exec), 0);
        QCOMPARE(directoryListing().filter("_deform.").size(), 0);
    }

    // A group too small for the coarsest level is refused before any work, with
    // the smallest size that works.
    void groupsTooSmallForTheCoarsestLevelAreRefused()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        SubjectShape small;
        // A quarter of 16 leaves 4 slices at the coarsest level, half of what the run size gives
        // it.
        small.Z = 16;
        add(p, d, writeGroup("s", 2, small));
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Warning), 1);
        const QString text = p.callsOf(Kind::Warning).back().text;
        // Both sizes have to be in the text: the one that was refused and the smallest that would
        // do.
        QVERIFY2(text.contains("32x32x16") && text.contains("32x32x32"), qPrintable(text));
        QCOMPARE(p.count(Kind::Exec), 0);
        QCOMPARE(directoryListing().filter("_deform.").size(), 0);
    }

    // A subject with too few driving voxels ends the run with a warning that
    // names the subject and the level and says what to do, and the dialog lives on.
    void tooFewDrivingVoxelsNameTheSubjectAndLevel()
    {
        ScriptedPrompts p;
        Tamarind_GUI d;
        QStringList paths = writeGroup("s", 3);
        // Subject 2 shows no tissue at all.
        QFile blank(paths[1].left(paths[1].size() - 4) + ".img");
        QVERIFY(blank.open(QIODevice::WriteOnly));
        blank.write(QByteArray(kRunX * kRunY * kRunZ, '\0'));
        blank.close();
        add(p, d, paths);
        child<QSpinBox>(&d, "spinBox_Iterations")->setValue(1);
        p.answerExec(int(QDialog::Accepted));
        p.answerItem("Segment-based Groupwise");
        QCOMPARE(d.Run(), -1);
        // The number in the message counts from 1 and matches the table, with the path beside it;
        // the levels count from 0, the coarsest first.
        const QString text = p.callsOf(Kind::Warning).back().text;
        QVERIFY2(text.contains("Subject 2 (" + paths[1] + ") has too few driving voxels at level 0"),
                 qPrintable(text));
        // Found before any work: no estimate, no level.
        QCOMPARE(p.count(Kind::Warning), 1);
        QVERIFY(!QFileInfo::exists("na01_deform.Subj2Common"));
        QVERIFY2(text.contains("Check that subject 2"), qPrintable(text));
        QVERIFY2(!text.contains("exiting to system"), qPrintable(text));
        QCOMPARE(p.count(Kind::Information), 0);
        QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
    }
};

// Creates the application object and runs the slots above. The generated .moc code is included at
// the end because the test class is defined in this source file.
QTEST_MAIN(TestGroupwiseDialog)
#include "test_groupwise_dialog.moc"
