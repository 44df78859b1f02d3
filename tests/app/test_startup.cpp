// The start-up window: its form, its pictures, and which dialog each button
// opens (driven headless through scripted prompts).
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QResource>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <memory>
#include <vector>

#include "AnalyzeFileIO.h"
#include "ContiguousVolume.h"
#include "PipelineDialogs.h"
#include "ResultsViewer.h"
#include "ScriptedPrompts.h"
#include "StartUp.h"
#include "TempDir.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <fstream>

namespace {

using Kind = ScriptedPrompts::Kind;
using Method = StartUp_GUI::GroupwiseMethod;

// These texts serve as the expected items of the prompt and also as the scripted answers, so
// StartGR() has to offer them character for character and recognise them again when one comes back
// as the choice.
const QString kGroupMeanItem = "Groupwise Registration with Group Mean Image";
const QString kFeatureItem = "Hierarchical Feature-Based Groupwise Registration";

// Marks every text it translates with its context, so a test sees both that
// a text went through translation and under which context.
class ContextMarker : public QTranslator {
public:
    // Puts the context in brackets before the source text, so "Exit" from the form becomes
    // "[MainWindow]Exit". The disambiguation and the plural count are ignored.
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        // Both arguments go into one arg() call, so a "%1" inside the source text is not replaced
        // a second time, as it would be with two chained calls.
        return QStringLiteral("[%1]%2").arg(QLatin1String(context), QString::fromUtf8(source));
    }
    // A translator without a loaded file counts as empty, and installTranslator() returns false
    // for an empty one. Saying false here makes the installation succeed.
    bool isEmpty() const override { return false; }
};

// A dialog standing in for the pipelines' dialogs; counts how many are alive.
class ProbeDialog : public QDialog {
public:
    // The name becomes the object name, by which the tests recognise in the recorded Exec calls
    // which dialog was run.
    explicit ProbeDialog(const QString &name, int seq = 0) : sequences(seq)
    {
        setObjectName(name);
        ++alive;
    }
    // Pairs with the count in the constructor, so a dialog that nobody deletes leaves the counter
    // above 0 and cleanup() reports it.
    ~ProbeDialog() override { --alive; }
    int GetSeqNum() const { return sequences; }

    int sequences;
    // Shared by all probe dialogs of the test program. It has to be back at 0 after each test
    // function, or the next one would start with a wrong count.
    static int alive;
};
int ProbeDialog::alive = 0;

// A sequence-number dialog with the usual GetSeqNum(); answers `chosen`.
struct NumberDialog : ProbeDialog {
    // Copies `chosen` at construction, so a test must set it before the window creates the dialog;
    // a later change does not reach a dialog that exists already.
    NumberDialog() : ProbeDialog("ask", chosen) {}
    // Static because the dialog is registered by its type alone: the test holds no instance on
    // which it could set the answer.
    static int chosen;
};
int NumberDialog::chosen = 1;

// Records the dialogs a factory made.
struct FactoryLog {
    // A QPointer turns null when its dialog is destroyed, while its entry stays in the vector.
    // That lets a test tell "made and destroyed" from "never made".
    std::vector<QPointer<QDialog>> made;
    // Filled by the factory written out in start4D_passesNumberToLongitudinalDialog();
    // loggingFactory() leaves it empty.
    std::vector<int> sequenceArgs;
    // Counts dialogs ever made, including destroyed ones, because their null entries are kept.
    int calls() const { return int(made.size()); }
    // Accepted dialogs are left alone by the window; the test releases them.
    void releaseSurvivors()
    {
        // Entries of dialogs the window has already destroyed are null, and deleting null does
        // nothing, so this works for rejected and accepted dialogs alike.
        for (QPointer<QDialog> &d : made)
            delete d.data();
        made.clear();
    }
};

// The log is captured by reference and must outlive the last call of the returned factory; the
// name is captured by value, so a temporary string will do.
StartUp_GUI::DialogFactory loggingFactory(FactoryLog &log, const QString &name)
{
    return [&log, name]() -> QDialog * {
        // Made without a parent, so no other object deletes it. Whoever receives the pointer
        // decides over its life, which is what the tests observe through the log.
        auto *d = new ProbeDialog(name);
        log.made.emplace_back(d);
        return d;
    };
}

// QImage compares the format as well as the pixels. Bringing both sides to ARGB32 keeps equal
// pictures from differing merely because one was loaded or painted in another format.
QImage normalised(const QImage &img)
{
    return img.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data fills the
// table for its namesake, which then runs once per row, with cleanup() after each row.
class StartUpTest : public QObject {
    Q_OBJECT

private slots:
    // Registers the pictures by hand: resources that sit in a static library are not registered by
    // themselves, and every ":/images/..." path would then fail to load.
    void initTestCase() { Q_INIT_RESOURCE(Tamarind_GUI); }
    // Runs after the test function has returned, when its local window is already gone, so a count
    // other than 0 means a probe dialog that neither the window nor the test deleted.
    void cleanup() { QCOMPARE(ProbeDialog::alive, 0); }

    void metaObject_hasClassNameBaseAndSlotsInOrder();
    void form_widgets_data();
    void form_widgets();
    void form_windowAndBars();
    void form_textsTranslatedWithFormContext();
    void window_cannotBeResized();
    void constructor_setsIconsStylesAndBackground();
    void resources_allPicturesLoad_data();
    void resources_allPicturesLoad();

    void startGR_asksWithTitleLabelAndItems();
    void startGR_cancelOrEmptyOpensNothing_data();
    void startGR_cancelOrEmptyOpensNothing();
    void startGR_choiceRunsMatchingDialog_data();
    void startGR_choiceRunsMatchingDialog();
    void startGR_withoutRegisteredDialogOpensNothing_data();
    void startGR_withoutRegisteredDialogOpensNothing();

    void start4D_cancelOpensNoLongitudinalDialog();
    void start4D_passesNumberToLongitudinalDialog_data();
    void start4D_passesNumberToLongitudinalDialog();
    void start4D_withoutRegisteredDialogsAsksNothing();

    void registeredPipelines_choiceRunsItsDialog_data();
    void registeredPipelines_choiceRunsItsDialog();

    void buttons_areConnectedToSlots();
    void viewResults_asksForARunFolderAndOpensTheViewer();
    void exitMain_closesWindowAndEndsEventLoop();
};

// Reads the class through its meta-object, the table that string-based connections and invocations
// use, so renaming or reordering a slot shows up here even when everything still compiles.
void StartUpTest::metaObject_hasClassNameBaseAndSlotsInOrder()
{
    const QMetaObject *mo = &StartUp_GUI::staticMetaObject;
    QCOMPARE(QString(mo->className()), QString("StartUp_GUI"));
    QCOMPARE(mo->superClass(), &QMainWindow::staticMetaObject);

    struct Expected {
        const char *signature;
        const char *returnType;
    };
    const Expected expected[] = {{"StartGR()", "bool"}, {"Start4D()", "bool"}, {"ExitMain()", "void"}};
    // The total minus the offset leaves the methods the class itself declares. A fourth signal,
    // slot or invokable method fails here; ViewResults(), which a later test calls directly, is
    // thus not among them.
    QCOMPARE(mo->methodCount() - mo->methodOffset(), 3);
    for (int i = 0; i < 3; ++i) {
        // Indexes below methodOffset() belong to the base classes, so the class's own slot i is
        // found at offset + i.
        const QMetaMethod m = mo->method(mo->methodOffset() + i);
        QCOMPARE(m.methodSignature(), QByteArray(expected[i].signature));
        QCOMPARE(QByteArray(m.typeName()), QByteArray(expected[i].returnType));
        QCOMPARE(m.methodType(), QMetaMethod::Slot);
        QCOMPARE(m.access(), QMetaMethod::Public);
    }
}

// One row per widget. A picture button leaves the "buttonOf" column empty and a label leaves its
// size invalid, because form_widgets() reads each of these columns only for the matching kind. The
// trailing spaces in two label texts are part of the expectation.
void StartUpTest::form_widgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QSize>("size"); // fixed size of a picture button (labels: their text's)
    QTest::addColumn<QString>("buttonOf"); // a label: the button it names
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("text");

    QTest::newRow("GR button") << "pushButton_GR" << "QPushButton" << QSize(110, 110) << "" << 11 << true << "";
    QTest::newRow("4D button") << "pushButton_4D" << "QPushButton" << QSize(110, 110) << "" << 11 << true << "";
    QTest::newRow("exit button") << "pushButton_Exit" << "QPushButton" << QSize(25, 25) << "" << 12 << false << "";
    QTest::newRow("label") << "label" << "QLabel" << QSize() << "pushButton_GR" << 12 << true
                           << "Groupwise Registration ";
    QTest::newRow("label_2") << "label_2" << "QLabel" << QSize() << "pushButton_4D" << 12 << true
                             << "Longitudinal Registration ";
    QTest::newRow("label_3") << "label_3" << "QLabel" << QSize() << "pushButton_Exit" << 12 << true << "Exit";
}

// The widgets are laid out: the picture buttons keep their sizes, each label
// stands under (Exit: beside) its button with room for its whole text.
void StartUpTest::form_widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QSize, size);
    QFETCH(QString, buttonOf);
    QFETCH(int, pointSize);
    QFETCH(bool, bold);
    QFETCH(QString, text);

    StartUp_GUI window;
    window.show();
    // The layout gives the widgets their final places when the window is shown, so geometry read
    // before this wait could still be provisional.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QWidget *central = window.findChild<QWidget *>("centralwidget");
    QVERIFY(central);
    QWidget *w = window.findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(QString(w->metaObject()->className()), className);
    // The parent matters for the next check too: geometry() is relative to the parent, so it can
    // be compared with the central widget's own rect only if that widget is the parent.
    QCOMPARE(w->parentWidget(), central);
    QVERIFY(central->rect().contains(w->geometry()));
    QCOMPARE(w->font().pointSize(), pointSize);
    QCOMPARE(w->font().bold(), bold);
    QCOMPARE(w->font().italic(), false);
    // The kind of widget picks the checks: a button is held to an exact size, a label to its place
    // beside its button.
    if (auto *button = qobject_cast<QPushButton *>(w)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(w->size(), size);
    } else {
        auto *label = qobject_cast<QLabel *>(w);
        QCOMPARE(label->text(), text);
        // A label narrower than its size hint would cut off its text, for instance with a wider
        // font.
        QVERIFY(label->width() >= label->sizeHint().width());
        // The button and the label share the central widget as parent, so their coordinates can be
        // compared directly.
        const QRect b = window.findChild<QWidget *>(buttonOf)->geometry();
        if (name == "label_3") {
            // QRect::right() is left + width - 1: a button at x = 500 with width 25 ends at 524,
            // and a label starting there or further right passes.
            QVERIFY(label->x() >= b.right());
            QVERIFY(label->geometry().center().y() - b.center().y() <= 2);
        } else {
            QVERIFY(label->y() >= b.bottom());
            // Centres are whole pixels and are rounded for even widths, hence a tolerance of 2
            // instead of equality.
            QVERIFY(qAbs(label->geometry().center().x() - b.center().x()) <= 2);
        }
    }
}

// The window is not shown here, so these are the values the constructor leaves behind, before a
// layout pass or a window manager can change them.
void StartUpTest::form_windowAndBars()
{
    StartUp_GUI window;
    Ui_MainWindow &ui = window.form();
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.windowTitle(), QString("Welcome to ORVANE"));
    QCOMPARE(window.size(), QSize(600, 300));
    QCOMPARE(window.minimumSize(), QSize(600, 300));
    // Size, minimum and maximum agree, which is what fixes the window's size;
    // window_cannotBeResized() checks the effect.
    QCOMPARE(window.maximumSize(), QSize(600, 300));
    QVERIFY(window.parentWidget() == nullptr);

    QCOMPARE(window.centralWidget(), ui.centralwidget);
    QCOMPARE(ui.centralwidget->objectName(), QString("centralwidget"));

    QCOMPARE(window.menuBar(), ui.menubar);
    QCOMPARE(ui.menubar->objectName(), QString("menubar"));
    QCOMPARE(ui.menubar->geometry(), QRect(0, 0, 600, 23));
    // The menu bar holds one menu, File, with View results... (the results of any earlier run).
    QCOMPARE(ui.menubar->actions().size(), 1);
    // An action in the menu bar has a menu only if it opens one; a plain action would give null
    // and fail the next check.
    QMenu *file = ui.menubar->actions().front()->menu();
    QVERIFY(file);
    QCOMPARE(file->objectName(), QString("menu_File"));
    QCOMPARE(file->title(), QString("&File"));
    QCOMPARE(file->actions().size(), 1);
    QCOMPARE(file->actions().front()->objectName(), QString("action_ViewResults"));
    QCOMPARE(file->actions().front()->text(), QString("&View results..."));

    QCOMPARE(window.statusBar(), ui.statusbar);
    QCOMPARE(ui.statusbar->objectName(), QString("statusbar"));

    // Exactly the form's widgets: three buttons, three labels.
    QCOMPARE(ui.centralwidget->findChildren<QPushButton *>().size(), 3);
    // findChildren() searches all levels below the central widget, so a widget nested in a
    // container would be counted as well.
    QCOMPARE(ui.centralwidget->findChildren<QLabel *>().size(), 3);
}

// The marker has to be installed before the window is built, because the texts are set during
// construction.
void StartUpTest::form_textsTranslatedWithFormContext()
{
    ContextMarker marker;
    QVERIFY(QCoreApplication::installTranslator(&marker));
    StartUp_GUI window;
    Ui_MainWindow &ui = window.form();
    // Taken out before the comparisons: what still carries the mark below got it while the window
    // was being built.
    QCoreApplication::removeTranslator(&marker);

    QCOMPARE(window.windowTitle(), QString("[MainWindow]Welcome to ORVANE"));
    QCOMPARE(ui.label->text(), QString("[MainWindow]Groupwise Registration "));
    QCOMPARE(ui.label_2->text(), QString("[MainWindow]Longitudinal Registration "));
    QCOMPARE(ui.label_3->text(), QString("[MainWindow]Exit"));
    // An empty text sent through translation would come back as "[MainWindow]", so an empty result
    // shows that the button's text was not translated at all.
    QVERIFY(ui.pushButton_GR->text().isEmpty());
}

// Tries a larger size, a smaller one and one that is off by a single pixel; resize() clamps each
// of them to the equal minimum and maximum.
void StartUpTest::window_cannotBeResized()
{
    StartUp_GUI window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (QSize attempt : {QSize(800, 500), QSize(300, 150), QSize(600, 301)}) {
        window.resize(attempt);
        QCOMPARE(window.size(), QSize(600, 300));
    }
    QCOMPARE(window.minimumSize(), window.maximumSize());
}

// Compares the pictures pixel by pixel and not only for presence, so two swapped icons are
// noticed.
void StartUpTest::constructor_setsIconsStylesAndBackground()
{
    StartUp_GUI window;
    Ui_MainWindow &ui = window.form();

    struct Case {
        QPushButton *button;
        const char *picture;
        QSize size;
        // The Exit button's row has an empty style: it must not carry the colours of the two
        // picture buttons.
        QString style;
    };
    const QString style = "color:white; background-color: white";
    const Case cases[] = {{ui.pushButton_GR, ":/images/G.png", QSize(100, 100), style},
                          {ui.pushButton_4D, ":/images/L.png", QSize(100, 100), style},
                          {ui.pushButton_Exit, ":/images/exit.png", QSize(30, 30), QString()}};
    for (const Case &c : cases) {
        QVERIFY2(!c.button->icon().isNull(), c.picture);
        QCOMPARE(c.button->iconSize(), c.size);
        QCOMPARE(c.button->styleSheet(), c.style);
        // The icon shows the intended picture.
        const QPixmap expected(c.picture);
        QVERIFY(!expected.isNull());
        // Asking for the picture's own size makes the icon return it unscaled. At the smaller icon
        // size it would be resampled and the comparison could not be exact.
        const QImage shown = c.button->icon().pixmap(expected.size()).toImage();
        QCOMPARE(normalised(shown), normalised(expected.toImage()));
    }

    const QImage background = normalised(QPixmap(":/images/background.png").toImage());
    QVERIFY(!background.isNull());
    // A palette holds one brush per colour group. If only the active one were set, the background
    // would vanish as soon as the window lost the focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QBrush brush = window.palette().brush(group, QPalette::Window);
        QCOMPARE(brush.style(), Qt::TexturePattern);
        QCOMPARE(normalised(brush.texture().toImage()), background);
    }
}

// The list also covers pictures that the constructor test does not look at, such as top.jpg, which
// needs a JPEG decoder at run time.
void StartUpTest::resources_allPicturesLoad_data()
{
    QTest::addColumn<QString>("path");
    for (const char *name : {"G.png", "L.png", "Long.png", "Group.png", "background.png", "top.jpg", "exit.png"})
        QTest::newRow(name) << QString(":/images/") + name;
}

void StartUpTest::resources_allPicturesLoad()
{
    QFETCH(QString, path);
    // Separates two causes of failure: an invalid resource is not registered under this path,
    // while a null pixmap below means its data could not be decoded.
    QVERIFY(QResource(path).isValid());
    const QPixmap pixmap(path);
    QVERIFY2(!pixmap.isNull(), qPrintable(path));
    // Turns away a tiny dummy picture that would load without an error.
    QVERIFY(pixmap.width() >= 16 && pixmap.height() >= 16);
}

void StartUpTest::startGR_asksWithTitleLabelAndItems()
{
    ScriptedPrompts prompts;
    // The answer is queued before the call, because StartGR() returns only after its prompt has
    // been answered.
    prompts.cancelItem();
    StartUp_GUI window;
    QCOMPARE(window.StartGR(), false);

    QCOMPARE(prompts.count(Kind::GetItem), 1);
    const ScriptedPrompts::Call call = prompts.callsOf(Kind::GetItem).front();
    QCOMPARE(call.parent, &window);
    QCOMPARE(call.title, QString("Groupwise method type"));
    QCOMPARE(call.text, QString("Select a groupwise method:"));
    QCOMPARE(call.items, QStringList({kGroupMeanItem, kFeatureItem}));
    // Together with the item order this preselects the group mean method, so confirming the prompt
    // untouched chooses that one.
    QCOMPARE(call.current, 0);
    QCOMPARE(call.editable, false);

    // The items pass through translation.
    ContextMarker marker;
    // Installed after the window was built: the marks below show that the items are translated at
    // each call of StartGR(), not once in the constructor.
    QVERIFY(QCoreApplication::installTranslator(&marker));
    prompts.cancelItem();
    window.StartGR();
    QCoreApplication::removeTranslator(&marker);
    // The first prompt is recorded as well, so the translated items are in the last call, not in
    // the front one.
    const QStringList items = prompts.callsOf(Kind::GetItem).back().items;
    QCOMPARE(items.size(), 2);
    // Checks for the closing bracket and the source text only, which leaves the name of the
    // translation context open.
    QVERIFY(items.at(0).endsWith("]" + kGroupMeanItem));
    QVERIFY(items.at(1).endsWith("]" + kFeatureItem));
    QVERIFY(prompts.unscripted().isEmpty());
}

void StartUpTest::startGR_cancelOrEmptyOpensNothing_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancelled") << true;
    QTest::newRow("empty text") << false;
}

// A confirmed prompt with an empty text must end like a cancelled one, although the prompt itself
// reports success.
void StartUpTest::startGR_cancelOrEmptyOpensNothing()
{
    QFETCH(bool, cancel);
    ScriptedPrompts prompts;
    if (cancel)
        prompts.cancelItem();
    else
        prompts.answerItem(QString());

    FactoryLog log;
    StartUp_GUI window;
    // Both methods get a dialog, so a false result can come only from the answer and not from a
    // method without a factory.
    window.setGroupwiseDialogFactory(Method::GroupMean, loggingFactory(log, "mean"));
    window.setGroupwiseDialogFactory(Method::HierarchicalFeatureBased, loggingFactory(log, "feature"));

    QCOMPARE(window.StartGR(), false);
    QCOMPARE(log.calls(), 0);
    QCOMPARE(prompts.count(Kind::Exec), 0);
    QVERIFY(prompts.unscripted().isEmpty());
}

// Each method is paired with each result, because the result decides whether the dialog is
// destroyed, and that must hold for both.
void StartUpTest::startGR_choiceRunsMatchingDialog_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<int>("result");
    QTest::newRow("feature-based, rejected") << kFeatureItem << "feature" << int(QDialog::Rejected);
    QTest::newRow("feature-based, accepted") << kFeatureItem << "feature" << int(QDialog::Accepted);
    QTest::newRow("group mean, rejected") << kGroupMeanItem << "mean" << int(QDialog::Rejected);
    QTest::newRow("group mean, accepted") << kGroupMeanItem << "mean" << int(QDialog::Accepted);
}

void StartUpTest::startGR_choiceRunsMatchingDialog()
{
    QFETCH(QString, choice);
    QFETCH(QString, dialog);
    QFETCH(int, result);

    ScriptedPrompts prompts;
    prompts.answerItem(choice);
    // Starts as an address that is neither null nor a dialog. If the handler never ran, the value
    // would stay 1 and differ both from the recorded dialog and from the null that stands for "had
    // a parent".
    QDialog *seenParentless = reinterpret_cast<QDialog *>(1);
    prompts.answerExec([&](QDialog *d) {
        seenParentless = d->parent() == nullptr ? d : nullptr;
        // The handler's return value becomes the result of running the dialog, so one lambda
        // serves the accepted and the rejected rows.
        return result;
    });

    // Separate logs per method show which factory was called, not just that one was.
    FactoryLog meanLog, featureLog;
    StartUp_GUI window;
    window.setGroupwiseDialogFactory(Method::GroupMean, loggingFactory(meanLog, "mean"));
    window.setGroupwiseDialogFactory(Method::HierarchicalFeatureBased, loggingFactory(featureLog, "feature"));

    // True means that a dialog was run. A rejected dialog gives true as well, so the result must
    // not be read as acceptance.
    QCOMPARE(window.StartGR(), true);

    FactoryLog &used = dialog == "mean" ? meanLog : featureLog;
    FactoryLog &unused = dialog == "mean" ? featureLog : meanLog;
    QCOMPARE(used.calls(), 1);
    QCOMPARE(unused.calls(), 0);

    QCOMPARE(prompts.count(Kind::Exec), 1);
    const ScriptedPrompts::Call run = prompts.callsOf(Kind::Exec).front();
    QCOMPARE(run.dialogObjectName, dialog);
    // Compares addresses without following them, since a rejected dialog no longer exists at this
    // point.
    QCOMPARE(seenParentless, run.dialog);

    // A rejected dialog is destroyed; an accepted one is left to itself.
    if (result == QDialog::Rejected)
        QVERIFY(used.made.front().isNull());
    else
        QVERIFY(!used.made.front().isNull());
    // After an accepted run the dialog still lives and would fail cleanup(); after a rejected one
    // there is nothing left to delete.
    used.releaseSurvivors();
    QVERIFY(prompts.unscripted().isEmpty());
}

void StartUpTest::startGR_withoutRegisteredDialogOpensNothing_data()
{
    QTest::addColumn<QString>("choice");
    QTest::newRow("feature-based") << kFeatureItem;
    QTest::newRow("group mean") << kGroupMeanItem;
}

void StartUpTest::startGR_withoutRegisteredDialogOpensNothing()
{
    QFETCH(QString, choice);
    ScriptedPrompts prompts;
    prompts.answerItem(choice);

    // Only the other method's dialog is known; it must not stand in.
    FactoryLog other;
    StartUp_GUI window;
    // For the choice "feature-based" only the group mean dialog is registered, and the other way
    // round, so any dialog that opens here is the wrong one.
    window.setGroupwiseDialogFactory(choice == kFeatureItem ? Method::GroupMean : Method::HierarchicalFeatureBased,
                                     loggingFactory(other, "other"));

    QCOMPARE(window.StartGR(), false);
    QCOMPARE(other.calls(), 0);
    QCOMPARE(prompts.count(Kind::Exec), 0);
    // The user is told, rather than left with nothing happening.
    QCOMPARE(prompts.count(Kind::Information), 1);
    const ScriptedPrompts::Call told = prompts.callsOf(Kind::Information).front();
    QCOMPARE(told.title, QString("Not available"));
    QCOMPARE(told.text, "\"" + choice + "\" is not available in this version.");

    // And with nothing registered at all.
    StartUp_GUI bare;
    prompts.answerItem(choice);
    QCOMPARE(bare.StartGR(), false);
    QCOMPARE(prompts.count(Kind::Exec), 0);
    // The prompts record across both windows: one message from the first and one from the bare
    // window make 2.
    QCOMPARE(prompts.count(Kind::Information), 2);
    QVERIFY(prompts.unscripted().isEmpty());
}

void StartUpTest::start4D_cancelOpensNoLongitudinalDialog()
{
    ScriptedPrompts prompts;
    prompts.answerExec(QDialog::Rejected);

    FactoryLog askLog;
    // Two counters, because a cancelled question must stop the sequence at two places: its number
    // is not read, and the longitudinal dialog is not made.
    int reads = 0, longCalls = 0;
    StartUp_GUI window;
    // The question is registered as a pair: one function makes the dialog, the other reads the
    // number from it after it was accepted.
    window.setSequenceNumberDialogFactory(loggingFactory(askLog, "ask"), [&](QDialog *) {
        ++reads;
        return 2;
    });
    window.setLongitudinalDialogFactory([&](int) -> QDialog * {
        ++longCalls;
        return new ProbeDialog("long");
    });

    QCOMPARE(window.Start4D(), false);
    QCOMPARE(askLog.calls(), 1);
    QCOMPARE(prompts.count(Kind::Exec), 1);
    QCOMPARE(prompts.callsOf(Kind::Exec).front().dialogObjectName, QString("ask"));
    QVERIFY(askLog.made.front().isNull());  // the rejected question is destroyed
    QCOMPARE(reads, 0);
    QCOMPARE(longCalls, 0);
    QVERIFY(prompts.unscripted().isEmpty());
}

void StartUpTest::start4D_passesNumberToLongitudinalDialog_data()
{
    QTest::addColumn<int>("sequences");
    QTest::addColumn<int>("result");
    QTest::newRow("1 sequence, rejected") << 1 << int(QDialog::Rejected);
    QTest::newRow("3 sequences, accepted") << 3 << int(QDialog::Accepted);
    QTest::newRow("10 sequences, rejected") << 10 << int(QDialog::Rejected);
}

// Follows one number through the whole chain: the question is accepted, its number is read, and
// the longitudinal factory receives it as its argument.
void StartUpTest::start4D_passesNumberToLongitudinalDialog()
{
    QFETCH(int, sequences);
    QFETCH(int, result);

    ScriptedPrompts prompts;
    // Answers are used in the order they are queued, so swapping these two lines would give the
    // question the result meant for the second dialog.
    prompts.answerExec(QDialog::Accepted);  // the number question
    prompts.answerExec(result);             // the longitudinal dialog

    // The number dialog class is registered through the template shortcut.
    NumberDialog::chosen = sequences;

    FactoryLog longLog;
    StartUp_GUI window;
    window.setSequenceNumberDialog<NumberDialog>();
    window.setLongitudinalDialogFactory([&](int s) -> QDialog * {
        longLog.sequenceArgs.push_back(s);
        auto *d = new ProbeDialog("long");
        longLog.made.emplace_back(d);
        return d;
    });

    QCOMPARE(window.Start4D(), true);
    QCOMPARE(prompts.count(Kind::Exec), 2);
    const auto runs = prompts.callsOf(Kind::Exec);
    QCOMPARE(runs[0].dialogObjectName, QString("ask"));
    QCOMPARE(runs[1].dialogObjectName, QString("long"));
    // The braces make a vector with one element holding the number, so this checks the value and
    // also that the factory was called exactly once.
    QCOMPARE(longLog.sequenceArgs, std::vector<int>{sequences});
    // The question is gone after its number was read.
    QCOMPARE(ProbeDialog::alive, result == QDialog::Accepted ? 1 : 0);
    // The accepted question above is destroyed once its number is known, while an accepted
    // longitudinal dialog survives; only its rejection destroys it.
    QCOMPARE(longLog.made.front().isNull(), result == QDialog::Rejected);
    longLog.releaseSurvivors();
    QVERIFY(prompts.unscripted().isEmpty());
}

void StartUpTest::start4D_withoutRegisteredDialogsAsksNothing()
{
    ScriptedPrompts prompts;
    StartUp_GUI window;
    QCOMPARE(window.Start4D(), false);

    // A number question alone is not asked: nothing could use the answer.
    FactoryLog askLog;
    // The second half registers the question but no longitudinal dialog, which must keep the
    // question from even being created.
    window.setSequenceNumberDialogFactory(loggingFactory(askLog, "ask"), [](QDialog *) { return 1; });
    QCOMPARE(window.Start4D(), false);
    QCOMPARE(askLog.calls(), 0);
    QVERIFY(prompts.calls().empty());
}

void StartUpTest::registeredPipelines_choiceRunsItsDialog_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("objectName");
    QTest::newRow("feature-based") << kFeatureItem << "Tamarind_GUI" << "DialogGR";
    QTest::newRow("group mean") << kGroupMeanItem << "GroupMean_GUI" << "DialogSharp";
}

void StartUpTest::registeredPipelines_choiceRunsItsDialog()
{
    // The program's own wiring: each choice runs its dialog, modally and
    // without parent; a rejected one is destroyed, an accepted one is left alone.
    QFETCH(QString, choice);
    QFETCH(QString, className);
    QFETCH(QString, objectName);
    ScriptedPrompts prompts;
    StartUp_GUI window;
    RegisterPipelineDialogs(window);

    QPointer<QDialog> ran;
    bool parentless = false;
    prompts.answerItem(choice);
    // Everything about the dialog is noted while it runs, because after a rejection it is gone
    // before StartGR() returns.
    prompts.answerExec([&](QDialog *d) {
        ran = d;
        parentless = d->parent() == nullptr;
        return int(QDialog::Rejected);
    });
    // The same window is used for both runs, so the registered factory has to make a new dialog
    // each time.
    QCOMPARE(window.StartGR(), true);
    QCOMPARE(prompts.count(Kind::Exec), 1);
    QCOMPARE(prompts.callsOf(Kind::Exec).front().dialogClassName, className);
    QCOMPARE(prompts.callsOf(Kind::Exec).front().dialogObjectName, objectName);
    QVERIFY(parentless);
    QVERIFY(ran.isNull());

    prompts.answerItem(choice);
    prompts.answerExec([&](QDialog *d) {
        ran = d;
        return int(QDialog::Accepted);
    });
    QCOMPARE(window.StartGR(), true);
    QVERIFY(!ran.isNull());
    // The accepted dialog belongs to nobody now. As it is not a ProbeDialog, cleanup() would not
    // notice if it were left alive.
    delete ran.data();
    QVERIFY(prompts.unscripted().isEmpty());
}

// Clicks the real buttons instead of calling the slots, so a missing or crossed connection fails
// even though the slots themselves work.
void StartUpTest::buttons_areConnectedToSlots()
{
    ScriptedPrompts prompts;
    FactoryLog askLog;
    StartUp_GUI window;
    window.setSequenceNumberDialogFactory(loggingFactory(askLog, "ask"), [](QDialog *) { return 1; });
    window.setLongitudinalDialogFactory([](int) -> QDialog * { return new ProbeDialog("long"); });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    prompts.cancelItem();
    QTest::mouseClick(window.form().pushButton_GR, Qt::LeftButton);
    QCOMPARE(prompts.count(Kind::GetItem), 1);
    QCOMPARE(prompts.count(Kind::Exec), 0);

    prompts.answerExec(QDialog::Rejected);
    QTest::mouseClick(window.form().pushButton_4D, Qt::LeftButton);
    QCOMPARE(askLog.calls(), 1);
    QCOMPARE(prompts.count(Kind::Exec), 1);
    // The counts add up over the test: a GetItem count still at 1 shows that the 4D button did not
    // also start the groupwise prompt.
    QCOMPARE(prompts.count(Kind::GetItem), 1);

    QVERIFY(window.isVisible());
    QTest::mouseClick(window.form().pushButton_Exit, Qt::LeftButton);
    QVERIFY(!window.isVisible());
    QVERIFY(prompts.unscripted().isEmpty());
}

void StartUpTest::exitMain_closesWindowAndEndsEventLoop()
{
    // As in the program: the window is the only one, the event loop runs,
    // and the exit button's slot closes the window.
    auto window = std::make_unique<StartUp_GUI>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Has to exist before the loop starts, or the signal that ends the loop would go unrecorded.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    bool stuck = false;
    // A zero timer fires once the event loop is running. Closing the window before exec() would
    // not end the loop, because there would be no loop yet to quit.
    QTimer::singleShot(0, window.get(), &StartUp_GUI::ExitMain);
    // Only a guard against hanging the suite if the loop never ends.
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 99 differs from the 0 of a normal quit, so a hang shows both in `stuck` and in the
    // code.
    connect(&guard, &QTimer::timeout, qApp, [&stuck] {
        stuck = true;
        QCoreApplication::exit(99);
    });
    guard.start(10000);
    const int code = QCoreApplication::exec();
    guard.stop();
    QVERIFY(!stuck);
    QCOMPARE(code, 0);
    QVERIFY(!window->isVisible());
    QCOMPARE(lastClosed.count(), 1);
}

// View results... asks for a folder through the prompt seam: cancelled, it
// opens nothing; a folder without a run's record gets a warning; the folder
// of a finished run opens the viewer as a window of the start window.
void StartUpTest::viewResults_asksForARunFolderAndOpensTheViewer()
{
    TempDir dir;
    const int N = 8;
    ContiguousVolume<unsigned char> v(N, N, N);
    // Inside the block x, y = 2..5 the grey value changes along all axes: voxel (2, 2, 2) has sum
    // 6, divisible by 3, and gets 150; (2, 2, 3) has sum 7 and gets 250. Outside it is 0.
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x)
            for (int y = 0; y < N; ++y)
                v.at(x, y, z) = (x > 1 && x < 6 && y > 1 && y < 6) ? ((x + y + z) % 3 ? 250 : 150) : 0;
    WriteAnalyzeVolume(dir.file("input.hdr"), v.rows(), N, N, N, 1, 1, 1);
    WriteAnalyzeVolume(dir.file("na01_warped.hdr"), v.rows(), N, N, N, 1, 1, 1);
    // The stream is a temporary that closes at the end of the statement, so the record is complete
    // on disk before the viewer reads it. It names the images relative to the folder.
    std::ofstream(dir.file("run.json"))
        << R"({"format": "orvane-run", "status": "complete", "pipeline": "groupwise", "subjects": [)"
        << R"({"number": 1, "header": "input.hdr", "outputs": {"warped_header": "na01_warped.hdr"}}]})";
    const QString runFolder = QString::fromStdString(dir.path().string());
    const QString noRun = QString::fromStdString((dir.path() / "empty").string());
    QDir().mkpath(noRun);

    StartUp_GUI window;
    ScriptedPrompts p;
    QAction *action = window.findChild<QAction *>("action_ViewResults");
    QVERIFY(action);
    // No answer is queued for this first prompt, and the prompt then counts as cancelled.
    action->trigger(); // cancelled
    QCOMPARE(p.count(Kind::ExistingDirectory), 1);
    QCOMPARE(p.callsOf(Kind::ExistingDirectory).back().title, QString("Open the folder of a finished run"));
    QVERIFY(!window.findChild<ResultsViewer *>());

    p.answerExistingDirectory(noRun);
    // Called directly to see the return value, which triggering the menu action would swallow.
    QVERIFY(!window.ViewResults());
    QCOMPARE(p.count(Kind::Warning), 1);
    QVERIFY(p.callsOf(Kind::Warning).back().text.contains("holds no record of a run"));
    QVERIFY(!window.findChild<ResultsViewer *>());

    p.answerExistingDirectory(runFolder);
    action->trigger();
    // findChild() looks only among the window's descendants, so finding the viewer also proves
    // that the start window is its parent.
    auto *viewer = window.findChild<ResultsViewer *>();
    QVERIFY(viewer && viewer->isVisible() && viewer->isOpen());
    QCOMPARE(viewer->run().pipeline(), QString("groupwise"));
    QCOMPARE(viewer->canvas()->panels().size(), size_t(4)); // mean and subject, before and after
    // Still the one warning from the folder without a record; opening the finished run added none.
    QCOMPARE(p.count(Kind::Warning), 1);
    // As a child the viewer would go with the window. Here it goes earlier, while the prompts,
    // which are declared after the window and so destroyed before it, still exist.
    delete viewer;
}

// Supplies main() with the application object the widgets need. The .moc file is included below
// because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(StartUpTest)
#include "test_startup.moc"
