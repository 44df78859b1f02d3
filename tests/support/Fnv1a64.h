// FNV-1a 64 of bytes, written independently of the benchmarks' own checksum,
// as 16 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string Fnv1a64Hex(const std::string &bytes)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}
