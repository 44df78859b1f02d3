// The start-up window: two picture buttons that open the groupwise and the
// longitudinal pipelines, and an exit button.
//
// The window knows the dialogs it opens only through factories that the
// program's entry registers (one line per dialog). A choice whose dialog is
// not registered opens nothing.
#pragma once

#include <QMainWindow>

#include <functional>

#include "ui_StartUp.h"

class QDialog;

class StartUp_GUI : public QMainWindow {
    Q_OBJECT

public:
    // The two methods offered by the groupwise button.
    enum class GroupwiseMethod {
        GroupMean,              // "Groupwise Registration with Group Mean Image"
        HierarchicalFeatureBased // "Hierarchical Feature-Based Groupwise Registration"
    };

    // Creates a dialog without parent; the window runs it modally.
    using DialogFactory = std::function<QDialog *()>;
    // Reads the number of sequences from an accepted sequence-number dialog.
    using SequenceNumberReader = std::function<int(QDialog *)>;
    // Creates the longitudinal dialog for a number of sequences.
    using LongitudinalFactory = std::function<QDialog *(int sequences)>;

    explicit StartUp_GUI(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~StartUp_GUI() override;

    void setGroupwiseDialogFactory(GroupwiseMethod method, DialogFactory factory);
    void setSequenceNumberDialogFactory(DialogFactory factory, SequenceNumberReader reader);
    void setLongitudinalDialogFactory(LongitudinalFactory factory);

    // Convenience for a sequence-number dialog class with GetSeqNum().
    template <class Dialog>
    void setSequenceNumberDialog()
    {
        setSequenceNumberDialogFactory([] { return static_cast<QDialog *>(new Dialog); },
                                       [](QDialog *d) { return static_cast<Dialog *>(d)->GetSeqNum(); });
    }

    Ui_MainWindow &form() { return ui; }

    // "View results..." of the File menu: asks for a run folder (any
    // pipeline's) and opens the results viewer on it. Returns true when a
    // viewer was opened.
    bool ViewResults();

public slots:
    bool StartGR();
    bool Start4D();
    void ExitMain();

private:
    // Runs a parentless dialog modally through the prompt seam; destroys it
    // when it was rejected. Returns the dialog's result code.
    static int runDialog(QDialog *dialog);

    Ui_MainWindow ui;
    DialogFactory groupMeanFactory_;
    DialogFactory featureBasedFactory_;
    DialogFactory sequenceNumberFactory_;
    SequenceNumberReader sequenceNumberReader_;
    LongitudinalFactory longitudinalFactory_;
};
