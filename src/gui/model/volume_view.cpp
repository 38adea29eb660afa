/*
 * Turns the published voxel volume into grey pictures, picked voxels and readout texts.
 * VolumeReadLock fills a VolumeSamples with pointers that last as long as the lock; SampleSlice
 * and RenderOrthoPlane then fetch a display value and its value in units for each pixel they draw
 * and pass both to GreyOf. GreyOf needs a GreyMap that BuildGreyMap has filled. Picking goes
 * through the same SlicePointAt as drawing, so the voxel read out belongs to the pixel shown.
 * OrthoViews keeps the one point its planes share and moves it with the mapping RenderOrthoPlane
 * draws by.
 */
#include "gui/model/volume_view.h"

#include <algorithm>
#include <cmath>

#include "engine/fdk_job.h"
#include "engine/volume.h"
#include "platform/numeric.h"
#include "platform/text_format.h"
#include "setup/slice_state.h"
#include "viewing/slice_renderer.h"

namespace varnock {

namespace {

// Widening z first carries the whole product in size_t: n = 1300 gives 2,197,000,000 voxels, more
// than a 32-bit int holds. Indices are not checked, so callers clamp or test them first.
size_t IndexOf(int n, int x, int y, int z) {
  return (static_cast<size_t>(z) * n + y) * n + x;
}

}  // namespace

double VolumeSamples::Value(int x, int y, int z) const {
  const size_t i = IndexOf(n, x, y, z);
  if (real != nullptr) return real[i];
  return UnitsOfDisplay(display[i]);
}

double VolumeSamples::UnitsOfDisplay(double d) const {
  if (!scaled) return d;
  // With lo 0 and hi 0.5, display value 128 becomes 0.25. The cast makes the subtraction run in
  // double.
  return lo + d * (static_cast<double>(hi) - lo) / 256.0;
}

double VolumeSamples::DisplayOfUnits(double v) const {
  if (!Attenuation()) return v;
  const double range = static_cast<double>(hi) - lo;
  // A flat range gives 0 instead of a division by zero.
  return range > 0.0 ? (v - lo) * 256.0 / range : 0.0;
}

// The guard is the first member, so the volume is locked before the pointers are taken and
// released only after samples_ is gone. Copies of Samples() must not outlive this object.
VolumeReadLock::VolumeReadLock(bool fdk_method)
    : lock_(5, VolumeLockGuard::kAlways, VolumeLockGuard::kReadOnly) {
  const VoxelVolume& volume = Volume();
  // Leaving n at 0 is the signal for no volume, which the drawing functions test before they touch
  // the null pointers.
  if (volume.size <= 0 || !volume.data) return;
  samples_.n = volume.size;
  samples_.display = volume.data.get();
  const RealVolume& real = PublishedRealVolume();
  const size_t count = static_cast<size_t>(volume.size) * volume.size * volume.size;
  // Both the edge and the element count must match, since the float values are read with the
  // display volume's indices. Otherwise an FDK volume can still use lo..hi, provided that range is
  // not empty.
  if (real.size == volume.size && real.values.size() == count) {
    samples_.real = real.values.data();
    samples_.lo = real.lo;
    samples_.hi = real.hi;
  } else if (fdk_method && real.lo < real.hi) {
    samples_.scaled = true;
    samples_.lo = real.lo;
    samples_.hi = real.hi;
  }
}

WindowLevel FullRangeWindow(double low, double high) {
  WindowLevel window;
  window.on = true;
  // An empty or reversed range gets width 1, because GreyOf divides by the width.
  window.width = high > low ? high - low : 1.0;
  window.level = (low + high) / 2.0;
  return window;
}

// The new window is computed from the one at the start of the drag, so dx and dy are total
// distances, not steps since the last move.
WindowLevel DragWindowLevel(const WindowLevel& start, double dx, double dy, double range) {
  const double per_pixel = (range > 0.0 && std::isfinite(range) ? range : 256.0) / 256.0;
  WindowLevel window = start;
  // With range 256 a pixel is one unit and the smallest width 0.0625: dragging 300 pixels left
  // from width 256 would give -44 and stops there.
  window.width = std::max(start.width + dx * per_pixel, per_pixel / 16.0);
  window.level = start.level + dy * per_pixel;
  return window;
}

void BuildGreyMap(int threshold, double gamma, const WindowLevel& window, GreyMap* map) {
  map->window = window;
  map->threshold = std::clamp(threshold, 0, 254);
  // The gamma table must come first, as the palette is built from it.
  BuildGammaTable(gamma, map->gamma);
  BuildSlicePalette(map->threshold, map->gamma, map->palette);
}

uint8_t GreyOf(const GreyMap& map, double d, double v) {
  // Display value 256 shares entry 255, and a value that is not finite takes entry 0, since
  // converting it to int would be undefined.
  const int index = std::isfinite(d) ? static_cast<int>(std::clamp(d, 0.0, 255.0)) : 0;
  if (!map.window.on) return static_cast<uint8_t>(map.palette[index] & 0xFF);
  // The threshold compares display values even while the window works in units.
  if (index < map.threshold) return 0;
  // Positive infinity shows as the brightest entry; negative infinity and NaN show black.
  if (!std::isfinite(v)) return v > 0.0 ? map.gamma[255] : 0;
  const double bottom = map.window.level - map.window.width / 2.0;
  // Width 256 at level 128 puts the bottom at 0, so v = 64 gives t = 0.25 and gamma entry 64 after
  // rounding.
  const double t = std::clamp((v - bottom) / map.window.width, 0.0, 1.0);
  return map.gamma[static_cast<int>(t * 255.0 + 0.5)];
}

// Measures the column from the picture's middle, turns it with the offset about the volume's
// middle and leaves the row unturned. For n = 4, angle 0 and offset 0, the centre of column 1 has
// u = -0.5 and lands at a = 1.5, b = 2.
VolumePoint SlicePointAt(const SliceGeometry& slice, ViewPoint image) {
  const double beta = slice.angle_deg * kPi / 180.0;
  const double sn = std::sin(beta), cs = std::cos(beta);
  const int n = slice.n;
  const double u = image.x - 0.5 - (n - 1) * 0.5;
  const double row = image.y - 0.5;
  const double a = slice.offset * sn + u * cs + n / 2.0;
  const double b = slice.offset * cs - u * sn + n / 2.0;
  // In main axis mode the rows run along x and the slice turns in the y-z plane; otherwise rows
  // run along z.
  if (slice.main_axis) return {row, a, b};
  return {a, b, row};
}

std::optional<VoxelIndex> NearestVoxel(VolumePoint point, int n) {
  // Halfway between two voxels counts as the lower one: at angle 0 column i
  // shows the mean of voxels i and i + 1 and reads as voxel i.
  const double x = std::ceil(point.x - 0.5), y = std::ceil(point.y - 0.5),
               z = std::ceil(point.z - 0.5);
  // The test is made on doubles, before the conversion to int. Coordinate 1.5 gives voxel 1 and
  // 1.6 gives 2, while -0.5 gives -1 and is refused.
  if (x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n) return std::nullopt;
  return VoxelIndex{static_cast<int>(x), static_cast<int>(y), static_cast<int>(z)};
}

// Gives nothing when the pointer is off the picture, or when the turned slice leaves the volume at
// that pixel, as it can near the sides.
std::optional<VoxelIndex> PickSliceVoxel(const SliceGeometry& slice, const ViewTransform& view,
                                         ViewPoint at) {
  const std::optional<PixelIndex> pixel = view.PixelAt(at);
  if (!pixel) return std::nullopt;
  // The pixel's centre is the point the picture shows for the whole pixel.
  return NearestVoxel(SlicePointAt(slice, {pixel->x + 0.5, pixel->y + 0.5}), slice.n);
}

namespace {

// Trilinear samples of the display values and of the units at point p (voxel
// index space); false outside the volume.
bool Trilinear(const VolumeSamples& v, const VolumePoint& p, double* d, double* units) {
  const int n = v.n;
  const double last = n - 1;
  // Written as a negated "inside" test so that NaN coordinates fail it as well.
  if (!(p.x >= 0.0 && p.y >= 0.0 && p.z >= 0.0 && p.x <= last && p.y <= last && p.z <= last)) {
    return false;
  }
  // The lower corner stops at n - 2 so that the last voxel is still reached: for n = 4, p.x = 3
  // gives x0 = 2 and fx = 1. With n = 1 both corners are voxel 0.
  const int x0 = std::min(static_cast<int>(p.x), n - 2 < 0 ? 0 : n - 2);
  const int y0 = std::min(static_cast<int>(p.y), n - 2 < 0 ? 0 : n - 2);
  const int z0 = std::min(static_cast<int>(p.z), n - 2 < 0 ? 0 : n - 2);
  const int x1 = std::min(x0 + 1, n - 1), y1 = std::min(y0 + 1, n - 1),
            z1 = std::min(z0 + 1, n - 1);
  const double fx = p.x - x0, fy = p.y - y0, fz = p.z - z0;
  // Blends along x, then y, then z; taking the voxel reader as a parameter lets both arrays share
  // the same weights.
  auto blend = [&](auto at) {
    const double c00 = at(x0, y0, z0) * (1 - fx) + at(x1, y0, z0) * fx;
    const double c10 = at(x0, y1, z0) * (1 - fx) + at(x1, y1, z0) * fx;
    const double c01 = at(x0, y0, z1) * (1 - fx) + at(x1, y0, z1) * fx;
    const double c11 = at(x0, y1, z1) * (1 - fx) + at(x1, y1, z1) * fx;
    return (c00 * (1 - fy) + c10 * fy) * (1 - fz) + (c01 * (1 - fy) + c11 * fy) * fz;
  };
  *d = blend([&](int x, int y, int z) -> double { return v.display[IndexOf(n, x, y, z)]; });
  // Real values are blended themselves. Without them, converting the blended display value is
  // enough, because the conversion is linear.
  if (v.real != nullptr) {
    *units = blend([&](int x, int y, int z) -> double { return v.real[IndexOf(n, x, y, z)]; });
  } else {
    *units = v.UnitsOfDisplay(*d);
  }
  return true;
}

}  // namespace

void SampleSlice(const VolumeSamples& volume, const SliceGeometry& slice, const SampleGrid& grid,
                 const GreyMap& map, GreyPicture* out) {
  out->width = std::max(grid.width, 0);
  out->height = std::max(grid.height, 0);
  out->grey.assign(static_cast<size_t>(out->width) * out->height, 0);
  // A slice made for another edge length leaves the picture black at its requested size.
  if (volume.n <= 0 || volume.n != slice.n) return;
  // Rows are planes: the first and the last row's outer halves show their
  // plane rather than black.
  const double row_low = 0.5, row_high = slice.n - 0.5;
  for (int j = 0; j < out->height; ++j) {
    // At step 0.5 from y0 = 0 the first sample falls at 0.25 and is moved to 0.5, the centre of
    // row 0; unclamped it would lie at -0.25, outside the volume.
    const double py = std::clamp(grid.y0 + (j + 0.5) * grid.step, row_low, row_high);
    uint8_t* row = out->grey.data() + static_cast<size_t>(j) * out->width;
    for (int i = 0; i < out->width; ++i) {
      const double px = grid.x0 + (i + 0.5) * grid.step;
      double d = 0.0, units = 0.0;
      if (Trilinear(volume, SlicePointAt(slice, {px, py}), &d, &units)) {
        row[i] = GreyOf(map, d, units);
      }
    }
  }
}

// The two picture axes replace two coordinates and the plane's own one is kept: point (5, 6, 7)
// with coronal pixel (1, 2) gives (1, 6, 2). OrthoPixelOf must stay its counterpart.
VoxelIndex OrthoVoxelAt(OrthoPlane plane, VoxelIndex point, PixelIndex pixel) {
  switch (plane) {
    case OrthoPlane::kAxial:
      return {pixel.x, pixel.y, point.z};
    case OrthoPlane::kCoronal:
      return {pixel.x, point.y, pixel.y};
    case OrthoPlane::kSagittal:
      break;
  }
  return {point.x, pixel.x, pixel.y};
}

PixelIndex OrthoPixelOf(OrthoPlane plane, VoxelIndex point) {
  switch (plane) {
    case OrthoPlane::kAxial:
      return {point.x, point.y};
    case OrthoPlane::kCoronal:
      return {point.x, point.z};
    case OrthoPlane::kSagittal:
      break;
  }
  return {point.y, point.z};
}

void RenderOrthoPlane(const VolumeSamples& volume, OrthoPlane plane, VoxelIndex point,
                      const GreyMap& map, GreyPicture* out) {
  const int n = std::max(volume.n, 0);
  out->width = n;
  out->height = n;
  out->grey.assign(static_cast<size_t>(n) * n, 0);
  if (n == 0) return;
  // The caller's point may lie outside this volume, and IndexOf would then read beyond the array.
  point.x = std::clamp(point.x, 0, n - 1);
  point.y = std::clamp(point.y, 0, n - 1);
  point.z = std::clamp(point.z, 0, n - 1);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const VoxelIndex v = OrthoVoxelAt(plane, point, {i, j});
      const size_t at = IndexOf(n, v.x, v.y, v.z);
      const double d = volume.display[at];
      const double units = volume.real != nullptr ? volume.real[at] : volume.UnitsOfDisplay(d);
      out->grey[static_cast<size_t>(j) * n + i] = GreyOf(map, d, units);
    }
  }
}

void OrthoViews::SetSize(int n) {
  n = std::max(n, 0);
  // A new volume with the same edge keeps the chosen point.
  if (n == n_) return;
  n_ = n;
  point_ = {n / 2, n / 2, n / 2};
}

// The clicked plane's own index stays, so that picture keeps its content while the other two
// planes may move.
void OrthoViews::ClickAt(OrthoPlane plane, PixelIndex pixel) {
  if (n_ <= 0) return;
  pixel.x = std::clamp(pixel.x, 0, n_ - 1);
  pixel.y = std::clamp(pixel.y, 0, n_ - 1);
  point_ = OrthoVoxelAt(plane, point_, pixel);
}

void OrthoViews::Step(OrthoPlane plane, int steps) {
  if (n_ <= 0) return;
  int* axis = plane == OrthoPlane::kAxial     ? &point_.z
              : plane == OrthoPlane::kCoronal ? &point_.y
                                              : &point_.x;
  *axis = std::clamp(*axis + steps, 0, n_ - 1);
}

int OrthoViews::PlaneIndex(OrthoPlane plane) const {
  return plane == OrthoPlane::kAxial     ? point_.z
         : plane == OrthoPlane::kCoronal ? point_.y
                                         : point_.x;
}

std::string VoxelReadout(VoxelIndex voxel, double value, bool attenuation) {
  if (attenuation) {
    return StringPrintf("Voxel (%d, %d, %d): %.5g (attenuation)", voxel.x, voxel.y, voxel.z, value);
  }
  // The cast drops any fraction, towards zero.
  return StringPrintf("Voxel (%d, %d, %d): %d", voxel.x, voxel.y, voxel.z, static_cast<int>(value));
}

std::string PixelReadout(PixelIndex pixel, int grey, std::optional<int> filtered) {
  std::string text = StringPrintf("Pixel (%d, %d): grey %d", pixel.x, pixel.y, grey);
  if (filtered) text += StringPrintf(", filtered %d", *filtered);
  return text;
}

std::string OrientationReadout(PixelIndex pixel, bool main_axis, int grey) {
  return StringPrintf("Sum over %s at (%d, %d): grey %d", main_axis ? "x" : "z", pixel.x, pixel.y,
                      grey);
}

}  // namespace varnock
