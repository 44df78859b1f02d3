// Runs a program without a shell and captures its exit status and both
// output streams (through files in a test's temporary directory).
#pragma once

#include "TempDir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct ProgramRun {
    int status = -1; // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string SlurpFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How a program is started besides its arguments.
struct ProgramSetting {
    std::string directory;     // its working directory; empty: ours
    rlim_t fileSizeLimit = 0;  // bytes a file it writes may reach (beyond: EFBIG, as on a full disk); 0: none
};

// args[0] is the program's path.
inline ProgramRun RunProgram(const TempDir &tmp, std::vector<std::string> args,
                             const ProgramSetting &setting = ProgramSetting())
{
    const std::string outPath = tmp.file(".program-out"), errPath = tmp.file(".program-err");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ProgramRun r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || (!setting.directory.empty() && chdir(setting.directory.c_str()) != 0))
            _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        if (setting.fileSizeLimit) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{setting.fileSizeLimit, setting.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    r.out = SlurpFile(outPath);
    r.err = SlurpFile(errPath);
    std::error_code ec;
    std::filesystem::remove(outPath, ec);
    std::filesystem::remove(errPath, ec);
    return r;
}
