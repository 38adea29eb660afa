// BMP decoder and projection image loader.
// The input is decoded from memory and from a file (the same result either
// way, and the header-only reader agrees). Split at "\n--\n" lines into up to
// four files, it is then loaded as the projections of a folder: the loaded
// set holds the images that decode, in name order, each as decoded.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bmp.h"
#include "platform/files.h"
#include "setup/engine_data.h"
#include "setup/projections.h"
#include "tests/fuzz/fuzz_util.h"

using namespace varnock;
using namespace varnock::fuzz;

namespace {

void CheckDecoded(const IntensityImage& image) {
  FUZZ_CHECK(image.width > 0 && image.height > 0);
  FUZZ_CHECK(image.bits_per_pixel == 8 || image.bits_per_pixel == 24);
  FUZZ_CHECK(image.pixels.size() ==
             static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
}

void DecodeOne(const uint8_t* data, size_t size) {
  IntensityImage image;
  const BmpError error = DecodeBmpIntensity(data, size, &image);
  FUZZ_CHECK(BmpErrorText(error) != nullptr);
  if (error == BmpError::kNone) CheckDecoded(image);

  const std::string path = PutFile("one.bmp", data, size);
  IntensityImage from_file;
  const BmpError file_error = ReadBmpIntensity(path, &from_file);
  FUZZ_CHECK(file_error == error);
  if (error == BmpError::kNone) {
    FUZZ_CHECK(from_file.width == image.width && from_file.height == image.height);
    FUZZ_CHECK(from_file.bits_per_pixel == image.bits_per_pixel);
    FUZZ_CHECK(from_file.pixels == image.pixels);
  }
  int width = 0, height = 0, bits = 0;
  const BmpError info_error = ReadBmpInfo(path, &width, &height, &bits);
  FUZZ_CHECK(info_error == error);
  if (error == BmpError::kNone) {
    FUZZ_CHECK(width == image.width && height == image.height && bits == image.bits_per_pixel);
  }
  // A side limit refuses from the headers, never by a different error.
  IntensityImage limited;
  const BmpError limited_error = ReadBmpIntensity(path, &limited, 16);
  if (error != BmpError::kNone) {
    FUZZ_CHECK(limited_error != BmpError::kNone);
  } else if (image.width > 16 || image.height > 16) {
    FUZZ_CHECK(limited_error == BmpError::kBadSize);
  } else {
    FUZZ_CHECK(limited_error == BmpError::kNone && limited.pixels == image.pixels);
  }
}

void LoadFolder(const std::vector<std::string>& parts) {
  ClearScratchFolder();
  const std::string folder = ScratchFolder() + "projections";
  std::error_code ignored;
  std::filesystem::create_directory(folder, ignored);
  // Names chosen so that listing order and the loader's name order differ.
  const char* const names[] = {"p_b.bmp", "P_a.BMP", "p10.bmp", "p9.bmp"};
  for (size_t i = 0; i < parts.size(); ++i)
    PutFile(std::string("projections/") + names[i], parts[i]);
  PutFile("projections/notes.txt", "not an image");

  const int result = LoadProjectionSet(folder, "*.bmp");
  const ProjectionSet& set = GetEngineData().projections;
  FUZZ_CHECK((result == 0) == (set.count > 0));
  FUZZ_CHECK(set.count >= 0 && static_cast<size_t>(set.count) <= parts.size());
  if (set.count == 0) {
    FUZZ_CHECK(set.original_block == nullptr && set.filtered_block == nullptr);
    FUZZ_CHECK(set.width == 0 && set.height == 0);
    return;
  }
  const size_t pixels = static_cast<size_t>(set.width) * static_cast<size_t>(set.height);
  for (int i = 0; i < set.count; ++i) {
    if (i > 0) FUZZ_CHECK(!ProjectionNameLess(set.file_name[i], set.file_name[i - 1]));
    IntensityImage image;
    FUZZ_CHECK(ReadBmpIntensity(folder + "/" + set.file_name[i], &image) == BmpError::kNone);
    FUZZ_CHECK(image.width == set.width && image.height == set.height);
    FUZZ_CHECK(std::memcmp(set.original_image[i], image.pixels.data(), pixels) == 0);
    FUZZ_CHECK(set.filtered_image[i] != nullptr);
  }
  FreeProjectionSet();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeOne(data, size);
  LoadFolder(SplitInput(data, size, 4));
  return 0;
}
