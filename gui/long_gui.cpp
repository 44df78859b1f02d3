/*
 * Lets the user edit one list of time points per sequence and registers all the sequences together
 * in a worker thread. lists_ and subjects_ run in parallel, indexed by the sequence, and current_
 * names the one whose rows are in the single table. The change slots keep settings_ up to date; a
 * run copies it into record_, has it confirmed, reads all the files again and then starts the
 * engine. Within a run the time points lie in one flat list, with counts telling where each
 * sequence ends. A finished run leaves its result names in lastRun_ and its folder in
 * lastRunDirectory_, from which the results are listed.
 */
#include "long_gui.h"

#include "ui_long_gui.h"

#include "BuildForm.h"
#include "LongitudinalCost.h"
#include "Dlg_Check.h"
#include "GroupInput.h"
#include "LinearRegistration.h"
#include "LongitudinalOutputs.h"
#include "LongitudinalSettingsTable.h"
#include "OutputNames.h"
#include "ResultsViewer.h"
#include "RunGuard.h"
#include "RunRecord.h"
#include "SettingWidgets.h"
#include "StagedRun.h"
#include "UserPrompts.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTableWidgetItem>

#include <omp.h>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cmath>

namespace {
// The translation context of tr_, also handed to the helper objects and message functions used
// here.
const char *const kContext = "DialogLong";
} // namespace

// Static, so the step-name functions given to run_, which capture nothing, can call it.
QString long_gui::tr_(const char *text)
{
    return QCoreApplication::translate(kContext, text);
}

// The number of sequences is clamped to at least 1, so lists_ and subjects_ are not empty and
// index 0 is valid from the start. ui has to be initialised before run_, outputFolder_ and
// toolTimeLimit_, which take its widgets.
long_gui::long_gui(int sequences)
    : QDialog(nullptr), ui(BuildForm<Ui::DialogLong>(this)),
      sequences_(std::clamp(sequences, 1, kMaxSequences)), lists_(static_cast<size_t>(sequences_)),
      imageSize_{0, 0, 0},
      run_(this, kContext, ui->progressBar, ui->pushButton_Stop,
           {ui->pushButton_Run, ui->pushButton_Add, ui->pushButton_Delete, ui->pushButton_Clear,
            ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder},
           [this](const QString &text) { appendOutput(text); },
           DialogRun::StepNames{
               [](int stage, const QString &name, int step, int steps) {
                   // The stage counts sequences from 0 here: stage 0, step 2 of 5 reads "sequence
                   // 1, registration 2/5". For the baselines the stage is the level and is shown
                   // as it is.
                   if (name == QLatin1String("sequence"))
                       return tr_("sequence %1, registration %2/%3").arg(stage + 1).arg(step).arg(steps);
                   if (name == QLatin1String("composition"))
                       return tr_("composition, time point %1/%2").arg(step).arg(steps);
                   return tr_("baselines, level %1 (%2), iteration %3/%4").arg(stage).arg(name).arg(step).arg(steps);
               },
               [](int stage, const QString &name, int step) {
                   if (step <= 0)
                       return tr_("before the first registration");
                   if (name == QLatin1String("sequence"))
                       return tr_("after registration %1 of sequence %2").arg(step).arg(stage + 1);
                   if (name == QLatin1String("composition"))
                       return tr_("after time point %1 of the composition").arg(step);
                   return tr_("after iteration %1 of level %2 of the baselines").arg(step).arg(stage);
               }},
           1.0),
      outputFolder_(this, kContext, ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder),
      toolTimeLimit_(kContext, ui->lineEdit_OutputFolder, ui->pushButton_OutputFolder)
{
    run_.useToolTimeLimit(&toolTimeLimit_);
    // All these objects share one table and the same size boxes, so the table can hold the rows of
    // only one sequence at a time. The others live in lists_ until they are shown again.
    for (int s = 0; s < sequences_; ++s) {
        // The subject-number box shows the total of all sequences, kept by the dialog.
        subjects_.push_back(std::make_unique<GroupSubjects>(
            this, kContext,
            GroupSubjects::Widgets{ui->tableWidget_Input, ui->spinBox_X_Size, ui->spinBox_Y_Size,
                                   ui->spinBox_Z_Size, nullptr},
            [this](const QString &text) { appendOutput(text); }, kMaxPathBytes + 1, ImageSize{0, 0, 0}));
    }
    subjects_.front()->setUpTable();
    for (int s = 1; s <= sequences_; ++s)
        ui->comboBox_SequenceID->addItem(QString::number(s));
    ui->comboBox_SequenceID->setMaxCount(sequences_);
    // Asks each sequence for its subject number, so it has to come after subjects_ has been
    // filled.
    UpdateTreeView();
    // The widgets' ranges and starting values are the declared ones (the
    // sliders: 99 steps over the smoothness ranges, as their slots read them).
    setUpWidgets();

    // The slots are connected only after setUpWidgets(), so the starting values do not run them
    // and settings_ keeps its initial values rather than the widgets' readings of them.
    connect(ui->pushButton_Exit, &QPushButton::clicked, this, &long_gui::ExitLong);
    connect(ui->pushButton_Add, &QPushButton::clicked, this, &long_gui::LoadFromFile);
    connect(ui->pushButton_Delete, &QPushButton::clicked, this, &long_gui::DeleteSubjects);
    connect(ui->pushButton_Clear, &QPushButton::clicked, this, &long_gui::ClearAllSubjectsInOneSequence);
    connect(ui->spinBox_IterationNum, &QSpinBox::valueChanged, this, &long_gui::GetIterations);
    connect(ui->doubleSpinBox_DeformRate, &QDoubleSpinBox::valueChanged, this, &long_gui::GetDeformRate);
    connect(ui->doubleSpinBox_PointSim, &QDoubleSpinBox::valueChanged, this, &long_gui::GetPointSimilarity);
    connect(ui->doubleSpinBox_RegionSim, &QDoubleSpinBox::valueChanged, this, &long_gui::GetRegionSimilarity);
    connect(ui->horizontalSlider_SpatialSmooth, &QSlider::valueChanged, this, &long_gui::GetSpatialSmoothValue);
    connect(ui->horizontalSlider_TemporalSmooth, &QSlider::valueChanged, this, &long_gui::GetTemporalSmoothValue);
    // activated is sent for a choice made by the user, not for an index set by the program.
    connect(ui->comboBox_SequenceID, &QComboBox::activated, this, &long_gui::SetSeqNum);
    connect(ui->pushButton_Run, &QPushButton::clicked, this, &long_gui::Run);
    connect(ui->pushButton_CheckResult, &QPushButton::clicked, this, &long_gui::CheckResult);
    // The folder is handed over as a function because lastRunDirectory_ changes with each finished
    // run.
    viewResults_ = AddViewResultsButton(this, ui->progressBar, [this] { return lastRunDirectory_; });
    connect(ui->checkBox_Linear, &QCheckBox::clicked, this, &long_gui::ReportLinearRegStatus);
    // The engine works in the worker thread. With Qt's automatic connection a signal sent from
    // there is queued to the dialog's thread, where the text box may be touched.
    connect(&engine_, &Alg_MultipleSequence4DRegistration::sourceChanged, this,
            &long_gui::AppendRunningInformation);
    // The engine's own counter (one step per sequence, whatever its cost) is
    // not shown: the bar follows the predicted work done (RunSequences).
}

long_gui::~long_gui()
{
    delete ui;
}

void long_gui::appendOutput(const QString &text)
{
    // repaint() draws at once instead of waiting for the event loop, so a line can show while this
    // thread is still busy.
    ui->textBrowser_Output->append(text);
    ui->textBrowser_Output->repaint();
}

// Returns a copy; at() throws for an index outside the sequences, a negative one included, as the
// cast makes it huge.
QStringList long_gui::sequenceFiles(int s) const
{
    return lists_.at(static_cast<size_t>(s));
}

// --- sequences -----------------------------------------------------------------

void long_gui::UpdateTreeView()
{
    QTreeWidget *tree = ui->treeWidget_ListAll;
    tree->clear();
    tree->setHeaderLabels(QStringList() << tr_("Sequence") << tr_("File name"));
    for (int s = 0; s < sequences_; ++s) {
        auto *top = new QTreeWidgetItem(tree, QStringList() << QStringLiteral("S#%1").arg(s + 1));
        const int n = subjects_[static_cast<size_t>(s)]->subjectNumber();
        if (n == 0) {
            new QTreeWidgetItem(top, QStringList() << tr_("None"));
            continue;
        }
        const QStringList &files = lists_[static_cast<size_t>(s)];
        // The stored number and the list are set at different moments: rowsChanged() updates the
        // list before the headers are checked, the number follows only after a good check. The
        // loop therefore stops at the shorter of the two.
        for (int t = 0; t < n && t < files.size(); ++t)
        {
            auto *item = new QTreeWidgetItem(top, QStringList() << QString::number(t + 1) << QFileInfo(files[t]).fileName());
            item->setToolTip(1, files[t]);
        }
    }
    tree->expandAll();
    // Both columns as wide as their texts: the file names show whole.
    tree->resizeColumnToContents(0);
    tree->resizeColumnToContents(1);
}

// Replaces the table's content with the rows of the sequence in current_, which must already be
// set, because the columns are set up through current().
void long_gui::showRows(const QStringList &rows)
{
    QTableWidget *table = ui->tableWidget_Input;
    // clear() removes the header items too, so the columns are set up again; it keeps the row
    // count, hence the reset to 0.
    table->clear();
    current().setUpTable();
    table->setRowCount(0);
    for (const QString &path : rows) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, FileListItem(path));
    }
}

// The rows of the sequence being left need no saving here: loading, deleting and clearing each
// copy them into lists_ through rowsChanged().
void long_gui::SetSeqNum(int index)
{
    if (index < 0 || index >= sequences_)
        return;
    current_ = index;
    showRows(lists_[static_cast<size_t>(current_)]);
}

// Adds up the stored subject numbers, not the lengths of the lists, so rows that have not passed
// their check may be missing from the total.
void long_gui::showSubjectTotal()
{
    int total = 0;
    for (const auto &s : subjects_)
        total += s->subjectNumber();
    ui->spinBox_SubjNum->setValue(total);
}

// Must be called while the table still shows the sequence in current_; otherwise the rows of one
// sequence would be stored under another.
void long_gui::rowsChanged()
{
    lists_[static_cast<size_t>(current_)] = current().tableRows();
    showSubjectTotal();
}

bool long_gui::LoadFromFile()
{
    const bool ok = current().load();
    if (ok)
        imageSize_ = current().imageSize();
    // Done even when load() reports failure, so that lists_ agrees with whatever the table now
    // holds.
    rowsChanged();
    if (!ok)
        return false;
    QStringList list;
    GetSubjectsInOneSequence(list);
    UpdateTreeView();
    return true;
}

// Reads the headers of the shown sequence's rows again. When that fails the user is warned, list
// stays empty, and the stored rows, subject number and image size are not updated.
bool long_gui::GetSubjectsInOneSequence(QStringList &list)
{
    list.clear();
    const QStringList rows = current().tableRows();
    GroupRules rules = current().passRules(0);
    Group group;
    try {
        group = ReadListedSubjects(LocalPaths(rows), rules);
    } catch (const GroupInputError &e) {
        UserPrompts::current().warning(this, tr_("Warning"), GroupProblemText(kContext, e, 0, 0, kMaxPathBytes + 1));
        return false;
    } catch (const std::exception &e) {
        UserPrompts::current().warning(this, tr_("Warning"), QString::fromLocal8Bit(e.what()));
        return false;
    }
    list = rows;
    lists_[static_cast<size_t>(current_)] = rows;
    current().setSubjectNumber(static_cast<int>(rows.size()));
    // An empty list has no size to offer, so the last known one is kept.
    if (!rows.isEmpty())
        imageSize_ = ImageSize{group.X, group.Y, group.Z};
    showSubjectTotal();
    return true;
}

void long_gui::DeleteSubjects()
{
    if (ui->tableWidget_Input->rowCount() == 0) {
        UserPrompts::current().warning(this, tr_("Warning"), tr_("No file exist."));
        return;
    }
    current().deleteCurrent();
    ui->tableWidget_Input->repaint();
    // Comes before the check below, so that lists_ follows the table even if the remaining rows do
    // not pass.
    rowsChanged();
    QStringList list;
    GetSubjectsInOneSequence(list);
    UpdateTreeView();
}

void long_gui::ClearAllSubjectsInOneSequence()
{
    current().clear();
    rowsChanged();
    UpdateTreeView();
}

// --- parameters ----------------------------------------------------------------

void long_gui::GetIterations(int value)
{
    settings_.iterations = value;
}

void long_gui::GetDeformRate(double value)
{
    settings_.deformationRate = static_cast<float>(value);
}

void long_gui::GetRegionSimilarity(double value)
{
    settings_.regionSimilarity = static_cast<float>(value);
}

void long_gui::GetPointSimilarity(double value)
{
    settings_.pointSimilarity = static_cast<float>(value);
}

// Maps the slider to 0 to 0.2, for a slider starting at 0. With a span of 99, position 50 gives
// 0.2 * 50 / 99, about 0.101. The scale has to match the one used in setUpWidgets().
void long_gui::GetTemporalSmoothValue(int value)
{
    const QSlider *s = ui->horizontalSlider_TemporalSmooth;
    settings_.temporalSmoothness = 0.2f * static_cast<float>(value) / static_cast<float>(s->maximum() - s->minimum());
}

// Maps the slider to 0 to 1, for a slider starting at 0: with a span of 99, position 50 gives
// about 0.505.
void long_gui::GetSpatialSmoothValue(int value)
{
    const QSlider *s = ui->horizontalSlider_SpatialSmooth;
    settings_.spatialSmoothness = static_cast<float>(value) / static_cast<float>(s->maximum() - s->minimum());
}

void long_gui::ReportLinearRegStatus()
{
    settings_.linear = ui->checkBox_Linear->isChecked();
    appendOutput(settings_.linear ? tr_("do the linear registration first.")
                                       : tr_("do not the linear registration first."));
}

void long_gui::setUpWidgets()
{
    using L = LongitudinalSettings;
    const SettingTable<L> &declared = LongitudinalSettingsTable();
    SetUpWidget(ui->spinBox_IterationNum, declared.of(&L::iterations));
    SetUpWidget(ui->doubleSpinBox_PointSim, declared.of(&L::pointSimilarity));
    SetUpWidget(ui->doubleSpinBox_RegionSim, declared.of(&L::regionSimilarity));
    SetUpWidget(ui->doubleSpinBox_DeformRate, declared.of(&L::deformationRate));
    SetUpWidget(ui->horizontalSlider_SpatialSmooth, declared.of(&L::spatialSmoothness), kSmoothnessSteps);
    // The steps are scaled up so that the top of the smaller range still lands on the last
    // position: 99 steps and a top value of 0.2 give 495 steps per unit, and 0.2 * 495 = 99.
    // Rounding matters because the quotient can fall just below the whole number.
    SetUpWidget(ui->horizontalSlider_TemporalSmooth, declared.of(&L::temporalSmoothness),
                static_cast<int>(std::lround(kSmoothnessSteps / declared.of(&L::temporalSmoothness).range().high)));
    SetUpWidget(ui->checkBox_Linear, declared.of(&L::linear));
}

// Resets the settings and the image size; the subject lists and the table stay as they are. The
// signal blockers are named locals so that they last until setUpWidgets() has returned. Without
// them a slider, which has whole positions only, would store 0.5 as 49/99 or 50/99.
void long_gui::SetDefaultValue()
{
    settings_ = LongitudinalSettings();
    imageSize_ = ImageSize{0, 0, 0};
    // The widgets show the defaults without storing their own readings of them.
    const QSignalBlocker b1(ui->spinBox_IterationNum), b2(ui->doubleSpinBox_DeformRate),
        b3(ui->doubleSpinBox_PointSim), b4(ui->doubleSpinBox_RegionSim), b5(ui->horizontalSlider_SpatialSmooth),
        b6(ui->horizontalSlider_TemporalSmooth), b7(ui->checkBox_Linear);
    setUpWidgets();
}

void long_gui::GetParmsBeforeRunning(QStringList &list)
{
    list.clear();
    // This is the size last read in the dialog; the run reads the files again only after these
    // lines have been confirmed.
    list << QString::asprintf("Image size is %dx%dx%d\n", imageSize_.x, imageSize_.y, imageSize_.z);
    for (const std::string &line : LongitudinalSettingsTable().checkList(settings_))
        list << QString::fromStdString(line);
    list << QStringLiteral("Below is the subject file name information: \n");
    for (int s = 0; s < sequences_; ++s) {
        list << QString::asprintf("Sequence # %d\n", s + 1);
        const QStringList &files = lists_[static_cast<size_t>(s)];
        for (int t = 0; t < files.size(); ++t)
            list << QStringLiteral("$%1: %2").arg(t + 1).arg(files[t]);
        list << QStringLiteral("\n\n");
    }
}

// --- running -------------------------------------------------------------------

int long_gui::Run()
{
    return GuardedRun(this, kContext, [this](const QString &text) { appendOutput(text); },
                      [this] { return RunSequences(); });
}

// Returns -1 when the run is cancelled or refused before registering, 0 when the staged work did
// not finish, and 1 when it did. Everything outside the function given to runStaged() happens on
// the calling thread.
int long_gui::RunSequences()
{
    auto check = std::make_unique<Dlg_Check>();
    FillLongitudinalDefinition(record_, settings_);

    ui->progressBar->reset();
    ui->progressBar->setRange(0, 3 * settings_.iterations + 1);
    ui->pushButton_CheckResult->setEnabled(false);

    QStringList parameters;
    GetParmsBeforeRunning(parameters);
    check->ShowParameters(parameters);
    if (UserPrompts::current().exec(check.get()) == QDialog::Rejected)
        return -1;

    ui->progressBar->setRange(0, sequences_ + 2);
    // Every sequence of the dialog counts, also one that was never filled: a single list with
    // fewer than two time points stops the run.
    for (const QStringList &list : lists_)
        if (list.size() < 2) {
            UserPrompts::current().warning(this, tr_("Warning"), tr_("Insufficient subject in sequence"));
            return -1;
        }

    // Every header and image of every sequence, read again now (NIfTI time
    // points prepared into the output folder).
    const std::string folder = outputFolder_.folder();
    // ReadSequencesOfRun() appends to given and counts, so they must start empty. The flat lists
    // keep the order of the sequences: with counts 3 and 2, index 3 is the first time point of the
    // second sequence.
    std::vector<std::string> given, headers;
    std::vector<std::vector<std::string>> sequences;
    std::vector<int> counts;
    Group group;
    if (!ReadSequencesOfRun(folder, given, headers, sequences, counts, group))
        return -1;
    // No result may replace a time point.
    // Every time point's outputs go into the output folder (the run's
    // working directory), same-named ones into sub-folders of their own.
    std::vector<std::string> stems = timePointStems(headers, counts);
    // Both the files the user listed and the headers the engine will read count as inputs, since
    // these differ when images had to be prepared.
    const std::vector<std::string> inputs = RunInputFiles(given, headers);
    RefuseInputsAmongOutputs(inputs, folder, RunOutputNames(stems), "output folder");

    RunRecord record = RecordOfRun(group, counts, stems);
    // A copy, because the linear alignment replaces these names with those of the aligned files.
    std::vector<std::string> flat = headers;
    // Emptied before the work starts, so that after a stopped run CheckWarpResult() does not list
    // the previous run's names. lastRunDirectory_ is kept and still points to the last finished
    // run.
    lastRun_.clear();
    ui->progressBar->setValue(1);
    LongitudinalCostInput cost;
    cost.X = group.X;
    cost.Y = group.Y;
    cost.Z = group.Z;
    cost.timePoints = counts;
    cost.groupwiseIterations = settings_.iterations;
    // Taken from the engine, as the dialog has no widgets for these two counts; settingsOfRun()
    // reads them from the same place.
    cost.spatialIterations = engine_.LongitudinalEngine().SpatialIterations();
    cost.temporalIterations = engine_.LongitudinalEngine().TemporalIterations();
    cost.threads = omp_get_max_threads();
    run_.setPlan(LongitudinalWorkPlan(cost));
    // The registrations run in a thread of their own, in a staging folder of
    // the output folder; Stop ends them after the current iteration.
    if (!run_.runStaged(folder, inputs, record, [&](RunObserver &observer) {
            // Refers to local variables of this function from the worker thread, so runStaged()
            // must not return before the work has ended. flat, stems and record may be changed by
            // it, and stems is read again below.
            RegisterSequences(observer, record, sequences, counts, group, flat, stems);
        }))
        return 0;
    // The results lie at the stems of the names the engine was given.
    lastRun_ = SplitIntoSequences(stems, counts);
    lastRunDirectory_ = QString::fromLocal8Bit(folder.c_str());
    viewResults_->setEnabled(true);
    // If closing was asked for during the run, the closing message and the result list are
    // skipped.
    if (!run_.closeIfAsked())
        ShowFinishedRun();
    return 1;
}

// Lists, relative to the output folder, the run record, the outputs of each time point and the
// group-wise files, which depend on the number of sequences.
std::vector<std::string> long_gui::RunOutputNames(const std::vector<std::string> &stems) const
{
    std::vector<std::string> outputs = {kRunRecordName};
    for (const std::string &stem : stems)
        for (const std::string &file : TimePointOutputsAt(stem).all())
            outputs.push_back(file);
    for (const std::string &name : GroupwiseOutputFiles(sequences_))
        outputs.push_back(name);
    return outputs;
}

// Runs in the worker thread and so must not touch widgets; tool output goes through run_.post().
// counts is not const because the engine takes a plain int pointer.
void long_gui::RegisterSequences(RunObserver &observer, RunRecord &record,
                                 const std::vector<std::vector<std::string>> &sequences, std::vector<int> &counts,
                                 const Group &group, std::vector<std::string> &flat, std::vector<std::string> &stems)
{
    if (settings_.linear) {
        ToolOutput out;
        out.panel = [this](const std::string &line) { run_.post(QString::fromLocal8Bit(line.c_str())); };
        // The time points are linked into the working directory (the staging
        // folder) and aligned there: nothing is written beside the user's inputs.
        const ToolLocations where = ToolLocations::standard();
        record.setTools(run_.announceTools({"flirt"}, where));
        // A flirt run longer than the dialog's tool time limit ends the run.
        flat = AlignSequencesLinearly(sequences, out, where, &observer, run_.toolWait());
        RecordRegistered(record, flat);
        // The aligned files have names of their own, so the stems are worked out again and the
        // outputs recorded for each subject are replaced. This relies on flat and the record's
        // subjects having the same order.
        stems = timePointStems(flat, counts);
        for (size_t k = 0; k < flat.size(); ++k)
            record.subjects()[k].outputs = TimePointRecordedOutputs(stems[k]);
    }
    engine_.SetTimePointStems(stems);
    // The vector holds bare pointers and owns no text, so flat is left alone until DoMethod() has
    // returned.
    std::vector<char *> names = EngineNameRows(flat);
    // Takes the observer off the engine on every way out, also when DoMethod() throws. The
    // observer belongs to this run, while engine_ lives on with the dialog and would be left with
    // a dangling pointer.
    struct Detach {
        Alg_MultipleSequence4DRegistration &engine;
        ~Detach() { engine.SetObserver(nullptr); }
    } detach{engine_};
    engine_.SetObserver(&observer);
    engine_.DoMethod(&record_, names.data(), counts.data(), sequences_, group.X, group.Y, group.Z);
}

// Cuts the flat list at a running offset: five names with counts 3 and 2 become the first three
// and the last two. The counts must not add up to more than the list holds, or the iterators would
// pass its end; a count of 0 gives an empty sequence.
std::vector<std::vector<std::string>> long_gui::SplitIntoSequences(const std::vector<std::string> &flat,
                                                                   const std::vector<int> &counts)
{
    std::vector<std::vector<std::string>> sequences;
    size_t k = 0;
    for (int c : counts) {
        sequences.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(k),
                               flat.begin() + static_cast<std::ptrdiff_t>(k + static_cast<size_t>(c)));
        k += static_cast<size_t>(c);
    }
    return sequences;
}

// The button is enabled before the message appears, because the message tells the user to click
// it.
void long_gui::ShowFinishedRun()
{
    ui->pushButton_CheckResult->setEnabled(true);
    UserPrompts::current().information(this, tr_("DONE"),
                                       tr_("The whole longitudinal group-wise registration is complete. Please "
                                           "click the 'Check Result' button to check the results."));
    QStringList results;
    CheckWarpResult(results);
    for (const QString &line : results)
        appendOutput(line);
    appendOutput(ResultFolderLine(kContext, lastRunDirectory_.toLocal8Bit().toStdString()));
}

// Joins all sequences into one flat list, prepares it in one go and cuts it again by counts, so
// the prepared headers must come back one per time point and in the same order. Returns false when
// preparing or checking fails, and the run then ends before anything is registered.
bool long_gui::ReadSequencesOfRun(const std::string &folder, std::vector<std::string> &given,
                                  std::vector<std::string> &headers, std::vector<std::vector<std::string>> &sequences,
                                  std::vector<int> &counts, Group &group)
{
    // Every header and image of every sequence, read again now: one size for
    // all, square slices and a size the baselines' levels work with.
    // NIfTI time points become Analyze label volumes in "prepared" of the
    // output folder; the engines read those.
    for (const QStringList &list : lists_) {
        for (const std::string &p : LocalPaths(list))
            given.push_back(p);
        counts.push_back(static_cast<int>(list.size()));
    }
    // These rules are loose because they cover the flat list of all sequences, hence the upper
    // limit multiplied by the number of sequences. The sequences themselves are checked by
    // ReadSequences() below.
    GroupRules preparing;
    preparing.minSubjects = 1;
    preparing.maxSubjects = kMaxSequences * SubjectNameBuffer::kMaxSubjects;
    preparing.maxPathBytes = kMaxPathBytes;
    preparing.levelZero = false;
    preparing.images = false;
    Group prepared;
    if (!PrepareNiftiSubjects(this, kContext, [this](const QString &text) { appendOutput(text); }, given, true,
                              preparing, folder, headers, prepared))
        return false;
    // The engines read the time points from the run's staging folder.
    headers = AbsolutePaths(headers);
    sequences = SplitIntoSequences(headers, counts);
    SequenceRules rules;
    rules.maxPathBytes = kMaxPathBytes;
    // Same-named time points write into sub-folders of their own.
    rules.distinctFileNames = false;
    // Only input errors are answered here; any other exception passes through RunSequences() to
    // the guard in Run().
    try {
        group = ReadSequences(sequences, rules);
    } catch (const GroupInputError &e) {
        UserPrompts::current().warning(this, tr_("Warning"), GroupProblemText(kContext, e, 0, 0, kMaxPathBytes + 1));
        return false;
    }
    imageSize_ = ImageSize{group.X, group.Y, group.Z};
    {
        // The boxes only display the size that was read, so their change signals are held back
        // while it is set.
        const QSignalBlocker bx(ui->spinBox_X_Size), by(ui->spinBox_Y_Size), bz(ui->spinBox_Z_Size);
        ui->spinBox_X_Size->setValue(group.X);
        ui->spinBox_Y_Size->setValue(group.Y);
        ui->spinBox_Z_Size->setValue(group.Z);
    }
    return true;
}

// Completes a copy of the settings with the iteration counts the engine holds, so that the run's
// record names those and settings_ stays unchanged.
LongitudinalSettings long_gui::settingsOfRun() const
{
    LongitudinalSettings s = settings_;
    s.spatialIterations = engine_.LongitudinalEngine().SpatialIterations();
    s.temporalIterations = engine_.LongitudinalEngine().TemporalIterations();
    return s;
}

RunRecord long_gui::RecordOfRun(const Group &group, const std::vector<int> &counts,
                                const std::vector<std::string> &stems) const
{
    RunRecord record("longitudinal");
    record.setImageSize(group.X, group.Y, group.Z);
    record.setParameter("sequences", sequences_);
    record.setParameter("time_points", std::vector<double>(counts.begin(), counts.end()));
    LongitudinalSettingsTable().record(record, settingsOfRun());
    // The index k runs over the flat list of all sequences, so stems must be in the same order as
    // the group's subjects.
    RecordInputs(record, group, [&](int, size_t k) { return TimePointRecordedOutputs(stems[k]); });
    return record;
}

// The stems are relative to ".", which lets the same names serve in the staging folder during the
// run and, joined to lastRunDirectory_, in the output folder afterwards.
std::vector<std::string> long_gui::timePointStems(const std::vector<std::string> &flat, const std::vector<int> &counts)
{
    return TimePointOutputStems(SplitIntoSequences(flat, counts), ".");
}

// Lists the warped header and the field of each time point. After a finished run the names come
// from that run and its folder, even if the lists have been edited since.
void long_gui::CheckWarpResult(QStringList &list)
{
    list.clear();
    list << tr_("Please go through the output infomation panel for detail.");
    std::vector<std::vector<std::string>> sequences = lastRun_;
    QDir dir(lastRunDirectory_);
    // Without a finished run the names are worked out from the present lists and placed in the
    // working directory; nothing checks that such files exist.
    if (sequences.empty()) {
        std::vector<std::vector<std::string>> listed;
        for (const QStringList &l : lists_)
            listed.push_back(LocalPaths(l));
        const std::vector<std::string> stems = TimePointOutputStems(listed, ".");
        std::vector<int> counts;
        for (const auto &l : listed)
            counts.push_back(static_cast<int>(l.size()));
        sequences = SplitIntoSequences(stems, counts);
        dir = QDir::current();
    }
    for (size_t s = 0; s < sequences.size(); ++s) {
        list << QString::asprintf("\nSequence #%d\n", static_cast<int>(s) + 1);
        for (size_t t = 0; t < sequences[s].size(); ++t) {
            const TimePointOutputNames names = TimePointOutputsAt(sequences[s][t]);
            const QString warped = dir.absoluteFilePath(QString::fromLocal8Bit(names.warpedHeader.c_str()));
            const QString field = dir.absoluteFilePath(QString::fromLocal8Bit(names.common2Subj.c_str()));
            list << QStringLiteral(" $%1--%2--%3\n").arg(t + 1).arg(warped, field);
        }
    }
}

// Returns -1 when the window is dismissed as rejected, otherwise 1.
int long_gui::CheckResult()
{
    auto check = std::make_unique<Dlg_Check>();
    QStringList lines;
    CheckWarpResult(lines);
    check->ShowParameters(lines);
    return UserPrompts::current().exec(check.get()) == QDialog::Rejected ? -1 : 1;
}

void long_gui::ExitLong()
{
    // Goes through closeEvent(), so the Exit button obeys the same check as the window's own close
    // button.
    close();
}

void long_gui::closeEvent(QCloseEvent *event)
{
    if (run_.mayClose())
        event->accept();
    else
        event->ignore();
}

// Escape ends a dialog through reject(), so a run in progress has to be considered here as well as
// in closeEvent().
void long_gui::reject()
{
    if (run_.mayClose())
        QDialog::reject();
}

void long_gui::SetProgressValue(int value)
{
    ui->progressBar->setValue(value);
}

void long_gui::AppendRunningInformation(const QString &text)
{
    appendOutput(text);
}
