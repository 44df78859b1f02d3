/*
 * Turns what a registration dialog shows into what a run needs: an absolute output folder, a tool
 * time limit and the input part of the run's record. Relative paths are resolved against the
 * process's working directory at the moment of the call, so folder(), AbsolutePaths and
 * RunInputFiles belong before a staged run makes its staging folder the working directory.
 * RecordInputs has to come before RecordRegistered, which fills in only subjects that are already
 * in the record.
 */
#include "DialogStaging.h"

#include "FittedWindow.h"

#include "RunRecord.h"
#include "StagedRun.h"
#include "UserPrompts.h"

#include "LinearRegistration.h" // ToolTimeoutRange

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

OutputFolderField::OutputFolderField(QWidget *dialog, const char *context, QLineEdit *edit, QPushButton *browse)
    : dialog_(dialog), context_(context), edit_(edit)
{
    edit_->setText(QDir::toNativeSeparators(QDir::currentPath()));
    connect(browse, &QPushButton::clicked, this, &OutputFolderField::browse);
}

std::string OutputFolderField::folder() const
{
    const QString text = edit_->text().trimmed();
    if (text.isEmpty())
        return fs::current_path().string();
    // Normalising works on the text alone, so the folder need not exist yet: with the working
    // directory /data, "out/../res/" becomes "/data/res/". The slash at the end is dropped below,
    // and the root, which has no file name either, stays as it is.
    fs::path p = fs::absolute(fs::path(QDir::fromNativeSeparators(text).toLocal8Bit().toStdString())).lexically_normal();
    if (!p.has_filename() && p != p.root_path())
        p = p.parent_path(); // "/data/out/" names "/data/out"
    return p.string();
}

void OutputFolderField::browse()
{
    const QString chosen = UserPrompts::current().getExistingDirectory(
        dialog_, QCoreApplication::translate(context_, "Output folder"), edit_->text());
    if (!chosen.isEmpty())
        edit_->setText(QDir::toNativeSeparators(chosen));
}

ToolTimeLimitField::ToolTimeLimitField(const char *context, QLineEdit *outputFolder, QPushButton *browse)
{
    QWidget *row = outputFolder->parentWidget();
    label_ = new QLabel(QCoreApplication::translate(context, "Tool time limit"), row);
    label_->setObjectName(QStringLiteral("label_ToolTimeout"));
    box_ = new QDoubleSpinBox(row);
    box_->setObjectName(QStringLiteral("doubleSpinBox_ToolTimeout"));
    const Range range = ToolTimeoutRange();
    box_->setDecimals(0);
    box_->setRange(range.low, range.high);
    box_->setValue(0);
    box_->setSuffix(QStringLiteral(" s"));
    // Qt shows this text while the value equals the minimum, so "none" stands for 0 only as long
    // as range.low is 0.
    box_->setSpecialValueText(QCoreApplication::translate(context, "none"));
    const QString tip = QCoreApplication::translate(
        context, "A tool run (flirt, DemonsRegistration, FieldComposer, MhaToRaw) that takes longer than this is "
                 "ended, and the run with it. 0: no limit.");
    box_->setToolTip(tip);
    label_->setToolTip(tip);
    label_->setBuddy(box_);

    // indexOf sees only a layout's own items, so the button may have to be looked for in nested
    // layouts.
    QLayout *holder = row->layout() ? LayoutHolding(row->layout(), browse) : nullptr;
    if (auto *grid = qobject_cast<QGridLayout *>(holder)) {
        int r = 0, c = 0, rs = 0, cs = 0;
        grid->getItemPosition(grid->indexOf(browse), &r, &c, &rs, &cs);
        // A button in column 2 that spans one column puts the label into column 3 and the box into
        // column 4.
        grid->addWidget(label_, r, c + cs);
        grid->addWidget(box_, r, c + cs + 1);
        return;
    }
    if (auto *boxLayout = qobject_cast<QBoxLayout *>(holder)) {
        const int at = boxLayout->indexOf(browse);
        boxLayout->insertWidget(at + 1, label_);
        boxLayout->insertWidget(at + 2, box_);
        return;
    }
    // A row placed by geometry: the label and the box take the right end of
    // the line edit's room, the Browse button moves along; where the line
    // edit is too short for that, they stand right-aligned on the line above
    // it (beside the field's own label).
    const int gap = 6;
    const int boxWidth = std::max(96, box_->sizeHint().width());
    const int labelWidth = label_->sizeHint().width();
    const QRect edit = outputFolder->geometry();
    const int taken = labelWidth + boxWidth + 2 * gap;
    // Taken before the button moves, so the box ends where the button ended. With a label of 90
    // and a box of 96, taken is 198: an edit 420 wide shrinks to 222 and the button moves 198 to
    // the left, while one 390 wide would keep only 192 and is left alone.
    const int right = browse->geometry().right() + 1;
    int y = std::min(edit.y(), browse->y()) - edit.height() - 1;
    if (edit.width() - taken >= 200) {
        outputFolder->resize(edit.width() - taken, edit.height());
        browse->move(browse->x() - taken, browse->y());
        y = edit.y();
    }
    box_->setGeometry(right - boxWidth, y, boxWidth, edit.height());
    label_->setGeometry(right - boxWidth - gap - labelWidth, y, labelWidth, edit.height());
}

double ToolTimeLimitField::seconds() const
{
    return box_->value();
}

QString ResultFolderLine(const char *context, const std::string &folder)
{
    return QCoreApplication::translate(context, "Results in %1").arg(QString::fromLocal8Bit(folder.c_str()));
}

void RecordInputs(RunRecord &record, const Group &group,
                  const std::function<RecordedFiles(int number, size_t index)> &filesOf)
{
    for (size_t i = 0; i < group.subjects.size(); ++i) {
        const GroupSubject &g = group.subjects[i];
        const int number = static_cast<int>(i) + 1;
        RecordedSubject subject = RecordedInput(number, fs::absolute(g.header).string(), g.voxelX, g.voxelY, g.voxelZ);
        subject.outputs = filesOf(number, i);
        record.addSubject(subject);
    }
}

void RecordRegistered(RunRecord &record, const std::vector<std::string> &headers)
{
    // Stops at the shorter of the two lists, so surplus headers are ignored and subjects without
    // one keep their entry.
    for (size_t i = 0; i < headers.size() && i < record.subjects().size(); ++i)
        record.subjects()[i].registered = headers[i];
}

std::vector<char *> EngineNameRows(std::vector<std::string> &paths)
{
    std::vector<char *> rows;
    // Has to loop by reference: the pointers lead into the caller's strings, and a copy would be
    // gone after each step.
    for (std::string &p : paths)
        rows.push_back(p.data());
    return rows;
}

std::vector<std::string> AbsolutePaths(const std::vector<std::string> &paths)
{
    std::vector<std::string> out;
    for (const std::string &p : paths)
        out.push_back(fs::absolute(p).string());
    return out;
}

std::vector<std::string> RunInputFiles(const std::vector<std::string> &given,
                                       const std::vector<std::string> &engineHeaders)
{
    std::vector<std::string> files = AbsolutePaths(given);
    // Made absolute first, so that the image paths derived from the headers are absolute too.
    // Duplicates between the two lists are not removed.
    for (const std::string &f : HeaderAndImagePaths(AbsolutePaths(engineHeaders)))
        files.push_back(f);
    return files;
}
