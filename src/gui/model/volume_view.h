// Looking closer at the published volume: slice pictures drawn at any zoom
// and at device pixels (sampling the volume itself rather than magnifying the
// N x N slice picture), window/level as an alternative grey mapping beside
// threshold and gamma, the voxel under the mouse, and the three axis-aligned
// planes through one point.
//
// Values: the published int32 volume holds display values 0..256. After the
// FDK method (or with a float volume file) the float volume holds the real
// values (attenuation per unit of proj_voxel_side); while an FDK run
// publishes intermediate volumes, display value d stands for the attenuation
// lo + d * (hi - lo) / 256. "Units" below are attenuation in those cases and
// display values otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/volume.h"
#include "gui/model/view_transform.h"

namespace varnock {

// A read-only view of the published volume, valid while its holder keeps
// the volume lock.
struct VolumeSamples {
  int n = 0;                         // 0: no volume
  const int32_t* display = nullptr;  // n^3 display values, x fastest
  const float* real = nullptr;       // n^3 real values, or null
  // Attenuation units without a float volume: d -> lo + d * (hi - lo) / 256.
  bool scaled = false;
  float lo = 0.0f, hi = 0.0f;

  bool Attenuation() const { return real != nullptr || scaled; }
  // The value of voxel (x, y, z) in units (inside the volume).
  double Value(int x, int y, int z) const;
  // Display value as units, and back (the identity without attenuation).
  double UnitsOfDisplay(double d) const;
  double DisplayOfUnits(double v) const;
  // The range 0..256 of the display scale, in units.
  double UnitsLow() const { return UnitsOfDisplay(0.0); }
  double UnitsHigh() const { return UnitsOfDisplay(256.0); }
};

// Takes the volume lock (polling every 5 ms) and holds it while the object
// lives; Samples() views the published volume (n 0 when there is none).
// fdk_running: the FDK method is the setup's method, so that intermediate
// volumes carry attenuation through lo..hi.
class VolumeReadLock {
 public:
  explicit VolumeReadLock(bool fdk_method);
  VolumeReadLock(const VolumeReadLock&) = delete;
  VolumeReadLock& operator=(const VolumeReadLock&) = delete;
  const VolumeSamples& Samples() const { return samples_; }

 private:
  VolumeLockGuard lock_;
  VolumeSamples samples_;
};

// Window/level: values from level - width / 2 (black) to level + width / 2
// (white), in units. Off: threshold and gamma alone, as the slice palette.
struct WindowLevel {
  bool on = false;
  double width = 256.0;
  double level = 128.0;
};

// The whole range low..high as a window.
WindowLevel FullRangeWindow(double low, double high);
// The window after a right-button drag of (dx, dy) widget pixels from
// `start`: right widens, left narrows; down raises the level, up lowers it
// (both as the field's viewers do), `range` units per 256 pixels. The width
// stays above zero.
WindowLevel DragWindowLevel(const WindowLevel& start, double dx, double dy, double range);

// How values become grey levels.
struct GreyMap {
  WindowLevel window;
  uint32_t palette[256] = {};  // the slice palette: threshold and gamma (off)
  uint8_t gamma[256] = {};     // the slice gamma table (on)
  int threshold = 0;           // display values below it show black (on)
};
// Fills palette and gamma from the slice viewer's threshold and gamma.
void BuildGreyMap(int threshold, double gamma, const WindowLevel& window, GreyMap* map);
// The grey of display value d (0..256) whose value in units is v.
uint8_t GreyOf(const GreyMap& map, double d, double v);

// The main window's slice: n, offset (voxels), angle (degrees), main axis mode.
struct SliceGeometry {
  int n = 0;
  int offset = 0;
  int angle_deg = 0;
  bool main_axis = false;
};

// A point in voxel index space (voxel i at coordinate i).
struct VolumePoint {
  double x = 0.0, y = 0.0, z = 0.0;
};
struct VoxelIndex {
  int x = 0, y = 0, z = 0;
  bool operator==(const VoxelIndex&) const = default;
};

// The volume point the slice picture shows at image position (px, py) (pixel
// (i, r) covers i..i+1, r..r+1; its centre shows column i of row r, as the
// slice renderer samples it).
VolumePoint SlicePointAt(const SliceGeometry& slice, ViewPoint image);
// The voxel nearest to a point, when it lies in an n^3 volume.
std::optional<VoxelIndex> NearestVoxel(VolumePoint point, int n);
// The voxel under widget point `at` of a slice picture shown through view.
std::optional<VoxelIndex> PickSliceVoxel(const SliceGeometry& slice, const ViewTransform& view,
                                         ViewPoint at);

// A grey picture of grid.width x grid.height pixels (top row first).
struct GreyPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> grey;
};
// The slice at the grid's sample positions, trilinear between voxels; points
// outside the volume are black.
void SampleSlice(const VolumeSamples& volume, const SliceGeometry& slice, const SampleGrid& grid,
                 const GreyMap& map, GreyPicture* out);

// The three axis-aligned planes: axial z = const (x to the right, y down),
// coronal y = const (x right, z down), sagittal x = const (y right, z down).
enum class OrthoPlane { kAxial = 0, kCoronal = 1, kSagittal = 2 };
// The voxel of plane `plane` through `point` at picture pixel `pixel`.
VoxelIndex OrthoVoxelAt(OrthoPlane plane, VoxelIndex point, PixelIndex pixel);
// Where `point` lies in the picture of `plane`.
PixelIndex OrthoPixelOf(OrthoPlane plane, VoxelIndex point);
// The plane's n x n picture through `point`, voxel by voxel.
void RenderOrthoPlane(const VolumeSamples& volume, OrthoPlane plane, VoxelIndex point,
                      const GreyMap& map, GreyPicture* out);

// The three linked planes: one point shared by all, moved by a click in any
// plane or stepped through one plane's axis by the wheel.
class OrthoViews {
 public:
  // A new volume edge: the point moves to the centre when n changes.
  void SetSize(int n);
  int Size() const { return n_; }
  VoxelIndex Point() const { return point_; }
  // A click on pixel of plane: the point takes that voxel's coordinates.
  void ClickAt(OrthoPlane plane, PixelIndex pixel);
  // Steps the plane's own axis (z for axial, y coronal, x sagittal) by steps,
  // within the volume.
  void Step(OrthoPlane plane, int steps);
  // The plane's index along its own axis.
  int PlaneIndex(OrthoPlane plane) const;

 private:
  int n_ = 0;
  VoxelIndex point_;
};

// Texts of the value readout: "Voxel (x, y, z): 183" (display value), with
// attenuation "Voxel (x, y, z): 0.01234 (attenuation)"; the projection
// viewer's "Pixel (x, y): grey 123", with the filtered value
// "Pixel (x, y): grey 123, filtered -456".
std::string VoxelReadout(VoxelIndex voxel, double value, bool attenuation);
std::string PixelReadout(PixelIndex pixel, int grey, std::optional<int> filtered);
// The orientation picture's readout: the voxel column under pixel (column c,
// row r) and the grey shown: "Sum over z at (x, y): grey 120", in main axis
// mode "Sum over x at (y, z): grey 120".
std::string OrientationReadout(PixelIndex pixel, bool main_axis, int grey);

}  // namespace varnock
