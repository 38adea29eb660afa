// The TIFF side of the volume files (see volume_file.h; used only there):
// multi-page greyscale TIFF, one page per z plane. Methods return 0, or 1
// with the reason for the failure in *reason.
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

  [[nodiscard]] int Open(AtomicFileWriter* file, const std::string& name, const VolumeInfo& info,
                         std::string* reason);
  // values: one plane of info.type, x fastest, host order.
  [[nodiscard]] int WritePlane(int z, const void* values, std::string* reason);
  // Finishes the file (the last directory); the caller then commits.
  [[nodiscard]] int Close(std::string* reason);

 private:
  // Sets *reason to the disk's reason, else to what with libtiff's message;
  // returns 1.
  int Fail(const std::string& what, std::string* reason) const;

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
  [[nodiscard]] int Open(const std::string& path, VolumeInfo* info, std::string* reason);
  [[nodiscard]] int ReadPlanes(int z0, int count, void* values, std::string* reason);

 private:
  tiff_io::ReadFile file_;
  tiff_io::PageLayout layout_;
  std::vector<uint64_t> page_offsets_;  // of each page's directory
  VolumeInfo info_;
};

}  // namespace varnock::volume_detail
