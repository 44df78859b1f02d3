// Process-wide state changed for the length of a scope: the working directory
// (the engines read and write relative names there) and standard output (the
// engines print their diagnostics with printf); and the check that an output
// directory can take a run's files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// Creates dir when missing and checks that a file can be written in it;
// throws UsageError otherwise (before any work starts).
void EnsureWritableDirectory(const std::string &dir);

// Makes dir the working directory until the end of the scope.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path &dir);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory &) = delete;
    ScopedWorkingDirectory &operator=(const ScopedWorkingDirectory &) = delete;

private:
    std::filesystem::path previous_;
};

// Sends standard output to a file until the end of the scope; progress() is a
// stream on the original standard output meanwhile. With mode Off nothing is
// redirected (progress() still works). Throws FileError when the file cannot
// be opened.
class StdoutToFile {
public:
    enum class Mode { Off, Truncate, Append };
    StdoutToFile(const std::string &path, Mode mode);
    ~StdoutToFile();
    StdoutToFile(const StdoutToFile &) = delete;
    StdoutToFile &operator=(const StdoutToFile &) = delete;
    FILE *progress() const { return progress_; }

private:
    bool active_;
    int savedFd_ = -1;
    FILE *progress_ = nullptr;
};
