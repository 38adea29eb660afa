#include "engine/volume_io.h"

#include <cstdint>
#include <new>
#include <vector>

#include "engine/fdk_job.h"
#include "engine/raw_volume.h"
#include "engine/volume.h"
#include "platform/volume_file.h"

namespace varnock {

int WritePublishedVolume(const std::string& path, float voxel_side, std::string* error) {
  VolumeInfo info;
  info.format = VolumeFormatFromPath(path);
  std::vector<uint16_t> narrow;
  const void* values = nullptr;
  VolumeLockGuard lock(5, VolumeLockGuard::kIfPresent);
  if (!lock.held()) {
    *error = "no volume to write";
    return 1;
  }
  const VoxelVolume& volume = Volume();
  const RealVolume& real = PublishedRealVolume();
  const int n = volume.size;
  const size_t count = static_cast<size_t>(n) * n * n;
  info.size[0] = info.size[1] = info.size[2] = n;
  const double spacing = 2.0 * voxel_side / n;
  for (int a = 0; a < 3; ++a) {
    info.spacing[a] = spacing;
    info.origin[a] = -static_cast<double>(voxel_side) + spacing / 2.0;
  }
  if (info.format != VolumeFormat::kRaw && real.size == n && real.values.size() == count) {
    info.type = VoxelType::kFloat32;
    values = real.values.data();
  } else if (info.format == VolumeFormat::kTiff) {
    info.type = VoxelType::kUint16;
    try {
      narrow.resize(count);
    } catch (const std::bad_alloc&) {
      *error = "not enough memory";
      return 1;
    }
    const int32_t* data = volume.data.get();
    for (size_t i = 0; i < count; ++i) {
      narrow[i] = static_cast<uint16_t>(data[i] < 0 ? 0 : (data[i] > 65535 ? 65535 : data[i]));
    }
    values = narrow.data();
  } else {
    info.type = VoxelType::kInt32;
    values = volume.data.get();
  }
  return WriteVolumeFile(path, info, values, error);
}

int PublishVolumeFile(const std::string& path, std::string* error) {
  {
    VolumeFileReader probe;
    const bool opened = probe.Open(path) == 0;
    if (!opened && VolumeFormatFromPath(path) != VolumeFormat::kRaw) {
      *error = "cannot read " + path + ": " + probe.error();
      return 1;
    }
    // Raw files (and files of no known kind) are read as they always were.
    if (!opened || probe.info().format == VolumeFormat::kRaw) {
      if (PublishRawVolume(path, error) != 0) return 1;
      VolumeLockGuard lock(0);
      ClearRealVolume();
      return 0;
    }
  }
  VolumeData data;
  std::string reason;
  if (ReadVolumeFile(path, &data, &reason) != 0) {
    *error = "cannot read " + path + ": " + reason;
    return 1;
  }
  const VolumeInfo& info = data.info;
  const int n = info.size[0];
  if (info.size[1] != n || info.size[2] != n) {
    *error = path + ": the volume is " + std::to_string(info.size[0]) + " x " +
             std::to_string(info.size[1]) + " x " + std::to_string(info.size[2]) + ", not a cube";
    return 1;
  }
  const int64_t count = static_cast<int64_t>(n) * n * n;
  VolumeLockGuard lock(0);
  RealVolume& real = PublishedRealVolume();
  real = RealVolume();
  if (ResizeVolume(n) != 0) {
    *error = "not enough memory for a volume of " + std::to_string(n) + "^3 values";
    return 1;
  }
  int32_t* out = Volume().data.get();
  if (info.type == VoxelType::kFloat32) {
    real.values = std::move(data.float32);
    real.size = n;
    MapToDisplay(real.values.data(), count, out, &real.lo, &real.hi);
    return 0;
  }
  bool in_range = true;
  for (int64_t i = 0; i < count; ++i) {
    const int32_t v = info.type == VoxelType::kInt32 ? data.int32[static_cast<size_t>(i)]
                                                     : data.uint16[static_cast<size_t>(i)];
    out[i] = v;
    if (v < 0 || v > 256) in_range = false;
  }
  if (!in_range) NormaliseVolume(out, count);
  return 0;
}

}  // namespace varnock
