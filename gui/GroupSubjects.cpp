#include "GroupSubjects.h"

#include "OutputNames.h"

#include <QCoreApplication>
#include <QFile>

#include <cstring>

SubjectNameBuffer::SubjectNameBuffer()
    : storage_(static_cast<size_t>(kMaxSubjects) * kRowLength, '\0'), rows_(kMaxSubjects)
{
    for (int i = 0; i < kMaxSubjects; ++i)
        rows_[i] = storage_.data() + static_cast<size_t>(i) * kRowLength;
}

bool SubjectNameBuffer::set(int row, const QByteArray &path)
{
    if (row < 0 || row >= kMaxSubjects || path.size() >= kRowLength)
        return false;
    std::memset(rows_[row], 0, kRowLength);
    std::memcpy(rows_[row], path.constData(), static_cast<size_t>(path.size()));
    return true;
}

void SubjectNameBuffer::clear()
{
    std::fill(storage_.begin(), storage_.end(), '\0');
}

QByteArray LocalPath(const QString &path)
{
    return QFile::encodeName(path);
}

std::vector<std::string> LocalPaths(const QStringList &paths)
{
    std::vector<std::string> out;
    for (const QString &p : paths)
        out.push_back(LocalPath(p).toStdString());
    return out;
}

GroupRules SubjectPassRules(int rowsBefore)
{
    GroupRules r;
    r.minSubjects = 0;
    r.maxSubjects = SubjectNameBuffer::kMaxSubjects - rowsBefore;
    r.maxPathBytes = SubjectNameBuffer::kRowLength - 1;
    r.levelZero = false;
    r.images = false;
    return r;
}

GroupRules SubjectRunRules()
{
    GroupRules r;
    r.minSubjects = 1;
    r.maxSubjects = SubjectNameBuffer::kMaxSubjects;
    r.maxPathBytes = SubjectNameBuffer::kRowLength - 1;
    return r;
}

QString GroupProblemText(const char *context, const GroupInputError &e, int rowsBefore, int chosen)
{
    using Fault = GroupInputError::Fault;
    switch (e.fault()) {
    case Fault::TooManySubjects:
        return QCoreApplication::translate(
                   context, "At most %1 subjects can be registered together; %2 are listed and %3 more were chosen.")
            .arg(SubjectNameBuffer::kMaxSubjects)
            .arg(rowsBefore)
            .arg(chosen);
    case Fault::PathTooLong:
        return QCoreApplication::translate(context, "The file name is longer than %1 characters:\n%2")
            .arg(SubjectNameBuffer::kRowLength - 1)
            .arg(QFile::decodeName(QByteArray::fromStdString(e.path())));
    case Fault::SizeDiffers:
        return QCoreApplication::translate(context, "The image size does not match.");
    default:
        return QString::fromLocal8Bit(e.what());
    }
}

QStringList WarpResultLines(const char *context, const QStringList &fileNames, int subjectNumber)
{
    QStringList list;
    if (subjectNumber == 0) {
        list << QCoreApplication::translate(context, "No any input.");
        return list;
    }
    list << QCoreApplication::translate(context, "Please go through the output infomation panel for detail.");
    for (int i = 1; i <= subjectNumber; ++i)
        list << fileNames.value(i - 1) + "-->" + QString::fromStdString(WarpedHeaderName(i));
    return list;
}
