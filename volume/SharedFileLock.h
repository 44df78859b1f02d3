// Files whose names are shared by engine objects running at the same time in
// one process (fixed-name diagnostic dumps in a working directory): each such
// file is written whole while a lock of its name is held, so it always holds
// the complete data of one writer.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

// Holds the lock of one file name for the length of a scope. Names are
// compared after making them absolute and normal, so "./a" and "a" share a lock.
class SharedFileLock {
public:
    explicit SharedFileLock(const std::string &path);
    SharedFileLock(const SharedFileLock &) = delete;
    SharedFileLock &operator=(const SharedFileLock &) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// Writes n bytes as the whole content of path under its lock; throws FileError.
void WriteSharedFile(const std::string &path, const void *data, size_t n);
inline void WriteSharedFile(const std::string &path, const std::string &text)
{
    WriteSharedFile(path, text.data(), text.size());
}
