// Volume files: writing and reading a 3-D array of voxels in the formats other
// programs open (3D Slicer, ParaView, Fiji, ITK):
//  - NRRD (.nrrd): one file, the text header "NRRD0004" with type, sizes,
//    "space: left-posterior-superior", "space directions" (the spacing on the
//    diagonal) and "space origin", then raw little-endian data;
//  - MetaImage (.mha): one file, the text header with ElementSpacing, Offset
//    and "ElementDataFile = LOCAL", then raw little-endian data;
//  - TIFF (.tif, .tiff): one page per z plane, uncompressed, in strips of
//    about 64 KiB, 16-bit unsigned or 32-bit float greyscale; x and y spacing
//    as the resolution (pixels per unit, unit "none"), all spacings and the
//    origin also in the first page's description; BigTIFF when the file would
//    exceed 4 GiB. Read: pages of one size and sample kind, each as
//    tiff_image.h reads images (8-bit pages widen to uint16); spacing from
//    the description, else from the resolution;
//  - raw (.raw and any other name): values only, little-endian; a cube N^3
//    (the form `reconstruct --raw` writes: int32, x fastest, then y, then z).
//
// Element types: int32 (NRRD "int32", MetaImage MET_INT), float32 ("float",
// MET_FLOAT) and uint16 ("uint16", MET_USHORT); TIFF holds uint16 and float32.
// The voxel order is always x fastest, then y, then z; the origin is the
// position of the centre of voxel (0, 0, 0) and the spacing the distance
// between voxel centres, in the caller's unit.
//
// Writing streams plane by plane through an AtomicFileWriter, so a volume
// larger than memory can be written in slabs and a failed or interrupted
// write never spoils an older file. Reading checks the header against the
// file size before any data is read, and reads any run of planes.
//
// Error texts are short reasons meant to follow "cannot write PATH: " or
// "cannot read PATH: ".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atomic_file.h"

namespace varnock {

enum class VolumeFormat { kNrrd, kMetaImage, kTiff, kRaw };
enum class VoxelType { kInt32, kFloat32, kUint16 };

// 4, 4, 2
int VoxelTypeSize(VoxelType type);
// "int32", "float32", "uint16"
const char* VoxelTypeName(VoxelType type);
// "NRRD", "MetaImage", "TIFF", "raw"
const char* VolumeFormatName(VolumeFormat format);
// From the name's extension, case-insensitively: .nrrd, .mha, .tif/.tiff;
// every other name is raw.
VolumeFormat VolumeFormatFromPath(const std::string& path);
// Whether a format holds an element type (TIFF: uint16 and float32 only).
bool FormatHolds(VolumeFormat format, VoxelType type);

struct VolumeInfo {
  VolumeFormat format = VolumeFormat::kRaw;
  VoxelType type = VoxelType::kInt32;
  int size[3] = {0, 0, 0};              // x, y, z
  double spacing[3] = {1.0, 1.0, 1.0};  // positive and finite
  double origin[3] = {0.0, 0.0, 0.0};   // finite

  int64_t VoxelsPerPlane() const { return int64_t{size[0]} * size[1]; }
  int64_t PlaneBytes() const { return VoxelsPerPlane() * VoxelTypeSize(type); }
  int64_t DataBytes() const { return PlaneBytes() * size[2]; }
};

// 0 when a writer can take info, else 1 with the reason in *reason (when
// not null): a non-positive size, a raw volume that is not a cube, a spacing
// that is not positive and finite, an element type the format cannot hold.
[[nodiscard]] int CheckVolumeInfo(const VolumeInfo& info, std::string* reason = nullptr);

namespace volume_detail {
class TiffVolumeWriter;
class TiffVolumeReader;
}  // namespace volume_detail

// Streams one volume file in the format info.format (whatever the path's
// extension; VolumeFormatFromPath picks it from the name). Open writes the
// header; WritePlanes writes planes
// z0 .. z0 + count - 1 (values of info.type in host order, x fastest); Commit
// checks that every plane was written and puts the file in place. Each
// returns 0, or 1 with the reason in error(). Destroyed without Commit,
// nothing changes on disk.
//
// NRRD, MetaImage and raw files take the planes in any order, and
// WritePlanes may run on several threads at once for disjoint planes (each
// goes to its own offset). TIFF takes the planes in order only.
class VolumeFileWriter {
 public:
  VolumeFileWriter();
  ~VolumeFileWriter();
  VolumeFileWriter(const VolumeFileWriter&) = delete;
  VolumeFileWriter& operator=(const VolumeFileWriter&) = delete;

  [[nodiscard]] int Open(const std::string& path, const VolumeInfo& info);
  [[nodiscard]] int WritePlanes(int z0, int count, const void* values);
  [[nodiscard]] int Commit();
  const VolumeInfo& info() const { return info_; }
  std::string error() const;

 private:
  // Keeps the first reason; returns 1.
  int Fail(const std::string& reason);

  VolumeInfo info_;
  AtomicFileWriter file_;
  std::unique_ptr<volume_detail::TiffVolumeWriter> tiff_;
  uint64_t data_offset_ = 0;
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<bool> written_;
  int planes_written_ = 0;
  std::string error_;
  bool open_ = false;
};

// Reads a volume file. Open reads and checks the header (the format from the
// file's signature: "NRRD", MetaImage keys, a TIFF header; anything else is
// raw, of raw_type, and must hold N^3 values); ReadPlanes then reads planes
// in the file's own element type (info().type) into host order. Both return
// 0, or 1 with the reason in error().
class VolumeFileReader {
 public:
  VolumeFileReader();
  ~VolumeFileReader();
  VolumeFileReader(const VolumeFileReader&) = delete;
  VolumeFileReader& operator=(const VolumeFileReader&) = delete;

  [[nodiscard]] int Open(const std::string& path, VoxelType raw_type = VoxelType::kInt32);
  const VolumeInfo& info() const { return info_; }
  [[nodiscard]] int ReadPlanes(int z0, int count, void* values);
  const std::string& error() const { return error_; }

 private:
  // Sets the reason; returns 1.
  int Fail(const std::string& reason);

  VolumeInfo info_;
  int fd_ = -1;
  uint64_t data_offset_ = 0;
  std::unique_ptr<volume_detail::TiffVolumeReader> tiff_;
  std::string error_;
};

// A whole volume in memory; exactly the vector of info.type is filled.
struct VolumeData {
  VolumeInfo info;
  std::vector<int32_t> int32;
  std::vector<float> float32;
  std::vector<uint16_t> uint16;
  const void* values() const;
};

// Writes a whole volume (values of info.type, x fastest) to path. Returns 0,
// or 1 with the reason in *error (when error is not null).
[[nodiscard]] int WriteVolumeFile(const std::string& path, const VolumeInfo& info,
                                  const void* values, std::string* error = nullptr);
// Reads a whole volume: 0, or 1 with the reason in *error (*volume then
// unchanged). A volume of more than max_bytes of data is refused from its
// header, before any memory is taken.
[[nodiscard]] int ReadVolumeFile(const std::string& path, VolumeData* volume,
                                 std::string* error = nullptr,
                                 VoxelType raw_type = VoxelType::kInt32,
                                 int64_t max_bytes = INT64_MAX);

}  // namespace varnock
