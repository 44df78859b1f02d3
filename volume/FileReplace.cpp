/*
 * Sends output to a temporary file beside the target, then moves it into place with one rename.
 * The constructor chooses between that route and writing straight to a device or pipe; direct_ and
 * committed_ record the outcome, so commit() and the destructor know whether a temporary file
 * still needs renaming or removing. Errors in writing, flushing and closing come out as FileError
 * naming the target, not the temporary file. The reading side applies the same regular-file test
 * to the opened descriptor.
 */
#include "FileReplace.h"

#include "errors.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kPartMarker = ".part-";

std::string directoryOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // Keeps the slash, so a file name can be appended directly: "/d/a.img" gives "/d/", while
    // "a.img" gives "" and stays relative.
    return path.substr(0, slash + 1);
}

std::string fileNameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileError errnoError(const std::string &path, int e)
{
    // The C library can fail without setting errno, so callers clear it first and a remaining 0
    // becomes a general I/O text.
    return FileError(path, e ? std::strerror(e) : "Input/output error");
}

} // namespace

PendingFile::PendingFile(const std::string &target, const char *mode) : target_(target)
{
    // stat follows links, so a link to a device counts as a device. When stat fails, the open
    // below reports problems such as a missing directory.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw errnoError(target, EISDIR);
        // A file we could not open for writing is not ours to replace either.
        if (S_ISREG(st.st_mode) && ::access(target.c_str(), W_OK) != 0)
            throw errnoError(target, errno);
        // A device or pipe is written as it is, never replaced.
        if (!S_ISREG(st.st_mode)) {
            errno = 0;
            f_ = std::fopen(target.c_str(), mode ? mode : "wb");
            if (!f_)
                throw errnoError(target, errno);
            // temp_ stays empty on this route, so nothing may be renamed or unlinked later.
            direct_ = true;
            return;
        }
    }
    // Shared by all instances in the process; together with the process id it gives two pending
    // files for one target different names.
    static std::atomic<unsigned> counter{0};
    const std::string base = directoryOf(target) + "." + fileNameOf(target) + kPartMarker +
                             std::to_string(static_cast<long>(::getpid())) + "-";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp_ = base + std::to_string(counter.fetch_add(1));
        // O_EXCL refuses a name that already exists, such as a leftover from an earlier process
        // with the same id; the loop then tries the next number. Other errors end it at once.
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            throw errnoError(target, errno);
    }
    if (fd < 0)
        throw errnoError(target, EEXIST);
    f_ = ::fdopen(fd, mode && mode[0] == 'w' && mode[1] == 'b' ? "wb" : "w");
    if (!f_) {
        // Saved before the cleanup calls can overwrite it. The cleanup is done here because a
        // constructor that throws never reaches the destructor.
        const int e = errno;
        ::close(fd);
        ::unlink(temp_.c_str());
        throw errnoError(target, e);
    }
}

PendingFile::~PendingFile()
{
    if (f_)
        std::fclose(f_);
    if (!committed_ && !direct_)
        ::unlink(temp_.c_str());
}

void PendingFile::write(const void *data, size_t n)
{
    if (n == 0)
        return;
    // After close() the stream is null, so a write then throws with errno 0, the general I/O text.
    errno = 0;
    if (!f_ || std::fwrite(data, 1, n, f_) != n)
        throw errnoError(target_, errno);
}

int FlushAndClose(FILE *f)
{
    errno = 0;
    // ferror catches a write that failed earlier, even when this flush has nothing left to do.
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    int e = errno;
    // fclose runs whatever the flush returned, so the stream is released in either case; its error
    // counts only if no earlier one did.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    return ok ? 0 : (e ? e : EIO);
}

void PendingFile::close()
{
    if (!f_)
        return;
    FILE *f = f_;
    // Cleared before closing, because a stream is gone even when fclose fails and the destructor
    // must not close it again.
    f_ = nullptr;
    if (const int e = FlushAndClose(f))
        throw errnoError(target_, e);
}

void PendingFile::commit()
{
    // A failed flush throws here, before the target is touched.
    close();
    if (committed_ || direct_)
        return;
    RenameOverRegularFile(temp_, target_);
    // Set only after the rename succeeded; otherwise the destructor still removes the temporary
    // file. A second commit does nothing.
    committed_ = true;
}

namespace {

const char *kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return "";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

} // namespace

std::string NonRegularFileKind(const std::string &path)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::string();
    return kindOf(st.st_mode);
}

void RenameOverRegularFile(const std::string &from, const std::string &to)
{
    // The entry itself: a link is replaced, never what it points to.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw FileError(to, std::string("is ") + kindOf(st.st_mode) + ", not a regular file; it was not replaced");
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw errnoError(to, errno);
}

void WriteFileWhole(const std::string &path, const void *data, size_t n)
{
    PendingFile f(path);
    f.write(data, n);
    f.commit();
}

void WriteFileWhole(const std::string &path, const std::string &text)
{
    WriteFileWhole(path, text.data(), text.size());
}

FILE *OpenRegularFileForReading(const char *path, const char *mode)
{
    // Non-blocking, so that opening a FIFO returns at once; the check is made
    // on what was opened, not on the name.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw errnoError(path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw errnoError(path, e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileError(path, S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
    }
    // Non-blocking mode was needed only for the open, so it is taken off before the stream reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *f = ::fdopen(fd, mode);
    if (!f) {
        const int e = errno;
        ::close(fd);
        throw errnoError(path, e);
    }
    return f;
}

bool IsPendingFileName(const std::string &fileName)
{
    return !fileName.empty() && fileName[0] == '.' && fileName.find(kPartMarker) != std::string::npos;
}
