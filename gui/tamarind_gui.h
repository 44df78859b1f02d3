// The groupwise registration dialog: subjects' Analyze headers are added to a
// list, a few parameters are set, and Run calls the segment-based or the
// intensity-based groupwise engine once per resolution level (4, 2, 1),
// optionally after aligning every subject affinely to the first one.
#pragma once

#include "Alg_GroupwiseRegistration.h"
#include "Alg_Intensity_GroupwiseRegistration.h"
#include "GroupSubjects.h"
#include "GroupwiseSettings.h"
#include "DialogRun.h"
#include "WorkPlan.h"
#include "RunRecord.h"
#include "DialogStaging.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QPushButton;
class QCheckBox;

namespace Ui {
class DialogGR;
}

class Tamarind_GUI : public QDialog {
    Q_OBJECT
public:
    explicit Tamarind_GUI(QWidget *parent = nullptr);
    ~Tamarind_GUI() override;

    // Collects the table's rows into the file-name list and the name buffer and
    // checks their headers: one size, positive, unsigned bytes.
    bool GetAllSubjects();
    // The lines shown for confirmation before a run.
    void GetParmsBeforeRunning(QStringList &list);
    // The lines behind Check Result.
    void CheckWarpResult(QStringList &list);
    // Converts the affine tool's matrix file into the voxel form kept in
    // "LinearMat-%d" (r: reference voxel size, s: subject voxel size).
    static int FSLMat2MyMat(const char *matrixFile, const char *outputFile, float rx, float ry, float rz, float sx,
                            float sy, float sz);

    // The record handed to the engines (filled by GetParameters and Run).
    const Definition_of_Groupwise &definition() const { return record_; }
    const QStringList &fileNames() const { return subjects_.fileNames(); }
    // The report page of the last finished run ("" before one).
    const QString &reportPath() const { return reportPath_; }
    bool running() const { return run_.running(); }

public slots:
    void ReportLargeDeformationStatus();
    void ReportSoftCorrespondenceStatus();
    void ReportConsistCorrespondenceStatus();
    void ReportOpenMPStatus();
    void ReportLinearRegStatus();
    void ReportQuickModeStatus();
    // The "Fast Preset" box: on, the fast preset's settings (the widgets
    // show them; those the dialog does not offer are set as well); off,
    // those go back to the defaults and the widgets keep their values.
    void ReportFastPresetStatus(bool on);
    bool LoadFromFile();
    void DeleteSubjects();
    void ClearAllSubjects();
    void SetupDefaultParameters();
    void GetParameters();
    void GetDeformRate(double value);
    void GetIterations(int value);
    void GetImage_X_Size(int value);
    void GetImage_Y_Size(int value);
    void GetImage_Z_Size(int value);
    void GetSubjectNumber(int value);
    void GetPointwiseSimilarity(double value);
    void GetRegionwiseSimilarity(double value);
    void ShowAbout();
    void GetSmoothValue(int value);
    int Run();
    void ExitGR();
    void SetProgressValue(int value);
    void SetProgressValue2(int value);
    int CheckResult();
    void AppendRunningInformation(const QString &text);
    void AppendRunningInformation2(const QString &text);
    // Asks a running registration to end after its current iteration.
    void StopRun();
    // Opens the last run's report in the user's browser.
    void ShowReport();

protected:
    // A window closed (or Escape pressed) during a run asks first, then
    // stops the run and closes when it has ended.
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    int RunLevels();
    // Iterations of the three levels together (the progress bar's range).
    int levelIterationSum() const;
    // The record of a run of the dialog's settings and subjects (run.json).
    RunRecord RecordOfRun(bool intensity) const;
    // Before the levels: the estimate of the running time, the alignment
    // notice, the progress at its start.
    void AnnounceRun(bool intensity);
    // The work of a run, in the worker thread: the linear alignment when
    // asked for (names become the aligned headers, the record follows), then
    // the three levels of the chosen engine on names.
    void RegisterLevels(RunObserver &observer, RunRecord &record, bool intensity, std::vector<std::string> &names);
    // After a finished run: "DONE", the result list, the report.
    void ShowFinishedRun(bool intensity);
    // Collects the table's rows into the file-name list and the name buffer
    // after checking them as a group with the rules; stores the headers' size.
    bool CollectSubjects(const GroupRules &rules);
    // Runs the affine pre-registration of every subject (headers) to the
    // first one in the working directory; returns the aligned headers' paths.
    std::vector<std::string> LinearPreRegistration(const std::vector<std::string> &headers, const ToolLocations &where);
    // Whether a name (relative to the output folder) is one of the files a
    // run of this many subjects writes there.
    std::function<bool(const std::string &)> GroupwiseDialogWrites(int subjects) const;
    void appendOutput(const QString &text);
    // Writes the report of the finished run into its output folder (after
    // removing the report of the earlier results) and shows its group means.
    void reportOnResults(bool labels);
    static QString tr_(const char *text);

    Ui::DialogGR *ui;
    Alg_GroupwiseRegistration segmentEngine_;
    Alg_Intensity_GroupwiseRegistration intensityEngine_;
    Definition_of_Groupwise record_;
    // The subject table, the file-name list, the name buffer, and the stored
    // subject number and image size.
    GroupSubjects subjects_;

    // Stored settings: copies of the widgets' values made by their change slots.
    GroupwiseSettings settings_;
    bool softCorrespondence_ = false;
    bool linearRegistrationFirst_ = false;
    bool useOpenMP_ = false;
    // The "Fast Preset" box (made in code beside the refinement rounds).
    QCheckBox *fastPreset_ = nullptr;

    // The engine's worker thread, Stop, the time left and closing during a run.
    DialogRun run_;
    // The predicted work of the run being started (its estimate, the progress).
    WorkPlan plan_;
    // Where the next run writes, and where the last finished run wrote ("":
    // none yet, the working directory).
    OutputFolderField outputFolder_;
    ToolTimeLimitField toolTimeLimit_; // the time limit of the run's tool runs
    std::string lastFolder_;
    QString reportPath_;
    // "View results": the viewer on the last finished run's folder.
    QPushButton *viewResults_ = nullptr;
};
