/*
 * Cuts a plane through the published volume and sums the volume into a picture that shows where
 * the cut runs. RenderSlice works out the sample points once and uses them for each row of the
 * slice and for the green trace, so both pictures agree. Voxels are read under the volume lock,
 * while the sums are a copy that is scaled and coloured after its release. Threshold and gamma act
 * on the slice through its palette, but on the orientation picture through its pixel values.
 */
#include "viewing/slice_renderer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "engine/volume.h"
#include "platform/numeric.h"
#include "setup/slice_state.h"

namespace varnock {
namespace {

constexpr uint32_t kGreen = 0x00FF00;

uint32_t Grey(uint32_t g) {
  return (g << 16) | (g << 8) | g;
}

// Bilinear sample of four voxel values with 10-bit weights. Published values
// lie in 0..256, where the result never exceeds 255; 64 bits and the final
// limit keep any other content harmless.
uint8_t Interpolate(int64_t v00, int64_t v01, int64_t v10, int64_t v11, int32_t fx, int32_t fy) {
  // The two weights of a pair add up to 1023, not 1024, so four equal voxels of 256 give 255,
  // which fits a byte, and four of 100 give 99.
  const int64_t top = v00 * (1023 - fx) + v01 * fx;
  const int64_t bottom = v10 * (1023 - fx) + v11 * fx;
  const int64_t v = (top * (1023 - fy) + bottom * fy) >> 20;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

}  // namespace

std::vector<SliceColumn> BuildSliceColumns(int n, int offset, int angle_deg) {
  std::vector<SliceColumn> columns(static_cast<size_t>(std::max(n, 0)));
  const double beta = angle_deg * kPi / 180.0;
  const double sn = std::sin(beta), cs = std::cos(beta);
  // Positions are in 1/1024 voxel. The samples are centred on n x 512 and moved by offset at right
  // angles to their direction: with n = 4, offset 0 and angle 0, x runs 512, 1536, 2560, 3584 and
  // y stays at 2048.
  double x = sn * offset * 1024 - ((n - 1) * 0.5 * cs * 1024 - n * 512.0);
  double y = cs * offset * 1024 - ((n - 1) * 0.5 * (-sn * 1024) - n * 512.0);
  const double dx = cs * 1024, dy = -sn * 1024;
  // Each sample also reads the voxel after it, so x0 and y0 may reach n - 2 at most. For n = 4 the
  // limit is 3072, and the column at 3584 stays invalid.
  const double limit = (n - 1) * 1024.0;
  for (int i = 0; i < n; ++i) {
    SliceColumn& c = columns[i];
    if (x >= 0 && x < limit && y >= 0 && y < limit) {
      const int32_t xi = static_cast<int32_t>(x), yi = static_cast<int32_t>(y);
      c.valid = true;
      c.x0 = xi >> 10;
      c.x1 = c.x0 + 1;
      c.y0 = yi >> 10;
      c.y1 = c.y0 + 1;
      c.fx = xi % 1024;
      c.fy = yi % 1024;
    }
    x += dx;
    y += dy;
  }
  return columns;
}

void BuildSlicePalette(int threshold, const uint8_t* gamma_table, uint32_t palette[256]) {
  const int t = std::clamp(threshold, 0, 254);
  for (int i = 0; i < t; ++i) palette[i] = 0;
  // The table position e has 16 fraction bits and stays below 256 entries. With T = 128 the step
  // is 2 entries, so palette entry 192 takes the grey at 64 x 2 = 128.
  const int32_t step = (1 << 24) / (256 - t);
  int32_t e = 0;
  for (int i = t; i < 256; ++i) {
    const int32_t idx = e >> 16;
    const int32_t next = idx + 1 >= 256 ? 255 : idx + 1;
    const int32_t f = e % 65536;
    const int32_t g = (gamma_table[idx] * (65535 - f) + gamma_table[next] * f) >> 16;
    palette[i] = Grey(static_cast<uint32_t>(g));
    e += step;
  }
}

SliceResult RenderSlice(Indexed8Image* slice, Rgb24Image* orientation, int offset, int angle_deg,
                        bool main_axis) {
  VolumeLockGuard lock(5, VolumeLockGuard::kIfPresent, VolumeLockGuard::kReadOnly);
  if (!lock.held()) return SliceResult::kNoVolume;
  const VoxelVolume& volume = Volume();
  const int n = volume.size;
  const VolumeTable& v = volume.table;
  const int threshold = SliceThreshold();
  uint8_t gamma[256];
  CopySliceGammaTable(gamma);

  const std::vector<SliceColumn> columns = BuildSliceColumns(n, offset, angle_deg);

  // The slice image: every pixel starts at 0, which invalid columns keep.
  slice->Reset(n, n);
  BuildSlicePalette(threshold, gamma, slice->palette);
  // The row pointers below rely on this size, so nothing is drawn when Reset did not give it.
  if (slice->width == n && slice->height == n) {
    for (int r = 0; r < n; ++r) {
      uint8_t* row = slice->pixels.data() + static_cast<size_t>(r) * n;
      for (int i = 0; i < n; ++i) {
        const SliceColumn& c = columns[i];
        if (!c.valid) continue;
        if (!main_axis) {
          row[i] = Interpolate(v[r][c.y0][c.x0], v[r][c.y0][c.x1], v[r][c.y1][c.x0],
                               v[r][c.y1][c.x1], c.fx, c.fy);
        } else {
          row[i] = Interpolate(v[c.y0][c.x0][r], v[c.y0][c.x1][r], v[c.y1][c.x0][r],
                               v[c.y1][c.x1][r], c.fx, c.fy);
        }
      }
    }
  }

  // Orientation sums, still under the lock.
  const size_t plane = static_cast<size_t>(n) * n;
  std::unique_ptr<int32_t[]> sums(new (std::nothrow) int32_t[plane]);
  if (!sums) return SliceResult::kSliceOnly;
  if (!main_axis) {
    // AddValues accumulates, so the sums must start at zero; the other branch assigns every entry
    // and needs no fill.
    std::fill(sums.get(), sums.get() + plane, 0);
    for (int z = 0; z < n; ++z) AddValues(sums.get(), v[z][0], static_cast<int64_t>(plane));
  } else {
    for (int z = 0; z < n; ++z) {
      for (int y = 0; y < n; ++y) sums[static_cast<size_t>(z) * n + y] = SumValues(v[z][y], n);
    }
  }
  lock.Release();

  NormaliseVolume(sums.get(), static_cast<int64_t>(plane));

  // A sum normalised to 256 (the range of sums a power of two) would step
  // past the last palette index and wrap to a dark grey; it is held at 255,
  // the brightest grey, as the sums next to it are.
  const int32_t fo = (1 << 20) / (255 - threshold);
  orientation->Reset(n, n);
  if (orientation->width != n || orientation->height != n) return SliceResult::kSliceOnly;
  for (int r = 0; r < n; ++r) {
    uint8_t* px = orientation->bgr.data() + static_cast<size_t>(r) * n * 3;
    for (int c = 0; c < n; ++c) {
      // With T = 55, fo is 5242: a sum of 155 leaves 100 and gives index 127, and sums up to T
      // give 0.
      const int32_t s = std::max(sums[static_cast<size_t>(r) * n + c] - threshold, 0);
      const int32_t index = std::min((s * fo) >> 12, 255);
      const uint8_t g = gamma[index];
      px[3 * c] = px[3 * c + 1] = px[3 * c + 2] = g;
    }
  }
  // Drawn after the greys, which would otherwise cover the trace.
  for (const SliceColumn& c : columns) {
    if (c.valid) orientation->SetPixel(c.x0, c.y0, kGreen);
  }
  return SliceResult::kBoth;
}

}  // namespace varnock
