/*
 * Turns the row picked in a combo box, counted from 0, into a number of sequences counted from 1,
 * so the rows must stand for 1, 2, 3 in order.
 */
#include "inputsubjectnumdiag.h"

#include "ui_inputsubjectnumdiag.h"

#include "FittedWindow.h"

#include <QComboBox>

#include <cstdio>

InputSubjectNumDiag::InputSubjectNumDiag() : QDialog(nullptr), ui(new Ui::DialogInputSequenceNumber)
{
    ui->setupUi(this);
    KeepFormSizeFittingContents(this);
    connect(ui->comboBoxInput, QOverload<int>::of(&QComboBox::activated), this, &InputSubjectNumDiag::SetSeqNum);
}

InputSubjectNumDiag::~InputSubjectNumDiag()
{
    delete ui;
}

void InputSubjectNumDiag::SetSeqNum(int index)
{
    sequences_ = index + 1;
    std::printf("InputSeqNum=%d\n", sequences_);
    std::fflush(stdout);
}
