// libtiff plumbing shared by the TIFF image reader and the TIFF volume files
// (not for use outside src/platform): files opened with libtiff's messages
// captured per file instead of printed, the checks and decoding of one
// greyscale page, and libtiff writing through an AtomicFileWriter.
//
// libtiff's process-wide warning and error handlers are switched off the
// first time any of this is used: this program shows libtiff's messages only
// inside its own error texts.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>

#include "platform/atomic_file.h"
#include "platform/tiff_image.h"

namespace varnock::tiff_io {

// The first error and the first warning libtiff reported for one file.
struct Messages {
  std::string error;
  std::string warning;
};

// Options for TIFF*Ext opens that route libtiff's messages into messages and
// cap any single libtiff allocation at max_alloc bytes. Freed with the object.
class OpenOptions {
 public:
  explicit OpenOptions(Messages* messages, int64_t max_alloc = int64_t{1} << 30);
  ~OpenOptions();
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
  TIFFOpenOptions* get() const { return options_; }

 private:
  TIFFOpenOptions* options_;
};

// A TIFF file open for reading (a regular file only; never memory-mapped, so a
// file that shrinks while it is read gives read errors, not a crash).
class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // kNone, or kCannotOpen / kNotTiff with the reason in *message.
  TiffError Open(const std::string& path, std::string* message);
  TIFF* tif() const { return tif_; }
  uint64_t file_size() const { return file_size_; }
  // libtiff's first error for this file, or "".
  const std::string& libtiff_error() const { return messages_.error; }

 private:
  TIFF* tif_ = nullptr;
  uint64_t file_size_ = 0;
  Messages messages_;
};

struct PageLayout {
  int width = 0;
  int height = 0;
  TiffSampleKind kind = TiffSampleKind::kUint8;
  int bytes_per_sample = 1;
  bool tiled = false;
};

// Checks the current page (directory) of file: greyscale, a supported sample
// format, bit depth, compression and orientation, a size within max_side,
// and every strip or tile inside the file.
TiffError DescribePage(const ReadFile& file, int max_side, PageLayout* layout,
                       std::string* message);

// Decodes the current page into out: width x height samples of
// layout.bytes_per_sample bytes in host order, top row first.
TiffError ReadPage(const ReadFile& file, const PageLayout& layout, void* out, std::string* message);

// Where libtiff writes: an open AtomicFileWriter and libtiff's file position.
// Must outlive the TIFF* opened on it.
struct WriteTarget {
  AtomicFileWriter* writer = nullptr;
  uint64_t position = 0;
};

// Opens libtiff for writing into target->writer (already open); big selects
// BigTIFF. Disk failures show in the writer's error(), libtiff's own in the
// options' messages. Close with TIFFClose, which never closes or commits the
// writer. Null when libtiff refuses.
TIFF* OpenForWriting(WriteTarget* target, const std::string& name, bool big,
                     const OpenOptions& options);

}  // namespace varnock::tiff_io
