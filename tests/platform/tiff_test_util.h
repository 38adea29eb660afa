// TIFF files for the tests, written directly through libtiff (not through the
// code under test).
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varnock::platform_test {

// What to write: the defaults give an uncompressed 8-bit greyscale image in
// strips of 3 rows.
struct TiffSpec {
  // The odd default size leaves partial blocks at the edges: 23 rows make seven strips of 3 rows
  // and one of 2, and 16 x 16 tiles overhang at the right and bottom.
  uint32_t width = 37;
  uint32_t height = 23;
  uint16_t bits = 8;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  uint16_t samples = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = PREDICTOR_NONE;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint32_t rows_per_strip = 3;
  uint32_t tile = 0;  // tile width and height (a multiple of 16); 0: strips
  bool big_endian = false;
  bool big_tiff = false;
  int pages = 1;
  const char* description = nullptr;
  // Greater than 0 turns on both resolution tags; y_resolution is ignored while this is 0.
  float x_resolution = 0.0f;  // 0: none written
  float y_resolution = 0.0f;
};

// The test pattern: sample (x, y) of page p as raw bytes of bits / 8 bytes
// (host order); for 32-bit float, a value with a fraction and a sign.
inline void PatternSample(const TiffSpec& spec, uint32_t x, uint32_t y, int page, uint8_t* out) {
  // Unsigned arithmetic wraps, and the casts below keep the low bits. At 8 bits, column 5 of row 0
  // on page 1 gives 35 + 0 + 101 = 136.
  const uint32_t base = x * 7 + y * 13 + static_cast<uint32_t>(page) * 101;
  switch (spec.bits) {
    case 8:
      out[0] = static_cast<uint8_t>(base);
      break;
    case 16: {
      // Falls from the top of the range, so values above 32767 occur. Column 36 of row 22 on page
      // 2 has base 740, and 65535 - 71780 wraps to 59291.
      const uint16_t v = static_cast<uint16_t>(65535 - base * 97);
      std::memcpy(out, &v, 2);
      break;
    }
    case 32: {
      if (spec.sample_format == SAMPLEFORMAT_IEEEFP) {
        const float v =
            (static_cast<float>(x) - 0.5f * static_cast<float>(y)) * 1.25f + 1000.0f * page;
        std::memcpy(out, &v, 4);
      } else {
        const uint32_t v = base * 1000003u;
        std::memcpy(out, &v, 4);
      }
      break;
    }
    case 64: {
      const double v = base * 0.5;
      std::memcpy(out, &v, 8);
      break;
    }
    default:  // 1, 4, ... bits: a byte of pattern is enough
      out[0] = static_cast<uint8_t>(base);
      break;
  }
}

// Bytes per sample as a test buffer holds them (at least 1).
inline size_t SampleBytes(const TiffSpec& spec) {
  return spec.bits >= 8 ? spec.bits / 8 : 1;
}

// The packed bytes of one row of one page (samples interleaved).
inline std::vector<uint8_t> PatternRow(const TiffSpec& spec, uint32_t y, int page) {
  const size_t sample_bytes = SampleBytes(spec);
  const size_t row_bytes = spec.bits >= 8 ? spec.width * spec.samples * sample_bytes
                                          : (size_t{spec.width} * spec.samples * spec.bits + 7) / 8;
  // The spare 8 bytes, the size of the largest sample, are cut off again before the return, so
  // callers get exactly row_bytes.
  std::vector<uint8_t> row(row_bytes + 8, 0);
  if (spec.bits >= 8) {
    for (uint32_t x = 0; x < spec.width; ++x) {
      for (uint16_t s = 0; s < spec.samples; ++s) {
        // Sample s of a pixel takes the pattern of column x + s, so the channels of one pixel
        // differ.
        PatternSample(spec, x + s, y, page,
                      row.data() + (size_t{x} * spec.samples + s) * sample_bytes);
      }
    }
  } else {
    // Packed samples below 8 bits are filled byte by byte; the page number plays no part, so each
    // page has the same rows.
    for (size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<uint8_t>(i * 31 + y);
  }
  row.resize(row_bytes);
  return row;
}

// Writes the file of spec: 0, or 1 when libtiff failed.
[[nodiscard]] inline int WriteTestTiff(const std::string& path, const TiffSpec& spec) {
  // libtiff reads "b" as big-endian and "8" as BigTIFF. The pattern stays in host order in both
  // cases, because libtiff swaps the samples while writing.
  std::string mode = "w";
  if (spec.big_endian) mode += "b";
  if (spec.big_tiff) mode += "8";
  TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
  if (tif == nullptr) return 1;
  bool ok = true;
  for (int page = 0; ok && page < spec.pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, spec.sample_format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Must come before the predictor, a tag that libtiff knows only once the codec that uses it is
    // set.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, spec.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation);
    if (spec.samples == 2) {
      // Greyscale accounts for one sample per pixel, so the second has to be declared as an extra
      // one. SAMPLESPERPIXEL is set earlier because libtiff checks the count against it.
      const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (spec.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, spec.predictor);
    if (spec.photometric == PHOTOMETRIC_PALETTE) {
      // libtiff takes 2^bits entries for each colour (256 at 8 bits), hence BITSPERSAMPLE first.
      // It copies them, so one short-lived black map can serve all three.
      std::vector<uint16_t> map(size_t{1} << spec.bits, 0);
      TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (spec.description != nullptr && page == 0)
      TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, spec.description);
    if (spec.x_resolution > 0.0f) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, spec.x_resolution);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, spec.y_resolution);
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    }
    if (spec.pages > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      // Page numbers count from 0 and are followed by the total.
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, spec.pages);
    }
    if (spec.tile != 0) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, spec.tile);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, spec.tile);
      // Here this is the size of a whole pixel, all samples together.
      const size_t sample_bytes = SampleBytes(spec) * spec.samples;
      std::vector<uint8_t> tile(size_t{spec.tile} * spec.tile * sample_bytes, 0);
      for (uint32_t ty = 0; ok && ty < spec.height; ty += spec.tile) {
        for (uint32_t tx = 0; ok && tx < spec.width; tx += spec.tile) {
          // Refilled for each tile, or the overhang would still hold pixels of the previous one.
          std::fill(tile.begin(), tile.end(), 0xAB);  // padding outside the image
          for (uint32_t r = 0; r < spec.tile && ty + r < spec.height; ++r) {
            const std::vector<uint8_t> row = PatternRow(spec, ty + r, page);
            // The last tile column is narrower: at width 37 the tile at tx = 32 takes only 5
            // pixels of the row.
            const size_t used = std::min<size_t>(spec.tile, spec.width - tx) * sample_bytes;
            std::memcpy(tile.data() + r * spec.tile * sample_bytes, row.data() + tx * sample_bytes,
                        used);
          }
          ok = TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
        }
      }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip);
      for (uint32_t y = 0; ok && y < spec.height; ++y) {
        std::vector<uint8_t> row = PatternRow(spec, y, page);
        ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
      }
    }
    // Ends the page and starts an empty directory, so the loop sets all tags again for the next
    // page. A page whose pixels failed is not given a directory here.
    ok = ok && TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return ok ? 0 : 1;
}

}  // namespace varnock::platform_test
