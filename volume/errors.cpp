/*
 * Turns each failure into the text held by the base exception and prints it on request. Reports
 * bound for standard error flush standard output first, so earlier progress output comes out ahead
 * of them.
 */
#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

FileError::FileError(const std::string &path, const std::string &systemText)
    : OrvaneError(path + ": " + systemText), path_(path), systemText_(systemText)
{
}

FileError FileError::fromErrno(const std::string &path)
{
    // Copied before any string is built, because later library calls may change errno. Zero means
    // no system error was recorded, so a generic text is used.
    int e = errno;
    return FileError(path, e ? std::strerror(e) : "Input/output error");
}

void FileError::printReport() const
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", path_.c_str(), systemText_.c_str());
}

NumericalError::NumericalError(const std::string &detail)
    : OrvaneError(reportText(detail)), detail_(detail)
{
}

std::string NumericalError::reportText(const std::string &detail)
{
    return "Numerical Recipes run-time error...\n" + detail + "\n...now exiting to system...\n";
}

void NumericalError::printReport() const
{
    std::fflush(stdout);
    std::fputs(what(), stderr);
}

MatrixShapeError::MatrixShapeError() : OrvaneError("Matrix operation error!\n") {}

void MatrixShapeError::printReport() const
{
    // The stored text already ends in a newline, so none is added.
    std::fputs(what(), stdout);
    std::fflush(stdout);
}

void RegistrationError::printReport() const
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", what());
}

void ToolRunError::printReport() const
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", what());
}
