// The one failure type of the data and engine layers.
//
// A file that cannot be opened, a read that comes up short or a write that
// fails raises FileError (path plus the system's error text); a singular or
// unallocatable matrix raises NumericalError with the numerical library's
// message; mismatched matrix shapes raise MatrixShapeError. The command line
// catches OrvaneError at the top, prints its report and exits with status 1;
// a dialog catches it where the user's action started and shows message().
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

class OrvaneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // The console report, written to the stream the failure belongs to.
    virtual void printReport() const = 0;
    // Text for a warning box.
    std::string message() const { return what(); }
};

// perror form on standard error: "<path>: <system error text>".
class FileError : public OrvaneError {
public:
    FileError(const std::string &path, const std::string &systemText);
    // Builds the error from errno as it stands now.
    static FileError fromErrno(const std::string &path);
    const std::string &path() const { return path_; }
    const std::string &systemText() const { return systemText_; }
    void printReport() const override;
private:
    std::string path_;
    std::string systemText_;
};

// Three-line report on standard error:
//   "Numerical Recipes run-time error...", the message, "...now exiting to system...".
class NumericalError : public OrvaneError {
public:
    explicit NumericalError(const std::string &detail);
    const std::string &detail() const { return detail_; }
    void printReport() const override;
    static std::string reportText(const std::string &detail);
private:
    std::string detail_;
};

// "Matrix operation error!" on standard output.
class MatrixShapeError : public OrvaneError {
public:
    MatrixShapeError();
    void printReport() const override;
};

// A registration that cannot go on with the data it was given (for example
// driving points that do not span space); the message says why.
class RegistrationError : public OrvaneError {
public:
    using OrvaneError::OrvaneError;
    void printReport() const override;
};

// An external tool run that failed where the pipeline cannot go on without
// its result: the message says what was being done, for which subject, and
// the tool's own report ("... failed: flirt: exited with status 3").
class ToolRunError : public OrvaneError {
public:
    using OrvaneError::OrvaneError;
    void printReport() const override;
};

// Collects the first failure thrown inside an OpenMP loop body and raises it
// again once the loop has finished (exceptions must not leave a parallel region).
class ParallelFailure {
public:
    template <typename F>
    void run(F &&body) noexcept
    {
        try {
            body();
        } catch (...) {
#pragma omp critical(orvane_parallel_failure)
            if (!first_)
                first_ = std::current_exception();
        }
    }
    void rethrow() const
    {
        if (first_)
            std::rethrow_exception(first_);
    }
private:
    std::exception_ptr first_;
};
