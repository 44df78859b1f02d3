// Small helpers of the benchmark: file checksums, medians, JSON text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// FNV-1a, 64 bits, over any number of byte blocks fed in order.
class Fnv1a64 {
public:
    static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    static constexpr uint64_t kPrime = 0x100000001b3ULL;

    void add(const void *data, size_t n);
    // Feeds a whole file; returns the number of bytes read. Throws FileError
    // when the file cannot be opened or read.
    uint64_t addFile(const std::string &path);
    uint64_t value() const { return hash_; }
    // 16 lower-case hexadecimal digits.
    std::string hex() const;

private:
    uint64_t hash_ = kOffsetBasis;
};

// Median of the values (mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> values);

// A JSON string literal (quotes included) for text.
std::string JsonString(const std::string &text);
// A JSON number; non-finite values become null.
std::string JsonNumber(double value, int decimals);

// The engines' log of a benchmark run, among its results: "engine.log".
extern const char *const kEngineLogName;

// Writes a report (JSON text) to path; throws FileError when it cannot.
void WriteReportFile(const std::string &path, const std::string &text);

// Peak resident memory of the process so far (ru_maxrss), in MB.
double PeakMemoryMB();

// A work directory: the one the user named (created when missing), or a
// temporary directory removed at the end.
class WorkArea {
public:
    explicit WorkArea(const std::string &requested);
    ~WorkArea();
    WorkArea(const WorkArea &) = delete;
    WorkArea &operator=(const WorkArea &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    bool temporary_ = false;
};

struct ReportedTissue;
// A tissue's line title in the reports: "white matter (250)".
std::string TissueTitle(const ReportedTissue &tissue);

// The whole of a benchmark's main: runs run(argc, argv) and turns a usage
// error, a file or numerical failure or any other exception into a message on
// standard error ("<program>: ..." or the failure's own report) and status 1.
int RunBenchmarkMain(const char *program, int (*run)(int, char **), int argc, char **argv);
