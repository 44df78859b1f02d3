// Every window of the workbench at the default font and at a font half as
// large again: no text of a label, button, check box or group box is cut off
// (each is given at least the size its text needs, inside its parents and the
// window), the window keeps its size at the default font and stays fixed;
// the file lists show the file name of a long path and give the whole path
// as a tooltip. With ORVANE_LAYOUT_SHOTS=DIR every window is also saved as
// DIR/<window>-<font>.png, for looking at.
#include "Dlg_Check.h"
#include "GroupFixtures.h"
#include "ScriptedPrompts.h"
#include "DialogTestHelpers.h"
#include "StartUp.h"
#include "TempDir.h"
#include "groupmean_gui.h"
#include "inputsubjectnumdiag.h"
#include "long_gui.h"
#include "tamarind_gui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <functional>
#include <memory>

namespace {

struct WindowCase {
    const char *name;
    QSize designed; // the form's size
    bool widerAtDefault; // its text needs more than the form's width at the default font
    std::function<QWidget *()> make;
};

std::vector<WindowCase> Windows()
{
    return {
        {"start", QSize(600, 300), false, [] { return new StartUp_GUI; }},
        {"groupwise", QSize(787, 699), false, [] { return new Tamarind_GUI; }},
        {"groupmean", QSize(780, 670), false, [] { return new GroupMean_GUI; }},
        {"longitudinal", QSize(916, 646), false, [] { return new long_gui(3); }},
        {"check", QSize(400, 300), false,
         [] {
             auto *d = new Dlg_Check;
             d->ShowParameters({"Image size is 256x256x124\n", "Subject number is 8\n"});
             return d;
         }},
        // "Please select the number of longitudinal sequences" at 12 points
        {"sequences", QSize(400, 84), true, [] { return new InputSubjectNumDiag; }},
    };
}

// Every widget's font, made `factor` times larger (fonts set by the form
// and inherited ones alike), as a user's larger font would.
void ScaleFonts(QWidget *window, double factor)
{
    QList<QWidget *> all = window->findChildren<QWidget *>();
    all.prepend(window);
    std::vector<QFont> fonts;
    for (QWidget *w : all)
        fonts.push_back(w->font());
    for (int i = 0; i < all.size(); ++i) {
        QFont f = fonts[static_cast<size_t>(i)];
        f.setPointSizeF(f.pointSizeF() * factor);
        all[i]->setFont(f);
    }
}

QString TextOf(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    return QString();
}

// The texts that do not fit where they are shown, as "name: why".
QStringList ClippedTexts(QWidget *window)
{
    QStringList clipped;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const QString text = TextOf(w);
        if (text.trimmed().isEmpty() || !w->isVisibleTo(window))
            continue;
        const QString name = w->objectName().isEmpty() ? QString(w->metaObject()->className()) + " '" + text + "'"
                                                         : w->objectName();
        // Labels and buttons need their size hint (text, indicator, margins);
        // a group box its minimum (the title and its frame).
        const QSize need = qobject_cast<QGroupBox *>(w) ? w->minimumSizeHint() : w->sizeHint();
        const int textWidth = w->fontMetrics().horizontalAdvance(text);
        if (w->width() < need.width() || w->height() < need.height() || w->width() < textWidth)
            clipped << QString("%1: %2x%3 for %4x%5 (text %6)")
                           .arg(name)
                           .arg(w->width())
                           .arg(w->height())
                           .arg(need.width())
                           .arg(need.height())
                           .arg(textWidth);
        // Inside every parent up to the window.
        for (QWidget *p = w; p != window && p->parentWidget(); p = p->parentWidget()) {
            const QRect inParent = p->geometry();
            if (!p->parentWidget()->rect().contains(inParent)) {
                clipped << QString("%1: %2 lies outside %3").arg(name, p->objectName(), p->parentWidget()->objectName());
                break;
            }
        }
    }
    return clipped;
}

} // namespace

class TestLayouts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Q_INIT_RESOURCE(Tamarind_GUI); }

    void textsFitInEveryWindow_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<double>("factor");
        const std::vector<WindowCase> windows = Windows();
        for (int i = 0; i < static_cast<int>(windows.size()); ++i) {
            QTest::newRow(QString("%1, default font").arg(windows[i].name).toLatin1()) << i << 1.0;
            QTest::newRow(QString("%1, font x1.5").arg(windows[i].name).toLatin1()) << i << 1.5;
        }
    }

    void textsFitInEveryWindow()
    {
        QFETCH(int, window);
        QFETCH(double, factor);
        const WindowCase c = Windows()[static_cast<size_t>(window)];
        std::unique_ptr<QWidget> w(c.make());
        if (factor != 1.0)
            ScaleFonts(w.get(), factor);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QApplication::processEvents();

        // A fixed size: the form's at the default font, larger only if needed.
        QCOMPARE(w->minimumSize(), w->maximumSize());
        QCOMPARE(w->size(), w->minimumSize());
        if (factor == 1.0 && !c.widerAtDefault)
            QCOMPARE(w->size(), c.designed);
        else if (factor == 1.0)
            QCOMPARE(w->size(), c.designed.expandedTo(w->minimumSizeHint()));
        else
            QVERIFY(w->width() >= c.designed.width() && w->height() >= c.designed.height());

        // Each page of a tab widget in front in turn.
        QList<QTabWidget *> tabs = w->findChildren<QTabWidget *>();
        const int pages = tabs.isEmpty() ? 1 : tabs.first()->count();
        for (int page = 0; page < pages; ++page) {
            if (!tabs.isEmpty())
                tabs.first()->setCurrentIndex(page);
            QApplication::processEvents();
            const QStringList clipped = ClippedTexts(w.get());
            QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("\n")));
            const QString shots = qEnvironmentVariable("ORVANE_LAYOUT_SHOTS");
            if (!shots.isEmpty()) {
                QDir().mkpath(shots);
                const QString file = QString("%1/%2%3-%4.png")
                                         .arg(shots, c.name, page ? QString("-tab%1").arg(page + 1) : QString(),
                                              factor == 1.0 ? "default" : "font1.5");
                QVERIFY(w->grab().save(file));
            }
        }
    }

    // A long path in a file list: the row shows the file name (the folder is
    // elided on the left) and its tooltip is the whole path.
    void fileListsShowFileNamesFirst()
    {
        TempDir dir;
        QString folder = QString::fromStdString(dir.path().string());
        for (int i = 0; i < 6; ++i)
            folder += "/a_rather_long_folder_name_of_the_study_" + QString::number(i);
        QVERIFY(QDir().mkpath(folder));
        const QString path = QString::fromStdString(WriteSubject((folder + "/subject07_seg").toStdString(), SubjectShape()));

        ScriptedPrompts p;
        Tamarind_GUI groupwise;
        GroupMean_GUI groupmean;
        long_gui longitudinal(2);
        struct Case {
            QWidget *dialog;
            const char *table;
        };
        const Case cases[] = {{&groupwise, "tableWidget_InputInfo"},
                              {&groupmean, "tableWidget_Input"},
                              {&longitudinal, "tableWidget_Input"}};
        for (const Case &c : cases) {
            c.dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(c.dialog));
            p.answerOpenFileNames({path});
            QTest::mouseClick(child<QPushButton>(c.dialog, "pushButton_Add"), Qt::LeftButton);
            auto *table = child<QTableWidget>(c.dialog, c.table);
            QCOMPARE(table->rowCount(), 1);
            QTableWidgetItem *item = table->item(0, 0);
            QCOMPARE(item->text(), path);
            QCOMPARE(item->toolTip(), path);
            // One line per row, elided on the left (a wrapped row is cut
            // at its end whatever the elide mode).
            QCOMPARE(table->textElideMode(), Qt::ElideLeft);
            QVERIFY(!table->wordWrap());
            // The path is longer than the column: what the row shows ends
            // with the file name.
            const QRect cell = table->visualItemRect(item);
            const QFontMetrics fm(table->font());
            QVERIFY(fm.horizontalAdvance(path) > cell.width());
            const QString shown = fm.elidedText(path, table->textElideMode(), cell.width() - 8);
            QVERIFY2(shown.endsWith("subject07_seg.hdr"), qPrintable(shown));
            const QString shots = qEnvironmentVariable("ORVANE_LAYOUT_SHOTS");
            if (!shots.isEmpty())
                QVERIFY(c.dialog->grab().save(QString("%1/filelist-%2.png").arg(shots, c.dialog->objectName())));
            c.dialog->hide();
        }
        // The longitudinal tree shows the file name with the path as tooltip.
        auto *tree = child<QTreeWidget>(&longitudinal, "treeWidget_ListAll");
        QTreeWidgetItem *timePoint = tree->topLevelItem(0)->child(0);
        QCOMPARE(timePoint->text(1), QString("subject07_seg.hdr"));
        QCOMPARE(timePoint->toolTip(1), path);
    }
};

QTEST_MAIN(TestLayouts)
#include "test_layouts.moc"
