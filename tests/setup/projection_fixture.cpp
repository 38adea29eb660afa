/*
 * Writes test images straight into the engine's global projection set and reads them back, so that
 * code working on that set can be tested without a load. InstallProjections allocates both blocks
 * and sets the count and size; the working-image helpers depend on those values and must come
 * after it. ByteNoise stands apart and supplies repeatable bytes.
 */
#include "tests/setup/projection_fixture.h"

#include <algorithm>
#include <cstdio>

#include "setup/engine_data.h"

namespace varnock::test_support {

void InstallProjections(int count, int width, int height, const PixelSource& pixel) {
  ProjectionSet& set = GetEngineData().projections;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t total = pixels * static_cast<size_t>(count);
  // At least one element is allocated, so a count of 0 still leaves non-null blocks; the trailing
  // () zeroes them.
  set.original_block.reset(new uint8_t[std::max<size_t>(total, 1)]());
  set.filtered_block.reset(new int16_t[std::max<size_t>(total, 1)]());
  set.original_image.fill(nullptr);
  set.filtered_image.fill(nullptr);
  for (auto& name : set.file_name) name.clear();
  for (int p = 0; p < count; ++p) {
    uint8_t* original = set.original_block.get() + pixels * p;
    int16_t* working = set.filtered_block.get() + pixels * p;
    set.original_image[p] = original;
    set.filtered_image[p] = working;
    char name[32];
    std::snprintf(name, sizeof name, "proj_%03d.bmp", p);
    set.file_name[p] = name;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const size_t at = static_cast<size_t>(y) * width + x;
        original[at] = pixel ? pixel(p, x, y) : 0;
        working[at] = original[at];
      }
    }
  }
  set.count = count;
  set.width = width;
  set.height = height;
}

std::vector<int16_t> WorkingImage(int p) {
  const ProjectionSet& set = GetEngineData().projections;
  const size_t pixels = static_cast<size_t>(set.width) * static_cast<size_t>(set.height);
  const int16_t* image = set.filtered_image[p];
  return std::vector<int16_t>(image, image + pixels);
}

void SetWorkingImage(int p, const std::vector<int16_t>& values) {
  const ProjectionSet& set = GetEngineData().projections;
  // The caller passes at most width x height values; any further ones would land in the next
  // projection's pixels.
  std::copy(values.begin(), values.end(), set.filtered_image[p]);
}

void FillWorkingImages(int16_t value) {
  const ProjectionSet& set = GetEngineData().projections;
  const size_t pixels = static_cast<size_t>(set.width) * static_cast<size_t>(set.height);
  for (int p = 0; p < set.count; ++p)
    std::fill(set.filtered_image[p], set.filtered_image[p] + pixels, value);
}

uint8_t ByteNoise::Next() {
  // Xorshift maps 0 to 0, which is why the constructor replaces a seed of 0 by 1.
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return static_cast<uint8_t>(state_ >> 24);
}

}  // namespace varnock::test_support
