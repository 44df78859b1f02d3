// Option parsing and input checks shared by the command-line programs.
#pragma once

#include <cstdint>
#include <string>

// Thrown for bad command-line input; the program prints the message and exits 1.
struct UsageError {
    std::string message;
};

int ParseInt(const std::string &option, const std::string &value);
double ParseDouble(const std::string &option, const std::string &value);
// A random seed: a non-negative whole number.
uint64_t ParseSeed(const std::string &option, const std::string &value);

// A command-line parse loop helper: returns the value after an option, or
// throws UsageError when it is missing.
std::string NextValue(int argc, char **argv, int &i);
// For an option with several values at argv[i]: throws UsageError ("--size
// needs 3 values") unless count values follow it.
void RequireValues(int argc, int i, const std::string &option, int count);

// Checks that a raw image file holds exactly X*Y*Z bytes, as its header says:
// FileError when its size cannot be read, UsageError when it differs.
void RequireImageBytes(const std::string &imagePath, int X, int Y, int Z);

// Creates dir when missing and checks that a file can be written in it;
// throws UsageError otherwise.
void EnsureWritableDirectory(const std::string &dir);
