/*
 * Collects a run's results in a working folder inside the output directory and moves them out only
 * at commit, so a run that stops earlier leaves the previous results as they were. StagedRun makes
 * that folder and its destructor discards it if nothing was committed. RecordInPlace serves runs
 * that write straight into the directory. Both it and StagedRun::commit delete the old JSON record
 * before the results change and write the new one last, so the order of these steps matters. The
 * Refuse functions are separate checks that throw UsageError when an output would hit an input or
 * a special file.
 */
#include "StagedRun.h"

#include "FileReplace.h"
#include "Interruption.h"
#include "OptionTable.h"
#include "common.h"
#include "errors.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

const char *const kRunRecordName = "run.json";

namespace {

// The process id and a counter follow this prefix, as in prefix + "4312-0". removeDeadStagings
// parses the id back out, so the number must come directly after the prefix.
constexpr const char *kStagingPrefix = ".orvane-run-";

// Where a path really lies: its directory with links resolved, and its own
// name (a link of that name is the entry that gets replaced, not its target).
fs::path entryLocation(const fs::path &p)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec);
    const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
    // Only the parent is resolved and the last name is appended as it stands. When the parent
    // cannot be resolved, its unresolved absolute form is used instead.
    return (ec ? absolute.parent_path() : parent) / absolute.filename();
}

// Where an input's bytes lie (links followed).
fs::path inputLocation(const std::string &p)
{
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    // canonical fails for a file that does not exist; weakly_canonical still resolves the part of
    // the path that does.
    if (ec)
        c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return c;
}

// Compares whole paths, so both sides must already be resolved: a comes from entryLocation and the
// list from inputLocation. An output that is a link to an input therefore does not match, because
// its own entry lies elsewhere.
bool sameLocation(const fs::path &a, const std::vector<fs::path> &inputs)
{
    return std::find(inputs.begin(), inputs.end(), a) != inputs.end();
}

// "na01.img", "linear/01_a.hdr": no absolute path, no "..", nothing empty.
bool safeRelative(const std::string &p)
{
    if (p.empty() || p[0] == '/')
        return false;
    // A trailing slash shows up as an empty last part, so "linear/" is refused as well as
    // "../a.img" and "./a.img".
    for (const auto &part : fs::path(p))
        if (part == ".." || part == "." || part.empty())
            return false;
    return true;
}

// The files an earlier record lists (only plain relative paths are trusted).
std::vector<std::string> earlierOutputs(const fs::path &record)
{
    std::ifstream in(record, std::ios::binary);
    if (!in)
        return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text that is not valid JSON gives an empty document, and a missing "outputs" an empty array,
    // so a damaged record yields no files and commit then deletes nothing on its account.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    std::vector<std::string> files;
    for (const QJsonValue &v : doc.object().value("outputs").toArray()) {
        const std::string p = v.toObject().value("path").toString().toStdString();
        if (safeRelative(p))
            files.push_back(p);
    }
    return files;
}

// Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone counts as gone,
// since EPERM means that the process runs under another user. Ids of 0 or below are kept away from
// kill, which would take them as process groups.
bool processRuns(long pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// Staging directories whose run no longer runs.
void removeDeadStagings(const fs::path &dir)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kStagingPrefix, 0) != 0)
            continue;
        // strtol stops at the dash, so "4312-0" gives 4312. A name with no number there gives 0,
        // which counts as not running, and the entry is removed.
        const long pid = std::strtol(name.c_str() + std::strlen(kStagingPrefix), nullptr, 10);
        // Folders of this very process are kept too, as another StagedRun in it may still be
        // filling one.
        if (pid == static_cast<long>(::getpid()) || processRuns(pid))
            continue;
        // A separate error code, because the loop ends as soon as ec is set: one folder that
        // cannot be removed must not stop the search for others.
        std::error_code e;
        fs::remove_all(it->path(), e);
    }
}

// Gives up silently after three passes. Errors go into ec rather than being thrown, which matters
// because the StagedRun destructor calls this.
void removeTree(const fs::path &p)
{
    // A second pass catches files written while the first one ran (a run
    // interrupted while it still writes).
    for (int pass = 0; pass < 3; ++pass) {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (!fs::exists(fs::symlink_status(p, ec)))
            return;
    }
}

// The staged files and links, relative to root, in a stable order.
std::vector<std::string> stagedFiles(const fs::path &root)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // The link itself is examined, so a link to a folder is listed as one entry and moved as a
        // link. Real folders are not listed, so an empty one never reaches the output directory.
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st))
            continue;
        const std::string rel = it->path().lexically_relative(root).string();
        if (IsPendingFileName(it->path().filename().string()))
            continue;
        files.push_back(rel);
    }
    // Directory iteration has no defined order; sorting makes moves and returned lists repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// The record's list of files: each with its size, logs as "log", the others
// by the record's subjects.
std::vector<RecordedOutput> describeOutputs(const fs::path &directory, const std::set<std::string> &files,
                                            const std::vector<std::string> &logs, const RunRecord &record)
{
    // Entries in logs are matched by exact text, so they must be spelled relative to directory,
    // just as in files.
    std::vector<RecordedOutput> outputs;
    std::error_code ec;
    for (const std::string &rel : files) {
        RecordedOutput o;
        o.path = rel;
        const fs::path p = directory / rel;
        if (fs::is_regular_file(p, ec))
            o.bytes = fs::file_size(p, ec);
        if (std::find(logs.begin(), logs.end(), rel) != logs.end())
            o.kind = "log";
        // Called for logs too, after path, size and kind have been filled in.
        record.describe(o);
        outputs.push_back(o);
    }
    return outputs;
}

// Throws FileError when path is an entry other than a regular file or a link
// (a folder, device, pipe or socket), which is never replaced; consequence
// ends the message.
void refuseNonRegular(const fs::path &path, const std::string &consequence)
{
    struct stat st;
    // lstat looks at the entry and not at a link's target, so a link to a folder passes. A missing
    // entry makes lstat fail and passes as well.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw FileError(path.string(), "is " + NonRegularFileKind(path.string()) + ", not a regular file; " +
                                           consequence);
}

// Where a staged file would land must be free for it: missing, a regular
// file or a link (replaced), in folders that are folders. Nothing is moved
// otherwise.
void checkTargets(const fs::path &directory, const std::vector<std::string> &staged,
                  const std::vector<fs::path> &inputs)
{
    // The whole list is checked before the caller moves the first file, so a refusal here leaves
    // the directory unchanged.
    for (const std::string &rel : staged) {
        const fs::path to = directory / rel;
        if (sameLocation(entryLocation(to), inputs))
            throw FileError(to.string(), "is an input of this run; the results were not moved into place");
        refuseNonRegular(to, "the results were not moved into place");
        // Walks up from the file's folder: for "a/b/c.img" it checks "a/b", then "a", and stops at
        // the empty path. Missing folders pass, because moveStaged creates them.
        for (fs::path d = fs::path(rel).parent_path(); !d.empty(); d = d.parent_path()) {
            const std::string kind = NonRegularFileKind((directory / d).string());
            std::error_code ec;
            if (fs::exists(directory / d, ec) && kind != "a directory")
                throw FileError((directory / d).string(), "is " + (kind.empty() ? std::string("a file") : kind) +
                                                              ", not a directory; the results were not moved into place");
        }
    }
}

void moveStaged(const fs::path &staging, const fs::path &directory, const std::vector<std::string> &staged)
{
    std::error_code ec;
    for (const std::string &rel : staged) {
        // The staging folder lies inside the output directory, so a move normally stays within one
        // file system, which rename requires.
        const fs::path from = staging / rel, to = directory / rel;
        fs::create_directories(to.parent_path(), ec);
        RenameOverRegularFile(from.string(), to.string());
    }
}

// The record's place must hold nothing but an earlier record (a regular file
// or a link): a device or pipe of its name is never removed or replaced.
void checkRecordPlace(const fs::path &record)
{
    refuseNonRegular(record, "it is not replaced by the run record");
}

// Identity of an existing file: its device and inode (links followed, or
// the entry itself).
bool sameFile(const struct stat &a, const struct stat &b)
{
    // Inode numbers are unique only within one device, so both must agree. Hard links to one file
    // compare equal.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// Removes the earlier record before the run writes anything, so that an aborted run does not leave
// a record describing files it has partly overwritten. The place is checked first, since a folder
// or device there must raise an error and not be deleted.
RecordInPlace::RecordInPlace(const std::string &directory, const std::string &recordName)
    : directory_(fs::absolute(directory)), path_(directory_ / recordName)
{
    checkRecordPlace(path_);
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw FileError(path_.string(), ec.message());
}

// Takes names relative to the directory or absolute ones and lists only those that exist inside
// it. With directory "/out", "/out/linear/a.hdr" becomes "linear/a.hdr", while "/tmp/a.log"
// becomes "../tmp/a.log" and is left out. The set drops names given twice.
std::vector<RecordedOutput> RecordInPlace::write(const RunRecord &record, const std::vector<std::string> &files,
                                                 const std::vector<std::string> &logs)
{
    std::set<std::string> present;
    std::error_code ec;
    for (const std::vector<std::string> *list : {&files, &logs})
        for (const std::string &f : *list) {
            const fs::path p = fs::path(f).is_absolute() ? fs::path(f) : directory_ / f;
            const std::string rel = fs::path(f).is_absolute() ? p.lexically_relative(directory_).string() : f;
            if (fs::exists(p, ec) && !rel.empty() && rel.rfind("..", 0) != 0)
                present.insert(rel);
        }
    const std::vector<RecordedOutput> outputs = describeOutputs(directory_, present, logs, record);
    WriteFileWhole(path_.string(), record.toJson(directory_.string(), outputs));
    return outputs;
}

// Each header is directly followed by its image, so the result is twice as long as the input.
std::vector<std::string> HeaderAndImagePaths(const std::vector<std::string> &headers)
{
    std::vector<std::string> files;
    for (const std::string &h : headers) {
        files.push_back(h);
        files.push_back(ImagePathFromHeader(h));
    }
    return files;
}

// Resolves each input, expresses it relative to the resolved directory and asks isOutput about
// that name. An input reached through a link or a ".." is thus recognised:
// "out/linear/../na01.img" is tested as "na01.img" when the directory is "out". Inputs outside the
// directory are skipped.
void RefuseInputsAmongOutputs(const std::vector<std::string> &inputs, const std::string &directory,
                              const std::function<bool(const std::string &)> &isOutput, const std::string &what)
{
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(fs::absolute(directory), ec);
    for (const std::string &input : inputs) {
        if (input.empty())
            continue;
        const fs::path where = inputLocation(input);
        const fs::path rel = where.lexically_relative(dir);
        if (rel.empty() || *rel.begin() == "..")
            continue;
        const std::string name = rel.string();
        if (isOutput(name))
            throw UsageError("the run would overwrite its input " + input + " (" + name +
                             " is a file the run writes into " + dir.string() + "); choose another " + what +
                             " or move the input");
    }
}

void RefuseInputsAmongOutputs(const std::vector<std::string> &inputs, const std::string &directory,
                              const std::vector<std::string> &outputs, const std::string &what)
{
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(fs::absolute(directory), ec);
    std::set<std::string> names;
    for (const std::string &o : outputs) {
        // Names are put into the same form that the other overload passes to its predicate: folder
        // links resolved, the entry's own name kept, relative to dir.
        const fs::path p = fs::path(o).is_absolute() ? entryLocation(o) : entryLocation(dir / o);
        names.insert(p.lexically_relative(dir).string());
    }
    RefuseInputsAmongOutputs(
        inputs, directory, [&](const std::string &name) { return names.count(name) > 0; }, what);
    // The same file under another name: the output's own entry (a link to an
    // input is replaced, not written through) against where the input's
    // bytes lie.
    for (const std::string &o : outputs) {
        const fs::path p = fs::path(o).is_absolute() ? fs::path(o) : dir / o;
        struct stat out;
        // An output that does not exist yet has no identity to compare, and a link is replaced
        // without touching its target.
        if (::lstat(p.c_str(), &out) != 0 || S_ISLNK(out.st_mode))
            continue;
        for (const std::string &input : inputs) {
            struct stat in;
            // Catches what names cannot show, such as an output that is a hard link to an input.
            // An input that cannot be examined is passed over.
            if (::stat(input.c_str(), &in) == 0 && sameFile(in, out))
                throw UsageError("the run would overwrite its input " + input + " (" + p.string() +
                                 " is the same file); choose another " + what + " or move the input");
        }
    }
}

void RefuseSpecialOutputs(const std::vector<std::string> &paths, const std::string &what)
{
    for (const std::string &p : paths) {
        const std::string kind = NonRegularFileKind(p);
        if (!kind.empty())
            throw UsageError(p + " is " + kind + ", not a regular file; it is never written into or replaced: "
                                 "choose another " + what);
    }
}

// Checks the directory, then joins relative outputs to it and hands the list to the other
// overload. A directory that does not exist yet is accepted.
void RefuseSpecialOutputs(const std::string &directory, const std::vector<std::string> &outputs,
                          const std::string &what)
{
    const fs::path dir = directory.empty() ? fs::path(".") : fs::path(directory);
    const std::string kind = NonRegularFileKind(dir.string());
    std::error_code ec;
    if (fs::exists(dir, ec) && kind != "a directory")
        throw UsageError(directory + " is " + (kind.empty() ? std::string("a file") : kind) +
                         ", not a directory: choose another " + what);
    std::vector<std::string> paths;
    for (const std::string &o : outputs)
        paths.push_back(fs::path(o).is_absolute() ? o : (dir / o).string());
    RefuseSpecialOutputs(paths, what);
}

// Each step relies on the one before: the directory must exist before it can be made canonical,
// and the staging folder must exist before its cleanup is registered.
StagedRun::StagedRun(const std::string &directory, StagedRunOptions options) : options_(std::move(options))
{
    std::error_code ec;
    const fs::path given = directory.empty() ? fs::path(".") : fs::path(directory);
    if (!fs::exists(given, ec)) {
        fs::create_directories(given, ec);
        // Remembered so that an abandoned run removes the output directory only if it made it; a
        // directory that was there before stays, even when empty.
        createdDirectory_ = !ec;
    }
    if (!fs::is_directory(given))
        throw UsageError("cannot create output directory " + directory + (ec ? ": " + ec.message() : ""));
    directory_ = fs::canonical(given, ec);
    if (ec)
        throw UsageError("cannot use output directory " + directory + ": " + ec.message());
    // Resolved up front, in the form in which commit later compares them with the places the
    // results would land.
    for (const std::string &i : options_.inputs)
        inputs_.push_back(inputLocation(i));

    removeDeadStagings(directory_);
    // Shared by all StagedRun objects of the process, so that two of them alive at once get
    // different folders; the process id keeps other processes apart.
    static std::atomic<int> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = directory_ / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter.fetch_add(1)));
        // mkdir fails on a name already taken, so success proves that the folder is new and
        // belongs to this run. EEXIST moves on to the next counter value, up to 100 times; other
        // errors end the attempt.
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            staging_ = candidate;
            break;
        }
        if (errno != EEXIST)
            throw UsageError("output directory " + directory_.string() + " is not writable: " +
                             std::strerror(errno));
    }
    if (staging_.empty())
        throw UsageError("cannot make a working folder in " + directory_.string());
    // Copies for the callback to capture by value, so it does not reach into this object's
    // members.
    const fs::path staging = staging_, dir = directory_;
    const bool created = createdDirectory_;
    cleanup_ = std::make_unique<InterruptCleanup>([staging, dir, created] {
        removeTree(staging);
        std::error_code e;
        if (created && fs::is_empty(dir, e)) {
            fs::remove(dir, e);
            return std::string("the unfinished run was removed");
        }
        return "the unfinished run was removed, " + dir.string() + " holds its earlier files unchanged";
    });
}

// Discards a run that was not committed, including one whose commit threw. The interrupt cleanup
// stays registered until the staging folder has been dealt with.
StagedRun::~StagedRun()
{
    if (committed_)
        return;
    removeTree(staging_);
    cleanup_.reset();
    if (createdDirectory_) {
        std::error_code ec;
        if (fs::is_empty(directory_, ec))
            fs::remove(directory_, ec);
    }
}

namespace {

// Held on the output directory itself while a run moves its results in, so
// that runs of several processes into one directory commit one after the
// other (each then replaces the whole of the one before), never interleaved.
class DirectoryCommitLock {
public:
    explicit DirectoryCommitLock(const fs::path &dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        // A signal can break off the wait for the lock, so EINTR tries again. Closing the
        // descriptor releases the lock, and O_CLOEXEC keeps programs started meanwhile from
        // holding it open.
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~DirectoryCommitLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time and could end the lock early.
    DirectoryCommitLock(const DirectoryCommitLock &) = delete;
    DirectoryCommitLock &operator=(const DirectoryCommitLock &) = delete;

private:
    int fd_;
};

} // namespace

// Publishes the staged files, deletes what the earlier run alone had left, and writes the record.
// The checks come before the first change. If a later step throws, files already moved stay in
// place, but committed_ is still false and the destructor clears the staging folder.
std::vector<RecordedOutput> StagedRun::commit(const RunRecord &record)
{
    CommitLock lock;
    DirectoryCommitLock directoryLock(directory_);
    const std::vector<std::string> staged = stagedFiles(staging_);
    checkTargets(directory_, staged, inputs_);

    std::vector<std::string> earlier;
    const fs::path recordPath = directory_ / options_.recordName;
    checkRecordPlace(recordPath);
    // Has to be read now, as the record is deleted just below.
    if (options_.replacesEarlierRun)
        earlier = earlierOutputs(recordPath);
    std::error_code ec;
    // From here until the new record is written, the directory is marked as
    // not holding one run's complete results.
    fs::remove(recordPath, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw FileError(recordPath.string(), ec.message());

    moveStaged(staging_, directory_, staged);

    const std::set<std::string> now(staged.begin(), staged.end());
    std::set<fs::path> emptied;
    // If the earlier record lists a.img and b.img and this run staged a.img and c.img, only b.img
    // is deleted here. Files that no record lists are left alone, and so are folders, special
    // files and inputs of this run.
    for (const std::string &rel : earlier) {
        if (now.count(rel))
            continue;
        const fs::path p = directory_ / rel;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st)) || sameLocation(entryLocation(p), inputs_))
            continue;
        fs::remove(p, ec);
        // Notes all folders above the deleted file: "x/y/z.img" adds "x/y" and "x".
        for (fs::path d = fs::path(rel).parent_path(); !d.empty(); d = d.parent_path())
            emptied.insert(d);
    }
    // Folders the earlier run had to itself, deepest first, when nothing is left in them.
    std::vector<fs::path> folders(emptied.begin(), emptied.end());
    // A folder's path is longer than that of the folder holding it, so sorting by length empties
    // "x/y" before "x" is tested.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path &a, const fs::path &b) { return a.string().size() > b.string().size(); });
    for (const fs::path &d : folders)
        if (fs::is_empty(directory_ / d, ec))
            fs::remove(directory_ / d, ec);

    // Sizes are read in the output directory, so this must follow the moves.
    const std::vector<RecordedOutput> outputs = describeOutputs(directory_, now, options_.stagedLogs, record);
    WriteFileWhole(recordPath.string(), record.toJson(directory_.string(), outputs));
    removeTree(staging_);
    // From here the destructor leaves the directory alone.
    committed_ = true;
    cleanup_.reset();
    return outputs;
}

// Moves the staged files under the same locks and checks as commit, but neither reads, deletes nor
// writes a record, and leaves the earlier run's other files in place. Returns the names relative
// to the output directory.
std::vector<std::string> StagedRun::commitFiles()
{
    CommitLock lock;
    DirectoryCommitLock directoryLock(directory_);
    const std::vector<std::string> staged = stagedFiles(staging_);
    checkTargets(directory_, staged, inputs_);
    moveStaged(staging_, directory_, staged);
    removeTree(staging_);
    committed_ = true;
    cleanup_.reset();
    return staged;
}

// Turns a path in the staging folder into the one it has after commit: staging folder +
// "linear/a.hdr" becomes output directory + "linear/a.hdr". Relative paths and paths outside the
// staging folder come back unchanged. The comparison is purely textual, so links are not followed.
std::string StagedRun::placeOf(const std::string &path) const
{
    const fs::path rel = fs::path(path).lexically_relative(staging_);
    if (rel.empty() || *rel.begin() == ".." || fs::path(path).is_relative())
        return path;
    return (directory_ / rel).string();
}
