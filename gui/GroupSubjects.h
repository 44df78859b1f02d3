// Subject lists shared by the registration dialogs: the fixed-size name
// buffer handed to the engines, the rules a dialog checks its subjects with
// (through the one group reader every front end uses) and the texts it shows
// for their problems, the subject table with its Add, Delete and Clear
// buttons (GroupSubjects), and the result lists of a finished run.
#pragma once

#include "GroupInput.h"
#include "NiftiSubjects.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QSpinBox;
class QTableWidget;
class QTableWidgetItem;
class QWidget;

// 100 rows of rowLength characters (300 unless told): the engines receive
// subject paths as char**. A row holds a C string of at most rowLength - 1 bytes.
class SubjectNameBuffer {
public:
    static constexpr int kMaxSubjects = 100;
    static constexpr int kRowLength = 300;

    explicit SubjectNameBuffer(int rowLength = kRowLength);
    // Copies path into row; false (row untouched) when row or length is out of bounds.
    bool set(int row, const QByteArray &path);
    const char *row(int i) const { return rows_[i]; }
    char **rows() { return rows_.data(); }
    int rowLength() const { return rowLength_; }
    void clear();

private:
    int rowLength_;
    std::vector<char> storage_;
    std::vector<char *> rows_;
};

struct ImageSize {
    int x = 0, y = 0, z = 0;
    bool operator==(const ImageSize &o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const ImageSize &o) const { return !(*this == o); }
};

// A file list's row for a path: the whole path as its text and its tooltip
// (the lists elide the folder on the left, so the file name shows).
QTableWidgetItem *FileListItem(const QString &path);

// The bytes a path is opened with on this system.
QByteArray LocalPath(const QString &path);
std::vector<std::string> LocalPaths(const QStringList &paths);

// Rules for the files chosen in one pass of the Add button, with rowsBefore
// rows already listed: the name buffer's bounds and the headers alone (a
// positive size, unsigned bytes, one size); images are checked at Run.
GroupRules SubjectPassRules(int rowsBefore, int rowLength = SubjectNameBuffer::kRowLength);
// Rules for the whole list when a run starts: one subject or more, every
// header and image, a size the three levels work with.
GroupRules SubjectRunRules(int rowLength = SubjectNameBuffer::kRowLength);

// The text of the warning box for a problem of the subject list. The
// context names the dialog whose translation the texts use; rowsBefore and
// chosen describe the pass of the Add button (for the subject-count bound).
QString GroupProblemText(const char *context, const GroupInputError &e, int rowsBefore, int chosen,
                         int rowLength = SubjectNameBuffer::kRowLength);

// The result list behind Check Result: "No any input." for no subjects, else the
// pointer to the output panel and one "<input>--><warped header>" line per subject.
QStringList WarpResultLines(const char *context, const QStringList &fileNames, int subjectNumber);

// The lines a finished run appends to its output panel: "Warped image list."
// and one "<input>--><warped header>" line per subject, then "Deformation field
// list.\n" and one "<input>--><field>" line per field of every subject
// (fieldsOf(n) names subject n's fields, n from 1); "No any input." for none.
QStringList RunResultLines(const char *context, const QStringList &fileNames, int subjectNumber,
                           const std::function<std::vector<std::string>(int)> &fieldsOf);

// The chosen or listed subjects checked as a group, writing nothing: Analyze
// headers by the group reader, NIfTI images by what preparing them needs (in
// the working directory's "prepared" folder). The size is the group's, or the
// one the NIfTI subjects will be prepared to. Throws GroupInputError,
// InputError, std::invalid_argument.
Group ReadListedSubjects(const std::vector<std::string> &paths, const GroupRules &rules);

// At Run, once the kind of run is known: prepares the NIfTI entries of paths
// into "prepared" of the run's output folder outDir (asking for their label
// numbering when the run is label-based), reads the group with the rules and
// gives the Analyze headers the engines read, in order. Without NIfTI
// entries it only reads the group and clears an earlier run's record there.
// False (after a warning in the context's words, or when the question was
// cancelled) on a problem.
bool PrepareNiftiSubjects(QWidget *dialog, const char *context, const std::function<void(const QString &)> &panel,
                          const std::vector<std::string> &paths, bool labelBased, const GroupRules &rules,
                          const std::string &outDir, std::vector<std::string> &headers, Group &group);

// The subject table of a registration dialog and what its buttons do: Add
// reads the chosen headers as a group, Delete and Clear remove rows, and a run
// collects the rows into the file-name list and the name buffer after checking
// them. It keeps the stored subject number and image size, shows them in the
// dialog's spin boxes (any of which may be absent), and reports on the
// dialog's output panel and through the prompt seam.
class GroupSubjects {
public:
    struct Widgets {
        QTableWidget *table = nullptr;
        QSpinBox *imageX = nullptr, *imageY = nullptr, *imageZ = nullptr;
        QSpinBox *subjectNumber = nullptr;
    };
    using Panel = std::function<void(const QString &)>;

    // dialog: parent of the prompts; context: translation context of the texts.
    GroupSubjects(QWidget *dialog, const char *context, const Widgets &widgets, Panel panel,
                  int rowLength = SubjectNameBuffer::kRowLength, ImageSize initialSize = ImageSize{256, 256, 124},
                  int initialSubjectNumber = 0);

    // One column "File name", stretched to the table's width.
    void setUpTable();
    // Add: asks for headers, lists them and checks them as a group (the name
    // buffer's bounds first, then headers and sizes among the chosen files).
    // On success the stored size and subject number follow and the panel gets
    // "Size matched."; on a size problem the rows stay and nothing stored changes.
    bool load();
    // A further rule for the files chosen in one pass of Add, asked after the
    // name buffer's bounds and before any row is added: an empty text accepts
    // them, any other text is shown in a warning box and nothing is added.
    using PassScreen = std::function<QString(const QStringList &chosen)>;
    void setPassScreen(PassScreen screen) { screen_ = std::move(screen); }
    // Delete: removes the current row; the subject number follows the rows.
    void deleteCurrent();
    // Clear: removes every row; the subject number becomes 0.
    void clear();
    // Collects the rows into the file-name list and the name buffer after
    // checking them as a group; false (after a warning) when the rows differ
    // from the stored subject number or break a rule. Stores the headers' size
    // (for NIfTI rows, the size they will be prepared to).
    bool collect(const GroupRules &rules);
    // At Run, once the kind of run is known: prepares the NIfTI rows into
    // "prepared" of the run's output folder outDir (asking for their label
    // numbering when the run is label-based) and puts the prepared headers
    // into the name buffer. Without NIfTI rows it only clears an earlier run's
    // record there. False (after a warning, or when the question was
    // cancelled) on a problem.
    bool prepareNifti(bool labelBased, const GroupRules &rules, const std::string &outDir);

    GroupRules passRules(int rowsBefore) const { return SubjectPassRules(rowsBefore, names_.rowLength()); }
    GroupRules runRules() const { return SubjectRunRules(names_.rowLength()); }

    int subjectNumber() const { return subjectNumber_; }
    void setSubjectNumber(int n) { subjectNumber_ = n; }
    const ImageSize &imageSize() const { return imageSize_; }
    ImageSize &imageSize() { return imageSize_; }
    const QStringList &fileNames() const { return fileNames_; }
    SubjectNameBuffer &names() { return names_; }
    QStringList tableRows() const;
    // The Analyze headers the engines read for the rows last collected (or
    // prepared), and the group they make.
    const std::vector<std::string> &engineHeaders() const { return engineHeaders_; }
    const Group &group() const { return group_; }

    // Check Result: shows lines in the check list; on OK writes a header
    // beside every warped image in directory (the last run's output folder;
    // "" for the working directory) with the matching input's size and voxel
    // size. Refuses (warning, -1) when the list changed since the subjects
    // were last collected. Returns 1 after OK, -1 otherwise.
    int checkResult(const QStringList &lines, const std::string &directory = "");

private:
    void showSize();
    void showSubjectNumber();
    void warn(const QString &text);
    QString tr(const char *text) const;

    QWidget *dialog_;
    const char *context_;
    Widgets w_;
    Panel panel_;
    PassScreen screen_;
    SubjectNameBuffer names_;
    QStringList fileNames_;
    // The Analyze headers the engines read for the collected rows.
    std::vector<std::string> engineHeaders_;
    Group group_;
    int subjectNumber_;
    ImageSize imageSize_;
};
