/*
 * Loads a headerless file of 32-bit integers into the shared volume, with the edge N worked out
 * from the file's size alone. The size check comes first, then the read, and only then is the
 * volume locked, resized and filled. Failures return 1 with a message in *error.
 */
#include "engine/raw_volume.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/volume.h"
#include "platform/files.h"
#include "platform/raw_file.h"

namespace varnock {

int RawVolumeEdge(const std::string& path, int* n, std::string* error) {
  std::error_code ec;
  uint64_t size = 0;
  if (FileExists(path)) size = std::filesystem::file_size(path, ec);
  if (!FileExists(path) || ec) {
    *error = "cannot read the volume file " + path;
    return 1;
  }
  int64_t edge = 0;
  if (size > 0 && size % 4 == 0) {
    const uint64_t count = size / 4;
    const int64_t guess = std::llround(std::cbrt(static_cast<double>(count)));
    // The cube root is rounded, so its neighbours are tried too and integer arithmetic decides:
    // 108 bytes give count 27, and 3 passes.
    for (int64_t c = guess - 1; c <= guess + 1; ++c) {
      if (c > 0 && static_cast<uint64_t>(c) * c * c == count) edge = c;
    }
  }
  if (edge == 0) {
    // The two volume sizes the file lies between.
    int64_t below = static_cast<int64_t>(std::cbrt(static_cast<double>(size / 4)));
    while (below > 0 && static_cast<uint64_t>(below) * below * below * 4 > size) --below;
    while (static_cast<uint64_t>(below + 1) * (below + 1) * (below + 1) * 4 <= size) ++below;
    const int64_t above = below + 1;
    std::string sizes;
    if (below > 0) {
      sizes = std::to_string(static_cast<uint64_t>(below) * below * below * 4) +
              " bytes for N = " + std::to_string(below) + " or ";
    }
    sizes += std::to_string(static_cast<uint64_t>(above) * above * above * 4) +
             " bytes for N = " + std::to_string(above);
    *error = path + ": " + std::to_string(size) +
             " bytes is not a cube of 32-bit values (N x N x N x 4 bytes: " + sizes + ")";
    return 1;
  }
  *n = static_cast<int>(edge);
  return 0;
}

int PublishRawVolume(const std::string& path, std::string* error) {
  // The size is checked before the file is read: a file that cannot be a
  // volume is refused at once, however large.
  int n = 0;
  if (RawVolumeEdge(path, &n, error) != 0) return 1;
  std::string bytes;
  const uint64_t count = static_cast<uint64_t>(n) * n * n;
  // The file may have changed since its size was taken, and the decode below needs exactly count *
  // 4 bytes.
  if (ReadWholeFile(path, &bytes) != 0 || bytes.size() != count * 4) {
    *error = "cannot read the volume file " + path;
    return 1;
  }
  bool in_range = true;
  // Held until return, so resizing, decoding and normalising happen under one lock.
  VolumeLockGuard lock(0);
  if (ResizeVolume(n) != 0) {
    *error = "not enough memory for a volume of " + std::to_string(n) + "^3 values";
    return 1;
  }
  int32_t* data = Volume().data.get();
  DecodeRawInt32(reinterpret_cast<const unsigned char*>(bytes.data()), count, data);
  for (uint64_t i = 0; i < count; ++i) {
    // Values 0 to 256 inclusive are kept as stored; a single one outside sends the whole volume
    // through NormaliseVolume.
    if (data[i] < 0 || data[i] > 256) in_range = false;
  }
  if (!in_range) NormaliseVolume(data, static_cast<int64_t>(count));
  return 0;
}

}  // namespace varnock
