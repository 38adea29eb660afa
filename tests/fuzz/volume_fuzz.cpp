// Volume file readers: NRRD and MetaImage headers, multi-page TIFF, raw cubes.
// The input is read as a volume file (as raw data of both element types when
// it has no signature), and its first bytes are parsed as NRRD and MetaImage
// headers. Invariants: a header that parses describes a volume the writers
// take; formatting the parsed volume and parsing that again gives the same
// volume; a file that opens reads every plane, and a small one written again
// in every format that holds its type reads back bit for bit.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/volume_file.h"
#include "platform/volume_headers.h"
#include "tests/fuzz/fuzz_util.h"

using namespace varnock;
using namespace varnock::fuzz;
namespace vh = varnock::volume_headers;

namespace {

constexpr int64_t kMaxBytes = int64_t{64} << 20;

bool SameInfo(const VolumeInfo& a, const VolumeInfo& b) {
  if (a.type != b.type) return false;
  for (int i = 0; i < 3; ++i) {
    if (a.size[i] != b.size[i] || a.spacing[i] != b.spacing[i] || a.origin[i] != b.origin[i])
      return false;
  }
  return true;
}

void CheckInfo(const VolumeInfo& info) {
  for (int i = 0; i < 3; ++i) {
    FUZZ_CHECK(info.size[i] > 0);
    FUZZ_CHECK(std::isfinite(info.spacing[i]) && info.spacing[i] > 0);
    FUZZ_CHECK(std::isfinite(info.origin[i]));
  }
}

void CheckHeaders(const std::string& head) {
  VolumeInfo info;
  uint64_t offset = 0;
  std::string reason;
  if (vh::ParseNrrdHeader(head, &info, &offset, &reason) == 0) {
    CheckInfo(info);
    FUZZ_CHECK(info.format == VolumeFormat::kNrrd && offset <= head.size());
    VolumeInfo again;
    uint64_t again_offset = 0;
    const std::string text = vh::FormatNrrdHeader(info);
    FUZZ_CHECK(vh::ParseNrrdHeader(text, &again, &again_offset, &reason) == 0);
    FUZZ_CHECK(SameInfo(info, again) && again_offset == text.size());
  } else {
    FUZZ_CHECK(!reason.empty());
  }
  info = VolumeInfo();
  reason.clear();
  if (vh::ParseMetaImageHeader(head, &info, &offset, &reason) == 0) {
    CheckInfo(info);
    FUZZ_CHECK(info.format == VolumeFormat::kMetaImage && offset <= head.size());
    VolumeInfo again;
    uint64_t again_offset = 0;
    const std::string text = vh::FormatMetaImageHeader(info);
    FUZZ_CHECK(vh::ParseMetaImageHeader(text, &again, &again_offset, &reason) == 0);
    FUZZ_CHECK(SameInfo(info, again) && again_offset == text.size());
  } else {
    FUZZ_CHECK(!reason.empty());
  }
  // The TIFF description never refuses; what it sets stays usable.
  VolumeInfo described;
  vh::ParseTiffDescription(head, &described);
  for (int i = 0; i < 3; ++i) {
    FUZZ_CHECK(std::isfinite(described.spacing[i]) && described.spacing[i] > 0);
    FUZZ_CHECK(std::isfinite(described.origin[i]));
  }
}

// Writes volume in every format that holds its type and reads it back.
void CheckRoundTrip(const VolumeData& volume) {
  const size_t bytes = static_cast<size_t>(volume.info.DataBytes());
  for (const char* name : {"again.nrrd", "again.mha", "again.tif", "again.raw"}) {
    VolumeInfo info = volume.info;
    info.format = VolumeFormatFromPath(name);
    if (CheckVolumeInfo(info) != 0) continue;  // a raw file holds cubes only, TIFF no int32
    const std::string path = ScratchFolder() + name;
    std::string error;
    FUZZ_CHECK(WriteVolumeFile(path, info, volume.values(), &error) == 0);
    VolumeData back;
    FUZZ_CHECK(ReadVolumeFile(path, &back, &error, info.type) == 0);
    FUZZ_CHECK(back.info.type == info.type);
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(back.info.size[i] == info.size[i]);
    if (info.format != VolumeFormat::kRaw) FUZZ_CHECK(SameInfo(back.info, info));
    FUZZ_CHECK(std::memcmp(back.values(), volume.values(), bytes) == 0);
  }
}

void CheckFile(const std::string& path, VoxelType raw_type) {
  VolumeData volume;
  std::string error;
  if (ReadVolumeFile(path, &volume, &error, raw_type, kMaxBytes) != 0) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  CheckInfo(volume.info);
  const size_t count = static_cast<size_t>(volume.info.VoxelsPerPlane() * volume.info.size[2]);
  FUZZ_CHECK(volume.int32.size() + volume.float32.size() + volume.uint16.size() == count);
  // Planes read one run at a time give the same values as the whole read.
  VolumeFileReader reader;
  FUZZ_CHECK(reader.Open(path, raw_type) == 0);
  FUZZ_CHECK(SameInfo(reader.info(), volume.info));
  const int depth = volume.info.size[2];
  const size_t plane = static_cast<size_t>(volume.info.PlaneBytes());
  std::vector<uint8_t> last(2 * plane);
  FUZZ_CHECK(reader.ReadPlanes(depth - 1, 1, last.data()) == 0);
  const auto* all = static_cast<const uint8_t*>(volume.values());
  FUZZ_CHECK(std::memcmp(last.data(), all + plane * static_cast<size_t>(depth - 1), plane) == 0);
  // Reading past the last plane is refused.
  FUZZ_CHECK(reader.ReadPlanes(depth - 1, 2, last.data()) != 0);
  if (volume.info.DataBytes() <= 4096) CheckRoundTrip(volume);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClearScratchFolder();
  CheckHeaders(std::string(reinterpret_cast<const char*>(data), size));
  const std::string path = PutFile("volume.vol", data, size);
  CheckFile(path, VoxelType::kInt32);
  CheckFile(path, VoxelType::kUint16);
  return 0;
}
