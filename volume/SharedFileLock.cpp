/*
 * Keeps one mutex per normalized path in a process-wide map and holds it while a file is written.
 * It serializes threads of this process only, and paths are compared as text, so a link and its
 * target have separate locks.
 */
#include "SharedFileLock.h"

#include "common.h"

#include <filesystem>
#include <map>
#include <system_error>

namespace {

std::mutex &lockOf(const std::string &path)
{
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    const std::string name = ec ? path : key.lexically_normal().string();
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    // Guards the map only and is released on return, before the caller waits for the file's own
    // mutex. Entries are never erased, so the returned reference stays valid.
    std::lock_guard<std::mutex> guard(registryMutex);
    std::unique_ptr<std::mutex> &m = locks[name];
    if (!m)
        m = std::make_unique<std::mutex>();
    return *m;
}

} // namespace

SharedFileLock::SharedFileLock(const std::string &path) : lock_(lockOf(path)) {}

void WriteSharedFile(const std::string &path, const void *data, size_t n)
{
    SharedFileLock lock(path);
    FileHandle f(path.c_str(), "wb");
    f.writeExactly(data, n);
    f.finish();
}
