#include "DialogStaging.h"

#include "RunRecord.h"
#include "StagedRun.h"
#include "UserPrompts.h"

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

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
    for (size_t i = 0; i < headers.size() && i < record.subjects().size(); ++i)
        record.subjects()[i].registered = headers[i];
}

std::vector<char *> EngineNameRows(std::vector<std::string> &paths)
{
    std::vector<char *> rows;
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
    for (const std::string &f : HeaderAndImagePaths(AbsolutePaths(engineHeaders)))
        files.push_back(f);
    return files;
}
