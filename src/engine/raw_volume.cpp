#include "engine/raw_volume.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/volume.h"
#include "platform/files.h"
#include "platform/raw_file.h"

namespace varnock {

int PublishRawVolume(const std::string& path, std::string* error) {
  std::string bytes;
  if (!FileExists(path) || ReadWholeFile(path, &bytes) != 0) {
    *error = "cannot read the volume file " + path;
    return 1;
  }
  const uint64_t size = bytes.size();
  int64_t n = 0;
  if (size > 0 && size % 4 == 0) {
    const uint64_t count = size / 4;
    const int64_t guess = std::llround(std::cbrt(static_cast<double>(count)));
    for (int64_t c = guess - 1; c <= guess + 1; ++c) {
      if (c > 0 && static_cast<uint64_t>(c) * c * c == count) n = c;
    }
  }
  if (n == 0) {
    *error = path + ": " + std::to_string(size) +
             " bytes is not a cube of 32-bit values (N x N x N x 4 bytes)";
    return 1;
  }
  const uint64_t count = static_cast<uint64_t>(n) * n * n;
  bool in_range = true;
  VolumeLockGuard lock(0);
  if (ResizeVolume(static_cast<int>(n)) != 0) {
    *error = "not enough memory for a volume of " + std::to_string(n) + "^3 values";
    return 1;
  }
  int32_t* data = Volume().data.get();
  DecodeRawInt32(reinterpret_cast<const unsigned char*>(bytes.data()), count, data);
  for (uint64_t i = 0; i < count; ++i) {
    if (data[i] < 0 || data[i] > 256) in_range = false;
  }
  if (!in_range) NormaliseVolume(data, static_cast<int64_t>(count));
  return 0;
}

}  // namespace varnock
