// Helpers of the tests of a command's run safety: snapshots of an output
// directory, fake tools on the search path, and a command interrupted by a
// signal once a condition holds.
#pragma once

#include "Fnv1a64.h"
#include "InterruptProgram.h" // InterruptWhen, StagedFileExists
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
