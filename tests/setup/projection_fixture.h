// Test helpers that fill the engine's projection set directly, without files:
// InstallProjections lays the blocks out as a load does (image slot i for
// sorted position i).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varnock::test_support {

// Original pixel value of projection p at (x, y).
using PixelSource = std::function<uint8_t(int p, int x, int y)>;

// Replaces the projection set with `count` images of width x height. The
// originals come from `pixel` (0 everywhere when empty), the working images
// start as copies of the originals, and the file names are "proj_000.bmp",
// "proj_001.bmp", ... in sorted order.
void InstallProjections(int count, int width, int height, const PixelSource& pixel = {});

// Copy of the working image of projection p, row after row.
std::vector<int16_t> WorkingImage(int p);
// Overwrites the working image of projection p (width x height values).
void SetWorkingImage(int p, const std::vector<int16_t>& values);
// Sets every working pixel of every projection to `value`.
void FillWorkingImages(int16_t value);

// A deterministic pseudo-random byte source (xorshift), for test images.
class ByteNoise {
 public:
  explicit ByteNoise(uint32_t seed) : state_(seed != 0 ? seed : 1u) {}
  uint8_t Next();

 private:
  uint32_t state_;
};

}  // namespace varnock::test_support
