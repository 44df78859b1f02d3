/*
 * Keeps a dialog's subject list in a table and turns it into what the engines take: name rows of
 * fixed length, header paths and one image size. load() checks chosen files and adds them,
 * collect() reads the whole table again, prepareNifti() replaces the collected paths with prepared
 * headers, and checkResult() shows the result list and writes the warped headers. The order
 * matters: prepareNifti() works on the names collect() stored, and checkResult() uses the header
 * paths of whichever of the two succeeded last. Problems with the input are shown as warnings and
 * end the step.
 */
#include "GroupSubjects.h"

#include "Dlg_Check.h"
#include "GroupOutputs.h"
#include "OutputNames.h"
#include "UserPrompts.h"
#include "errors.h"

#include <QCoreApplication>
#include <QFile>
#include <QHeaderView>
#include <QSpinBox>
#include <QTableWidget>
#include <QTableWidgetItem>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <memory>

SubjectNameBuffer::SubjectNameBuffer(int rowLength)
    : rowLength_(rowLength), storage_(static_cast<size_t>(kMaxSubjects) * static_cast<size_t>(rowLength), '\0'),
      rows_(kMaxSubjects)
{
    // The rows are pointers into one block, so storage_ must not be resized afterwards. With a row
    // length of 500, row 2 starts at byte 1000.
    for (int i = 0; i < kMaxSubjects; ++i)
        rows_[i] = storage_.data() + static_cast<size_t>(i) * static_cast<size_t>(rowLength_);
}

bool SubjectNameBuffer::set(int row, const QByteArray &path)
{
    // A path as long as the row is refused because the closing zero needs a byte: a row of 256
    // takes at most 255 bytes.
    if (row < 0 || row >= kMaxSubjects || path.size() >= rowLength_)
        return false;
    // Clears what a longer earlier path left behind and supplies the closing zero.
    std::memset(rows_[row], 0, static_cast<size_t>(rowLength_));
    std::memcpy(rows_[row], path.constData(), static_cast<size_t>(path.size()));
    return true;
}

void SubjectNameBuffer::clear()
{
    // Overwrites in place, so the row pointers stay valid.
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

GroupRules SubjectPassRules(int rowsBefore, int rowLength)
{
    GroupRules r;
    // No lower limit here, since the file dialog may be cancelled. The upper limit is the room
    // left: the rows already listed are taken off the maximum.
    r.minSubjects = 0;
    r.maxSubjects = SubjectNameBuffer::kMaxSubjects - rowsBefore;
    r.maxPathBytes = static_cast<size_t>(rowLength - 1);
    r.levelZero = false;
    r.images = false;
    return r;
}

GroupRules SubjectRunRules(int rowLength)
{
    // Unlike the rules for a pass of chosen files, these need at least one subject and leave
    // levelZero and images at the defaults of GroupRules.
    GroupRules r;
    r.minSubjects = 1;
    r.maxSubjects = SubjectNameBuffer::kMaxSubjects;
    r.maxPathBytes = static_cast<size_t>(rowLength - 1);
    return r;
}

QString GroupProblemText(const char *context, const GroupInputError &e, int rowsBefore, int chosen, int rowLength)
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
            .arg(rowLength - 1)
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
    // Subjects count from 1 and the names from 0. value() gives an empty string when there are
    // fewer names than subjects, where an index would be out of range.
    for (int i = 1; i <= subjectNumber; ++i)
        list << fileNames.value(i - 1) + "-->" + QString::fromStdString(WarpedHeaderName(i));
    return list;
}

QStringList RunResultLines(const char *context, const QStringList &fileNames, int subjectNumber,
                           const std::function<std::vector<std::string>(int)> &fieldsOf)
{
    QStringList lines;
    if (subjectNumber == 0) {
        lines << QCoreApplication::translate(context, "No any input.");
        return lines;
    }
    lines << QCoreApplication::translate(context, "Warped image list.");
    for (int i = 1; i <= subjectNumber; ++i)
        lines << fileNames.value(i - 1) + "-->" + QString::fromStdString(WarpedHeaderName(i));
    lines << QCoreApplication::translate(context, "Deformation field list.\n");
    for (int i = 1; i <= subjectNumber; ++i)
        for (const std::string &field : fieldsOf(i))
            lines << fileNames.value(i - 1) + "-->" + QString::fromStdString(field);
    return lines;
}

Group ReadListedSubjects(const std::vector<std::string> &paths, const GroupRules &rules)
{
    if (!HasNiftiSubjects(paths))
        return ReadGroup(paths, rules);
    // With a NIfTI file in the list, only the planned grid size is passed on: the returned group
    // has X, Y and Z, but its subjects are not filled in. Code that needs them has to use the
    // group PrepareNiftiSubjects reads.
    const SubjectPlan plan = PlanSubjects(paths, ".", NiftiSubjectSettings(), rules);
    Group g;
    g.X = plan.grid.size[0], g.Y = plan.grid.size[1], g.Z = plan.grid.size[2];
    return g;
}

QTableWidgetItem *FileListItem(const QString &path)
{
    auto *item = new QTableWidgetItem(path);
    item->setToolTip(path);
    return item;
}

namespace {

// The label numberings a dialog offers for NIfTI label maps, by table name.
struct Numbering {
    const char *table;
    const char *text;
};
// The chosen text is turned back into a table name by its position, so the list offered must keep
// this order. The first entry is the one preselected.
constexpr Numbering kNumberings[] = {
    {"tissue", "Tissue codes (250 WM, 150 GM, 50 ventricle, 10 CSF)"},
    {"freesurfer", "FreeSurfer / SynthSeg"},
    {"fast", "FSL FAST"},
};

} // namespace

// --- the subject table ---------------------------------------------------------

GroupSubjects::GroupSubjects(QWidget *dialog, const char *context, const Widgets &widgets, Panel panel,
                             int rowLength, ImageSize initialSize, int initialSubjectNumber)
    : dialog_(dialog), context_(context), w_(widgets), panel_(std::move(panel)), names_(rowLength),
      subjectNumber_(initialSubjectNumber), imageSize_(initialSize)
{
}

QString GroupSubjects::tr(const char *text) const
{
    return QCoreApplication::translate(context_, text);
}

void GroupSubjects::warn(const QString &text)
{
    UserPrompts::current().warning(dialog_, tr("Warning"), text);
}

void GroupSubjects::setUpTable()
{
    w_.table->setColumnCount(1);
    w_.table->setHorizontalHeaderLabels(QStringList() << tr("File name"));
    w_.table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
}

void GroupSubjects::showSize()
{
    // Setting a box may call the dialog's change slot, which stores the value again.
    const ImageSize size = imageSize_;
    // Reads the copy, so y and z are still the intended values if setting x changes imageSize_. A
    // dialog may lack any of these boxes.
    if (w_.imageX)
        w_.imageX->setValue(size.x);
    if (w_.imageY)
        w_.imageY->setValue(size.y);
    if (w_.imageZ)
        w_.imageZ->setValue(size.z);
}

void GroupSubjects::showSubjectNumber()
{
    if (w_.subjectNumber)
        w_.subjectNumber->setValue(subjectNumber_);
}

QStringList GroupSubjects::tableRows() const
{
    QStringList rows;
    for (int i = 0; i < w_.table->rowCount(); ++i) {
        const QTableWidgetItem *item = w_.table->item(i, 0);
        // A cell without an item gives an empty string, so that position i in the list stays table
        // row i.
        rows << (item ? item->text() : QString());
    }
    return rows;
}

bool GroupSubjects::load()
{
    QTableWidget *table = w_.table;
    const int rowsBefore = table->rowCount();
    const QStringList files =
        UserPrompts::current().getOpenFileNames(dialog_, QString(), QString(), tr("Images (*.hdr *.nii *.nii.gz)"));

    // The chosen headers as a group: the name buffer's bounds are checked
    // before any row is added; sizes and data types after the rows were added
    // (the rows stay, nothing stored changes). NIfTI files are checked by
    // their headers and shown with the size they will be prepared to.
    Group pass;
    QString problem;
    try {
        // Only the files chosen now are compared with each other; collect() later reads all rows
        // together.
        pass = ReadListedSubjects(LocalPaths(files), passRules(rowsBefore));
    } catch (const GroupInputError &e) {
        using Fault = GroupInputError::Fault;
        problem = GroupProblemText(context_, e, rowsBefore, static_cast<int>(files.size()), names_.rowLength());
        // These three faults refuse the whole choice before the table is touched. Another problem
        // is kept and shown after the rows were added.
        if (e.fault() == Fault::TooManySubjects || e.fault() == Fault::PathTooLong ||
            e.fault() == Fault::NotHeaderName) {
            warn(problem);
            return false;
        }
    } catch (const std::exception &e) {
        problem = QString::fromLocal8Bit(e.what());
    }
    // The dialog's own check, if it set one: a non-empty answer is the reason for refusing the
    // files, and no row is added.
    if (screen_) {
        const QString refused = screen_(files);
        if (!refused.isEmpty()) {
            warn(refused);
            return false;
        }
    }

    for (const QString &path : files) {
        panel_(path + tr("is selected."));
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, FileListItem(path));
    }
    // The rows stay but subjectNumber_ does not follow. With 3 subjects and 2 more of another
    // size, the table has 5 rows and the number is still 3, so collect() refuses the list until
    // the two agree again, for instance after deleteCurrent(), which counts the rows.
    if (!problem.isEmpty()) {
        warn(problem);
        return false;
    }

    if (!files.isEmpty()) {
        imageSize_ = ImageSize{pass.X, pass.Y, pass.Z};
        subjectNumber_ = rowsBefore + static_cast<int>(files.size());
        showSize();
    } else {
        subjectNumber_ = table->rowCount();
    }
    showSubjectNumber();
    panel_(tr("Size matched."));
    return true;
}

void GroupSubjects::deleteCurrent()
{
    QTableWidget *table = w_.table;
    // Without a current row the index is -1 and Qt removes nothing; counting the rows afterwards
    // is right in both cases.
    table->removeRow(table->currentRow());
    subjectNumber_ = table->rowCount();
    showSubjectNumber();
}

void GroupSubjects::clear()
{
    // Removes the items and the header text but not the rows, so the header is set again and the
    // row count goes to 0 separately.
    w_.table->clear();
    panel_(tr("All subjects have been removed"));
    setUpTable();
    w_.table->setRowCount(0);
    subjectNumber_ = 0;
    showSubjectNumber();
}

bool GroupSubjects::collect(const GroupRules &rules)
{
    // Emptied first, so that after a failed collect() checkResult() refuses a list that has
    // subjects.
    fileNames_.clear();
    if (w_.table->rowCount() != subjectNumber_) {
        warn(tr("The subject number does not match."));
        return false;
    }
    const QStringList rows = tableRows();
    Group group;
    try {
        group = ReadListedSubjects(LocalPaths(rows), rules);
    } catch (const GroupInputError &e) {
        warn(GroupProblemText(context_, e, 0, 0, names_.rowLength()));
        return false;
    } catch (const std::exception &e) {
        warn(QString::fromLocal8Bit(e.what()));
        return false;
    }
    // Stored only once the whole list has been read without a problem. For NIfTI subjects these
    // are still the chosen files, until prepareNifti() puts the prepared headers in their place.
    engineHeaders_ = LocalPaths(rows);
    group_ = group;
    for (int i = 0; i < rows.size(); ++i) {
        fileNames_ << rows[i];
        // The rules passed in must keep to the bounds of names_, as SubjectRunRules does for the
        // same row length, because the answer of set() is not looked at.
        names_.set(i, LocalPath(rows[i]));
    }
    if (!rows.isEmpty()) {
        // The size the headers give is the size the engines work with, whatever
        // the image size boxes can show.
        imageSize_ = ImageSize{group.X, group.Y, group.Z};
    }
    return true;
}

bool PrepareNiftiSubjects(QWidget *dialog, const char *context, const std::function<void(const QString &)> &panel,
                          const std::vector<std::string> &paths, bool labelBased, const GroupRules &rules,
                          const std::string &outDir, std::vector<std::string> &headers, Group &group)
{
    auto tr = [context](const char *text) { return QCoreApplication::translate(context, text); };
    auto warn = [&](const QString &text) { UserPrompts::current().warning(dialog, tr("Warning"), text); };
    NiftiSubjectSettings settings;
    // The question comes up only for label-based runs with a NIfTI file among the subjects;
    // otherwise the settings keep their defaults.
    if (labelBased && HasNiftiSubjects(paths)) {
        QStringList items;
        for (const Numbering &n : kNumberings)
            items << tr(n.text);
        bool ok = false;
        const QString choice = UserPrompts::current().getItem(
            dialog, tr("NIfTI label maps"), tr("Label numbers of the NIfTI subjects:"), items, 0, false, &ok);
        const int index = static_cast<int>(items.indexOf(choice));
        // Cancel ends the preparation without a warning, since the user chose it.
        if (!ok || index < 0)
            return false;
        settings.labels = LabelTable::Load(kNumberings[index].table);
    }
    PrepareLog log;
    log.info = [&](const std::string &line) { panel(QString::fromLocal8Bit(line.c_str())); };
    log.warning = [&](const std::string &line) { panel(tr("Warning: ") + QString::fromLocal8Bit(line.c_str())); };
    try {
        group = ReadSubjectGroup(paths, rules, outDir, settings, log, &headers);
    } catch (const GroupInputError &e) {
        // The message expects a row length, which is one more than the longest path: a limit of
        // 255 bytes is passed as 256 and printed as 255. Exceptions other than the three kinds
        // caught here pass through to the caller.
        warn(GroupProblemText(context, e, 0, 0, static_cast<int>(rules.maxPathBytes) + 1));
        return false;
    } catch (const InputError &e) {
        warn(QString::fromLocal8Bit(e.what()));
        return false;
    } catch (const std::invalid_argument &e) {
        warn(QString::fromLocal8Bit(e.what()));
        return false;
    }
    return true;
}

bool GroupSubjects::prepareNifti(bool labelBased, const GroupRules &rules, const std::string &outDir)
{
    std::vector<std::string> headers;
    Group group;
    if (!PrepareNiftiSubjects(dialog_, context_, panel_, LocalPaths(fileNames_.mid(0, subjectNumber_)), labelBased,
                              rules, outDir, headers, group))
        return false;
    // Checked again although the chosen paths have passed the rules: the prepared headers have
    // paths of their own, which may be longer. engineHeaders_, group_ and imageSize_ change only
    // after every header has fitted.
    for (size_t i = 0; i < headers.size(); ++i)
        if (!names_.set(static_cast<int>(i), QByteArray::fromStdString(headers[i]))) {
            warn(tr("The file name is longer than %1 characters:\n%2")
                     .arg(names_.rowLength() - 1)
                     .arg(QString::fromLocal8Bit(headers[i].c_str())));
            return false;
        }
    engineHeaders_ = headers;
    group_ = group;
    if (!headers.empty())
        imageSize_ = ImageSize{group.X, group.Y, group.Z};
    return true;
}

// Returns 1 when the headers were written, and -1 when the list does not match, the user cancelled
// or writing failed.
int GroupSubjects::checkResult(const QStringList &lines, const std::string &directory)
{
    // The list names the subjects last collected; a list changed since then has no results yet.
    if (subjectNumber_ != 0 && subjectNumber_ != fileNames_.size()) {
        warn(tr("The subject number does not match."));
        return -1;
    }
    auto check = std::make_unique<Dlg_Check>();
    check->ShowParameters(lines);
    if (UserPrompts::current().exec(check.get()) == QDialog::Rejected)
        return -1;
    try {
        // Takes no more headers than there are subjects, and no more than are stored: with 5
        // headers and 3 subjects, the first 3.
        const std::vector<std::string> headers(
            engineHeaders_.begin(), engineHeaders_.begin() + std::min<size_t>(engineHeaders_.size(), subjectNumber_));
        // The directory serves as a plain prefix, so "out" becomes "out/", while an empty one
        // stays empty and does not turn into the root.
        const std::vector<std::string> failed =
            WriteWarpedHeaders(headers, directory.empty() || directory.back() == '/' ? directory : directory + "/");
        if (!failed.empty()) {
            QStringList names;
            for (const std::string &f : failed)
                names << QString::fromLocal8Bit(f.c_str());
            warn(tr("unable to create: ") + names.join(", "));
            return -1;
        }
    } catch (const OrvaneError &e) {
        warn(QString::fromStdString(e.message()));
        return -1;
    }
    return 1;
}
