// Helpers of the tests of a command's run safety: snapshots of an output
// directory, fake tools on the search path, and a command interrupted by a
// signal once a condition holds.
#pragma once

#include "Fnv1a64.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Every file under dir (relative path -> checksum of its bytes). run.json
// records times: without withRecord it only counts as present.
inline std::map<std::string, std::string> SnapshotFiles(const std::filesystem::path &dir, bool withRecord = false)
{
    std::map<std::string, std::string> files;
    for (std::filesystem::recursive_directory_iterator it(dir), end; it != end; ++it) {
        if (std::filesystem::is_directory(it->symlink_status()))
            continue;
        const std::string rel = it->path().lexically_relative(dir).string();
        files[rel] = rel == "run.json" && !withRecord ? "present" : Fnv1a64Hex(SlurpFile(it->path().string()));
    }
    return files;
}

// A staging folder of a run (".orvane-run-...") in dir.
inline bool HasStagingFolder(const std::filesystem::path &dir)
{
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(".orvane-run-", 0) == 0)
            return true;
    return false;
}

// Whether a staging folder of out holds a file of this name.
inline bool StagedFileExists(const std::filesystem::path &out, const std::string &name)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(".orvane-run-", 0) == 0 &&
            std::filesystem::exists(it->path() / name, ec))
            return true;
    return false;
}

// PATH for the children of a test, restored afterwards.
class ScopedPath {
public:
    explicit ScopedPath(const std::string &path)
    {
        if (const char *old = std::getenv("PATH"))
            old_ = old;
        setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// An executable "#!/bin/sh" script.
inline void WriteScript(const std::filesystem::path &path, const std::string &body)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Starts the command (args[0] its path), waits until cond holds (polled, at
// most 60 s), then sends sig; returns the exit status and standard error.
inline ProgramRun InterruptWhen(const TempDir &tmp, std::vector<std::string> args, int sig,
                                const std::function<bool()> &cond)
{
    const std::string errPath = tmp.file(".interrupted-err");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open("/dev/null", O_WRONLY);
        const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ProgramRun r;
    bool met = false;
    for (int i = 0; i < 6000 && !met; ++i) {
        met = cond();
        if (!met)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ADD_FAILURE() << "the run ended before it could be interrupted";
            r.err = SlurpFile(errPath);
            return r;
        }
    }
    EXPECT_TRUE(met);
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    r.err = SlurpFile(errPath);
    return r;
}
