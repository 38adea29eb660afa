/*
 * Reads BMP and TIFF images into one common ScanImage form and turns raw intensities into line
 * integrals. ReadScanImage picks the decoder by file name and fills either the bytes or the reals,
 * which Sample then reads according to bits. LoadFieldCorrection averages the flat and dark files
 * through the same reader, and its result is what CorrectImage applies to a projection. Errors
 * travel up as 1 with a text in *why, to which the field loader adds the field and the file.
 */
#include "setup/scan_input.h"

#include <cmath>
#include <new>

#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tiff_image.h"

namespace varnock {
namespace {

// Only name is folded to lower case, so suffix must be given in lower case.
bool EndsWithNoCase(const std::string& name, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

int BitsOf(TiffSampleKind kind) {
  return kind == TiffSampleKind::kUint8 ? 0 : (kind == TiffSampleKind::kUint16 ? 16 : 32);
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The mean of the files named by spec (a file or a mask, relative to folder).
int LoadMeanField(const char* what, const std::string& spec, const std::string& folder,
                  int max_side, int* width, int* height, std::vector<float>* mean,
                  std::string* why) {
  std::string pattern = NormalizeSeparators(spec);
  JoinPath(pattern, nullptr, &folder);
  const std::string name_mask = FileNameOf(pattern);
  std::vector<std::string> files;
  // Wildcards count only in the file name part; without one the spec has to name an existing file.
  if (name_mask.find_first_of("*?") != std::string::npos) {
    for (const std::string& name : ListMatchingFiles(pattern)) {
      // The listing gives bare names, so the folder goes back in front before reading.
      files.push_back(FolderOf(pattern) + name);
    }
  } else if (FileExists(pattern)) {
    files.push_back(pattern);
  }
  if (files.empty()) {
    *why = std::string(what) + " field: no file matches " + pattern;
    return 1;
  }
  // Sums are kept in double so that long runs of 16-bit samples add up without loss before the
  // division.
  std::vector<double> sum;
  ScanImage image;
  for (const std::string& file : files) {
    std::string reason;
    if (ReadScanImage(file, max_side, &image, &reason) != 0) {
      *why = std::string(what) + " field: cannot read " + file + ": " + reason;
      return 1;
    }
    // The first file fixes the size that later ones must match; the size_t cast keeps width *
    // height out of int arithmetic.
    if (sum.empty()) {
      *width = image.width;
      *height = image.height;
      try {
        sum.assign(static_cast<size_t>(image.width) * image.height, 0.0);
      } catch (const std::bad_alloc&) {
        *why = std::string(what) + " field: not enough memory";
        return 1;
      }
    } else if (image.width != *width || image.height != *height) {
      *why = std::string(what) + " field: " + file + " is " + SizeText(image.width, image.height) +
             ", the first file of the field " + SizeText(*width, *height);
      return 1;
    }
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += image.Sample(i);
  }
  mean->resize(sum.size());
  const double count = static_cast<double>(files.size());
  for (size_t i = 0; i < sum.size(); ++i) (*mean)[i] = static_cast<float>(sum[i] / count);
  return 0;
}

}  // namespace

bool IsTiffName(const std::string& name) {
  return EndsWithNoCase(name, ".tif") || EndsWithNoCase(name, ".tiff");
}

int ReadScanImage(const std::string& path, int max_side, ScanImage* image, std::string* why) {
  // Any name without a TIFF ending goes to the BMP reader.
  if (!IsTiffName(path)) {
    IntensityImage bmp;
    const BmpError error = ReadBmpIntensity(path, &bmp, max_side);
    if (error != BmpError::kNone) {
      *why = BmpErrorText(error);
      return 1;
    }
    image->width = bmp.width;
    image->height = bmp.height;
    // With bits at 0 Sample reads bytes; reals left from an earlier file in the same ScanImage are
    // dropped.
    image->bits = 0;
    image->bytes = std::move(bmp.pixels);
    image->reals.clear();
    return 0;
  }
  TiffGreyImage tiff;
  std::string message;
  const TiffError error = ReadTiffGrey(path, &tiff, &message, max_side);
  if (error != TiffError::kNone) {
    *why = message.empty() ? TiffErrorText(error) : message;
    return 1;
  }
  image->width = tiff.width;
  image->height = tiff.height;
  image->bits = BitsOf(tiff.kind);
  if (tiff.kind == TiffSampleKind::kUint8) {
    image->bytes.assign(tiff.integers.begin(), tiff.integers.end());
    image->reals.clear();
  } else if (tiff.kind == TiffSampleKind::kUint16) {
    // A float holds every 16-bit integer exactly, so nothing is rounded here.
    image->reals.assign(tiff.integers.begin(), tiff.integers.end());
    image->bytes.clear();
  } else {
    image->reals = std::move(tiff.reals);
    image->bytes.clear();
  }
  return 0;
}

int ReadTiffScanInfo(const std::string& path, int max_side, int* width, int* height, int* bits,
                     std::string* why) {
  TiffSampleKind kind = TiffSampleKind::kUint8;
  const TiffError error = ReadTiffGreyInfo(path, width, height, &kind, why);
  if (error != TiffError::kNone) {
    if (why->empty()) *why = TiffErrorText(error);
    return 1;
  }
  // ReadTiffGreyInfo takes no size limit, so it is applied here; a side equal to max_side passes.
  if (*width > max_side || *height > max_side) {
    *why = "the image is " + SizeText(*width, *height) + ", larger than " +
           std::to_string(max_side) + " pixels on a side";
    return 1;
  }
  *bits = BitsOf(kind);
  return 0;
}

int LoadFieldCorrection(const std::string& flat, const std::string& dark, const std::string& folder,
                        int max_side, FieldCorrection* correction, std::string* why) {
  *correction = FieldCorrection();
  if (flat.empty()) {
    if (!dark.empty()) {
      *why = "A dark field needs a flat field (CORRECTION flat)";
      return 1;
    }
    return 0;
  }
  // Built aside, so a failure part-way leaves *correction in its inactive default state.
  FieldCorrection made;
  made.active = true;
  if (LoadMeanField("Flat", flat, folder, max_side, &made.width, &made.height, &made.flat, why) !=
      0) {
    return 1;
  }
  if (dark.empty()) {
    // Zeros let CorrectImage subtract a dark value without asking whether there is a dark field.
    made.dark.assign(made.flat.size(), 0.0f);
  } else {
    int width = 0, height = 0;
    if (LoadMeanField("Dark", dark, folder, max_side, &width, &height, &made.dark, why) != 0) {
      return 1;
    }
    if (width != made.width || height != made.height) {
      *why = "The dark field is " + SizeText(width, height) + ", the flat field " +
             SizeText(made.width, made.height);
      return 1;
    }
  }
  bool any = false;
  // One usable pixel is enough and ends the loop; NaN differences compare false and do not count.
  for (size_t i = 0; i < made.flat.size() && !any; ++i) any = made.flat[i] - made.dark[i] > 0.0f;
  if (!any) {
    *why = "Flat minus dark is zero or negative at every pixel";
    return 1;
  }
  *correction = std::move(made);
  return 0;
}

void CorrectImage(const FieldCorrection& c, const ScanImage& image, float* out, int64_t* clamped,
                  int64_t* dead) {
  // The loop runs over the correction's size, so image and out must hold at least that many
  // pixels.
  const size_t pixels = static_cast<size_t>(c.width) * c.height;
  for (size_t i = 0; i < pixels; ++i) {
    const double open = static_cast<double>(c.flat[i]) - c.dark[i];
    // A sample that is not finite carries no signal either (an infinite one
    // would give an infinite line integral).
    if (!(open > 0.0) || !std::isfinite(open) || !std::isfinite(image.Sample(i))) {
      out[i] = 0.0f;
      ++*dead;
      continue;
    }
    // With flat 60000, dark 1000 and sample 30500 the ratio is 29500 / 59000 = 0.5, and the result
    // is ln 2, about 0.693.
    double ratio = (static_cast<double>(image.Sample(i)) - c.dark[i]) / open;
    if (!(ratio > 0.0)) {
      ratio = kMinTransmission;
      ++*clamped;
    }
    // A ratio above 1, brighter than the flat field, is not clamped and gives a negative line
    // integral.
    out[i] = static_cast<float>(-std::log(ratio));
  }
}

}  // namespace varnock
