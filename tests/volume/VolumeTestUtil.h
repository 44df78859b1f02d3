// Byte-level helpers for the data-layer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Moves whole files between disk and byte vectors, and single values between such a vector and
// their in-memory form, so tests can build and inspect records at exact offsets in the machine's
// own byte order.
inline std::vector<unsigned char> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T ValueAt(const std::vector<unsigned char> &bytes, size_t offset)
{
    // Copying bytes lets the offset be unaligned for T; the caller keeps offset + sizeof(T) within
    // the vector.
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

template <typename T>
void PutValue(std::vector<unsigned char> &bytes, size_t offset, T v)
{
    std::memcpy(bytes.data() + offset, &v, sizeof v);
}
