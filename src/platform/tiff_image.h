// Greyscale TIFF images (scanner projections, flat and dark fields) read
// through libtiff. Read: one sample per pixel, min-is-black, 8-bit or 16-bit
// unsigned integer or 32-bit IEEE float, in strips or tiles, uncompressed,
// LZW or deflate (with or without a predictor), either byte order, classic or
// BigTIFF; only the first page of a multi-page file. Everything else (colour,
// palettes, extra samples, other bit depths or sample formats, other
// compressions, orientations other than top-left) is refused with a clear
// text, as are broken headers, pixel data outside the file and data that
// does not decode. Never a crash, never a message from libtiff on stderr:
// its messages for the file become part of the error text.
//
// Sides above the caller's limit are refused from the headers, before any
// pixel memory is taken. Sample values are kept as stored: 8 and 16-bit
// values as integers (0..255 or 0..65535), floats bit for bit (NaN and
// infinities included; the caller decides what they mean).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace varnock {

enum class TiffError {
  kNone = 0,
  kCannotOpen,         // missing, a folder or special file, unreadable
  kNotTiff,            // no TIFF signature, or a header or directory that cannot be read
  kTruncated,          // pixel data lies beyond the end of the file
  kBadSize,            // zero size, a side above the limit, more than 2^31 - 1
                       // pixels, or no memory for the image
  kUnsupportedFormat,  // colour, sample format, bit depth, compression, orientation
  kCorrupt,            // pixel data that does not decode
};

// Short English description of an error kind; the detailed text of a call
// (its message argument) says more.
const char* TiffErrorText(TiffError error);

enum class TiffSampleKind { kUint8, kUint16, kFloat32 };
// "8-bit unsigned", "16-bit unsigned", "32-bit float"
const char* TiffSampleKindText(TiffSampleKind kind);

struct TiffGreyImage {
  int width = 0;
  int height = 0;
  TiffSampleKind kind = TiffSampleKind::kUint8;
  // Exactly one is filled, width x height samples, top row first:
  std::vector<uint16_t> integers;  // kUint8 (0..255) and kUint16
  std::vector<float> reals;        // kFloat32

  float Sample(size_t index) const {
    return kind == TiffSampleKind::kFloat32 ? reals[index] : static_cast<float>(integers[index]);
  }
};

// Reads the first page of path. On failure the image is left as it was and
// *message (when not null) holds a complete reason, such as "unsupported
// TIFF: 3 samples per pixel (only greyscale images are read)", meant to
// follow "cannot read PATH: ".
TiffError ReadTiffGrey(const std::string& path, TiffGreyImage* image,
                       std::string* message = nullptr,
                       int max_side = std::numeric_limits<int>::max());

// Header facts of the first page without decoding the pixels. Gives the same
// error as ReadTiffGrey for everything the headers and the file size show
// (only data that does not decode goes unnoticed).
TiffError ReadTiffGreyInfo(const std::string& path, int* width, int* height, TiffSampleKind* kind,
                           std::string* message = nullptr);

}  // namespace varnock
