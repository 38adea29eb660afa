/*
 * Converts integer arrays to and from little-endian bytes by shifting, so the file layout does not
 * depend on the host's byte order. Both writers share one template that fills a buffer chunk by
 * chunk and commits at the end; the reader loads the whole file and then decodes it.
 */
#include "platform/raw_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/atomic_file.h"
#include "platform/files.h"

namespace varnock {
namespace {

// Writes in chunks, so that a volume of any size needs only a small buffer,
// to a temporary file that replaces the target only once it is complete: a
// full disk or a kill leaves the older volume as it was.
template <typename T>
int WriteRaw(const std::string& path, const T* values, size_t count, std::string* error) {
  AtomicFileWriter writer;
  if (writer.Open(path) != 0) {
    if (error != nullptr) *error = writer.error();
    return 1;
  }
  // Counted in values, so the buffer takes 128 KiB for int16 and 256 KiB for int32.
  constexpr size_t kChunk = size_t{1} << 16;
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[kChunk * sizeof(T)]);
  bool ok = bytes != nullptr;
  for (size_t start = 0; ok && start < count; start += kChunk) {
    const size_t end = std::min(count, start + kChunk);
    unsigned char* out = bytes.get();
    for (size_t i = start; i < end; ++i) {
      // Going through the unsigned type keeps the bit pattern: an int16 of -2 becomes 0xFFFE and
      // is stored as FE FF.
      const auto v = static_cast<std::make_unsigned_t<T>>(values[i]);
      for (size_t b = 0; b < sizeof(T); ++b) *out++ = static_cast<unsigned char>(v >> (8 * b));
    }
    const size_t size = static_cast<size_t>(out - bytes.get());
    ok = writer.Write(bytes.get(), size) == 0;
  }
  // The writer has no message for this failure, so it is reported separately.
  if (bytes == nullptr) {
    if (error != nullptr) *error = "not enough memory";
    return 1;
  }
  // Commit is reached only when every chunk was written.
  if (ok && writer.Commit() == 0) return 0;
  if (error != nullptr) *error = writer.error();
  return 1;
}

}  // namespace

int WriteRawInt16(const std::string& path, const int16_t* values, size_t count,
                  std::string* error) {
  return WriteRaw(path, values, count, error);
}

int WriteRawInt32(const std::string& path, const int32_t* values, size_t count,
                  std::string* error) {
  return WriteRaw(path, values, count, error);
}

void DecodeRawInt32(const unsigned char* bytes, size_t count, int32_t* values) {
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* b = bytes + 4 * i;
    // Each byte is widened first, because shifting a promoted int left by 24 could overflow. FE FF
    // FF FF decodes to -2.
    values[i] = static_cast<int32_t>(uint32_t{b[0]} | (uint32_t{b[1]} << 8) |
                                     (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24));
  }
}

int ReadRawInt32(const std::string& path, size_t count, std::vector<int32_t>* values) {
  std::string bytes;
  // Every check comes before the resize, so *values is untouched when one fails. The default limit
  // of ReadWholeFile also turns away files above 2^31 bytes.
  if (!FileExists(path) || ReadWholeFile(path, &bytes) != 0 || bytes.size() != count * 4) return 1;
  values->resize(count);
  DecodeRawInt32(reinterpret_cast<const unsigned char*>(bytes.data()), count, values->data());
  return 0;
}

}  // namespace varnock
