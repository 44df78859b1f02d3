// Subject lists shared by the registration dialogs: the fixed-size name
// buffer handed to the engines, header size checks, and the result list of
// warped images with the headers written for them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

class QWidget;

// 100 rows of 300 characters: the engines receive subject paths as char**.
// A row holds a C string of at most 299 bytes.
class SubjectNameBuffer {
public:
    static constexpr int kMaxSubjects = 100;
    static constexpr int kRowLength = 300;

    SubjectNameBuffer();
    // Copies path into row; false (row untouched) when row or length is out of bounds.
    bool set(int row, const QByteArray &path);
    const char *row(int i) const { return rows_[i]; }
    char **rows() { return rows_.data(); }
    void clear();

private:
    std::vector<char> storage_;
    std::vector<char *> rows_;
};

struct ImageSize {
    int x = 0, y = 0, z = 0;
    bool operator==(const ImageSize &o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const ImageSize &o) const { return !(*this == o); }
};

// The bytes a path is opened with on this system.
QByteArray LocalPath(const QString &path);

// Image size from an Analyze header; throws FileError when it cannot be read.
ImageSize ReadHeaderImageSize(const QString &path);

// Checks a pass of paths against the name buffer's bounds given the rows
// already present. Returns an empty string when they fit, else the warning text.
QString SubjectBoundsProblem(const QStringList &paths, int rowsBefore);

// "na0%d_warped.hdr" for 1..9, "na%d_warped.hdr" from 10.
QString WarpedHeaderName(int subject);

// The result list behind Check Result: "No any input." for no subjects, else the
// pointer to the output panel and one "<input>--><warped header>" line per subject.
// The context names the dialog whose translation the texts use.
QStringList WarpResultLines(const char *context, const QStringList &fileNames, int subjectNumber);

// Writes "na0%d_warped.hdr" ... in the working directory for subjects 1..n with the
// size and voxel size of row i-1 of names, type "CHAR". Returns the names that could
// not be created; throws FileError when an input header cannot be read.
QStringList WriteWarpedHeaders(const char *const *names, int n);
