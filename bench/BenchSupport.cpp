/*
 * Supplies what a benchmark program needs around its measurements: a running checksum, a median,
 * JSON text, a work directory and a guarded main. Hash state carries over from one block or file
 * to the next, so the order of feeding is part of the result. Failures leave these helpers as
 * exceptions, which RunBenchmarkMain turns into a message and status 1. A WorkArea ties its
 * directory to its own lifetime, and deletes it only if it made a temporary one.
 */
#include "BenchSupport.h"

#include "OptionTable.h"
#include "TissueLabels.h"
#include "common.h"
#include "errors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void Fnv1a64::add(const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = hash_;
    for (size_t i = 0; i < n; ++i) {
        // The byte is mixed in before the multiplication, as FNV-1a requires; the product wraps
        // modulo 2^64. Splitting the data into different blocks does not change the hash.
        h ^= p[i];
        h *= kPrime;
    }
    hash_ = h;
}

uint64_t Fnv1a64::addFile(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw FileError::fromErrno(path);
    std::vector<unsigned char> buffer(1 << 20);
    uint64_t total = 0;
    for (;;) {
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
        add(buffer.data(), got);
        total += got;
        // A short read means either end of file or an error. errno is saved before fclose, which
        // could overwrite it.
        if (got < buffer.size()) {
            const bool failed = std::ferror(f) != 0;
            const int err = errno;
            std::fclose(f);
            if (failed)
                throw FileError(path, std::strerror(err));
            break;
        }
    }
    return total;
}

std::string Fnv1a64::hex() const
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    return text;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // For 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5.
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control-character branch,
    // so UTF-8 text passes through unchanged.
    for (const unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value, int decimals)
{
    if (!std::isfinite(value))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double PeakMemoryMB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

WorkArea::WorkArea(const std::string &requested)
{
    namespace fs = std::filesystem;
    if (!requested.empty()) {
        std::error_code ec;
        fs::create_directories(requested, ec);
        if (!fs::is_directory(requested))
            throw UsageError{"cannot create --work directory " + requested + (ec ? ": " + ec.message() : "")};
        // Stored as an absolute path so that it still holds after a change of working directory.
        path_ = fs::absolute(requested);
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
    if (!mkdtemp(tmpl.data()))
        throw FileError::fromErrno(tmpl);
    path_ = tmpl;
    temporary_ = true;
}

WorkArea::~WorkArea()
{
    if (temporary_) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

int RunBenchmarkMain(const char *program, int (*run)(int, char **), int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &u) {
        std::fprintf(stderr, "%s: %s\n", program, u.message.c_str());
        return 1;
    } catch (const OrvaneError &e) {
        e.printReport();
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

std::string TissueTitle(const ReportedTissue &tissue)
{
    return std::string(tissue.name) + " (" + std::to_string(tissue.label) + ")";
}

const char *const kEngineLogName = "engine.log";

void WriteReportFile(const std::string &path, const std::string &text)
{
    FileHandle f(path.c_str(), "w");
    f.writeExactly(text.data(), text.size());
    f.finish();
}
