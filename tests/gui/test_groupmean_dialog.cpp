// The group-mean dialog driven headless: subjects are tiny grey-value heads
// written in code, every box and the check list answer from a script, and the
// runs go through the bundled demons, field and affine tools in a temporary
// working directory.
#include "AtlasFixtures.h"
#include "DialogTestHelpers.h"
#include "Dlg_Check.h"
#include "GroupFixtures.h"
#include "OutputNames.h"
#include "ProcessScope.h"
#include "ScriptedPrompts.h"
#include "groupmean_gui.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;
using Kind = ScriptedPrompts::Kind;

namespace {

// An empty panel comes back as a list with one empty string, not as an empty list, so last() can
// be called on the result in any state. Each paragraph of the panel becomes one entry.
QStringList panelLines(QWidget *dialog)
{
    return child<QTextBrowser>(dialog, "textBrowser_Output")->toPlainText().split('\n');
}

// Keeps the order of the input, which the tests depend on: entry i of the result is
// group_->headers[i], the subject the engine numbers i + 1.
QStringList qpaths(const std::vector<std::string> &paths)
{
    QStringList out;
    for (const auto &p : paths)
        out << QString::fromStdString(p);
    return out;
}

// The first location stays empty and the second is the folder of bundled tools. Tests that want
// tools to fail pass other locations, such as a folder with nothing in it, instead of calling
// this.
ToolLocations BundledTools()
{
    return ToolLocations{"", ORVANE_TOOLS_DIR};
}

// A click as the user makes it (the button's clicked() signal follows).
void click(QWidget *dialog, const char *name)
{
    // Looking the widget up as QAbstractButton lets one helper serve push buttons, check boxes and
    // radio buttons. Qt ignores click() on a disabled button, so a test that cares about the
    // enabled state has to check it separately.
    child<QAbstractButton>(dialog, name)->click();
}

// Light demons settings for tiny volumes, set through the widgets.
void lightDemons(QWidget *d, int rounds)
{
    // The three demons numbers are fixed at 6, 4 and 2, each two below the starting values 8, 6
    // and 4. methodChoiceAndBoxesReachTheRecord expects exactly these in the record, so a change
    // here has to be made there too.
    child<QSpinBox>(d, "spinBox_IterationNum")->setValue(rounds);
    child<QSpinBox>(d, "spinBox_Demons_Low")->setValue(6);
    child<QSpinBox>(d, "spinBox_Demons_Mid")->setValue(4);
    child<QSpinBox>(d, "spinBox_Demons_High")->setValue(2);
}

} // namespace

// Qt Test runs the private slots as tests, calling init() before and cleanup() after each one and
// once more for each data row. A test therefore starts with untouched subjects and an empty dialog
// of its own, and may delete or overwrite files freely.
class TestGroupMeanDialog : public QObject {
    Q_OBJECT

private:
    // Declared before cwd_ because members are destroyed in reverse order: the working directory
    // is given up first, then the group that provided it. cleanup() keeps the same order.
    std::unique_ptr<HeadGroup> group_;
    // While this object lives, relative names such as WarpedImageName(1) refer to the group's run
    // folder, so the existence checks in the tests need no path.
    std::unique_ptr<ScopedWorkingDirectory> cwd_;

    // The paths must be queued before the click, since the click opens the file chooser and the
    // chooser takes its answer from the script at once. When this returns, the dialog has already
    // dealt with the paths.
    static void add(ScriptedPrompts &p, GroupMean_GUI &d, const QStringList &paths)
    {
        p.answerOpenFileNames(paths);
        click(&d, "pushButton_Add");
    }

    // No engine work happened in the working directory.
    static bool nothingRan() { return !fs::exists(kGroupMeanImageName) && !fs::exists(WarpedImageName(1)); }

private slots:
    // The group is written first because the working directory is taken from it through run().
    void init()
    {
        group_ = std::make_unique<HeadGroup>(ThreeHeads());
        cwd_ = std::make_unique<ScopedWorkingDirectory>(group_->run());
    }

    void cleanup()
    {
        // The process has to leave the run folder before the group that holds it goes away. The
        // reverse order would leave the process in a directory that may be gone.
        cwd_.reset();
        group_.reset();
    }

    // Reads the starting values off the widgets, then cancels a run at the check list. That fills
    // the record without any engine work, so the second half can compare the record with what the
    // widgets showed.
    void widgetsStartAtTheValuesARunUses()
    {
        ScriptedPrompts p;
        GroupMean_GUI d;
        QCOMPARE(d.objectName(), QString("DialogSharp"));
        QCOMPARE(d.windowTitle(), QString("Groupwise Registration by Group Mean Image"));
        // Minimum and maximum are equal, which gives the dialog a fixed size.
        QCOMPARE(d.minimumSize(), QSize(780, 670));
        QCOMPARE(d.maximumSize(), QSize(780, 670));
        QTableWidget *t = child<QTableWidget>(&d, "tableWidget_Input");
        QCOMPARE(t->horizontalHeaderItem(0)->text(), QString("File name"));
        QCOMPARE(t->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);

        QCOMPARE(child<QSpinBox>(&d, "spinBox_Image_Z")->value(), 124);
        // The size boxes can show any size a header gives.
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Image_X")->maximum(), 32767);
        QCOMPARE(child<QSpinBox>(&d, "spinBox_IterationNum")->value(), 10);
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Demons_Low")->value(), 8);
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Demons_Mid")->value(), 6);
        QCOMPARE(child<QSpinBox>(&d, "spinBox_Demons_High")->value(), 4);
        QCOMPARE(child<QDoubleSpinBox>(&d, "doubleSpinBox_Demons_Scale")->value(), 2.0);
        QVERIFY(!child<QCheckBox>(&d, "checkBox_Demons_E")->isChecked());
        QVERIFY(!child<QCheckBox>(&d, "checkBox_MST")->isChecked());
        QVERIFY(child<QRadioButton>(&d, "radioButton_Fuzzy")->isChecked());
        QDoubleSpinBox *temperature = child<QDoubleSpinBox>(&d, "doubleSpinBox_Temperature");
        QCOMPARE(temperature->value(), 1.0);
        // Five decimals are needed for the minimum of 0.00001 checked below: a QDoubleSpinBox
        // rounds its limits to its decimals, so with two decimals that minimum would become 0.
        QCOMPARE(temperature->decimals(), 5);
        // The ranges the widgets offer (the command's temperature goes up to 100).
        for (const char *name : {"spinBox_IterationNum", "spinBox_Demons_Low", "spinBox_Demons_Mid",
                                 "spinBox_Demons_High"}) {
            // Zero is allowed for the rounds as well as for the iterations of the three demons
            // levels.
            QCOMPARE(child<QSpinBox>(&d, name)->minimum(), 0);
            QCOMPARE(child<QSpinBox>(&d, name)->maximum(), 99);
        }
        QDoubleSpinBox *sigma = child<QDoubleSpinBox>(&d, "doubleSpinBox_Demons_Scale");
        QCOMPARE(sigma->minimum(), 0.0);
        QCOMPARE(sigma->maximum(), 10.0);
        QCOMPARE(sigma->decimals(), 2);
        QCOMPARE(sigma->singleStep(), 0.01);
        QCOMPARE(temperature->minimum(), 0.00001);
        QCOMPARE(temperature->maximum(), 2.0);
        QCOMPARE(temperature->singleStep(), 0.00001);
        // A temperature of 0 would make every weight 0 or NaN.
        QVERIFY(temperature->minimum() > 0.0);
        // The box moves a value below its range to the minimum, so setting 0 leaves 0.00001 in it.
        temperature->setValue(0.0);
        QVERIFY(temperature->value() > 0.0);
        // Back to the starting value, because the record is expected to hold 1.0 further down.
        temperature->setValue(1.0);

        // Untouched widgets give the record the values they show.
        add(p, d, qpaths(group_->headers));
        // Cancelling at the check list makes Run return -1, yet by then the widgets have been
        // copied into the record. The comparisons below depend on that order inside Run.
        p.answerExec(QDialog::Rejected);
        QCOMPARE(d.Run(), -1);
        const Definition_of_Atlas &a = d.definition();
        QCOMPARE(a.IterationNum, 10);
        QCOMPARE(a.DemonsIterLow, 8);
        QCOMPARE(a.DemonsIterMid, 6);
        QCOMPARE(a.DemonsIterHigh, 4);
        // The widgets hold doubles and the record floats. The numbers compared here, 2.0 and 1.0,
        // are exact in both, so the conversion adds no rounding.
        QCOMPARE(a.DemonsSigma, 2.0f);
        QCOMPARE(a.PopulationSigma, 1.0f);
        QVERIFY(!a.HistogramMatching);
        QVERIFY(!a.UseMST);
        QCOMPARE(a.SubjectNum, 3);
        // The record's X is the header's second dimension, its Y the first.
        QCOMPARE(a.ImageSizeX, kHeadX);
        QCOMPARE(a.ImageSizeY, kHeadY);
        QCOMPARE(a.ImageSizeZ, kHeadZ);
        QVERIFY(nothingRan());
        QVERIFY(p.unscripted().isEmpty());
    }

    // Follows the subject table through adding, deleting, a refused pass and clearing, and after
    // each step checks that the subject number box agrees with what was accepted.
    void subjectTableAndExitButtonsAreWired()
    {
        ScriptedPrompts p;
        GroupMean_GUI d;
        // Reads the boxes anew at each call, in the order X, Y, Z, subject number, so
        // boxes().last() is the subject number at that moment.
        auto boxes = [&d] {
            return QList<int>{child<QSpinBox>(&d, "spinBox_Image_X")->value(),
                              child<QSpinBox>(&d, "spinBox_Image_Y")->value(),
                              child<QSpinBox>(&d, "spinBox_Image_Z")->value(),
                              child<QSpinBox>(&d, "spinBox_SubjectNum")->value()};
        };
        QCOMPARE(boxes(), QList<int>({256, 256, 124, 0}));
        add(p, d, qpaths(group_->headers));
        // The boxes show the size in the header's order, so X shows kHeadY and Y shows kHeadX. The
        // record holds the two the other way round, as the test above checks.
        QCOMPARE(boxes(), QList<int>({kHeadY, kHeadX, kHeadZ, 3}));
        QCOMPARE(panelLines(&d).last(), QString("Size matched."));

        QTableWidget *t = child<QTableWidget>(&d, "tableWidget_Input");
        // Delete works on the current row, so the second subject is made current first. Afterwards
        // the third subject has moved up to row 1.
        t->setCurrentCell(1, 0);
        click(&d, "pushButton_Delete");
        QCOMPARE(t->rowCount(), 2);
        QCOMPARE(t->item(1, 0)->text(), QString::fromStdString(group_->headers[2]));
        QCOMPARE(boxes().last(), 2);

        // Subjects of two sizes in one pass are listed but refused.
        const std::string other = (group_->inputs() / "other.hdr").string();
        // Only the header is written, with two slices more than the group's heads. The size
        // comparison on adding works from headers, so no image is needed to provoke the warning.
        AnalyzeFileIO().WriteHeaderFile(other.c_str(), "CHAR", kHeadY, kHeadX, kHeadZ + 2, 1.0f, 1.0f, 2.0f);
        add(p, d, {QString::fromStdString(group_->headers[0]), QString::fromStdString(other)});
        // Two rows were left and two more are listed, which makes four, while the subject number
        // stays at 2 because the pass was refused.
        QCOMPARE(t->rowCount(), 4);
        QCOMPARE(boxes().last(), 2);
        QCOMPARE(texts(p.callsOf(Kind::Warning)), QStringList({"Warning|The image size does not match."}));

        click(&d, "pushButton_Clear");
        QCOMPARE(t->rowCount(), 0);
        QCOMPARE(boxes().last(), 0);
        QCOMPARE(panelLines(&d).last(), QString("All subjects have been removed"));

        // The dialog has to be visible before Exit is clicked; a dialog that was never shown would
        // pass the isVisible() check without the button doing anything.
        d.show();
        click(&d, "pushButton_Exit");
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    void subjectPathsUpTo499BytesAreTaken()
    {
        // Two heads deep below the inputs: paths of about 420 bytes, then one over 499.
        const fs::path deep = group_->inputs() / std::string(180, 'a') / std::string(180, 'b');
        // Two nested folders are used because common file systems limit a single name to 255
        // bytes. Together they add 362 bytes to the path, counting the separators.
        fs::create_directories(deep);
        QStringList deepHeads;
        for (int i = 0; i < 2; ++i)
            deepHeads << QString::fromStdString(WriteHead((deep / ("h" + std::to_string(i))).string(), ThreeHeads()[i]));
        // The length depends on where the temporary folder lies, so the test first makes sure that
        // its own paths fall in the intended range: longer than 299 bytes, shorter than 499. The
        // size is taken after conversion to the local encoding, in bytes.
        QVERIFY(deepHeads[0].toLocal8Bit().size() > 299 && deepHeads[0].toLocal8Bit().size() < 499);

        ScriptedPrompts p;
        GroupMean_GUI d;
        add(p, d, deepHeads);
        p.answerExec(QDialog::Rejected);
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Warning), 0);
        QCOMPARE(d.definition().SubjectNum, 2);

        // Another 121 bytes, with its separator, take the path over the limit. The check below
        // confirms this for the machine at hand.
        const fs::path deeper = deep / std::string(120, 'c');
        fs::create_directories(deeper);
        const std::string tooLong = WriteHead((deeper / "h").string(), ThreeHeads()[0]);
        QVERIFY(tooLong.size() > 499);
        add(p, d, {QString::fromStdString(tooLong)});
        QCOMPARE(p.count(Kind::Warning), 1);
        QVERIFY(p.callsOf(Kind::Warning).front().text.startsWith("The file name is longer than 499 characters"));
        // The path that was too long is not listed: the two accepted rows are all the table holds.
        QCOMPARE(child<QTableWidget>(&d, "tableWidget_Input")->rowCount(), 2);
    }

    // Clicks through the method choice and the boxes, comparing the panel's messages as they come,
    // and then sets up one particular mix of options to compare the check list and the record with
    // it.
    void methodChoiceAndBoxesReachTheRecord()
    {
        ScriptedPrompts p;
        GroupMean_GUI d;
        QDoubleSpinBox *temperature = child<QDoubleSpinBox>(&d, "doubleSpinBox_Temperature");
        QCheckBox *mst = child<QCheckBox>(&d, "checkBox_MST");
        // The fuzzy mean is chosen: it has no temperature, but it can use the tree.
        QVERIFY(!temperature->isEnabled());
        QVERIFY(mst->isEnabled());

        click(&d, "radioButton_Sharp");
        QVERIFY(temperature->isEnabled());
        // settings() follows the radio buttons straight away; no run is needed to bring it up to
        // date.
        QVERIFY(!d.settings().fuzzyMean());
        click(&d, "radioButton_Fuzzy");
        QVERIFY(!temperature->isEnabled());
        QVERIFY(mst->isEnabled());
        QVERIFY(d.settings().fuzzyMean());

        click(&d, "checkBox_MST");
        click(&d, "checkBox_Demons_E");
        click(&d, "checkBox_LinearReg");
        click(&d, "checkBox_LinearReg");
        // Four clicks give four lines in the order of the clicks; the linear box was clicked
        // twice, so it reports on and then off. The texts are compared letter by letter and have
        // to change together with the dialog's.
        QCOMPARE(panelLines(&d), QStringList({"MST is used in groupwise registration",
                                              "using historam matching in diffeomorphic demons",
                                              "will perform linear registration before groupwise registration",
                                              "will not perform linear registration"}));
        click(&d, "checkBox_MST");
        click(&d, "checkBox_Demons_E");
        // The first four lines were compared above, so the comparison goes on from the fifth.
        QCOMPARE(panelLines(&d).mid(4), QStringList({"MST is not used in groupwise registration",
                                                     "will not use histogram matching in differmorphic demons"}));

        // Sharp mean along the tree, with changed numbers: list and record.
        click(&d, "radioButton_Sharp");
        // Third click on this box: on, off, and now on again, so the tree is in use for the run.
        click(&d, "checkBox_MST");
        // 0.25 here and 1.5 for the demons scale are exact as floats, so the record can be
        // compared without regard to rounding.
        temperature->setValue(0.25);
        child<QDoubleSpinBox>(&d, "doubleSpinBox_Demons_Scale")->setValue(1.5);
        lightDemons(&d, 3);
        add(p, d, qpaths(group_->headers));
        QStringList shown;
        // The function is called with the dialog in place of a user's answer. It copies the lines
        // the check list shows, then rejects, so that Run ends before the engine starts.
        p.answerExec([&shown](QDialog *dlg) {
            shown = qobject_cast<Dlg_Check *>(dlg)->shownLines();
            return int(QDialog::Rejected);
        });
        QCOMPARE(d.Run(), -1);
        // The size is written in the order of the boxes, not in that of the record. The fixed
        // lines end with a newline, while the paths appended below do not.
        QStringList expected = {QString("Image size is %1x%2x%3\n").arg(kHeadY).arg(kHeadX).arg(kHeadZ),
                                "Subject number is 3\n",
                                "Iteration number is 3\n",
                                "Sharp mean method will deploy\n",
                                "MST will deploy\n",
                                "Below is the subject file name information: \n"};
        expected += qpaths(group_->headers);
        QStringList list;
        // Asked again after the cancelled run, the dialog still gives the same list, which is
        // compared here as a whole.
        d.GetParmsBeforeRunning(list);
        QCOMPARE(list, expected);
        // The check list showed them (one paragraph per line).
        QVERIFY(shown.contains("Sharp mean method will deploy"));
        QVERIFY(shown.contains("MST will deploy"));
        QCOMPARE(shown.last(), qpaths(group_->headers).last());
        const Definition_of_Atlas &a = d.definition();
        QVERIFY(a.UseMST);
        QCOMPARE(a.PopulationSigma, 0.25f);
        QCOMPARE(a.DemonsSigma, 1.5f);
        QCOMPARE(a.IterationNum, 3);
        QCOMPARE(a.DemonsIterLow, 6);
        QCOMPARE(a.DemonsIterMid, 4);
        QCOMPARE(a.DemonsIterHigh, 2);
        // Cancelling the list leaves Check Result off until a run finishes.
        QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
        QVERIFY(nothingRan());
    }

    // The smallest group accepted has two subjects, so both smaller counts are tried.
    void subjectListsNoMeanCanBeBuiltFromAreRefused_data()
    {
        QTest::addColumn<int>("subjects");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
    }

    void subjectListsNoMeanCanBeBuiltFromAreRefused()
    {
        QFETCH(int, subjects);
        ScriptedPrompts p;
        GroupMean_GUI d;
        d.setToolLocations(BundledTools());
        // With no subjects the Add button is not touched at all, so that row tests a dialog as it
        // was opened.
        if (subjects > 0)
            add(p, d, qpaths(group_->headers).mid(0, subjects));
        // No answer is queued for the check list, because the refusal has to come before it would
        // open.
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Warning), 1);
        QVERIFY(p.callsOf(Kind::Warning).front().text.contains("at least 2 subjects"));
        QCOMPARE(p.count(Kind::Exec), 0); // no parameter list
        QCOMPARE(p.count(Kind::Information), 0);
        QVERIFY(nothingRan());
    }

    // The mean and warped names are refused even without alignment, whereas an aligned image's
    // name counts as an output only when the linear step is on. The last two rows differ in that
    // setting alone.
    void inputsARunWouldOverwriteAreRefused_data()
    {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<bool>("linearFirst");
        QTest::addColumn<bool>("refused");
        // The copied input becomes subject 1 but bears the warped name of subject 3, so an input
        // has to be compared with the outputs of the whole group and not just with its own.
        QTest::newRow("an old warped image") << "na03_warped" << false << true;
        QTest::newRow("the mean") << "GR" << false << true;
        QTest::newRow("an old aligned image, aligning first") << "na01_linear" << true << true;
        QTest::newRow("an old aligned image, not aligning") << "na01_linear" << false << false;
    }

    void inputsARunWouldOverwriteAreRefused()
    {
        QFETCH(QString, stem);
        QFETCH(bool, linearFirst);
        QFETCH(bool, refused);
        // A copy of the first subject under an output name in the working directory.
        const std::string input = (fs::current_path() / (stem.toStdString() + ".hdr")).string();
        // Header and image are both copied, so the copy is a complete subject and the name is all
        // that can cause a refusal.
        fs::copy_file(group_->headers[0], input);
        fs::copy_file(ImagePathFromHeader(group_->headers[0]), ImagePathFromHeader(input));
        const auto before = ReadBytes(ImagePathFromHeader(input));

        ScriptedPrompts p;
        GroupMean_GUI d;
        d.setToolLocations(BundledTools());
        if (linearFirst)
            click(&d, "checkBox_LinearReg");
        // The copy takes the place of the first subject, followed by the second and third. The
        // group still has three subjects, which makes na03_warped one of its outputs.
        add(p, d, QStringList{QString::fromStdString(input)} + qpaths(group_->headers).mid(1));
        // Queued for the row that is accepted, where the check list opens and is cancelled. In the
        // refused rows this answer stays unused.
        p.answerExec(QDialog::Rejected);
        QCOMPARE(d.Run(), -1);
        // Either the warning or the check list appears, but not both.
        QCOMPARE(p.count(Kind::Warning), refused ? 1 : 0);
        QCOMPARE(p.count(Kind::Exec), refused ? 0 : 1);
        if (refused)
            QVERIFY(p.callsOf(Kind::Warning).front().text.contains(QString::fromStdString(input)));
        QVERIFY(ReadBytes(ImagePathFromHeader(input)) == before);
    }

    void fuzzyRunEndsWithFullProgressFieldListAndCheckResult()
    {
        ScriptedPrompts p;
        GroupMean_GUI d;
        d.setToolLocations(BundledTools());
        lightDemons(&d, 2);
        add(p, d, qpaths(group_->headers));
        QProgressBar *bar = child<QProgressBar>(&d, "progressBar");
        QList<int> steps;
        // Connected after the subjects were added and before Run, so the list holds the values of
        // the run alone.
        connect(bar, &QProgressBar::valueChanged, [&](int v) { steps << v; });

        p.answerExec(QDialog::Accepted);
        QCOMPARE(d.Run(), 1);
        QCOMPARE(texts(p.callsOf(Kind::Information)),
                 QStringList({"DONE|The whole group-wise registration is complete. Please click the 'Check "
                              "Result' button to check the results."}));
        QCOMPARE(p.count(Kind::Warning), 0);
        // One step per round, then full.
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 2);
        // Two rounds give a range from 0 to 2 and a step for each value on the way.
        QCOMPARE(steps, QList<int>({0, 1, 2}));
        QVERIFY(child<QPushButton>(&d, "pushButton_Check")->isEnabled());

        // The result lines name the fields the demons program really wrote.
        const QStringList panel = panelLines(&d);
        const QStringList inputs = qpaths(group_->headers);
        const int list = int(panel.indexOf("Warped image list."));
        QVERIFY(list >= 0);
        QCOMPARE(panel.mid(list + 1, 3), QStringList({inputs[0] + "-->na01_warped.hdr", inputs[1] + "-->na02_warped.hdr",
                                                      inputs[2] + "-->na03_warped.hdr"}));
        QCOMPARE(panel.mid(list + 4, 5), QStringList({"Deformation field list.", "", inputs[0] + "-->na01_deform.mhd",
                                                      inputs[1] + "-->na02_deform.mhd",
                                                      inputs[2] + "-->na03_deform.mhd"}));
        for (int n = 1; n <= 3; ++n) {
            QVERIFY(fs::exists(GroupMeanFieldName(n)));
            QVERIFY(fs::exists(WarpedImageName(n)));
        }
        QVERIFY(fs::exists(RoundMeanImageName(1)));

        // Check Result lists the warped headers and writes them on OK.
        for (int n = 1; n <= 3; ++n)
            fs::remove(WarpedHeaderName(n));
        QStringList shown;
        // The headers were deleted just before, so finding them again afterwards shows that Check
        // Result wrote them and not the run.
        p.answerExec(acceptAndRecord(&shown));
        click(&d, "pushButton_Check");
        QCOMPARE(shown, QStringList({"Please go through the output infomation panel for detail.",
                                     inputs[0] + "-->na01_warped.hdr", inputs[1] + "-->na02_warped.hdr",
                                     inputs[2] + "-->na03_warped.hdr"}));
        for (int n = 1; n <= 3; ++n)
            QVERIFY(fs::exists(WarpedHeaderName(n)));

        // The engine's counter carries on across runs; the bar follows it.
        steps.clear();
        lightDemons(&d, 1);
        p.answerExec(QDialog::Accepted);
        QCOMPARE(d.Run(), 1);
        // The first run left the counter at 2, so one more round gives the range 2 to 3 instead of
        // 0 to 1.
        QCOMPARE(bar->minimum(), 2);
        QCOMPARE(bar->maximum(), 3);
        QCOMPARE(steps.first(), 2);
        QCOMPARE(steps.last(), 3);
        QVERIFY(p.unscripted().isEmpty());
    }

    // NIfTI subjects are prepared as grey values into the working directory's
    // "prepared" folder when the run starts; nothing is asked about labels.
    void niftiSubjectsArePreparedAtRun()
    {
        ScriptedPrompts p;
        GroupMean_GUI d;
        d.setToolLocations(BundledTools());
        lightDemons(&d, 1);
        SubjectShape shape;
        shape.Z = 16;
        // Relative to the run folder, as are the paths handed to the dialog below. The result list
        // is expected to repeat them in that form.
        fs::create_directories("data");
        WriteNiftiSubject("data/s1.nii.gz", shape);
        // Shifting the second subject gives the run two heads that differ. It is also saved
        // uncompressed, so both .nii.gz and .nii are covered.
        shape.shiftX = 1.5f;
        WriteNiftiSubject("data/s2.nii", shape);
        add(p, d, {"data/s1.nii.gz", "data/s2.nii"});
        p.answerExec(QDialog::Accepted);
        QCOMPARE(d.Run(), 1);
        QCOMPARE(p.count(Kind::GetItem), 0);
        QCOMPARE(p.count(Kind::Warning), 0);
        for (const char *name : {"s1.hdr", "s1.img", "s2.hdr", "s2.img", "prepare.json"})
            QVERIFY2(fs::exists(fs::path("prepared") / name), name);
        QVERIFY(fs::exists(WarpedImageName(2)));
        QVERIFY(panelLines(&d).contains("data/s2.nii-->na02_warped.hdr"));
    }

    // The run with the most files (aligned images, the tree's, the profile)
    // into an output folder chosen elsewhere: all of them land there, none in
    // the working directory.
    void sharpRunAlongTheTreeAfterAlignment()
    {
        ScriptedPrompts p;
        GroupMean_GUI d;
        d.setToolLocations(BundledTools());
        lightDemons(&d, 1);
        click(&d, "radioButton_Sharp");
        click(&d, "checkBox_MST");
        click(&d, "checkBox_LinearReg");
        add(p, d, qpaths(group_->headers));
        const fs::path out = group_->dir.path() / "out";
        // Nothing in the test creates this folder; the dialog has to see to that. As with Add, the
        // answer is queued before the button opens the chooser.
        p.answerExistingDirectory(QString::fromStdString(out.string()));
        click(&d, "pushButton_OutputFolder");
        p.answerExec(QDialog::Accepted);
        QCOMPARE(d.Run(), 1);
        QCOMPARE(p.count(Kind::Information), 1);
        // The alignment warning, then the run; no tool failed.
        QCOMPARE(p.count(Kind::Warning), 1);
        // The engine read the aligned images: the warped headers are copies of the first one's.
        const QStringList panel = panelLines(&d);
        QVERIFY(panel.contains("Start to perform group-wise registration by sharp mean..."));
        QVERIFY(panel.contains("Pairwise registration with MST."));
        for (int n = 1; n <= 3; ++n)
            QVERIFY(fs::exists(out / GroupMeanAlignedName(n)));
        // Compared byte by byte, since a header of the original subject could look the same at a
        // glance.
        QVERIFY(ReadBytes((out / WarpedHeaderName(1)).string()) == ReadBytes((out / GroupMeanAlignedName(1)).string()));
        QVERIFY(fs::exists(out / kSharpMeanProfileName));
        QVERIFY(fs::exists(out / TreeHeaderName(4)));
        QVERIFY(fs::exists(out / "run.json"));
        QVERIFY(fs::is_empty(fs::current_path()));
    }

    void aFailedClosingRoundEndsTheRunWithAWarning()
    {
        // The field composer fails; the direct round of the sharp mean does
        // not need it, its closing round along the tree does, and its failure
        // ends the run: no result of a failed tool passes for a finished run.
        const TempDir tools;
        // The two other tools are links to the real ones, so the direct round works and the
        // failure can only come from the composer.
        for (const char *tool : {"DemonsRegistration", "MhaToRaw"})
            fs::create_symlink(fs::path(ORVANE_TOOLS_DIR) / tool, tools.path() / tool);
        const fs::path composer = tools.path() / "FieldComposer";
        std::ofstream(composer) << "#!/bin/sh\nexit 3\n";
        // The script needs the execute permission to be started. The stream above was a temporary
        // and is closed by now, so its text is already on disk.
        fs::permissions(composer, fs::perms::owner_all);

        ScriptedPrompts p;
        GroupMean_GUI d;
        d.setToolLocations(ToolLocations{"", tools.path().string()});
        lightDemons(&d, 1);
        click(&d, "radioButton_Sharp");
        add(p, d, qpaths(group_->headers));
        p.answerExec(QDialog::Accepted);
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Information), 0);
        QCOMPARE(p.count(Kind::Warning), 1);
        const QString warning = p.callsOf(Kind::Warning).front().text;
        // The warning has to name the stage and the tool with its exit status, here the 3 returned
        // by the script above.
        QVERIFY2(warning.contains("closing tree round") && warning.contains("FieldComposer: exited with status 3"),
                 qPrintable(warning));
        QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
        QVERIFY(!panelLines(&d).contains("Warped image list."));
    }

    void failedToolsAreReportedNotDone()
    {
        // No tools at all: the first round has no fields to work with.
        const TempDir empty;
        {
            // This part has a block of its own, so its dialog is gone and the counts start from
            // zero when the second part creates its own script.
            ScriptedPrompts p;
            GroupMean_GUI d;
            // Both locations name the empty folder, so neither can supply a tool.
            d.setToolLocations(ToolLocations{empty.path().string(), empty.path().string()});
            lightDemons(&d, 1);
            add(p, d, qpaths(group_->headers));
            p.answerExec(QDialog::Accepted);
            QCOMPARE(d.Run(), -1);
            QCOMPARE(p.count(Kind::Information), 0);
            QCOMPARE(p.count(Kind::Warning), 1);
            QVERIFY(p.callsOf(Kind::Warning).front().text.contains("DemonsRegistration"));
            QVERIFY(!child<QPushButton>(&d, "pushButton_Check")->isEnabled());
        }
        // Aligned images of an earlier run do not stand in for a failed
        // alignment, and the failed run leaves them as they were.
        for (int n = 1; n <= 3; ++n) {
            // Output names count subjects from 1 while headers counts from 0, hence n - 1.
            fs::copy_file(group_->headers[n - 1], GroupMeanAlignedName(n));
            fs::copy_file(ImagePathFromHeader(group_->headers[n - 1]), ImagePathFromHeader(GroupMeanAlignedName(n)));
        }
        // Removes a mean image if there is one and does nothing otherwise, so the check at the end
        // speaks for the second run alone.
        fs::remove_all(kGroupMeanImageName);
        ScriptedPrompts p;
        GroupMean_GUI d;
        d.setToolLocations(ToolLocations{empty.path().string(), empty.path().string()});
        click(&d, "checkBox_LinearReg");
        add(p, d, qpaths(group_->headers));
        p.answerExec(QDialog::Accepted);
        QCOMPARE(d.Run(), -1);
        QCOMPARE(p.count(Kind::Information), 0);
        const QStringList warnings = texts(p.callsOf(Kind::Warning));
        QCOMPARE(warnings.size(), 2); // the alignment notice and the failure
        QVERIFY2(warnings.last().startsWith("Warning|linear pre-registration of subject 1 (") &&
                     warnings.last().contains("flirt: command not found"),
                 qPrintable(warnings.last()));
        // The aligned images were copies of the subjects, so comparing them with the subjects
        // again shows whether the failed run touched them.
        for (int n = 1; n <= 3; ++n)
            QVERIFY(ReadBytes(ImagePathFromHeader(GroupMeanAlignedName(n))) ==
                    ReadBytes(ImagePathFromHeader(group_->headers[n - 1])));
        QVERIFY(!fs::exists(kGroupMeanImageName));
    }
};

// Supplies main() with the application object that widgets need. The .moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestGroupMeanDialog)
#include "test_groupmean_dialog.moc"
