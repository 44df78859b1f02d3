// The group-mean registration dialog: subjects' Analyze headers are added to a
// list, the fuzzy or the sharp mean is chosen with its demons and mean
// parameters, and Run registers every subject, round after round, to the
// group's mean image with the external demons program (directly or along the
// minimum spanning tree), optionally after aligning every subject affinely to
// the first one. Everything is written into the output folder (at first the
// working directory), staged until the run has finished.
#pragma once

#include "Alg_AtlasBuilding.h"
#include "Atlas_Def.h"
#include "DialogRun.h"
#include "DialogStaging.h"
#include "ExternalTools.h"
#include "GroupMeanSettingsTable.h"
#include "GroupSubjects.h"
#include "RunRecord.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QPushButton;

namespace Ui {
class DialogSharp;
}

class GroupMean_GUI : public QDialog {
    Q_OBJECT
public:
    explicit GroupMean_GUI(QWidget *parent = nullptr);
    ~GroupMean_GUI() override;

    // Collects the table's rows into the file-name list and the name buffer,
    // checks their headers (one size, positive, unsigned bytes) and stores
    // the size in the record in header order.
    bool GetAllSubjects();
    // The lines shown for confirmation before a run.
    void GetParmsBeforeRunning(QStringList &list);
    // The lines behind Check Result.
    void CheckWarpResult(QStringList &list);
    // Fills the record from the stored settings and subjects.
    void GetParameters();
    // Puts the stored settings back to their initial values (the widgets are
    // left as they are).
    void SetupDefaultParameters();

    // The record handed to the engine (filled at every Run).
    const Definition_of_Atlas &definition() const { return record_; }
    // The stored settings: copies of the widgets' values made by their change
    // slots, and what a run uses. The widgets start at these values.
    const GroupMeanSettings &settings() const { return settings_; }
    const QStringList &fileNames() const { return subjects_.fileNames(); }
    // Where the demons, field and affine tools are looked up (the search path,
    // then beside the program, unless told otherwise).
    void setToolLocations(const ToolLocations &where);
    bool running() const { return run_.running(); }

public slots:
    int Run();
    int CheckResult();
    void ExitGR();
    void SetProgressValue(int value);
    void AppendRunningInformation(const QString &text);
    void ReportHEStatus();
    void ReportMSTStatus();
    void ReportFuzzyMeanRadioBox();
    void ReportSharpMeanRadioBox();
    void GetTemperature(double value);
    void GetDemonsSigma(double value);
    void GetDemonsHigh(int value);
    void GetDemonsMid(int value);
    void GetDemonsLow(int value);
    void GetGRIteration(int value);
    void ClearAllSubjects();
    void DeleteSubjects();
    bool LoadFromFile();
    void ReportLinearRegStatus();

protected:
    // A window closed (or Escape pressed) during a run asks first, then
    // stops the run and closes when it has ended.
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    int RunRounds();
    // The record of a run of the dialog's settings and subjects (run.json).
    RunRecord RecordOfRun() const;
    // The work of a run, in the worker thread: the linear alignment when
    // asked for (names become the aligned headers, the record follows), then
    // the rounds of the chosen mean on names; a failed tool run throws.
    void RegisterRounds(RunObserver &observer, RunRecord &record, std::vector<std::string> &names);
    // After a finished run: "DONE" and the result list; returns Run's result.
    int ShowFinishedRun();
    // The temperature box belongs to the sharp mean only.
    void showMethod();
    // The value widgets' ranges and starting values, from the declared settings.
    void setUpWidgets();
    // Aligns every subject (headers) to the first with the affine tool in the
    // working directory; returns the aligned headers' names, or throws when an
    // alignment failed (in the worker thread; observer: the run's).
    std::vector<std::string> LinearPreRegistration(const std::vector<std::string> &headers, RunObserver &observer);
    void appendOutput(const QString &text);
    static QString tr_(const char *text);

    Ui::DialogSharp *ui;
    Alg_AtlasBuilding engine_;
    Definition_of_Atlas record_;
    // The subject table, the file-name list, the name buffer (500-character
    // rows), and the stored subject number and image size.
    GroupSubjects subjects_;
    GroupMeanSettings settings_;
    ToolLocations tools_;
    // The engine's worker thread, Stop, the time left and closing during a run.
    DialogRun run_;
    // Where the next run writes, and where the last finished run wrote ("":
    // none yet, the working directory).
    OutputFolderField outputFolder_;
    ToolTimeLimitField toolTimeLimit_; // the time limit of the run's tool runs
    std::string lastFolder_;
    // "View results": the viewer on the last finished run's folder.
    QPushButton *viewResults_ = nullptr;
};
