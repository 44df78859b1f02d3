// The longitudinal registration dialog: the time points of each sequence (one
// subject scanned several times) are added per sequence, a few parameters are
// set, and Run registers every sequence to its baseline and all baselines into
// one common space (Alg_MultipleSequence4DRegistration), optionally after
// aligning every time point affinely to the first one.
//
// Every sequence's rows go through its own GroupSubjects (Add, Delete, Clear
// and the size checks of one pass); the table shows the current sequence. At
// Run every header and image of every sequence is read again and must share
// one size. Every time point's outputs go into the output folder under its
// file name, same-named time points (two folders' t1.hdr) into sub-folders of
// their own, as the command line places them (TimePointOutputStems). The
// parameters' widgets, check list and run.json come from the declared
// settings (LongitudinalSettingsTable).
#pragma once

#include "DialogRun.h"
#include "DialogStaging.h"
#include "GroupSubjects.h"
#include "Groupwise_Def.h"
#include "RunRecord.h"
#include "LongitudinalSettings.h"
#include "alg_multiplesequence4dregistration.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

class QPushButton;

namespace Ui {
class DialogLong;
}

class long_gui : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxSequences = 10;
    // The longest header path a time point may have: its aligned name
    // ("_linear" added) must still fit the engines' 299 characters.
    static constexpr int kMaxPathBytes = 292;

    // sequences: 1 to 10 (clamped).
    explicit long_gui(int sequences);
    ~long_gui() override;

    // The tree of all sequences and their time points.
    void UpdateTreeView();
    // Takes the table's rows as the current sequence's time points after
    // checking their headers (one size); stores nothing when they fail.
    bool GetSubjectsInOneSequence(QStringList &list);
    // The lines shown for confirmation before a run.
    void GetParmsBeforeRunning(QStringList &list);
    // The lines behind Check Result: the files the last run wrote (before a
    // run, the files it would write for the sequences listed now).
    void CheckWarpResult(QStringList &list);
    // Puts the stored settings and their widgets back to the defaults.
    void SetDefaultValue();

    int sequenceCount() const { return sequences_; }
    int currentSequence() const { return current_; }
    // The time points listed for sequence s (0-based), in order.
    QStringList sequenceFiles(int s) const;
    const Definition_of_Groupwise &definition() const { return record_; }
    Alg_MultipleSequence4DRegistration &engine() { return engine_; }
    bool running() const { return run_.running(); }

public slots:
    void ExitLong();
    bool LoadFromFile();
    void SetSeqNum(int index);
    void DeleteSubjects();
    void ClearAllSubjectsInOneSequence();
    void GetIterations(int value);
    void GetDeformRate(double value);
    void GetRegionSimilarity(double value);
    void GetPointSimilarity(double value);
    void GetTemporalSmoothValue(int value);
    void GetSpatialSmoothValue(int value);
    int Run();
    int CheckResult();
    void ReportLinearRegStatus();
    void SetProgressValue(int value);
    void AppendRunningInformation(const QString &text);

protected:
    // A window closed (or Escape pressed) during a run asks first, then
    // stops the run and closes when it has ended.
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    int RunSequences();
    // Reads every sequence for a run into the output folder: given (the
    // paths as listed), headers (the Analyze headers the engines read, NIfTI
    // time points prepared into the folder, absolute), the same per sequence,
    // their counts and the group. False after a warning.
    bool ReadSequencesOfRun(const std::string &folder, std::vector<std::string> &given,
                            std::vector<std::string> &headers, std::vector<std::vector<std::string>> &sequences,
                            std::vector<int> &counts, Group &group);
    // The record of a run of the dialog's settings on these time points
    // (run.json), whose outputs go to these stems.
    RunRecord RecordOfRun(const Group &group, const std::vector<int> &counts,
                          const std::vector<std::string> &stems) const;
    // The files (relative to the output folder) a run writes whose time
    // points' outputs go to these stems.
    std::vector<std::string> RunOutputNames(const std::vector<std::string> &stems) const;
    // The settings a run records: the dialog's, with the pairwise iterations
    // its engine runs (the dialog offers no widget for them).
    LongitudinalSettings settingsOfRun() const;
    // The work of a run, in the worker thread: the linear alignment when
    // asked for (flat becomes the aligned names, stems and the record
    // follow), then the engine on flat, every time point's outputs at its stem.
    void RegisterSequences(RunObserver &observer, RunRecord &record,
                           const std::vector<std::vector<std::string>> &sequences, std::vector<int> &counts,
                           const Group &group, std::vector<std::string> &flat, std::vector<std::string> &stems);
    // After a finished run: "DONE" and the result list.
    void ShowFinishedRun();
    static std::vector<std::vector<std::string>> SplitIntoSequences(const std::vector<std::string> &flat,
                                                                    const std::vector<int> &counts);
    // Where the outputs of the time points the engine reads (flat order) go,
    // relative to the output folder: each its file name, same-named ones in
    // sub-folders of their own (TimePointOutputStems).
    static std::vector<std::string> timePointStems(const std::vector<std::string> &flat,
                                                   const std::vector<int> &counts);
    GroupSubjects &current() { return *subjects_[static_cast<size_t>(current_)]; }
    // The current sequence's rows become its file list; the totals follow.
    void rowsChanged();
    void showSubjectTotal();
    void showRows(const QStringList &rows);
    // The widgets' ranges and values from the declared settings.
    void setUpWidgets();
    // Slider steps per unit of spatial smoothness (and per 0.2 of temporal).
    static constexpr int kSmoothnessSteps = 99;
    void appendOutput(const QString &text);
    static QString tr_(const char *text);

    Ui::DialogLong *ui;
    int sequences_;
    int current_ = 0;
    std::vector<std::unique_ptr<GroupSubjects>> subjects_;
    std::vector<QStringList> lists_;
    Definition_of_Groupwise record_;
    Alg_MultipleSequence4DRegistration engine_;
    // The values the engines use and the widgets show.
    LongitudinalSettings settings_;
    ImageSize imageSize_;
    // The stems of the last finished run's time points (relative to its
    // output folder), per sequence, and the output folder it wrote into.
    std::vector<std::vector<std::string>> lastRun_;
    QString lastRunDirectory_;
    // "View results": the viewer on the last finished run's folder.
    QPushButton *viewResults_ = nullptr;
    // The engine's worker thread, Stop, the time left and closing during a run.
    DialogRun run_;
    // Where the next run writes (at first the working directory).
    OutputFolderField outputFolder_;
    ToolTimeLimitField toolTimeLimit_; // the time limit of the run's tool runs
};
