#include "CliSupport.h"

#include <cerrno>
#include <cstdlib>

std::vector<CliCommand> &CliCommands()
{
    static std::vector<CliCommand> commands;
    return commands;
}

int ParseInt(const std::string &option, const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || v < -2147483647L || v > 2147483647L)
        throw UsageError{option + " expects a whole number, got '" + value + "'"};
    return static_cast<int>(v);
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
    return argv[++i];
}
