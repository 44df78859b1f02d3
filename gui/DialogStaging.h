// Where a dialog's run writes: the output-folder field (a line edit and a
// Browse button) of every registration dialog, and what the dialogs put into
// the record of a run (run.json) about its inputs. The staged run itself is
// DialogRun::runStaged.
#pragma once

#include "GroupInput.h"

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class RunRecord;

// The output folder of a dialog's runs. The field starts with the working
// directory (where the results have always gone); Browse asks for a folder
// through the prompt seam and puts the answer into the field, Cancel leaves it.
class OutputFolderField : public QObject {
    Q_OBJECT
public:
    OutputFolderField(QWidget *dialog, const char *context, QLineEdit *edit, QPushButton *browse);

    // The folder the next run writes into, absolute: the field's text (a
    // relative text counts from the working directory), or the working
    // directory when the field is empty.
    std::string folder() const;

public slots:
    void browse();

private:
    QWidget *dialog_;
    const char *context_;
    QLineEdit *edit_;
};

// The time limit of a dialog's external tool runs (flirt, DemonsRegistration,
// FieldComposer, MhaToRaw), as the commands' --tool-timeout SECONDS: a box
// "Tool time limit" (objectName "doubleSpinBox_ToolTimeout") at the end of
// the output folder's row, in seconds over ToolTimeoutRange(), 0 (shown as
// "none", the default) for no limit. A tool run that takes longer is ended
// and ends the run with a message naming the tool (DialogRun::toolWait).
// The box joins the row's layout when the row has one; otherwise the line
// edit gives up the room the label and the box take.
class ToolTimeLimitField : public QObject {
    Q_OBJECT
public:
    ToolTimeLimitField(const char *context, QLineEdit *outputFolder, QPushButton *browse);

    QDoubleSpinBox *box() const { return box_; }
    // The limit the next run uses, in seconds (0: none).
    double seconds() const;

private:
    QLabel *label_;
    QDoubleSpinBox *box_;
};

// The line a finished run adds to its output panel: "Results in <folder>".
QString ResultFolderLine(const char *context, const std::string &folder);

// Files of one input in the record, by role: {"warped_image", "na01_warped.img"}.
using RecordedFiles = std::vector<std::pair<std::string, std::string>>;

// Adds every input to the record (its number from 1, its header made absolute
// with the image beside it, the voxel size the group read) with the files the
// run writes for it (filesOf(number, index into the group)).
void RecordInputs(RunRecord &record, const Group &group,
                  const std::function<RecordedFiles(int number, size_t index)> &filesOf);

// The record's inputs were registered as these (aligned) headers instead.
void RecordRegistered(RunRecord &record, const std::vector<std::string> &headers);

// The engines' char** view of a list of paths (valid while paths lives unchanged).
std::vector<char *> EngineNameRows(std::vector<std::string> &paths);

// The paths made absolute against the working directory: the engines read
// them from a staging folder.
std::vector<std::string> AbsolutePaths(const std::vector<std::string> &paths);

// The run's input files (never moved over or removed by the staged run): the
// paths as given, and every header the engines read with the image beside it.
std::vector<std::string> RunInputFiles(const std::vector<std::string> &given,
                                       const std::vector<std::string> &engineHeaders);
