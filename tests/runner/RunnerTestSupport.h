// Small helpers for the runner tests: fake tools written as shell scripts,
// a working directory switched for the length of a test, file reading.
#pragma once

#include "ProcessScope.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// Writes an executable "#!/bin/sh" script called name into dir and returns its path.
inline std::string WriteFakeTool(const std::filesystem::path &dir, const std::string &name,
                                 const std::string &body)
{
    std::filesystem::create_directories(dir);
    std::string path = (dir / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// Body of a script that writes each argument on its own line to logPath,
// followed by a line "--end--" (logPath must not contain a single quote).
inline std::string LogArgumentsBody(const std::string &logPath)
{
    return "printf '%s\\n' \"$@\" >> '" + logPath + "'\nprintf '%s\\n' '--end--' >> '" + logPath + "'\n";
}

inline std::vector<std::string> ReadLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

