/*
 * Prepares an output directory, and changes two pieces of process-wide state for the length of a
 * scope. Each class saves the old state in its constructor and puts it back in its destructor, so
 * nested scopes must end in reverse order.
 */
#include "ProcessScope.h"

#include "OptionTable.h"
#include "errors.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

void EnsureWritableDirectory(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir))
        throw UsageError("cannot create output directory " + dir + (ec ? ": " + ec.message() : ""));
    const fs::path probe = fs::path(dir) / ".orvane-write-probe";
    {
        std::ofstream f(probe);
        if (!f || !(f << "x") || !(f.flush()))
            throw UsageError("output directory " + dir + " is not writable");
    }
    fs::remove(probe, ec);
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::filesystem::path &dir)
    : previous_(std::filesystem::current_path())
{
    std::filesystem::current_path(dir);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

StdoutToFile::StdoutToFile(const std::string &path, Mode mode) : active_(mode != Mode::Off)
{
    // Text still buffered here belongs to the original output; flushed after dup2 it would land in
    // the file.
    std::fflush(stdout);
    FILE *file = nullptr;
    if (active_) {
        file = std::fopen(path.c_str(), mode == Mode::Append ? "a" : "w");
        if (!file)
            throw FileError::fromErrno(path);
    }
    savedFd_ = dup(STDOUT_FILENO);
    // The stream gets a descriptor of its own, because fclose closes it while savedFd_ is closed
    // separately.
    progress_ = fdopen(dup(savedFd_), "w");
    if (file) {
        dup2(fileno(file), STDOUT_FILENO);
        std::fclose(file);
    }
}

StdoutToFile::~StdoutToFile()
{
    std::fflush(stdout);
    if (active_)
        dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    if (progress_)
        std::fclose(progress_);
}
