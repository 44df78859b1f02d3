// Runs a program without a shell and interrupts it with a signal once a
// condition holds: for the tests of runs that are stopped half-way.
#pragma once

#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// args[0] is the program's path. Polls cond every 10 ms (at most 5 minutes, for
// a busy machine), then sends sig; returns the exit status and standard error.
// A program that ends before cond holds is a test failure.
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
    for (int i = 0; i < 30000 && !met; ++i) {
        met = cond();
        int st = 0;
        if (!met && waitpid(pid, &st, WNOHANG) == pid) {
            ADD_FAILURE() << "the run ended before it could be interrupted";
            r.err = SlurpFile(errPath);
            return r;
        }
        if (!met)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// Whether a staging folder (".orvane-run-*") of dir holds the file name.
inline bool StagedFileExists(const std::filesystem::path &dir, const std::string &name)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(".orvane-run-", 0) == 0 &&
            std::filesystem::exists(it->path() / name, ec))
            return true;
    return false;
}
