/*
 * Writes and reads a volume as a TIFF file with one page per z plane, through libtiff. The writer
 * is used as Open, then WritePlane for z = 0, 1, 2 and so on, then Close; all its failures go
 * through Fail, which picks the most useful reason. The reader's Open walks all pages once, checks
 * that they match the first and records where each directory lies. ReadPlanes then depends on that
 * layout and those offsets to jump to any range of pages.
 */
#include "platform/volume_tiff.h"

#include <climits>
#include <cmath>
#include <new>

#include "platform/volume_headers.h"

namespace varnock::volume_detail {

namespace {

constexpr uint64_t kStripTargetBytes = 64 * 1024;
constexpr uint64_t kClassicTiffLimit =
    0xF0000000;  // stay clear of the 4 GiB offsets of classic TIFF
// Bounds the page walk in TiffVolumeReader::Open, and with it the growth of page_offsets_. It also
// keeps the page count within an int.
constexpr int kMaxPages = 1 << 20;

// Sets the reason for a failure; returns 1.
int Refuse(std::string* reason, const std::string& text) {
  *reason = text;
  return 1;
}

}  // namespace

// Whole rows per strip, as many as fit in the target size. With rows of 2000 bytes, 65536 / 2000
// gives 32; a row of 80000 bytes gives 0 and is raised to 1. A volume with fewer rows gets one
// strip per page. The width must not be 0, as the row size is a divisor.
uint32_t TiffRowsPerStrip(const VolumeInfo& info) {
  const uint64_t row_bytes = uint64_t(info.size[0]) * VoxelTypeSize(info.type);
  uint64_t rows = kStripTargetBytes / row_bytes;
  if (rows < 1) rows = 1;
  if (rows > uint64_t(info.size[1])) rows = uint64_t(info.size[1]);
  return static_cast<uint32_t>(rows);
}

bool TiffVolumeNeedsBigTiff(const VolumeInfo& info) {
  const uint64_t rows = TiffRowsPerStrip(info);
  // Rounded up so that a short last strip counts: 100 rows at 32 per strip give (100 + 31) / 32 =
  // 4.
  const uint64_t strips = (uint64_t(info.size[1]) + rows - 1) / rows;
  // Data, plus per page a directory of about 250 bytes with its values, and
  // two strip tables; the description once.
  const uint64_t estimate =
      uint64_t(info.DataBytes()) + uint64_t(info.size[2]) * (512 + 16 * strips) + 4096;
  // For example, 1000000000 data bytes in 500 pages of 32 strips give 1000000000 + 500 * (512 +
  // 512) + 4096 = 1000516096, below the limit, so classic TIFF is enough.
  return estimate > kClassicTiffLimit;
}

TiffVolumeWriter::TiffVolumeWriter() = default;

TiffVolumeWriter::~TiffVolumeWriter() {
  // Reached with an open file only when Close was not called. TIFFClose may still write, so the
  // AtomicFileWriter given to Open must outlive this object or be finished with through Close
  // first.
  if (tif_ != nullptr) TIFFClose(tif_);
}

int TiffVolumeWriter::Fail(const std::string& what, std::string* reason) const {
  // The writer is null-checked because target_ gets it only in Open.
  const std::string disk = target_.writer != nullptr ? target_.writer->error() : std::string();
  if (!disk.empty()) {
    *reason = disk;  // the disk's reason says most ("disk full")
  } else {
    *reason = messages_.error.empty() ? what : what + " (" + messages_.error + ")";
  }
  return 1;
}

int TiffVolumeWriter::Open(AtomicFileWriter* file, const std::string& name, const VolumeInfo& info,
                           std::string* reason) {
  info_ = info;
  rows_per_strip_ = TiffRowsPerStrip(info);
  // Decided before opening, because libtiff fixes the offset size when the file is created and it
  // cannot change once pages are written.
  const bool big = TiffVolumeNeedsBigTiff(info);

  // Ties libtiff's messages to messages_, where Fail and Close look for them.
  options_ = std::make_unique<tiff_io::OpenOptions>(&messages_);
  target_.writer = file;
  target_.position = 0;
  tif_ = tiff_io::OpenForWriting(&target_, name, big, *options_);
  if (tif_ == nullptr) return Fail("libtiff cannot start the file", reason);
  return 0;
}

// Appends the next page. z does not choose a position; it only sets the page number, the
// description and the messages, so planes must come in ascending order. values holds size[0] *
// size[1] samples without gaps between rows. The tags are set on every call because each directory
// starts empty.
int TiffVolumeWriter::WritePlane(int z, const void* values, std::string* reason) {
  const bool real = info_.type == VoxelType::kFloat32;
  TIFFSetField(tif_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(info_.size[0]));
  TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(info_.size[1]));
  TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, real ? 32 : 16);
  TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, real ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rows_per_strip_);
  // The tag holds two 16-bit numbers, so larger ones are capped. Without the cap page 70000 would
  // wrap to 4464.
  TIFFSetField(tif_, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(z < 65535 ? z : 65535),
               static_cast<uint16_t>(info_.size[2] < 65535 ? info_.size[2] : 65535));
  // Pixels per unit: the reciprocal of the spacing (the unit is the caller's).
  // (Left out when a float cannot hold it; the description has every spacing.)
  const double x_resolution = 1.0 / info_.spacing[0];
  const double y_resolution = 1.0 / info_.spacing[1];
  // Both tags are written or neither. A spacing of 0.5 gives a resolution of 2, which the reader
  // turns back into 0.5.
  if (x_resolution > 1e-30 && x_resolution < 1e30 && y_resolution > 1e-30 && y_resolution < 1e30) {
    TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    TIFFSetField(tif_, TIFFTAG_XRESOLUTION, static_cast<float>(x_resolution));
    TIFFSetField(tif_, TIFFTAG_YRESOLUTION, static_cast<float>(y_resolution));
  }
  TIFFSetField(tif_, TIFFTAG_SOFTWARE, "Varnock");
  // The reader takes the description from the first page only. libtiff copies the string, so the
  // local one may go out of scope.
  if (z == 0) {
    const std::string description = volume_headers::FormatTiffDescription(info_);
    TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(values);
  const uint64_t row_bytes = uint64_t(info_.size[0]) * VoxelTypeSize(info_.type);
  const uint32_t height = static_cast<uint32_t>(info_.size[1]);
  for (uint32_t s = 0, row = 0; row < height; ++s, row += rows_per_strip_) {
    // The last strip may be shorter: 100 rows at 32 per strip are written as 32, 32, 32 and 4.
    const uint32_t rows = height - row < rows_per_strip_ ? height - row : rows_per_strip_;
    const tmsize_t size = static_cast<tmsize_t>(rows * row_bytes);
    // libtiff takes a non-const buffer but only reads it for uncompressed data.
    if (TIFFWriteEncodedStrip(tif_, s, const_cast<uint8_t*>(bytes + row * row_bytes), size) !=
        size) {
      return Fail("cannot write page " + std::to_string(z + 1), reason);
    }
  }
  // Ends this page and makes libtiff start an empty directory for the next one.
  if (!TIFFWriteDirectory(tif_)) {
    return Fail("cannot write the directory of page " + std::to_string(z + 1), reason);
  }
  return 0;
}

int TiffVolumeWriter::Close(std::string* reason) {
  // Nothing was opened, or Close has already run, so a second call is harmless.
  if (tif_ == nullptr) return 0;
  TIFF* tif = tif_;
  // Cleared before closing so that the destructor does not close the same handle again.
  tif_ = nullptr;
  TIFFClose(tif);
  // TIFFClose returns nothing, so errors in its last writes show only in the writer and in
  // messages_. The AtomicFileWriter itself is left for the caller to finish.
  if (target_.writer->failed() || !messages_.error.empty()) {
    return Fail("cannot finish the TIFF file", reason);
  }
  return 0;
}

int TiffVolumeReader::Open(const std::string& path, VolumeInfo* info, std::string* reason) {
  std::string message;
  if (file_.Open(path, &message) != TiffError::kNone) return Refuse(reason, message);
  TIFF* tif = file_.tif();
  VolumeInfo result;
  result.format = VolumeFormat::kTiff;
  for (int page = 0;; ++page) {
    if (page >= kMaxPages)
      return Refuse(reason, "too many TIFF pages (more than " + std::to_string(kMaxPages) + ")");
    tiff_io::PageLayout layout;
    const TiffError error = tiff_io::DescribePage(file_, INT_MAX, &layout, &message);
    if (error != TiffError::kNone) {
      return Refuse(reason,
                    page == 0 ? message : "page " + std::to_string(page + 1) + ": " + message);
    }
    if (page == 0) {
      layout_ = layout;
    } else if (layout.width != layout_.width || layout.height != layout_.height ||
               layout.kind != layout_.kind) {
      return Refuse(
          reason, "page " + std::to_string(page + 1) + " (" + std::to_string(layout.width) + " x " +
                      std::to_string(layout.height) + ", " + TiffSampleKindText(layout.kind) +
                      ") differs from page 1 (" + std::to_string(layout_.width) + " x " +
                      std::to_string(layout_.height) + ", " + TiffSampleKindText(layout_.kind) +
                      ")");
    }
    // Kept so that ReadPlanes can go straight to a page instead of following the chain from the
    // first.
    page_offsets_.push_back(TIFFCurrentDirOffset(tif));
    if (page == 0) {
      float x = 0.0f, y = 0.0f;
      // The tag counts pixels per unit, so 4 gives a spacing of 0.25. A missing, zero, negative or
      // NaN value leaves the spacing as VolumeInfo set it up.
      if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && x > 0.0f && std::isfinite(1.0 / x)) {
        result.spacing[0] = 1.0 / x;
      }
      if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) && y > 0.0f && std::isfinite(1.0 / y)) {
        result.spacing[1] = 1.0 / y;
      }
      result.spacing[2] = result.spacing[0];  // unless the description says otherwise
      // Read after the resolution tags so that the description's doubles replace the spacings
      // derived from floats.
      const char* description = nullptr;
      if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description != nullptr) {
        volume_headers::ParseTiffDescription(description, &result);
      }
    }
    // TIFFReadDirectory returns 0 both after the last page and on failure. A libtiff message that
    // first appears during the call marks a failure.
    const bool had_error = !file_.libtiff_error().empty();
    if (!TIFFReadDirectory(tif)) {
      if (!had_error && !file_.libtiff_error().empty()) {
        return Refuse(reason, "broken TIFF directory after page " + std::to_string(page + 1) +
                                  " (" + file_.libtiff_error() + ")");
      }
      break;
    }
  }
  // 8-bit pages are reported as uint16 too; ReadPlanes widens them.
  result.type = layout_.kind == TiffSampleKind::kFloat32 ? VoxelType::kFloat32 : VoxelType::kUint16;
  result.size[0] = layout_.width;
  result.size[1] = layout_.height;
  result.size[2] = static_cast<int>(page_offsets_.size());
  info_ = result;
  *info = result;
  return 0;
}

// Needs a successful Open, and z0 to z0 + count - 1 must be pages it counted. values needs room
// for count planes of the type that Open reported. On failure the planes before the failing one
// have already been filled.
int TiffVolumeReader::ReadPlanes(int z0, int count, void* values, std::string* reason) {
  const size_t plane = static_cast<size_t>(info_.VoxelsPerPlane());
  std::vector<uint8_t> bytes;
  // Only 8-bit pages need this one-plane buffer; the others are read straight into values.
  if (layout_.kind == TiffSampleKind::kUint8) {
    try {
      bytes.resize(plane);
    } catch (const std::bad_alloc&) {
      return Refuse(reason, "not enough memory");
    }
  }
  for (int k = 0; k < count; ++k) {
    const int z = z0 + k;
    if (!TIFFSetSubDirectory(file_.tif(), page_offsets_[static_cast<size_t>(z)])) {
      return Refuse(
          reason,
          "cannot read the directory of page " + std::to_string(z + 1) +
              (file_.libtiff_error().empty() ? std::string() : " (" + file_.libtiff_error() + ")"));
    }
    std::string message;
    tiff_io::PageLayout layout;
    // The page is described again because ReadPage works with the layout from Open, and the space
    // per plane was worked out from it. A page of another size would not fit.
    if (tiff_io::DescribePage(file_, INT_MAX, &layout, &message) != TiffError::kNone ||
        layout.width != layout_.width || layout.height != layout_.height ||
        layout.kind != layout_.kind) {
      return Refuse(reason, "page " + std::to_string(z + 1) + " changed while being read");
    }
    if (layout_.kind == TiffSampleKind::kUint8) {
      if (tiff_io::ReadPage(file_, layout_, bytes.data(), &message) != TiffError::kNone) {
        return Refuse(reason, "page " + std::to_string(z + 1) + ": " + message);
      }
      uint16_t* out = static_cast<uint16_t*>(values) + static_cast<size_t>(k) * plane;
      // Values are kept and not scaled: 200 stays 200.
      for (size_t i = 0; i < plane; ++i) out[i] = bytes[i];
    } else {
      // This pointer counts bytes, so the plane offset is multiplied by the sample size, unlike
      // the uint16_t pointer above.
      uint8_t* out =
          static_cast<uint8_t*>(values) + static_cast<size_t>(k) * plane * layout_.bytes_per_sample;
      if (tiff_io::ReadPage(file_, layout_, out, &message) != TiffError::kNone) {
        return Refuse(reason, "page " + std::to_string(z + 1) + ": " + message);
      }
    }
  }
  return 0;
}

}  // namespace varnock::volume_detail
