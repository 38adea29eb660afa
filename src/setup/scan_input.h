// Scanner input beside the BMP projections: greyscale TIFF projections and
// the flat and dark field correction that turns intensities into line
// integrals.
//
// Grey scales. The working images of the ray- and voxel-driven modes start
// from 8-bit grey levels, higher grey meaning more material, as a BMP scan
// holds them. So:
//   - 8-bit TIFF samples are those grey levels, exactly as a BMP's;
//   - a 16-bit sample v stands for the grey level v / 257 (65535 is 255, and
//     an 8-bit value g copied to 16 bits as g * 257 is g again); the 8-bit
//     original is v / 257 rounded, the real projection keeps v / 257;
//   - 32-bit float samples, and the line integrals of a flat and dark field
//     correction, are taken as line integrals p; their 8-bit originals are
//     round(255 * p / p_max), p_max being the largest value of the loaded set
//     (0 below 0; all 0 when p_max is not positive).
// The FDK method reconstructs from the real values (the grey levels for 8-bit
// input), so its volume is in those units per proj_voxel_side: attenuation
// for line integrals, grey levels for grey-level input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnock {

// True for a name ending in ".tif" or ".tiff" (any letter case).
bool IsTiffName(const std::string& name);

// One projection or field image as read from its file.
struct ScanImage {
  int width = 0;
  int height = 0;
  // 0: 8-bit grey levels in `bytes` (BMP of 8 or 24 bits, 8-bit TIFF);
  // 16: 16-bit samples, 32: float samples, both in `reals` as stored.
  int bits = 0;
  std::vector<uint8_t> bytes;
  std::vector<float> reals;
  // The sample of pixel i as a number (grey level or stored value).
  float Sample(size_t i) const { return bits == 0 ? static_cast<float>(bytes[i]) : reals[i]; }
};

// Reads a BMP or (by its name) a TIFF file. 0, or 1 with *why saying what is
// wrong ("unsupported TIFF: ...", "the file is truncated") without the path.
[[nodiscard]] int ReadScanImage(const std::string& path, int max_side, ScanImage* image,
                                std::string* why);

// The header facts of a TIFF file (size and sample bits 0 / 16 / 32 as in
// ScanImage) without decoding: 0, or 1 with *why.
[[nodiscard]] int ReadTiffScanInfo(const std::string& path, int max_side, int* width, int* height,
                                   int* bits, std::string* why);

// Flat and dark fields, each the mean of its files, as stored sample values.
struct FieldCorrection {
  bool active = false;  // a flat field was named
  int width = 0;
  int height = 0;
  std::vector<float> flat;
  std::vector<float> dark;  // zeros without a dark field
};

// Loads the fields named by flat and dark (each a file or a wildcard mask,
// relative to folder unless absolute; empty = none). 0 with *correction
// filled (inactive when flat is empty); 1 with a complete message in *why:
// a dark field without a flat one, no matching file, a file that cannot be
// read, sizes that differ, or flat minus dark zero or negative at every
// pixel.
[[nodiscard]] int LoadFieldCorrection(const std::string& flat, const std::string& dark,
                                      const std::string& folder, int max_side,
                                      FieldCorrection* correction, std::string* why);

// Float samples are held within +-this (1e12, far beyond any line integral
// or grey level): the FDK method sums filtered projections in single
// precision, and samples near the float limit (3e38) would overflow the
// sums into infinities and NaN.
constexpr float kLargestRealSample = 1e12f;

// The transmission below which ratios are clamped: (I - D) / (F - D) at or
// below 0 becomes this (a line integral of ln 65536, about 11.09).
constexpr double kMinTransmission = 1.0 / 65536.0;

// Line integrals -ln((I - D) / (F - D)) of one image (same size as the
// correction) into out. A ratio at or below 0 is clamped to
// kMinTransmission and counted in *clamped; a pixel whose flat minus dark is
// not positive and finite, or whose sample is not finite, has no signal: 0,
// counted in *dead.
void CorrectImage(const FieldCorrection& correction, const ScanImage& image, float* out,
                  int64_t* clamped, int64_t* dead);

}  // namespace varnock
