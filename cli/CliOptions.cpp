/*
 * Turns option text into checked numbers and tests image files and output directories. Bad input
 * ends in UsageError, which has no std::exception base and so needs a handler of its own; an image
 * whose size cannot be read gives FileError instead. The option name is passed along just for the
 * message.
 */
#include "CliOptions.h"

#include "errors.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

int ParseInt(const std::string &option, const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(value.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12abc" leaves end at 'a'. Clearing
    // errno beforehand matters because a success does not reset it. The lower bound refuses
    // -2147483648.
    if (value.empty() || *end != '\0' || errno != 0 || v < -2147483647L || v > 2147483647L)
        throw UsageError{option + " expects a whole number, got '" + value + "'"};
    return static_cast<int>(v);
}

uint64_t ParseSeed(const std::string &option, const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long s = std::strtoull(value.c_str(), &end, 10);
    // strtoull would accept "-1" and return the largest 64-bit value.
    if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0)
        throw UsageError{option + " expects a non-negative whole number, got '" + value + "'"};
    return s;
}

double ParseDouble(const std::string &option, const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno != 0)
        throw UsageError{option + " expects a number, got '" + value + "'"};
    return v;
}

std::string NextValue(int argc, char **argv, int &i)
{
    std::string option = argv[i];
    if (i + 1 >= argc)
        throw UsageError{option + " needs a value"};
    // Moves the caller's index onto the value, so its loop does not take the value for an option.
    return argv[++i];
}

void RequireValues(int argc, int i, const std::string &option, int count)
{
    if (i + count >= argc)
        throw UsageError{option + " needs " + std::to_string(count) + " values"};
}

void RequireImageBytes(const std::string &imagePath, int X, int Y, int Z)
{
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(imagePath, ec);
    if (ec)
        throw FileError(imagePath, ec.message());
    const unsigned long long want = static_cast<unsigned long long>(X) * Y * Z;
    if (bytes != want)
        throw UsageError{imagePath + ": image file has " + std::to_string(bytes) + " bytes, the header's size needs " +
                         std::to_string(want)};
}

void EnsureWritableDirectory(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The directory's existence decides, not ec, which just adds detail to the message.
    if (!fs::is_directory(dir))
        throw UsageError{"cannot create output directory " + dir + (ec ? ": " + ec.message() : "")};
    const fs::path probe = fs::path(dir) / ".orvane-write-probe";
    {
        // The flush forces the byte out of the buffer, so a failed write shows here. The block
        // closes the file before it is removed.
        std::ofstream f(probe);
        if (!f || !(f << "x") || !(f.flush()))
            throw UsageError{"output directory " + dir + " is not writable"};
    }
    fs::remove(probe, ec);
}
