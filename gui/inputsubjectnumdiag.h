// The question the start-up window asks before the longitudinal dialog: how
// many sequences (1 to 10) to register.
#pragma once

#include <QDialog>

namespace Ui {
class DialogInputSequenceNumber;
}

class InputSubjectNumDiag : public QDialog {
    Q_OBJECT
public:
    InputSubjectNumDiag();
    ~InputSubjectNumDiag() override;

    // The number chosen (1 until the user picks another).
    int GetSeqNum() const { return sequences_; }

public slots:
    // Stores index + 1 and prints "InputSeqNum=<n>".
    void SetSeqNum(int index);

private:
    Ui::DialogInputSequenceNumber *ui;
    int sequences_ = 1;
};
