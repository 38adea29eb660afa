// The TIFF side of the volume files (see volume_file.h; used only there):
// multi-page greyscale TIFF, one page per z plane. Methods return "" or the
// reason for a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/tiff_io.h"
#include "platform/volume_file.h"

namespace varnock::volume_detail {

// Rows in each strip of a page: about 64 KiB of data, at least one row.
uint32_t TiffRowsPerStrip(const VolumeInfo& info);
// Whether the file would pass the 4 GiB offsets of classic TIFF.
bool TiffVolumeNeedsBigTiff(const VolumeInfo& info);

// Writes the pages through an open AtomicFileWriter, in order.
class TiffVolumeWriter {
 public:
  TiffVolumeWriter();
  ~TiffVolumeWriter();
  TiffVolumeWriter(const TiffVolumeWriter&) = delete;
  TiffVolumeWriter& operator=(const TiffVolumeWriter&) = delete;

  std::string Open(AtomicFileWriter* file, const std::string& name, const VolumeInfo& info);
  // values: one plane of info.type, x fastest, host order.
  std::string WritePlane(int z, const void* values);
  // Finishes the file (the last directory); the caller then commits.
  std::string Close();

 private:
  std::string Failure(const std::string& what) const;

  tiff_io::Messages messages_;
  std::unique_ptr<tiff_io::OpenOptions> options_;
  tiff_io::WriteTarget target_;
  TIFF* tif_ = nullptr;
  VolumeInfo info_;
  uint32_t rows_per_strip_ = 1;
};

// Reads the pages of a multi-page file; 8-bit pages are widened to uint16.
class TiffVolumeReader {
 public:
  // Checks every page (same size and sample kind, data inside the file)
  // before anything is read, and fills *info.
  std::string Open(const std::string& path, VolumeInfo* info);
  std::string ReadPlanes(int z0, int count, void* values);

 private:
  tiff_io::ReadFile file_;
  tiff_io::PageLayout layout_;
  std::vector<uint64_t> page_offsets_;  // of each page's directory
  VolumeInfo info_;
};

}  // namespace varnock::volume_detail
