#include "StartUp.h"

#include "FittedWindow.h"

#include <QBrush>
#include <QAction>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QSize>

#include <utility>

#include "ResultsViewer.h"
#include "UserPrompts.h"

namespace {
const char *const kButtonStyle = "color:white; background-color: white";
}

StartUp_GUI::StartUp_GUI(QWidget *parent, Qt::WindowFlags flags) : QMainWindow(parent, flags)
{
    ui.setupUi(this);
    KeepFormSizeFittingContents(this);

    // The background picture tiles the window, unscaled, in every colour group.
    QPalette pal = palette();
    pal.setBrush(QPalette::Window, QBrush(QPixmap(":/images/background.png")));
    setPalette(pal);

    ui.pushButton_GR->setIcon(QIcon(":/images/G.png"));
    ui.pushButton_GR->setIconSize(QSize(100, 100));
    ui.pushButton_GR->setStyleSheet(kButtonStyle);

    ui.pushButton_4D->setIcon(QIcon(":/images/L.png"));
    ui.pushButton_4D->setIconSize(QSize(100, 100));
    ui.pushButton_4D->setStyleSheet(kButtonStyle);

    ui.pushButton_Exit->setIcon(QIcon(":/images/exit.png"));
    ui.pushButton_Exit->setIconSize(QSize(30, 30));

    connect(ui.pushButton_GR, SIGNAL(clicked()), this, SLOT(StartGR()));
    connect(ui.pushButton_4D, SIGNAL(clicked()), this, SLOT(Start4D()));
    connect(ui.pushButton_Exit, SIGNAL(clicked()), this, SLOT(ExitMain()));

    // The results of any earlier run, through the form's menu bar.
    QMenu *file = ui.menubar->addMenu(tr("&File"));
    file->setObjectName("menu_File");
    QAction *view = file->addAction(tr("&View results..."));
    view->setObjectName("action_ViewResults");
    view->setToolTip(tr("Open the folder of a finished run (groupwise, pairwise, longitudinal or group mean) "
                        "in the results viewer"));
    connect(view, &QAction::triggered, this, [this] { ViewResults(); });
}

bool StartUp_GUI::ViewResults()
{
    const QString folder =
        UserPrompts::current().getExistingDirectory(this, tr("Open the folder of a finished run"), QDir::currentPath());
    if (folder.isEmpty())
        return false;
    return OpenResultsViewer(this, folder) != nullptr;
}

StartUp_GUI::~StartUp_GUI() = default;

void StartUp_GUI::setGroupwiseDialogFactory(GroupwiseMethod method, DialogFactory factory)
{
    if (method == GroupwiseMethod::HierarchicalFeatureBased)
        featureBasedFactory_ = std::move(factory);
    else
        groupMeanFactory_ = std::move(factory);
}

void StartUp_GUI::setSequenceNumberDialogFactory(DialogFactory factory, SequenceNumberReader reader)
{
    sequenceNumberFactory_ = std::move(factory);
    sequenceNumberReader_ = std::move(reader);
}

void StartUp_GUI::setLongitudinalDialogFactory(LongitudinalFactory factory)
{
    longitudinalFactory_ = std::move(factory);
}

int StartUp_GUI::runDialog(QDialog *dialog)
{
    // A dialog may delete itself while it runs; the guard keeps us from
    // deleting it twice.
    QPointer<QDialog> guard(dialog);
    const int result = UserPrompts::current().exec(dialog);
    if (result == QDialog::Rejected && guard)
        delete guard.data();
    return result;
}

// Asks for the groupwise method and runs the matching dialog. Returns true
// when a dialog was run.
bool StartUp_GUI::StartGR()
{
    const QStringList items{tr("Groupwise Registration with Group Mean Image"),
                            tr("Hierarchical Feature-Based Groupwise Registration")};
    bool ok = false;
    const QString item = UserPrompts::current().getItem(this, tr("Groupwise method type"),
                                                        tr("Select a groupwise method:"), items, 0, false, &ok);
    if (!ok || item.isEmpty())
        return false;

    const DialogFactory &factory = item == items.at(1) ? featureBasedFactory_ : groupMeanFactory_;
    if (!factory) {
        // A pipeline whose dialog this build lacks: say so rather than do nothing.
        UserPrompts::current().information(this, tr("Not available"),
                                           tr("\"%1\" is not available in this version.").arg(item));
        return false;
    }
    QDialog *dialog = factory();
    if (!dialog)
        return false;
    runDialog(dialog);
    return true;
}

// Asks for the number of sequences, then runs the longitudinal dialog for it.
// Returns true when the longitudinal dialog was run.
bool StartUp_GUI::Start4D()
{
    // Asking for a number makes sense only if a dialog can use it.
    if (!sequenceNumberFactory_ || !sequenceNumberReader_ || !longitudinalFactory_)
        return false;

    QDialog *ask = sequenceNumberFactory_();
    if (!ask)
        return false;
    QPointer<QDialog> askGuard(ask);
    if (runDialog(ask) == QDialog::Rejected)
        return false;
    if (!askGuard)
        return false;
    const int sequences = sequenceNumberReader_(ask);
    delete ask;

    QDialog *dialog = longitudinalFactory_(sequences);
    if (!dialog)
        return false;
    runDialog(dialog);
    return true;
}

void StartUp_GUI::ExitMain()
{
    close();
}
