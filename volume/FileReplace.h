// Files that appear whole or not at all, and files opened for reading only
// when they are regular files.
//
// Every result ORVANE writes goes through PendingFile: the bytes go to a
// temporary file in the target's own directory (".NAME.part-PID-N"), and only
// a complete, flushed and closed file is renamed over the target. A write that
// fails, a process that is interrupted, or an exception that leaves the scope
// never leaves a truncated file under the target's name: the earlier file of
// that name, if any, stays as it was. Renaming replaces the directory entry,
// so a target that is a link is replaced by the new file, never written
// through. A target that is a device or a pipe (/dev/null, /dev/full) is
// written directly, and a temporary file is never renamed over anything that
// is not a regular file or a link (a device or pipe that took the target's
// name while the file was written stays as it is; the commit fails).
#pragma once

#include <cstdio>
#include <string>

// Flushes and closes f; returns 0, or the errno of the first step that failed
// (buffered data that could not be written, a failed close).
int FlushAndClose(FILE *f);

class PendingFile {
public:
    // Creates the temporary file beside target. mode is "w" or "wb" (the
    // stream's text or binary mode; both truncate). Throws FileError naming
    // target when the temporary file cannot be created, or when target exists
    // and may not be replaced (a directory, or a file we may not write:
    // "Permission denied", as opening it for writing would say).
    explicit PendingFile(const std::string &target, const char *mode = "wb");
    // Removes the temporary file unless it was committed.
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    FILE *get() const { return f_; }
    const std::string &target() const { return target_; }
    // Writes exactly n bytes or throws FileError naming the target.
    void write(const void *data, size_t n);
    // Flushes and closes the temporary file; throws FileError naming the
    // target when buffered data could not be written (a full disk).
    void close();
    // Closes (when still open) and renames the temporary file over the target.
    void commit();

private:
    std::string target_;
    std::string temp_;
    FILE *f_ = nullptr;
    bool committed_ = false;
    bool direct_ = false;
};

// Writes data as the whole content of path through a PendingFile.
void WriteFileWhole(const std::string &path, const void *data, size_t n);
void WriteFileWhole(const std::string &path, const std::string &text);

// Opens path for reading with the C library, but only when it is a regular
// file (after following links): a FIFO, device or directory is refused without
// blocking. Throws FileError (path, system text, or "not a regular file").
FILE *OpenRegularFileForReading(const char *path, const char *mode);

// What path names when it exists and is not a regular file (links
// followed): "a directory", "a character device", "a block device", "a FIFO",
// "a socket"; empty for a regular file and for a path that does not exist.
std::string NonRegularFileKind(const std::string &path);

// Renames from over to, unless to exists and is neither a regular file nor a
// link (a directory, device, pipe or socket is never replaced). Throws
// FileError naming to.
void RenameOverRegularFile(const std::string &from, const std::string &to);

// True for the temporary names PendingFile uses (".NAME.part-...").
bool IsPendingFileName(const std::string &fileName);
