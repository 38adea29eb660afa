/*
 * Moves a cubic volume between the shared published state and files on disk. Both writers take
 * format, voxel type and geometry from the same helper, so they describe a file alike; one holds
 * the volume lock and hands over all values at once, the other goes plane by plane without it.
 * Reading a file with a header runs from shape check to optional caller check to a buffer in
 * memory, which is then published under the lock. Publishing replaces the int32 display volume and
 * the float volume together, because the writers prefer the float one when its size fits.
 */
#include "engine/volume_io.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/fdk_job.h"
#include "engine/raw_volume.h"
#include "engine/volume.h"
#include "platform/volume_file.h"

namespace varnock {

namespace {

// How the published volume of edge n is written to path: the format from the
// name, float32 when the float volume of the FDK method is there (except to
// raw files), else uint16 to TIFF and int32 to the rest; the geometry from
// the setup's voxel side.
VolumeInfo PublishedVolumeInfo(const std::string& path, float voxel_side, int n,
                               bool real_present) {
  VolumeInfo info;
  info.format = VolumeFormatFromPath(path);
  info.size[0] = info.size[1] = info.size[2] = n;
  // The cube spans -voxel_side to +voxel_side, and the origin is the centre of the first voxel,
  // half a spacing inside. With voxel_side 1 and n = 4 the spacing is 0.5 and the origin -0.75, so
  // the last centre falls at +0.75.
  const double spacing = 2.0 * voxel_side / n;
  for (int a = 0; a < 3; ++a) {
    info.spacing[a] = spacing;
    info.origin[a] = -static_cast<double>(voxel_side) + spacing / 2.0;
  }
  if (info.format != VolumeFormat::kRaw && real_present) {
    info.type = VoxelType::kFloat32;
  } else if (info.format == VolumeFormat::kTiff) {
    info.type = VoxelType::kUint16;
  } else {
    info.type = VoxelType::kInt32;
  }
  return info;
}

// Edge and value count must both fit n, since the writers read n^3 floats through a bare pointer
// once this is true.
bool RealVolumePresent(const RealVolume& real, int n) {
  return real.size == n && real.values.size() == static_cast<size_t>(n) * n * n;
}

// Display values to 16 bits, held within 0..65535.
void NarrowValues(const int32_t* data, size_t count, uint16_t* out) {
  for (size_t i = 0; i < count; ++i) {
    // Clamping comes before the cast, which would otherwise wrap: 65536 would become 0 and -1
    // would become 65535.
    out[i] = static_cast<uint16_t>(data[i] < 0 ? 0 : (data[i] > 65535 ? 65535 : data[i]));
  }
}

}  // namespace

int WritePublishedVolume(const std::string& path, float voxel_side, std::string* error) {
  // Declared outside the branches because values may point into it until WriteVolumeFile returns.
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
  const VolumeInfo info = PublishedVolumeInfo(path, voxel_side, n, RealVolumePresent(real, n));
  if (info.type == VoxelType::kFloat32) {
    values = real.values.data();
  } else if (info.type == VoxelType::kUint16) {
    try {
      narrow.resize(count);
    } catch (const std::bad_alloc&) {
      *error = "not enough memory";
      return 1;
    }
    NarrowValues(volume.data.get(), count, narrow.data());
    values = narrow.data();
  } else {
    values = volume.data.get();
  }
  return WriteVolumeFile(path, info, values, error);
}

int ExportPublishedVolume(const std::string& path, float voxel_side, const VolumeSteps& steps,
                          std::string* error) {
  const VoxelVolume& volume = Volume();
  const RealVolume& real = PublishedRealVolume();
  const int n = volume.size;
  if (n <= 0 || !volume.data) {
    *error = "no volume to write";
    return 1;
  }
  const size_t plane = static_cast<size_t>(n) * n;
  const VolumeInfo info = PublishedVolumeInfo(path, voxel_side, n, RealVolumePresent(real, n));
  std::vector<uint16_t> narrow;
  try {
    // One plane is enough here, as it is refilled for each z: at n = 512 that is 512 KiB instead
    // of 256 MiB.
    if (info.type == VoxelType::kUint16) narrow.resize(plane);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory";
    return 1;
  }
  VolumeFileWriter writer;
  if (writer.Open(path, info) != 0) {
    *error = writer.error();
    return 1;
  }
  // A stop is noticed only before a plane, so a request made during the last plane's progress call
  // no longer prevents the Commit.
  for (int z = 0; z < n; ++z) {
    // Left without Commit, the writer changes nothing on disk.
    if (steps.stop && steps.stop()) return 2;
    const size_t first = static_cast<size_t>(z) * plane;
    const void* values = nullptr;
    if (info.type == VoxelType::kFloat32) {
      values = real.values.data() + first;
    } else if (info.type == VoxelType::kUint16) {
      NarrowValues(volume.data.get() + first, plane, narrow.data());
      values = narrow.data();
    } else {
      values = volume.data.get() + first;
    }
    if (writer.WritePlanes(z, 1, values) != 0) {
      *error = writer.error();
      return 1;
    }
    if (steps.progress) steps.progress(z + 1, n);
  }
  if (writer.Commit() != 0) {
    *error = writer.error();
    return 1;
  }
  return 0;
}

static std::string SizeText(const VolumeInfo& info) {
  return std::to_string(info.size[0]) + " x " + std::to_string(info.size[1]) + " x " +
         std::to_string(info.size[2]);
}

// The reader belongs to the caller and is not closed here, so its planes can be read after a
// return of 0.
int OpenVolumeFileChecked(VolumeFileReader* reader, const std::string& path, std::string* error) {
  if (reader->Open(path) != 0) {
    *error = reader->error();
    return 1;
  }
  const VolumeInfo& info = reader->info();
  if (info.size[1] != info.size[0] || info.size[2] != info.size[0]) {
    *error = "the volume is " + SizeText(info) + " voxels, not a cube";
    return 1;
  }
  return 0;
}

int PublishVolumeFile(const std::string& path, std::string* error, const VolumeFileCheck& check) {
  VolumeFileReader reader;
  // A failed open is not reported at once: a path whose name means raw still goes to
  // PublishRawVolume, which gives its own error. The raw route also returns before check is asked.
  const bool opened = reader.Open(path) == 0;
  // Raw files (and files of no known kind) are read as they always were.
  if (opened ? reader.info().format == VolumeFormat::kRaw
             : VolumeFormatFromPath(path) == VolumeFormat::kRaw) {
    if (PublishRawVolume(path, error) != 0) return 1;
    // Float values left from an earlier volume of the same edge would pass RealVolumePresent and
    // be written in place of the new ones.
    VolumeLockGuard lock(0);
    ClearRealVolume();
    return 0;
  }
  if (!opened) {
    *error = "cannot read " + path + ": " + reader.error();
    return 1;
  }
  const VolumeInfo& info = reader.info();
  if (info.size[1] != info.size[0] || info.size[2] != info.size[0]) {
    // The file's fault: its name goes first.
    *error = path + ": the volume is " + SizeText(info) + " voxels, not a cube";
    return 1;
  }
  // Nothing but the header is read so far.
  if (check && check(info, error) != 0) return 1;
  VolumeData data;
  data.info = info;
  const size_t count = static_cast<size_t>(info.VoxelsPerPlane()) * info.size[2];
  // Only the vector of the file's type is sized. Catching std::exception covers length_error,
  // which resize throws for an impossible count, as well as bad_alloc.
  try {
    if (info.type == VoxelType::kInt32) data.int32.resize(count);
    if (info.type == VoxelType::kFloat32) data.float32.resize(count);
    if (info.type == VoxelType::kUint16) data.uint16.resize(count);
  } catch (const std::exception&) {
    *error = "cannot read " + path + ": not enough memory for the volume (" +
             std::to_string(info.DataBytes()) + " bytes)";
    return 1;
  }
  if (reader.ReadPlanes(0, info.size[2], const_cast<void*>(data.values())) != 0) {
    *error = "cannot read " + path + ": " + reader.error();
    return 1;
  }
  return PublishVolumeData(&data, error);
}

int PublishVolumeData(VolumeData* volume, std::string* error) {
  VolumeData& data = *volume;
  const VolumeInfo& info = data.info;
  const int n = info.size[0];
  // Tested before the lock and before any change, so a refused shape leaves the published volume
  // alone.
  if (info.size[1] != n || info.size[2] != n) {
    *error = "the volume is " + std::to_string(info.size[0]) + " x " +
             std::to_string(info.size[1]) + " x " + std::to_string(info.size[2]) + ", not a cube";
    return 1;
  }
  // Widened before multiplying: n = 2048 gives 8589934592, beyond 32 bits.
  const int64_t count = static_cast<int64_t>(n) * n * n;
  VolumeLockGuard lock(0);
  RealVolume& real = PublishedRealVolume();
  // The old float volume goes before the resize, so integer input cannot leave it behind; if the
  // resize fails, it is already gone.
  real = RealVolume();
  if (ResizeVolume(n) != 0) {
    *error = "not enough memory for a volume of " + std::to_string(n) + "^3 values";
    return 1;
  }
  int32_t* out = Volume().data.get();
  if (info.type == VoxelType::kFloat32) {
    // The values are moved, not copied, so the caller's float32 vector gives up its contents. The
    // display volume is then filled from their new place.
    real.values = std::move(data.float32);
    real.size = n;
    real.non_finite = MapToDisplay(real.values.data(), count, out, &real.lo, &real.hi);
    return 0;
  }
  bool in_range = true;
  // Values are copied unchanged while the range is watched; 0 and 256 both count as inside. A
  // single 257 is enough to have the whole volume normalised after the loop.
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
