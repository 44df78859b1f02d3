#include "GroupSubjects.h"

#include "AnalyzeFileIO.h"
#include "common.h"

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

ImageSize ReadHeaderImageSize(const QString &path)
{
    AnalyzeFileIO io;
    dsr hdr;
    io.ReadHeaderFile(LocalPath(path).constData(), &hdr);
    ImageSize s;
    io.GetImageSize(&hdr, &s.x, &s.y, &s.z);
    return s;
}

QString SubjectBoundsProblem(const QStringList &paths, int rowsBefore)
{
    if (rowsBefore + paths.size() > SubjectNameBuffer::kMaxSubjects)
        return QStringLiteral("At most %1 subjects can be registered together; %2 are listed and %3 more were chosen.")
            .arg(SubjectNameBuffer::kMaxSubjects)
            .arg(rowsBefore)
            .arg(paths.size());
    for (const QString &p : paths) {
        if (LocalPath(p).size() >= SubjectNameBuffer::kRowLength)
            return QStringLiteral("The file name is longer than %1 characters:\n%2")
                .arg(SubjectNameBuffer::kRowLength - 1)
                .arg(p);
    }
    return QString();
}

QString WarpedHeaderName(int subject)
{
    return QString::fromStdString(NumberedName("", "na", subject, "_warped.hdr"));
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
        list << fileNames.value(i - 1) + "-->" + WarpedHeaderName(i);
    return list;
}

QStringList WriteWarpedHeaders(const char *const *names, int n)
{
    QStringList failed;
    AnalyzeFileIO io;
    for (int i = 1; i <= n; ++i) {
        dsr hdr;
        io.ReadHeaderFile(names[i - 1], &hdr);
        int x, y, z;
        float vx, vy, vz;
        io.GetImageSize(&hdr, &x, &y, &z);
        io.GetImageResolution(&hdr, &vx, &vy, &vz);
        const QString target = WarpedHeaderName(i);
        if (!io.WriteHeaderFile(LocalPath(target).constData(), "CHAR", x, y, z, vx, vy, vz))
            failed << target;
    }
    return failed;
}
