/*
 * Collects subjects and settings from a dialog and turns them into one staged groupwise
 * registration by either the segment-based or the intensity-based engine. Widget slots copy each
 * value into settings_, which also carries preset values that have no widget here; GetParameters
 * copies settings_, image size and subject count into record_, the form the engines read.
 * RunLevels keeps a fixed order: collect and check the subjects, confirm the parameters, choose
 * the method, prepare the headers, then give run_ the check and the work. The registration goes on
 * in a worker thread, so its text comes back through queued signals and run_.post. A finished run
 * sets lastFolder_ and, when a report can be built, reportPath_, which the result buttons use.
 */
#include "tamarind_gui.h"

#include "ui_tamarind_gui.h"

#include "BuildForm.h"
#include "DialogStaging.h"
#include "Dlg_Check.h"
#include "FittedWindow.h"
#include "GroupwiseCost.h"
#include "GroupwiseRun.h"
#include "GroupwiseSettingsTable.h"
#include "LinearRegistration.h"
#include "OutputNames.h"
#include "ResultsViewer.h"
#include "RunGuard.h"
#include "SettingWidgets.h"
#include "GroupReport.h"
#include "RunRecord.h"
#include "StagedRun.h"
#include "UserPrompts.h"
#include "TimeLeft.h"
#include "common.h"
#include "errors.h"

#include <omp.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHeaderView>
#include <QFont>
#include <QLineEdit>
#include <QSlider>
#include <QTableWidgetItem>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {
// The translation context of this dialog's texts. The helpers (subjects_, run_, the folder and
// time limit fields, the result lines) are given the same one.
const char *const kContext = "DialogGR";
const char *const kSegmentBased = "Segment-based Groupwise";
const char *const kIntensityBased = "Intensity-based Groupwise";
const char *const kSettingsAdvice =
    "What works better on real label brains (affinely aligned first): a smoothness of about 0.25 raises "
    "the overlap of white and grey matter over the default 0.5; 40 iterations instead of 20 gain little "
    "for twice the time, and a deformation rate of 0.2 loses. The command line's 'orvane-cli groupwise "
    "--preset real' adds two options the dialog does not offer (no edge-preserving smoothing passes, every "
    "driving voxel visited at the finest level); docs/real-brains.md gives the measured figures.";
const char *const kRefineAdvice =
    "Rounds of a label-aware refinement after the three levels (0: off): at full resolution, every "
    "subject's white matter, grey matter, ventricle and CSF are moved towards the group's mean in small, "
    "smoothed, fold-free steps; the fields and warped volumes are written as usual. Measured with "
    "'orvane-cli groupwise --preset refined' (10 iterations, smoothness 0.25, two options the dialog does not "
    "offer, 30 rounds) on two groups of 8 real label brains at 128 x 128 x 64, affinely aligned: mean Dice of "
    "white matter, grey matter and ventricles 0.824 / 0.763 / 0.779 and 0.828 / 0.779 / 0.755 (after the "
    "affine step 0.662 / 0.601 / 0.536 and 0.682 / 0.631 / 0.511), without folding; bench/README.md gives "
    "the figures.";
const char *const kFastAdvice =
    "The fast preset: the refined preset's settings (smoothness 0.25, the refinement stage) with the quick "
    "mode and few iterations at the finest level, where the refinement does the fine work; it reaches the "
    "refined preset's overlap in a fraction of its time ('orvane-cli groupwise --preset fast'; "
    "bench/README.md gives the figures). Unchecking it keeps the values shown.";
} // namespace

// Called without an object from the capture-free lambdas given to run_, so it has to stay a static
// member.
QString Tamarind_GUI::tr_(const char *text)
{
    return QCoreApplication::translate(kContext, text);
}

// The initialisers of subjects_, run_, outputFolder_ and toolTimeLimit_ read widgets through ui.
// Members are initialised in the order of their declaration in the class, so ui must be declared
// before them.
Tamarind_GUI::Tamarind_GUI(QWidget *parent)
    : QDialog(parent), ui(BuildForm<Ui::DialogGR>(this)),
      subjects_(this, kContext,
                GroupSubjects::Widgets{ui->tableWidget_InputInfo, ui->spinBox_Image_X, ui->spinBox_Image_Y,
                                       ui->spinBox_Image_Z, ui->spinBox_SubjectNum},
                [this](const QString &text) { appendOutput(text); }),
      run_(this, kContext, ui->progressBar, ui->pushButton_Stop,
           {ui->pushButton_Run, ui->pushButton_Add, ui->pushButton_Delete, ui->pushButton_Clear,
            ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder},
           [this](const QString &text) { appendOutput(text); },
           DialogRun::StepNames{
               [](int stage, const QString &name, int step, int steps) {
                   return tr_("level %1 (%2), iteration %3/%4").arg(stage).arg(name).arg(step).arg(steps);
               },
               [](int stage, const QString &, int step) {
                   // Step 0 means that no iteration has ended yet, so the text then names no
                   // level; step 3 of level 2 gives "after iteration 3 of level 2".
                   return step > 0 ? tr_("after iteration %1 of level %2").arg(step).arg(stage)
                                   : tr_("before the first iteration");
               }},
           kGroupwiseLevelGrowth),
      outputFolder_(this, kContext, ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder),
      toolTimeLimit_(kContext, ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder)
{
    // LinearPreRegistration later takes the limit of its flirt runs from run_.toolWait(), so the
    // field is tied to run_ before a run can start.
    run_.useToolTimeLimit(&toolTimeLimit_);
    subjects_.setUpTable();
    ui->groupBox_ParameterSetting->setToolTip(tr_(kSettingsAdvice));
    // The value widgets' ranges and starting values are the declared settings'.
    const SettingTable<GroupwiseSettings> &declared = GroupwiseSettingsTable();
    // The widgets are set up before the connections below are made, so giving them their starting
    // values calls none of this dialog's slots.
    SetUpWidget(ui->spinBox_Iterations, declared.of(&GroupwiseSettings::iterations));
    SetUpWidget(ui->doubleSpinBox_PointwiseSim, declared.of(&GroupwiseSettings::pointSimilarity));
    SetUpWidget(ui->doubleSpinBox_RegionwiseSim, declared.of(&GroupwiseSettings::regionSimilarity));
    SetUpWidget(ui->doubleSpinBox_DeformRate, declared.of(&GroupwiseSettings::deformationRate));
    // A slider holds whole numbers, hence the factor 100: a smoothness of 0.5 is position 50.
    // GetSmoothValue goes back by dividing by the slider's span, so the two agree as long as that
    // span is 100.
    SetUpWidget(ui->horizontalSlider_Smooth, declared.of(&GroupwiseSettings::smoothness), 100);
    SetUpWidget(ui->spinBox_RefineRounds, declared.of(&GroupwiseSettings::refineRounds));
    SetUpWidget(ui->checkBox_LargeDeform, declared.of(&GroupwiseSettings::largeDeformation));
    SetUpWidget(ui->checkBox_InverseForce, declared.of(&GroupwiseSettings::consistentCorrespondence));
    SetUpWidget(ui->checkBox_Quick, declared.of(&GroupwiseSettings::quick));
    // The fast preset's box sits beside the refinement rounds on the Basic tab.
    fastPreset_ = new QCheckBox(tr_("Fast Preset"), ui->spinBox_RefineRounds->parentWidget());
    fastPreset_->setObjectName("checkBox_FastPreset");
    QFont small = fastPreset_->font();
    small.setPointSize(11);
    fastPreset_->setFont(small);
    QWidget *basic = ui->spinBox_RefineRounds->parentWidget();
    // Layouts can be nested, so the one that directly holds the spin box is looked for, starting
    // from the tab's own layout. Without a layout holder is null, qobject_cast passes the null on,
    // and the fixed position in the else branch is used.
    QLayout *holder = basic->layout() ? LayoutHolding(basic->layout(), ui->spinBox_RefineRounds) : nullptr;
    if (auto *grid = qobject_cast<QGridLayout *>(holder)) {
        // The row's free columns, where Large Deformation stands a row above.
        int row = 0, column = 0, rows = 0, columns = 0;
        // The position and the span are both needed to find the next free column: a spin box at
        // column 1 that spans 1 column puts the box at column 2, where it takes two columns.
        grid->getItemPosition(grid->indexOf(ui->spinBox_RefineRounds), &row, &column, &rows, &columns);
        grid->addWidget(fastPreset_, row, column + columns, 1, 2);
    } else {
        // No grid to join: the box is placed in pixels relative to the spin box's parent, 204
        // across and 164 down.
        fastPreset_->setGeometry(204, 164, 190, 24);
    }
    fastPreset_->setToolTip(tr_(kFastAdvice));
    ui->spinBox_RefineRounds->setToolTip(tr_(kRefineAdvice));
    ui->label_RefineRounds->setToolTip(tr_(kRefineAdvice));

    // The check boxes are connected through clicked, which only a user's click emits, while the
    // spin boxes and the slider use valueChanged, which a setValue from code emits too.
    // ReportFastPresetStatus depends on this difference: its setChecked calls run no slot and
    // print no line, its setValue calls do run the value slots.
    connect(ui->checkBox_LargeDeform, &QCheckBox::clicked, this, &Tamarind_GUI::ReportLargeDeformationStatus);
    connect(ui->checkBox_SoftCorres, &QCheckBox::clicked, this, &Tamarind_GUI::ReportSoftCorrespondenceStatus);
    connect(ui->checkBox_InverseForce, &QCheckBox::clicked, this,
            &Tamarind_GUI::ReportConsistCorrespondenceStatus);
    connect(ui->checkBox_OpenMP, &QCheckBox::clicked, this, &Tamarind_GUI::ReportOpenMPStatus);
    connect(ui->checkBox_LinearReg, &QCheckBox::clicked, this, &Tamarind_GUI::ReportLinearRegStatus);
    connect(ui->checkBox_Quick, &QCheckBox::clicked, this, &Tamarind_GUI::ReportQuickModeStatus);
    connect(fastPreset_, &QCheckBox::clicked, this, &Tamarind_GUI::ReportFastPresetStatus);
    connect(ui->pushButton_Add, &QPushButton::clicked, this, &Tamarind_GUI::LoadFromFile);
    connect(ui->pushButton_Delete, &QPushButton::clicked, this, &Tamarind_GUI::DeleteSubjects);
    connect(ui->pushButton_Clear, &QPushButton::clicked, this, &Tamarind_GUI::ClearAllSubjects);
    connect(ui->spinBox_Iterations, &QSpinBox::valueChanged, this, &Tamarind_GUI::GetIterations);
    connect(ui->spinBox_RefineRounds, &QSpinBox::valueChanged, this,
            [this](int value) { settings_.refineRounds = value; });
    connect(ui->spinBox_Image_X, &QSpinBox::valueChanged, this, &Tamarind_GUI::GetImage_X_Size);
    connect(ui->spinBox_Image_Y, &QSpinBox::valueChanged, this, &Tamarind_GUI::GetImage_Y_Size);
    connect(ui->spinBox_Image_Z, &QSpinBox::valueChanged, this, &Tamarind_GUI::GetImage_Z_Size);
    connect(ui->spinBox_SubjectNum, &QSpinBox::valueChanged, this, &Tamarind_GUI::GetSubjectNumber);
    connect(ui->doubleSpinBox_DeformRate, &QDoubleSpinBox::valueChanged, this, &Tamarind_GUI::GetDeformRate);
    connect(ui->doubleSpinBox_PointwiseSim, &QDoubleSpinBox::valueChanged, this,
            &Tamarind_GUI::GetPointwiseSimilarity);
    connect(ui->doubleSpinBox_RegionwiseSim, &QDoubleSpinBox::valueChanged, this,
            &Tamarind_GUI::GetRegionwiseSimilarity);
    connect(ui->horizontalSlider_Smooth, &QSlider::valueChanged, this, &Tamarind_GUI::GetSmoothValue);
    connect(ui->pushButton_Run, &QPushButton::clicked, this, &Tamarind_GUI::Run);
    // The engines' own progress counters (one step per iteration, whatever its
    // cost) are not shown: the bar follows the predicted work done (RunLevels).
    connect(&segmentEngine_, &Alg_GroupwiseRegistration::sourceChanged, this,
            &Tamarind_GUI::AppendRunningInformation);
    connect(&intensityEngine_, &Alg_Intensity_GroupwiseRegistration::sourceChanged, this,
            &Tamarind_GUI::AppendRunningInformation2);
    connect(ui->pushButton_Check, &QPushButton::clicked, this, &Tamarind_GUI::CheckResult);
    connect(ui->pushButton_Exit, &QPushButton::clicked, this, &Tamarind_GUI::ExitGR);
    connect(ui->pushButton_ShowReport, &QPushButton::clicked, this, &Tamarind_GUI::ShowReport);
    // The folder is given as a callback and not as a value, because lastFolder_ gets its content
    // later, when RunLevels has finished a run; that is also where the button is enabled.
    viewResults_ = AddViewResultsButton(this, ui->progressBar,
                                        [this] { return QString::fromLocal8Bit(lastFolder_.c_str()); });
}

Tamarind_GUI::~Tamarind_GUI()
{
    // ui holds just the pointers to the widgets. The widgets themselves are children of the dialog
    // and go with its base class, after the members that were given pointers to them.
    delete ui;
}

void Tamarind_GUI::appendOutput(const QString &text)
{
    ui->textBrowser_OutputInfo->append(text);
    // repaint draws at once instead of waiting for the event loop, so a line is visible even when
    // the GUI thread goes straight on with longer work. As this touches a widget, the worker
    // thread must not call it and uses run_.post instead.
    ui->textBrowser_OutputInfo->repaint();
}

// --- check boxes -------------------------------------------------------------

void Tamarind_GUI::ReportLargeDeformationStatus()
{
    settings_.largeDeformation = ui->checkBox_LargeDeform->isChecked();
    appendOutput(settings_.largeDeformation ? tr_("Set to Large Deformation") : tr_("Unset to Large Deformation"));
}

void Tamarind_GUI::ReportSoftCorrespondenceStatus()
{
    softCorrespondence_ = ui->checkBox_SoftCorres->isChecked();
    appendOutput(softCorrespondence_ ? tr_("Set to soft correspondence.") : tr_("Set to binary correspondence."));
}

void Tamarind_GUI::ReportConsistCorrespondenceStatus()
{
    settings_.consistentCorrespondence = ui->checkBox_InverseForce->isChecked();
    if (settings_.consistentCorrespondence)
        appendOutput(tr_("Set to use consistent correspondence."));
}

void Tamarind_GUI::ReportOpenMPStatus()
{
    useOpenMP_ = ui->checkBox_OpenMP->isChecked();
    appendOutput(useOpenMP_ ? tr_("use OpenMP to speedup.") : tr_("use the single thread."));
}

void Tamarind_GUI::ReportLinearRegStatus()
{
    // This choice is kept outside settings_, so checking or unchecking the fast preset leaves it
    // as it is. RunLevels, the run record, the list of written files and the worker all read it.
    linearRegistrationFirst_ = ui->checkBox_LinearReg->isChecked();
    if (linearRegistrationFirst_)
        appendOutput(tr_("do the linear registration first."));
}

void Tamarind_GUI::ReportQuickModeStatus()
{
    settings_.quick = ui->checkBox_Quick->isChecked();
    appendOutput(settings_.quick ? tr_("Set to quick mode: each subject meets a few others per iteration.")
                                 : tr_("Set to full mode: each subject meets every other subject."));
}

// Checking the box applies the preset to the widgets and to settings_. Unchecking does not bring
// back the values from before: what the widgets show stays, and only the fields without a widget
// return to their defaults.
void Tamarind_GUI::ReportFastPresetStatus(bool on)
{
    if (!on) {
        // These six fields have no widget in this dialog. Left at the preset's values, they would
        // go on shaping later runs with nothing on the screen to show it. A further preset field
        // without a widget needs a line here as well.
        const GroupwiseSettings defaults;
        settings_.finestIterations = defaults.finestIterations;
        settings_.edgePreservingPasses = defaults.edgePreservingPasses;
        settings_.finestDrivingStride = defaults.finestDrivingStride;
        settings_.refineOnBrain = defaults.refineOnBrain;
        settings_.refineStepSmoothing = defaults.refineStepSmoothing;
        settings_.refineFieldSmoothing = defaults.refineFieldSmoothing;
        appendOutput(tr_("Unset the fast preset: the settings shown stay."));
        return;
    }
    // The preset is applied to a copy, because the setValue calls below run slots that write into
    // settings_ while the remaining values are still being read. Starting from settings_ keeps
    // whatever the preset does not set.
    GroupwiseSettings fast = settings_;
    ApplyGroupwisePreset("fast", fast);
    // The widgets' change slots copy their values into settings_; the
    // preset's own values are stored last, so nothing is rounded.
    ui->spinBox_Iterations->setValue(fast.iterations);
    ui->doubleSpinBox_PointwiseSim->setValue(fast.pointSimilarity);
    ui->doubleSpinBox_RegionwiseSim->setValue(fast.regionSimilarity);
    ui->doubleSpinBox_DeformRate->setValue(fast.deformationRate);
    const QSlider *s = ui->horizontalSlider_Smooth;
    // Rounding to a slider position can lose precision. With a span of 99, a smoothness of 0.25
    // gives lround(24.75) = 25, which GetSmoothValue reads back as about 0.2525; the assignment of
    // fast further down puts 0.25 back.
    ui->horizontalSlider_Smooth->setValue(
        static_cast<int>(std::lround(fast.smoothness * static_cast<float>(s->maximum() - s->minimum()))));
    ui->spinBox_RefineRounds->setValue(fast.refineRounds);
    // setChecked does not emit clicked, so these three flags reach settings_ only through the
    // assignment after them, as do the preset's fields without a widget.
    ui->checkBox_Quick->setChecked(fast.quick);
    ui->checkBox_LargeDeform->setChecked(fast.largeDeformation);
    ui->checkBox_InverseForce->setChecked(fast.consistentCorrespondence);
    settings_ = fast;
    appendOutput(tr_("Set to the fast preset."));
}

// The number of levels is fixed at three here, numbered 0 to 2. RunLevels sizes the progress bar
// with the sum.
int Tamarind_GUI::levelIterationSum() const
{
    return settings_.levelIterations(0) + settings_.levelIterations(1) + settings_.levelIterations(2);
}

// --- subjects ----------------------------------------------------------------

bool Tamarind_GUI::LoadFromFile()
{
    return subjects_.load();
}

void Tamarind_GUI::DeleteSubjects()
{
    subjects_.deleteCurrent();
}

void Tamarind_GUI::ClearAllSubjects()
{
    subjects_.clear();
}

// The first pass of RunLevels, with the list's own rules. It comes before the stricter
// SubjectRunRules so that an empty table gets a warning of its own.
bool Tamarind_GUI::GetAllSubjects()
{
    return CollectSubjects(subjects_.passRules(0));
}

// When the collection fails, record_ keeps its earlier image size. An empty list can pass with
// true, also without touching record_, so a caller that needs subjects has to test subjectNumber()
// itself.
bool Tamarind_GUI::CollectSubjects(const GroupRules &rules)
{
    if (!subjects_.collect(rules))
        return false;
    if (subjects_.subjectNumber() > 0) {
        const ImageSize &size = subjects_.imageSize();
        record_.ImageSizeX = size.x;
        record_.ImageSizeY = size.y;
        record_.ImageSizeZ = size.z;
    }
    return true;
}

// --- stored settings ---------------------------------------------------------

void Tamarind_GUI::SetupDefaultParameters()
{
    subjects_.setSubjectNumber(0);
    settings_ = GroupwiseSettings();
    // setChecked does not call ReportFastPresetStatus, and need not: settings_ has just been
    // replaced as a whole, the preset's hidden fields included. The box is made in the
    // constructor's body, hence the test for null.
    if (fastPreset_)
        fastPreset_->setChecked(false);
    subjects_.imageSize() = ImageSize{256, 256, 124};
    softCorrespondence_ = false;
    linearRegistrationFirst_ = false;
    useOpenMP_ = false;
}

void Tamarind_GUI::GetParameters()
{
    // Takes the snapshot that the engines and the cost estimate work from. It has to run after the
    // subjects are collected, which settles size and count, and before GroupwiseCostOf reads
    // record_; a later change of settings_ does not reach record_ by itself.
    const ImageSize &size = subjects_.imageSize();
    FillGroupwiseDefinition(record_, settings_, size.x, size.y, size.z, subjects_.subjectNumber());
}

void Tamarind_GUI::GetDeformRate(double value)
{
    settings_.deformationRate = static_cast<float>(value);
}

void Tamarind_GUI::GetIterations(int value)
{
    settings_.iterations = value;
}

void Tamarind_GUI::GetImage_X_Size(int value)
{
    // imageSize() hands out a reference, so the spin box writes straight into the size that
    // GetParameters and the confirmation list read.
    subjects_.imageSize().x = value;
}

void Tamarind_GUI::GetImage_Y_Size(int value)
{
    subjects_.imageSize().y = value;
}

void Tamarind_GUI::GetImage_Z_Size(int value)
{
    subjects_.imageSize().z = value;
}

void Tamarind_GUI::GetSubjectNumber(int value)
{
    subjects_.setSubjectNumber(value);
}

void Tamarind_GUI::GetPointwiseSimilarity(double value)
{
    settings_.pointSimilarity = static_cast<float>(value);
}

void Tamarind_GUI::GetRegionwiseSimilarity(double value)
{
    settings_.regionSimilarity = static_cast<float>(value);
}

void Tamarind_GUI::ShowAbout()
{
    UserPrompts::current().information(
        this, tr_("Groupwise Registration Program V1.0"),
        tr_("ORVANE hierarchical feature-based groupwise registration of brain MR volumes."));
}

void Tamarind_GUI::GetSmoothValue(int value)
{
    // Divides by the span of the slider, not by its maximum, so position 25 on a span of 100 gives
    // 0.25. The division is done in float, as whole numbers would give 0 below the full span, and
    // the span must not be zero.
    const QSlider *s = ui->horizontalSlider_Smooth;
    settings_.smoothness = static_cast<float>(value) / static_cast<float>(s->maximum() - s->minimum());
}

void Tamarind_GUI::GetParmsBeforeRunning(QStringList &list)
{
    list.clear();
    const ImageSize &size = subjects_.imageSize();
    const int subjectNumber = subjects_.subjectNumber();
    const QStringList &fileNames = subjects_.fileNames();
    list << QString::asprintf("Image size is %dx%dx%d\n", size.x, size.y, size.z);
    list << QString::asprintf("Subject number is %d\n", subjectNumber);
    for (const std::string &line : GroupwiseSettingsTable().checkList(settings_))
        list << QString::fromStdString(line);
    list << QStringLiteral("Below is the subject file name information: \n");
    // The subject count has a spin box of its own and can differ from the number of listed files,
    // so both bound the loop: a count of 5 with 3 names lists 3.
    for (int i = 0; i < subjectNumber && i < fileNames.size(); ++i)
        list << fileNames[i];
}

// --- running -----------------------------------------------------------------

int Tamarind_GUI::Run()
{
    return GuardedRun(this, kContext, [this](const QString &text) { appendOutput(text); },
                      [this] { return RunLevels(); });
}

// Returns -1 when the run is refused or cancelled before it starts, 0 when runStaged reports that
// it did not finish, and 1 after a finished run. Each check stands before the step that relies on
// it, so a refusal leaves lastFolder_ and the results it points to in use.
int Tamarind_GUI::RunLevels()
{
    auto check = std::make_unique<Dlg_Check>();

    if (!GetAllSubjects())
        return -1;
    // Needed because collecting an empty list can succeed.
    if (subjects_.subjectNumber() == 0) {
        UserPrompts::current().warning(this, tr_("Warning"), tr_("No any input."));
        return -1;
    }
    // Every header and image, and a size the three levels work with, before any work.
    if (!CollectSubjects(SubjectRunRules()))
        return -1;
    // The aligner must be there before anything is done.
    if (linearRegistrationFirst_)
        RequireLinearRegistrationTool();

    // Follows both collecting passes, since record_ takes over the size and the count they found.
    GetParameters();
    ui->progressBar->reset();
    ui->progressBar->setRange(0, levelIterationSum() + 1);
    ui->pushButton_Check->setEnabled(false);

    QStringList parameters;
    GetParmsBeforeRunning(parameters);
    check->ShowParameters(parameters);
    if (UserPrompts::current().exec(check.get()) == QDialog::Rejected)
        return -1;

    // The 20 extra steps are the part AnnounceRun marks as done with setValue(20). With three
    // levels of 20 iterations the sum is 60 and the range 0 to 80, which leaves 60 steps for the
    // registration.
    ui->progressBar->setRange(0, levelIterationSum() + 20);

    bool ok = false;
    const QString method = UserPrompts::current().getItem(
        this, tr_("Groupwise method type"), tr_("Select a groupwise method:"),
        QStringList() << tr_(kSegmentBased) << tr_(kIntensityBased), 0, false, &ok);
    if (!ok || method.isEmpty())
        return -1;
    // The choice comes back as translated text and is compared with translated text, so the two
    // method names must also differ in every translation. Anything but the intensity text means
    // the segment-based method.
    const bool intensity = method == tr_(kIntensityBased);

    // Edge detection of the intensity attributes works on square slices.
    GroupRules runRules = SubjectRunRules();
    // The method is known only at this point, so the intensity case collects the subjects a second
    // time under the stricter rule: slices of 256 x 256 meet it, slices of 256 x 220 do not.
    // prepareNifti gets the same rules.
    runRules.squareSlices = intensity;
    if (intensity && !CollectSubjects(runRules))
        return -1;
    // NIfTI subjects become Analyze volumes in the output folder: label maps
    // for the segment-based method, grey values for the intensity-based one.
    const std::string folder = outputFolder_.folder();
    if (!subjects_.prepareNifti(!intensity, runRules, folder))
        return -1;
    // Read after prepareNifti, so that prepared volumes are the ones named. The paths must be
    // absolute because the run works in its staging folder, where a relative path would lead
    // somewhere else.
    std::vector<std::string> names = AbsolutePaths(subjects_.engineHeaders());
    // Holds the files as the user listed them as well as the headers the engine reads, which
    // differ for NIfTI subjects; the test below has to cover both.
    const std::vector<std::string> inputs = RunInputFiles(LocalPaths(subjects_.fileNames()), names);
    // A subject may lie in the output folder under a name this run writes. That is tested before
    // the run starts, because its results would otherwise replace the input they were made from.
    RefuseInputsAmongOutputs(inputs, folder, GroupwiseDialogWrites(subjects_.subjectNumber()), "output folder");

    // The engine works in a thread of its own, in a staging folder of the
    // output folder; its signals and the worker's reports reach the widgets
    // queued, and Stop ends it after an iteration. First, in that folder
    // (its diagnostic dumps go there): every subject can drive the coarsest
    // level (a subject without tissue boundaries is named here, not by the
    // matrix library mid-run).
    RunRecord record = RecordOfRun(intensity);
    // Built from record_, so GetParameters must have run. The same plan serves the progress shown
    // by run_ and the estimate in AnnounceRun, which keeps the two in step.
    plan_ = GroupwiseWorkPlan(GroupwiseCostOf(record_, intensity));
    run_.setPlan(plan_);
    // Both callbacks hold record, names and intensity by reference, so these locals must live
    // until runStaged returns with the outcome. RegisterLevels changes names and record through
    // those references when the linear alignment is on.
    if (!run_.runStaged(
            folder, inputs, record,
            [&](RunObserver &observer) { RegisterLevels(observer, record, intensity, names); },
            [&] {
                std::vector<char *> rows = EngineNameRows(names);
                if (intensity)
                    intensityEngine_.CheckLevelZero(record_, rows.data());
                else
                    segmentEngine_.CheckLevelZero(record_, rows.data());
                AnnounceRun(intensity);
            }))
        return 0;
    // Set only after a finished run: when a run is stopped or fails, the result buttons keep
    // pointing at the last folder with complete results.
    lastFolder_ = folder;
    viewResults_->setEnabled(true);
    // If the user asked to close the window during the run, it closes now, and the closing
    // messages and the report are skipped.
    if (!run_.closeIfAsked())
        ShowFinishedRun(intensity);
    return 1;
}

// Called by the check step of runStaged once CheckLevelZero has accepted the subjects, thus before
// the levels start. It shows prompts and changes widgets, so it belongs in the GUI thread.
void Tamarind_GUI::AnnounceRun(bool intensity)
{
    appendOutput(tr_("Start to run group-wise registration."));
    // The levels' predicted work at this engine's measured rates for this
    // group's size, subjects, iterations and mode (GroupwiseCost.h).
    const double seconds = plan_.total();
    // The plan's total is in seconds: 5400 becomes "1.50 hours". The linear alignment is not part
    // of this figure, which is why the next line of text mentions it separately.
    const QString estimate =
        QString::asprintf("the estimated running time is %1.2f hours with multiple CPUs.", seconds / 3600.0);
    appendOutput(estimate);
    appendOutput(tr_("That is %1 with %2 threads for %3 subjects of %4 x %5 x %6 voxels%7.")
                     .arg(QString::fromStdString(TimeLeftEstimate::DescribeDuration(seconds)))
                     .arg(omp_get_max_threads())
                     .arg(record_.SubjectNumber)
                     .arg(record_.ImageSizeX)
                     .arg(record_.ImageSizeY)
                     .arg(record_.ImageSizeZ)
                     .arg(linearRegistrationFirst_ ? tr_(", and the linear registration on top") : QString()));
    UserPrompts::current().warning(this, tr_("Important"), estimate);

    if (linearRegistrationFirst_)
        UserPrompts::current().warning(this, tr_("Warning"), tr_(kLinearPreRegistrationWarning));

    // Forgets the previous report before new results replace it, so ShowReport cannot open a page
    // that belongs to another run. reportOnResults sets the path and enables the button again.
    reportPath_.clear();
    ui->pushButton_ShowReport->setEnabled(false);
    ui->progressBar->setValue(20);
    if (intensity) {
        appendOutput(tr_("Start to perform intensity based group-wise registration..."));
        intensityEngine_.setProgress(0);
    } else {
        appendOutput(tr_("Start to perform group-wise registration..."));
        segmentEngine_.setProgress(20);
    }
}

// Runs in the worker thread with the staging folder as working directory, so widgets must not be
// touched from here. With the linear alignment on, names is replaced by the aligned headers and
// the record takes in the tools and the registered inputs before the engine starts.
void Tamarind_GUI::RegisterLevels(RunObserver &observer, RunRecord &record, bool intensity,
                                  std::vector<std::string> &names)
{
    if (linearRegistrationFirst_) {
        const ToolLocations where = ToolLocations::standard();
        record.setTools(run_.announceTools({"flirt"}, where));
        names = LinearPreRegistration(names, where);
        RecordRegistered(record, names);
    }
    // Built after the linear step and not taken over from the earlier check, because that step
    // replaces the strings in names; the engine has to get rows for the aligned headers.
    std::vector<char *> rows = EngineNameRows(names);
    if (intensity)
        RunGroupwiseLevels(intensityEngine_, record_, rows.data(), observer);
    else
        RunGroupwiseLevels(segmentEngine_, record_, rows.data(), observer);
}

// The output names are built with an empty directory or none, so the record stays relative to the
// output folder and does not mention the staging folder.
RunRecord Tamarind_GUI::RecordOfRun(bool intensity) const
{
    RunRecord record("groupwise");
    record.setMethod(intensity ? "intensity" : "segment");
    record.setImageSize(record_.ImageSizeX, record_.ImageSizeY, record_.ImageSizeZ);
    RecordGroupwiseSettings(record, settings_);
    record.setParameter("linear", linearRegistrationFirst_);
    // The box stays checked when a value is altered after the preset was applied. The preset entry
    // therefore tells where the settings began, and the settings recorded above tell what really
    // ran.
    if (fastPreset_ && fastPreset_->isChecked())
        record.setParameter("preset", std::string("fast"));
    // Called for each subject with its index i, which numbers its output files: three per subject,
    // four when the linear alignment also leaves its matrix.
    RecordInputs(record, subjects_.group(), [&](int i, size_t) {
        RecordedFiles files = {{"field_subject_to_common", Subj2CommonFieldName("", i)},
                               {"field_common_to_subject", Common2SubjFieldName("", i)},
                               {"warped_image", WarpedImageName(i)}};
        if (linearRegistrationFirst_)
            files.push_back({"linear_matrix", LinearMatName(i)});
        return files;
    });
    return record;
}

void Tamarind_GUI::ShowFinishedRun(bool intensity)
{
    ui->progressBar->setValue(ui->progressBar->maximum());
    ui->pushButton_Check->setEnabled(true);
    UserPrompts::current().information(this, tr_("DONE"),
                                       tr_("The whole group-wise registration is complete. Please click the "
                                           "'Check Result' button to check the results."));

    const std::string outputs = record_.OutputDirectory;
    for (const QString &line : RunResultLines(kContext, subjects_.fileNames(), subjects_.subjectNumber(), [&](int i) {
             return std::vector<std::string>{Subj2CommonFieldName(outputs, i), Common2SubjFieldName(outputs, i)};
         }))
        appendOutput(line);
    appendOutput(ResultFolderLine(kContext, lastFolder_));
    // The report takes the listed subject files as label volumes that belong to the results. That
    // does not hold for the intensity-based method, which reads grey values, nor after a linear
    // alignment, where the fields start from the aligned volumes and not from the listed ones.
    reportOnResults(!intensity && !linearRegistrationFirst_);
}

// Returns a test for names relative to the output folder. The file list and the linear flag are
// captured by value, so the test stays valid after this call and does not follow later changes of
// the check box.
std::function<bool(const std::string &)> Tamarind_GUI::GroupwiseDialogWrites(int subjects) const
{
    const std::vector<std::string> files = GroupwiseRunFiles(subjects, linearRegistrationFirst_);
    const bool linear = linearRegistrationFirst_;
    return [files, linear](const std::string &name) {
        // rfind with position 0 asks whether the name begins with the text. The added slash limits
        // the match to files inside the directory: for a directory "d", "d/a.txt" matches and
        // "data.txt" does not.
        return std::find(files.begin(), files.end(), name) != files.end() || name == kRunRecordName ||
               name.rfind(std::string(kDiagnosticsDirectory) + "/", 0) == 0 ||
               (linear && name.rfind(std::string(kLinearInputDirectory) + "/", 0) == 0);
    };
}

std::vector<std::string> Tamarind_GUI::LinearPreRegistration(const std::vector<std::string> &headers,
                                                             const ToolLocations &where)
{
    ToolOutput out;
    // The alignment runs in the worker thread, so the tool's lines are posted to the panel instead
    // of being appended directly.
    out.panel = [this](const std::string &line) { run_.post(QString::fromLocal8Bit(line.c_str())); };
    // The subjects are linked into the working directory (the run's staging
    // folder) and aligned there: nothing is written beside the user's inputs.
    // A flirt run longer than the dialog's tool time limit ends the run.
    return GroupwiseLinearPreRegistration(LinkLinearInputs(headers), out, where, nullptr, run_.toolWait());
}

int Tamarind_GUI::FSLMat2MyMat(const char *matrixFile, const char *outputFile, float rx, float ry, float rz,
                               float sx, float sy, float sz)
{
    // The leading :: picks the free function. Without it the name would find this member, which
    // has the same parameters, and the call would recurse without end.
    return ::FSLMat2MyMat(matrixFile, outputFile, rx, ry, rz, sx, sy, sz);
}

void Tamarind_GUI::ExitGR()
{
    close();
}

void Tamarind_GUI::SetProgressValue(int value)
{
    ui->progressBar->setValue(value);
}

void Tamarind_GUI::SetProgressValue2(int value)
{
    ui->progressBar->setValue(value);
}

void Tamarind_GUI::AppendRunningInformation(const QString &text)
{
    appendOutput(text);
}

void Tamarind_GUI::AppendRunningInformation2(const QString &text)
{
    appendOutput(text);
}

// --- results -----------------------------------------------------------------

void Tamarind_GUI::CheckWarpResult(QStringList &list)
{
    list = WarpResultLines(kContext, subjects_.fileNames(), subjects_.subjectNumber());
}

int Tamarind_GUI::CheckResult()
{
    QStringList list;
    CheckWarpResult(list);
    return subjects_.checkResult(list, lastFolder_);
}

// --- running in the worker thread ---------------------------------------------

void Tamarind_GUI::StopRun()
{
    run_.stop();
}

// An ignored event leaves the window open. When the user has agreed to stop a run, the window
// closes later, through closeIfAsked or once the run has ended.
void Tamarind_GUI::closeEvent(QCloseEvent *event)
{
    if (run_.mayClose())
        event->accept();
    else
        event->ignore();
}

// Escape reaches reject without a close event, so the question about a running registration has to
// be asked here too.
void Tamarind_GUI::reject()
{
    if (run_.mayClose())
        QDialog::reject();
}

void Tamarind_GUI::reportOnResults(bool labels)
{
    // A report on the folder's earlier results goes with them.
    const QString dir = QString::fromLocal8Bit(lastFolder_.c_str());
    const QString html = dir + "/" + kReportFileName;
    QFile::remove(html);
    // Cuts the five characters of ".html" before adding ".json", so kReportFileName must keep an
    // ending of that length. Removing a file that does not exist just returns false.
    QFile::remove(html.left(html.size() - 5) + ".json"); // beside it, as WriteGroupReport names it
    if (!labels) {
        appendOutput(tr_("For a quality report of this run give the subjects' label volumes: orvane-cli report "
                         "RESULTS_DIR --labels SUBJECT.hdr ..."));
        return;
    }
    GroupReportInput input;
    input.resultsDirectory = dir.toStdString();
    for (int i = 0; i < subjects_.subjectNumber(); ++i)
        input.labels.emplace_back(subjects_.names().row(i));
    const std::string page = (dir + "/" + kReportFileName).toStdString();
    GroupReport report;
    try {
        // The work is done in the worker thread, while report, input and page are used by
        // reference, so they must outlive the call. The report is read only after it returns.
        run_.worker().run([&](RunObserver &) {
            report = BuildGroupReport(input);
            WriteGroupReport(report, page);
        });
    } catch (const std::exception &e) {
        // A failed report does not undo the run. reportPath_ is still empty from AnnounceRun, so
        // the Show Report button stays disabled and the results remain available.
        appendOutput(tr_("The report could not be written: ") + QString::fromLocal8Bit(e.what()));
        return;
    }
    reportPath_ = QString::fromStdString(page);
    ui->pushButton_ShowReport->setEnabled(true);

    // The group means before and after, three slices each, in the panel.
    QTextDocument *doc = ui->textBrowser_OutputInfo->document();
    // Each slice is stored in the panel's document under an address made up for it, such as
    // "orvane-report:before-0", and the returned HTML refers to that address. The resource must be
    // added before the HTML is appended, and the key keeps the "before" and "after" pictures from
    // replacing each other.
    auto row = [&](const std::array<QImage, 3> &slices, const QString &key) {
        QString html;
        for (int p = 0; p < 3; ++p) {
            const QUrl url(QString("orvane-report:%1-%2").arg(key).arg(p));
            doc->addResource(QTextDocument::ImageResource, url, slices[p].scaledToHeight(130));
            html += QString("<img src=\"%1\"> ").arg(url.toString());
        }
        return html;
    };
    appendOutput(tr_("Group mean before registration:"));
    ui->textBrowser_OutputInfo->append(row(report.meanBefore, "before"));
    appendOutput(tr_("Group mean after registration:"));
    ui->textBrowser_OutputInfo->append(row(report.meanAfter, "after"));
    QStringList dice;
    // One entry per reported tissue with three decimals, for example "0.662 -> 0.824" after the
    // tissue's name.
    for (int t = 0; t < kReportTissueCount; ++t)
        dice << QString("%1 %2 -> %3")
                    .arg(QString::fromLatin1(kReportedTissues[t].name))
                    .arg(report.groupDiceBefore[t], 0, 'f', 3)
                    .arg(report.groupDiceAfter[t], 0, 'f', 3);
    appendOutput(tr_("Mean pairwise Dice: ") + dice.join(", "));
    appendOutput(tr_("Report: ") + reportPath_ + tr_(" (Show report opens it)"));
}

void Tamarind_GUI::ShowReport()
{
    // Empty until a report has been written for the last run, so there is nothing to open.
    if (reportPath_.isEmpty())
        return;
    if (!UserPrompts::current().openExternally(QUrl::fromLocalFile(reportPath_)))
        UserPrompts::current().warning(this, tr_("Warning"), tr_("The report could not be opened: ") + reportPath_);
}
