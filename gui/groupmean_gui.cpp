/*
 * Drives group-mean registration from a dialog. Widget changes are stored in settings_ as they
 * happen; Run then checks the subjects, copies settings and image size into record_, asks for
 * confirmation and starts the engine in a worker thread. Code in that thread reports through
 * run_.post() and the engine's signals and leaves the widgets alone. lastFolder_ is set once a run
 * has succeeded, and the result buttons work from it.
 */
#include "groupmean_gui.h"

#include "ui_groupmean_gui.h"

#include "AtlasFiles.h"
#include "BuildForm.h"
#include "Dlg_Check.h"
#include "LinearRegistration.h"
#include "OutputNames.h"
#include "ResultsViewer.h"
#include "RunGuard.h"
#include "RunRecord.h"
#include "SettingWidgets.h"
#include "UserPrompts.h"
#include "common.h"
#include "errors.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLineEdit>

#include <memory>
#include <string>
#include <vector>

namespace {
// Translations are looked up under this name and not under the class name, so texts in the
// translation files have to be filed under it. The helper objects are given the same context.
const char *const kContext = "DialogSharp";
// Rows of the subject-name buffer handed to the engine.
constexpr int kNameRowLength = 500;
} // namespace

QString GroupMean_GUI::tr_(const char *text)
{
    return QCoreApplication::translate(kContext, text);
}

// The helpers take pointers to widgets of ui, so ui has to be declared before them in the class:
// C++ initialises members in order of declaration, whatever the order written here.
GroupMean_GUI::GroupMean_GUI(QWidget *parent)
    : QDialog(parent), ui(BuildForm<Ui::DialogSharp>(this)),
      subjects_(this, kContext,
                GroupSubjects::Widgets{ui->tableWidget_Input, ui->spinBox_Image_X, ui->spinBox_Image_Y,
                                       ui->spinBox_Image_Z, ui->spinBox_SubjectNum},
                [this](const QString &text) { appendOutput(text); }, kNameRowLength, ImageSize{256, 256, 124}, 0),
      tools_(ToolLocations::standard()),
      run_(this, kContext, ui->progressBar, ui->pushButton_Stop,
           {ui->pushButton_Run, ui->pushButton_Add, ui->pushButton_Delete, ui->pushButton_Clear,
            ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder},
           [this](const QString &text) { appendOutput(text); },
           DialogRun::StepNames{
               [](int round, const QString &name, int step, int steps) {
                   // Rounds arrive counted from 0 and are shown from 1, so round 0 at step 3 of 12
                   // reads "round 1, subject 3/12". A stage of another name is taken as the
                   // closing round.
                   return name == QLatin1String("round")
                              ? tr_("round %1, subject %2/%3").arg(round + 1).arg(step).arg(steps)
                              : tr_("closing round, subject %1/%2").arg(step).arg(steps);
               },
               [](int round, const QString &name, int step) {
                   // Covers a stop before any registration was reported, when there is no subject
                   // to name.
                   if (step <= 0)
                       return tr_("before the first registration");
                   return name == QLatin1String("round")
                              ? tr_("after subject %1 of round %2").arg(step).arg(round + 1)
                              : tr_("after subject %1 of the closing round").arg(step);
               }},
           1.0),
      outputFolder_(this, kContext, ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder),
      toolTimeLimit_(kContext, ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder)
{
    run_.useToolTimeLimit(&toolTimeLimit_);
    subjects_.setUpTable();
    // Done before the connections below, so giving the widgets their starting values does not call
    // the slots that write to settings_.
    setUpWidgets();
    showMethod();

    connect(ui->pushButton_Check, &QPushButton::clicked, this, &GroupMean_GUI::CheckResult);
    connect(ui->pushButton_Exit, &QPushButton::clicked, this, &GroupMean_GUI::ExitGR);
    // Check boxes and radio buttons use clicked, which setChecked() in code does not emit. The
    // spin boxes use valueChanged, which a setValue() in code emits too, so such a change also
    // reaches settings_.
    connect(ui->checkBox_Demons_E, &QCheckBox::clicked, this, &GroupMean_GUI::ReportHEStatus);
    connect(ui->checkBox_MST, &QCheckBox::clicked, this, &GroupMean_GUI::ReportMSTStatus);
    connect(ui->radioButton_Fuzzy, &QRadioButton::clicked, this, &GroupMean_GUI::ReportFuzzyMeanRadioBox);
    connect(ui->radioButton_Sharp, &QRadioButton::clicked, this, &GroupMean_GUI::ReportSharpMeanRadioBox);
    connect(ui->doubleSpinBox_Temperature, &QDoubleSpinBox::valueChanged, this, &GroupMean_GUI::GetTemperature);
    connect(ui->doubleSpinBox_Demons_Scale, &QDoubleSpinBox::valueChanged, this, &GroupMean_GUI::GetDemonsSigma);
    connect(ui->spinBox_Demons_Low, &QSpinBox::valueChanged, this, &GroupMean_GUI::GetDemonsLow);
    connect(ui->spinBox_Demons_Mid, &QSpinBox::valueChanged, this, &GroupMean_GUI::GetDemonsMid);
    connect(ui->spinBox_Demons_High, &QSpinBox::valueChanged, this, &GroupMean_GUI::GetDemonsHigh);
    connect(ui->spinBox_IterationNum, &QSpinBox::valueChanged, this, &GroupMean_GUI::GetGRIteration);
    connect(ui->pushButton_Delete, &QPushButton::clicked, this, &GroupMean_GUI::DeleteSubjects);
    connect(ui->pushButton_Clear, &QPushButton::clicked, this, &GroupMean_GUI::ClearAllSubjects);
    connect(ui->pushButton_Add, &QPushButton::clicked, this, &GroupMean_GUI::LoadFromFile);
    connect(ui->pushButton_Run, &QPushButton::clicked, this, &GroupMean_GUI::Run);
    connect(ui->checkBox_LinearReg, &QCheckBox::clicked, this, &GroupMean_GUI::ReportLinearRegStatus);
    // The engine emits these from the run's thread. Qt's automatic connection then queues them to
    // the dialog's thread, which lets the slots touch widgets.
    connect(&engine_, &Alg_AtlasBuilding::sourceChanged, this, &GroupMean_GUI::AppendRunningInformation);
    connect(&engine_, &Alg_AtlasBuilding::valueChanged, this, &GroupMean_GUI::SetProgressValue);
    // lastFolder_ is read when the callback is called, so it gives the folder of the latest
    // successful run and not the value at construction.
    viewResults_ = AddViewResultsButton(this, ui->progressBar,
                                        [this] { return QString::fromLocal8Bit(lastFolder_.c_str()); });
}

GroupMean_GUI::~GroupMean_GUI()
{
    delete ui;
}

// Both copies have to change together: tools_ serves the announcement of the tools and the linear
// pre-registration, the engine's own serves the rounds.
void GroupMean_GUI::setToolLocations(const ToolLocations &where)
{
    tools_ = where;
    engine_.setToolLocations(where);
}

// Repaints at once, so that a line is visible even when the caller goes on working without
// returning to the event loop. For the dialog's thread only; the worker uses run_.post().
void GroupMean_GUI::appendOutput(const QString &text)
{
    ui->textBrowser_Output->append(text);
    ui->textBrowser_Output->repaint();
}

// --- check boxes and the method ------------------------------------------------

void GroupMean_GUI::ReportHEStatus()
{
    settings_.histogramMatching = ui->checkBox_Demons_E->isChecked();
    appendOutput(settings_.histogramMatching ? tr_("using historam matching in diffeomorphic demons")
                                             : tr_("will not use histogram matching in differmorphic demons"));
}

void GroupMean_GUI::ReportMSTStatus()
{
    settings_.useTree = ui->checkBox_MST->isChecked();
    appendOutput(settings_.useTree ? tr_("MST is used in groupwise registration")
                                   : tr_("MST is not used in groupwise registration"));
}

void GroupMean_GUI::ReportLinearRegStatus()
{
    settings_.linearRegistrationFirst = ui->checkBox_LinearReg->isChecked();
    appendOutput(settings_.linearRegistrationFirst
                     ? tr_("will perform linear registration before groupwise registration")
                     : tr_("will not perform linear registration"));
}

void GroupMean_GUI::ReportFuzzyMeanRadioBox()
{
    // Both radio buttons feed the one flag, so the fuzzy button stores its opposite.
    settings_.sharp = !ui->radioButton_Fuzzy->isChecked();
    showMethod();
}

void GroupMean_GUI::ReportSharpMeanRadioBox()
{
    settings_.sharp = ui->radioButton_Sharp->isChecked();
    showMethod();
}

void GroupMean_GUI::setUpWidgets()
{
    using S = GroupMeanSettings;
    const SettingTable<S> &declared = GroupMeanSettingsTable();
    SetUpWidget(ui->spinBox_IterationNum, declared.of(&S::rounds));
    SetUpWidget(ui->checkBox_LinearReg, declared.of(&S::linearRegistrationFirst));
    SetUpWidget(ui->doubleSpinBox_Temperature, declared.of(&S::temperature));
    SetUpWidget(ui->checkBox_MST, declared.of(&S::useTree));
    // One declaration for the three levels' boxes, each with its own default.
    const SettingSpec &iterations = declared.of("--demons-iterations");
    QSpinBox *const levels[] = {ui->spinBox_Demons_Low, ui->spinBox_Demons_Mid, ui->spinBox_Demons_High};
    for (size_t i = 0; i < 3; ++i) {
        // This call sets the range and a common default; the next line replaces the value with the
        // level's own. The declaration therefore needs three defaults, in the order low, middle,
        // high.
        SetUpWidget(levels[i], iterations);
        levels[i]->setValue(static_cast<int>(iterations.defaultNumbers().at(i)));
    }
    SetUpWidget(ui->doubleSpinBox_Demons_Scale, declared.of(&S::demonsSigma));
    SetUpWidget(ui->checkBox_Demons_E, declared.of(&S::histogramMatching));
    const bool sharp = declared.of(&S::sharp).defaultNumber() != 0;
    ui->radioButton_Sharp->setChecked(sharp);
    ui->radioButton_Fuzzy->setChecked(!sharp);
}

void GroupMean_GUI::showMethod()
{
    // Both means can register along the spanning tree; only the sharp mean
    // has a temperature.
    ui->doubleSpinBox_Temperature->setEnabled(settings_.sharp);
}

// --- stored settings ---------------------------------------------------------

void GroupMean_GUI::GetTemperature(double value)
{
    // The spin box works in double and the value is narrowed to float here, which keeps about
    // seven significant digits.
    settings_.temperature = static_cast<float>(value);
}

void GroupMean_GUI::GetDemonsSigma(double value)
{
    settings_.demonsSigma = static_cast<float>(value);
}

void GroupMean_GUI::GetDemonsHigh(int value)
{
    settings_.demonsHigh = value;
}

void GroupMean_GUI::GetDemonsMid(int value)
{
    settings_.demonsMid = value;
}

void GroupMean_GUI::GetDemonsLow(int value)
{
    settings_.demonsLow = value;
}

void GroupMean_GUI::GetGRIteration(int value)
{
    settings_.rounds = value;
}

// Resets the stored values and leaves the widgets as they are. The image size repeats the one
// given to subjects_ in the constructor, so the two should be changed together.
void GroupMean_GUI::SetupDefaultParameters()
{
    settings_ = GroupMeanSettings();
    subjects_.imageSize() = ImageSize{256, 256, 124};
    subjects_.setSubjectNumber(0);
}

void GroupMean_GUI::GetParameters()
{
    const ImageSize &size = subjects_.imageSize();
    // Defaults go in first so that the size, the subject number and the dialog's settings override
    // them. Called earlier than the subjects are collected, it would copy an old size and number.
    record_.SetDefaultParm();
    record_.SetImageSizeFromHeader(size.x, size.y, size.z);
    record_.SubjectNum = subjects_.subjectNumber();
    ApplyGroupMeanSettings(settings_, record_);
}

void GroupMean_GUI::GetParmsBeforeRunning(QStringList &list)
{
    // Emptied first, so a list used before does not show its old lines again.
    list.clear();
    const ImageSize &size = subjects_.imageSize();
    const int subjectNumber = subjects_.subjectNumber();
    const QStringList &fileNames = subjects_.fileNames();
    list << QString::asprintf("Image size is %dx%dx%d\n", size.x, size.y, size.z);
    list << QString::asprintf("Subject number is %d\n", subjectNumber);
    // Rounds, the method and the tree when it is used.
    for (const std::string &line : GroupMeanSettingsTable().checkList(settings_))
        list << QString::fromStdString(line);
    list << QStringLiteral("Below is the subject file name information: \n");
    // Bounded by both the number and the list: with a number of 5 and 3 names, 3 lines are added.
    for (int i = 0; i < subjectNumber && i < fileNames.size(); ++i)
        list << fileNames[i];
}

// --- subjects ----------------------------------------------------------------

bool GroupMean_GUI::LoadFromFile()
{
    return subjects_.load();
}

void GroupMean_GUI::DeleteSubjects()
{
    subjects_.deleteCurrent();
}

void GroupMean_GUI::ClearAllSubjects()
{
    subjects_.clear();
}

bool GroupMean_GUI::GetAllSubjects()
{
    // A first pass over the table with the looser rules; RunRounds() collects again with the
    // stricter ones for a run.
    if (!subjects_.collect(subjects_.passRules(0)))
        return false;
    // With no subjects there is no size to take over, so record_ keeps its own and the call still
    // succeeds.
    if (subjects_.subjectNumber() > 0) {
        const ImageSize &size = subjects_.imageSize();
        record_.ImageSizeX = size.x;
        record_.ImageSizeY = size.y;
        record_.ImageSizeZ = size.z;
    }
    return true;
}

// --- running -----------------------------------------------------------------

int GroupMean_GUI::Run()
{
    // Everything RunRounds() throws, also what the worker thread passed on, ends up in this guard,
    // which reports it and returns -1. The steps below can therefore throw without cleaning up the
    // dialog themselves.
    return GuardedRun(this, kContext, [this](const QString &text) { appendOutput(text); },
                      [this] { return RunRounds(); });
}

// Returns -1 when a check fails or the user declines, 0 when the staged run reports that it did
// not complete, and 1 when it did. The checks come first, so nothing is registered until all of
// them have passed.
int GroupMean_GUI::RunRounds()
{
    UserPrompts &prompts = UserPrompts::current();
    auto check = std::make_unique<Dlg_Check>();

    if (!GetAllSubjects())
        return -1;
    // A mean needs two subjects or more; every header and image is checked
    // before any work.
    GroupRules rules = subjects_.runRules();
    // Tightens the general rules for a run: with one subject the second collect() is meant to
    // fail, although the first pass may have accepted it.
    rules.minSubjects = 2;
    rules.levelZero = false;
    if (!subjects_.collect(rules))
        return -1;
    // An input that is one of the files a run writes into its output folder
    // would be replaced by the results.
    const std::string folder = outputFolder_.folder();
    const std::vector<std::string> clash =
        AtlasFiles::InputsOverwrittenByRun(LocalPaths(subjects_.fileNames()), folder, settings_.linearRegistrationFirst);
    if (!clash.empty()) {
        prompts.warning(this, tr_("Warning"),
                        tr_("The input %1 is a file that the group-wise registration writes in the output folder "
                            "%2. Choose another output folder or move the input before running.")
                            .arg(QString::fromLocal8Bit(clash.front().c_str()),
                                 QString::fromLocal8Bit(folder.c_str())));
        return -1;
    }

    // Has to follow the collecting of subjects, which settles the image size and number it copies.
    // The parameter check then sees the values the engine will get.
    GetParameters();
    CheckAtlasParameters(record_, settings_.sharp);
    ui->progressBar->reset();
    // ShowFinishedRun() enables the button again, once there are new results to check.
    ui->pushButton_Check->setEnabled(false);

    QStringList parameters;
    GetParmsBeforeRunning(parameters);
    check->ShowParameters(parameters);
    if (prompts.exec(check.get()) == QDialog::Rejected)
        return -1;
    // NIfTI subjects become Analyze volumes (grey values) in the output folder.
    if (!subjects_.prepareNifti(false, rules, folder))
        return -1;

    appendOutput(tr_("Start to run group-wise registration."));
    if (settings_.linearRegistrationFirst)
        prompts.warning(this, tr_("Warning"), tr_(kLinearPreRegistrationWarning));
    // The engine moves its counter once per round, carrying on from earlier runs.
    const int start = engine_.progress();
    // If the counter stands at 3 and 4 rounds are asked for, the bar runs from 3 to 7. At least
    // one step is kept, because Qt shows a bar with minimum and maximum both 0 as a busy
    // indicator.
    ui->progressBar->setRange(start, start + std::max(1, record_.IterationNum));
    ui->progressBar->setValue(start);

    // The rounds run in a thread of their own, in a staging folder of the
    // output folder; Stop ends them after the current subject's registration.
    std::vector<std::string> names = AbsolutePaths(subjects_.engineHeaders());
    // Taken before the run, since RegisterRounds() may replace names with the linearly registered
    // headers.
    const std::vector<std::string> inputs = RunInputFiles(LocalPaths(subjects_.fileNames()), names);
    RunRecord record = RecordOfRun();
    // The work captures observer data, record and names by reference, so these locals have to live
    // until the worker is done. A false result skips everything below and leaves lastFolder_ at
    // the previous successful run.
    if (!run_.runStaged(folder, inputs, record,
                        [&](RunObserver &observer) { RegisterRounds(observer, record, names); }))
        return 0;
    lastFolder_ = folder;
    viewResults_->setEnabled(true);
    // A dialog that closes now skips the completion message, but the run still counts as finished.
    if (run_.closeIfAsked())
        return 1;
    return ShowFinishedRun();
}

// Runs in the worker thread, so messages go through run_.post() and no widget is touched. names
// and record belong to RunRounds(): both are updated here when the linear registration changes the
// files the engine reads.
void GroupMean_GUI::RegisterRounds(RunObserver &observer, RunRecord &record, std::vector<std::string> &names)
{
    // The list follows the settings: a fuzzy mean without tree or linear step needs two tools, a
    // sharp mean with the linear step needs all four.
    std::vector<std::string> tools;
    if (settings_.linearRegistrationFirst)
        tools.push_back("flirt");
    tools.insert(tools.end(), {"DemonsRegistration", "MhaToRaw"});
    // The tree rounds and the sharp mean's closing round compose fields.
    if (settings_.useTree || settings_.sharp)
        tools.push_back("FieldComposer");
    record.setTools(run_.announceTools(tools, tools_));
    // Every tool run (flirt and the rounds' tools) waits at most the dialog's time limit.
    const LinearToolWait wait = run_.toolWait();
    // Set on each run, because engine_ outlives it and would otherwise keep the limit and watcher
    // of the run before.
    engine_.setToolTimeout(wait.timeoutSeconds);
    engine_.setToolWatcher(wait.running);
    if (settings_.linearRegistrationFirst) {
        // Has to come before the name rows are built, so that the engine reads the aligned
        // volumes. The record is told of the new files as well.
        names = LinearPreRegistration(names, observer);
        RecordRegistered(record, names);
    }
    std::vector<char *> rows = EngineNameRows(names);
    // Takes the observer off the engine on every way out, also when a registration throws or is
    // stopped. The observer belongs to this run while engine_ lives as long as the dialog, so a
    // pointer left behind would dangle.
    struct Detach {
        Alg_AtlasBuilding &engine;
        ~Detach() { engine.setObserver(nullptr); }
    } detach{engine_};
    engine_.setObserver(&observer);
    if (settings_.fuzzyMean()) {
        run_.post(tr_("Start to perform group-wise registration by fuzzy mean..."));
        engine_.FuzzyMeanRegistration(&record_, rows.data());
    } else {
        run_.post(tr_("Start to perform group-wise registration by sharp mean..."));
        engine_.SharpMeanRegistration(&record_, rows.data());
    }
}

// Built before the run from settings and expected output names, so it describes what the run is
// going to write. RegisterRounds() adds the tools and any registered inputs later.
RunRecord GroupMean_GUI::RecordOfRun() const
{
    RunRecord record("groupmean");
    record.setMethod(settings_.sharp ? "sharp" : "fuzzy");
    record.setImageSize(subjects_.imageSize().x, subjects_.imageSize().y, subjects_.imageSize().z);
    RecordGroupMeanSettings(record, settings_, true);
    // RunFolder::readRecord() looks up warped_header, warped_image and field_data by these very
    // keys, so a key renamed here must be renamed there. Finding field_data is also what makes it
    // treat the field as a MetaImage's data.
    RecordInputs(record, subjects_.group(), [](int i, size_t) {
        return RecordedFiles{{"warped_image", WarpedImageName(i)},
                             {"warped_header", WarpedHeaderName(i)},
                             {"field_metaimage", GroupMeanFieldName(i)},
                             {"field_data", AtlasFiles::MetaImageData(GroupMeanFieldName(i))}};
    });
    return record;
}

int GroupMean_GUI::ShowFinishedRun()
{
    UserPrompts &prompts = UserPrompts::current();
    // SetProgressValue() stays one behind the engine's counter, so the bar has to be filled here:
    // on a bar from 3 to 7, a counter of 7 shows only 6.
    ui->progressBar->setValue(ui->progressBar->maximum());
    ui->pushButton_Check->setEnabled(true);

    // A tool run that failed has ended the run with an error before this point.
    prompts.information(this, tr_("DONE"),
                        tr_("The whole group-wise registration is complete. Please click the 'Check Result' "
                            "button to check the results."));

    for (const QString &line : RunResultLines(kContext, subjects_.fileNames(), subjects_.subjectNumber(),
                                              [](int i) { return std::vector<std::string>{GroupMeanFieldName(i)}; }))
        appendOutput(line);
    // Relies on RunRounds() having stored lastFolder_ before calling this.
    appendOutput(ResultFolderLine(kContext, lastFolder_));
    return 1;
}

// Called from RegisterRounds() in the worker thread, so the tools' output lines are posted to the
// panel and not appended directly. The headers returned take the place of the ones passed in, and
// the observer goes along with them to the alignment.
std::vector<std::string> GroupMean_GUI::LinearPreRegistration(const std::vector<std::string> &headers,
                                                              RunObserver &observer)
{
    ToolOutput out;
    out.panel = [this](const std::string &line) { run_.post(QString::fromLocal8Bit(line.c_str())); };
    // A subject whose alignment fails ends the run (ToolRunError).
    return GroupMeanLinearPreRegistration(headers, out, tools_, &observer, run_.toolWait());
}

// Closing is refused while run_ does not allow it, since the worker still uses this dialog's
// members.
void GroupMean_GUI::closeEvent(QCloseEvent *event)
{
    if (run_.mayClose())
        event->accept();
    else
        event->ignore();
}

// The Escape key reaches a QDialog through reject() and not through closeEvent(), so the same
// question has to be asked here.
void GroupMean_GUI::reject()
{
    if (run_.mayClose())
        QDialog::reject();
}

void GroupMean_GUI::ExitGR()
{
    // Goes through close() and so through closeEvent(), which gives the Exit button the same test
    // as the window's own close button.
    close();
}

// On a bar from 3 to 7, a counter of 4 shows 3: the first round is under way and none is finished.
void GroupMean_GUI::SetProgressValue(int value)
{
    // The engine counts the rounds it has started; the bar shows those finished.
    ui->progressBar->setValue(value - 1);
}

void GroupMean_GUI::AppendRunningInformation(const QString &text)
{
    appendOutput(text);
}

// --- results -----------------------------------------------------------------

void GroupMean_GUI::CheckWarpResult(QStringList &list)
{
    list = WarpResultLines(kContext, subjects_.fileNames(), subjects_.subjectNumber());
}

int GroupMean_GUI::CheckResult()
{
    QStringList list;
    CheckWarpResult(list);
    // Looks in the folder of the last successful run, which may differ from the one now entered in
    // the output field.
    return subjects_.checkResult(list, lastFolder_);
}
