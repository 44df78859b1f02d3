// Subject lists shared by the registration dialogs: the fixed-size name
// buffer handed to the engines, the rules a dialog checks its subjects with
// (through the one group reader every front end uses) and the texts it shows
// for their problems, and the result list of warped images.
#pragma once

#include "GroupInput.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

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
std::vector<std::string> LocalPaths(const QStringList &paths);

// Rules for the files chosen in one pass of the Add button, with rowsBefore
// rows already listed: the name buffer's bounds and the headers alone (a
// positive size, unsigned bytes, one size); images are checked at Run.
GroupRules SubjectPassRules(int rowsBefore);
// Rules for the whole list when a run starts: one subject or more, every
// header and image, a size the three levels work with.
GroupRules SubjectRunRules();

// The text of the warning box for a problem of the subject list. The
// context names the dialog whose translation the texts use; rowsBefore and
// chosen describe the pass of the Add button (for the subject-count bound).
QString GroupProblemText(const char *context, const GroupInputError &e, int rowsBefore, int chosen);

// The result list behind Check Result: "No any input." for no subjects, else the
// pointer to the output panel and one "<input>--><warped header>" line per subject.
QStringList WarpResultLines(const char *context, const QStringList &fileNames, int subjectNumber);
