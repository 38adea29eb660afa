/*
 * Turns the first page of a TIFF file into a grey image in memory, or reports its size and sample
 * kind alone. Both readers take the same path: open the file, then have the page described and
 * checked; the full read goes on to allocate a buffer of the described size and decode into it.
 * The first error ends the call, and the caller's outputs are written after the last step that can
 * fail.
 */
#include "platform/tiff_image.h"

#include <cstring>
#include <new>

#include "platform/tiff_io.h"

namespace varnock {

const char* TiffErrorText(TiffError error) {
  switch (error) {
    case TiffError::kNone:
      return "no error";
    case TiffError::kCannotOpen:
      return "cannot open the file";
    case TiffError::kNotTiff:
      return "not a TIFF file or a broken TIFF header";
    case TiffError::kTruncated:
      return "the file is truncated";
    case TiffError::kBadSize:
      return "invalid or too large image size";
    case TiffError::kUnsupportedFormat:
      return "unsupported TIFF (only 8-bit and 16-bit unsigned and 32-bit float greyscale images, "
             "uncompressed, LZW or deflate, are read)";
    case TiffError::kCorrupt:
      return "the pixel data cannot be decoded";
  }
  return "unknown error";
}

const char* TiffSampleKindText(TiffSampleKind kind) {
  switch (kind) {
    case TiffSampleKind::kUint8:
      return "8-bit unsigned";
    case TiffSampleKind::kUint16:
      return "16-bit unsigned";
    case TiffSampleKind::kFloat32:
      return "32-bit float";
  }
  return "unknown";
}

TiffError ReadTiffGrey(const std::string& path, TiffGreyImage* image, std::string* message,
                       int max_side) {
  std::string ignored;
  // From here on message is never null, so the out-of-memory branch below can write to it
  // directly.
  if (message == nullptr) message = &ignored;
  tiff_io::ReadFile file;
  TiffError error = file.Open(path, message);
  if (error != TiffError::kNone) return error;
  tiff_io::PageLayout layout;
  error = tiff_io::DescribePage(file, max_side, &layout, message);
  if (error != TiffError::kNone) return error;

  // DescribePage has limited both sides and the product to 2^31 - 1, so this count is positive and
  // moderate.
  const size_t count = static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height);
  TiffGreyImage result;
  result.width = layout.width;
  result.height = layout.height;
  result.kind = layout.kind;
  try {
    if (layout.kind == TiffSampleKind::kFloat32) {
      result.reals.resize(count);
      error = tiff_io::ReadPage(file, layout, result.reals.data(), message);
    } else {
      // For 8-bit data this buffer is twice the decoded size, which leaves room for the widening
      // below.
      result.integers.resize(count);
      error = tiff_io::ReadPage(file, layout, result.integers.data(), message);
      if (error == TiffError::kNone && layout.kind == TiffSampleKind::kUint8) {
        // The bytes were decoded into the front of the buffer: widen in place,
        // from the back so that nothing is overwritten before it is read.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(result.integers.data());
        // Sample i occupies bytes 2i and 2i + 1. Writing sample 3 covers bytes 6 and 7, which are
        // already read or lie past the decoded bytes, while bytes 0 to 2 are still intact.
        for (size_t i = count; i-- > 0;) result.integers[i] = bytes[i];
      }
    }
  } catch (const std::bad_alloc&) {
    *message = "not enough memory for an image of " + std::to_string(layout.width) + " x " +
               std::to_string(layout.height) + " pixels";
    return TiffError::kBadSize;
  }
  if (error != TiffError::kNone) return error;
  *image = std::move(result);
  return TiffError::kNone;
}

TiffError ReadTiffGreyInfo(const std::string& path, int* width, int* height, TiffSampleKind* kind,
                           std::string* message) {
  std::string ignored;
  if (message == nullptr) message = &ignored;
  tiff_io::ReadFile file;
  TiffError error = file.Open(path, message);
  if (error != TiffError::kNone) return error;
  tiff_io::PageLayout layout;
  // No side limit applies here, but the limit on the total number of pixels still does.
  error = tiff_io::DescribePage(file, std::numeric_limits<int>::max(), &layout, message);
  if (error != TiffError::kNone) return error;
  *width = layout.width;
  *height = layout.height;
  *kind = layout.kind;
  return TiffError::kNone;
}

}  // namespace varnock
