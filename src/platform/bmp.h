// Our own BMP codec. Reading gives one intensity byte per pixel: the palette
// index for 8-bit palettised files, the first byte of each pixel (blue) for
// 24-bit files. Top-down and bottom-up files are read; every other pixel
// format (1/4/16/32 bits, RLE or bit-field compression) and every malformed
// file is refused with an error, never a crash. Writing makes uncompressed
// 8-bit palettised and 24-bit files (bottom-up, rows padded to 4 bytes).
// Header formats read: BITMAPCOREHEADER (12 bytes), BITMAPINFOHEADER (40) and
// its longer successors (52, 56, 64, 108 = V4, 124 = V5). Sizes are checked in
// 64 bits and the pixel data must lie inside the file; bytes after it are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace varnock {

enum class BmpError {
  kNone = 0,
  kCannotOpen,         // missing, a folder, unreadable
  kNotBmp,             // no "BM" signature or unknown header
  kTruncated,          // the file ends before its pixel data does
  kBadSize,            // zero, negative or overflowing width or height, more than
                       // 2^31 - 1 pixels, or no memory for the image
  kUnsupportedFormat,  // bits per pixel other than 8 and 24, or compression
};

// Short English description of an error, for status texts and messages.
const char* BmpErrorText(BmpError error);

struct IntensityImage {
  int width = 0;
  int height = 0;
  int bits_per_pixel = 0;       // 8 or 24, as stored in the file
  std::vector<uint8_t> pixels;  // width x height, top row first
};

BmpError DecodeBmpIntensity(const uint8_t* data, size_t size, IntensityImage* image);
// An image wider or taller than max_side is refused with kBadSize from its
// headers, before any pixel memory is taken.
BmpError ReadBmpIntensity(const std::string& path, IntensityImage* image,
                          int max_side = std::numeric_limits<int>::max());

// Header facts without decoding the pixels (used to refuse huge images early).
// Reads only the headers, but gives the same error as ReadBmpIntensity for any
// file whose headers are broken or whose pixel data does not fit the file.
BmpError ReadBmpInfo(const std::string& path, int* width, int* height, int* bits_per_pixel);

// palette entries are 0x00RRGGBB; pixels are width x height indices, top row
// first. Returns 0, or 1 when the file cannot be written or the size is not
// positive, with the reason in *error when given (as the atomic writer
// words it: "disk full", "permission denied", ...). The picture replaces path only once it is
// complete (see platform/atomic_file.h): a failed write leaves whatever was there.
[[nodiscard]] int WriteBmp8(const std::string& path, int width, int height, const uint8_t* pixels,
                            const uint32_t palette[256], std::string* error = nullptr);
// bgr holds width x height pixels of 3 bytes (blue, green, red), top row first.
[[nodiscard]] int WriteBmp24(const std::string& path, int width, int height, const uint8_t* bgr,
                             std::string* error = nullptr);

}  // namespace varnock
