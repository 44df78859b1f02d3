// The modal check list: a column of text lines with OK and Cancel. The
// registration dialogs show their parameters in it before a run (the run goes
// on only after OK) and their result files behind the Check Result button.
#pragma once

#include <QDialog>
#include <QStringList>

namespace Ui {
class DialogChk;
}

class Dlg_Check : public QDialog {
    Q_OBJECT
public:
    Dlg_Check();
    ~Dlg_Check() override;

    // Clears the list and shows each string as one paragraph, in order.
    void ShowParameters(const QStringList &lines);
    // The paragraphs now shown, in order.
    QStringList shownLines() const;

private:
    Ui::DialogChk *ui;
};
