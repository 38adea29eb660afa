// Raw files of little-endian integers, one value after the other without a
// header: volumes (int32, x fastest, then y, then z) and filtered projections
// (int16) as the command-line tool writes them, and the phantom's ground truth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnock {

// Write count values over path: 0, or 1 when the file cannot be written,
// with the reason in *error when given.
[[nodiscard]] int WriteRawInt16(const std::string& path, const int16_t* values, size_t count,
                                std::string* error = nullptr);
[[nodiscard]] int WriteRawInt32(const std::string& path, const int32_t* values, size_t count,
                                std::string* error = nullptr);

// The count values of bytes (4 x count of them).
void DecodeRawInt32(const unsigned char* bytes, size_t count, int32_t* values);

// Reads a file of exactly count int32 values: 0, or 1 when it is missing,
// unreadable or of another size.
[[nodiscard]] int ReadRawInt32(const std::string& path, size_t count, std::vector<int32_t>* values);

}  // namespace varnock
