// Looking closer at the volume without a window: the slice sampled at any
// zoom agrees with the slice renderer's geometry and values, is sharp at two
// device pixels per picture pixel, window/level maps values (display or
// attenuation) onto grey, the voxel under the mouse is found through the view
// and the slice's orientation, and the three planes stay linked.
#include "gui/model/volume_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/fdk_job.h"
#include "engine/volume.h"
#include "setup/slice_state.h"
#include "tests/support/engine_state_fixture.h"
#include "viewing/slice_renderer.h"

namespace varnock {
namespace {

// An n^3 volume of display values with a smooth pattern in 0..256.
struct TestVolume {
  explicit TestVolume(int n) : n(n), values(static_cast<size_t>(n) * n * n) {
    for (int z = 0; z < n; ++z) {
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) values[Index(x, y, z)] = (x * 3 + y * 5 + z * 7) % 257;
      }
    }
  }
  size_t Index(int x, int y, int z) const { return (static_cast<size_t>(z) * n + y) * n + x; }
  VolumeSamples Samples() const {
    VolumeSamples s;
    s.n = n;
    s.display = values.data();
    return s;
  }
  int n;
  std::vector<int32_t> values;
};

TEST(SliceSampling, SlicePointsAreTheRenderersSamplePoints) {
  struct Case {
    int n, offset, angle;
  } cases[] = {{64, 0, 0}, {64, 7, 33}, {65, -12, -150}, {80, 3, 90}};
  for (const Case& c : cases) {
    const std::vector<SliceColumn> columns = BuildSliceColumns(c.n, c.offset, c.angle);
    for (bool main_axis : {false, true}) {
      const SliceGeometry slice{c.n, c.offset, c.angle, main_axis};
      for (int i = 0; i < c.n; ++i) {
        if (!columns[i].valid) continue;
        const int row = 5;
        const VolumePoint p = SlicePointAt(slice, {i + 0.5, row + 0.5});
        const double a = columns[i].x0 + columns[i].fx / 1024.0;
        const double b = columns[i].y0 + columns[i].fy / 1024.0;
        const VolumePoint want = main_axis ? VolumePoint{row, a, b} : VolumePoint{a, b, row};
        ASSERT_NEAR(p.x, want.x, 1.0 / 1024) << c.n << " " << c.angle << " column " << i;
        ASSERT_NEAR(p.y, want.y, 1.0 / 1024) << c.n << " " << c.angle << " column " << i;
        ASSERT_NEAR(p.z, want.z, 1.0 / 1024);
      }
    }
  }
}

TEST(SliceSampling, AtOnePixelPerPixelTheGreysAreTheSlicePicturesGreys) {
  const TestVolume volume(32);
  GreyMap map;
  BuildGreyMap(0, 1.0, WindowLevel{}, &map);
  ViewTransform view;
  view.SetPicture(32, 32);
  view.SetViewport(32, 32);
  for (bool main_axis : {false, true}) {
    const SliceGeometry slice{32, 3, 20, main_axis};
    GreyPicture picture;
    SampleSlice(volume.Samples(), slice, view.SampleGridFor(1.0), map, &picture);
    ASSERT_EQ(picture.width, 32);
    const std::vector<SliceColumn> columns = BuildSliceColumns(32, 3, 20);
    for (int r = 0; r < 32; ++r) {
      for (int i = 0; i < 32; ++i) {
        const SliceColumn& c = columns[i];
        if (!c.valid) continue;
        // The renderer's fixed-point bilinear sample, as its palette shows it.
        auto at = [&](int a, int b) {
          return main_axis ? volume.values[volume.Index(r, a, b)]
                           : volume.values[volume.Index(a, b, r)];
        };
        const int64_t top =
            int64_t{at(c.x0, c.y0)} * (1023 - c.fx) + int64_t{at(c.x1, c.y0)} * c.fx;
        const int64_t bottom =
            int64_t{at(c.x0, c.y1)} * (1023 - c.fx) + int64_t{at(c.x1, c.y1)} * c.fx;
        const int index = static_cast<int>((top * (1023 - c.fy) + bottom * c.fy) >> 20);
        const int want = static_cast<int>(map.palette[index] & 0xFF);
        const int got = picture.grey[static_cast<size_t>(r) * 32 + i];
        // The renderer truncates its 10-bit weights; the sampler does not.
        ASSERT_NEAR(got, want, 3) << "row " << r << " column " << i;
      }
    }
  }
}

TEST(SliceSampling, AFittedSliceAtTwoDevicePixelsHasNoDoubledPixels) {
  // A volume whose values change along x and z everywhere.
  const int n = 16;
  std::vector<int32_t> values(static_cast<size_t>(n) * n * n);
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) values[(static_cast<size_t>(z) * n + y) * n + x] = x * 8 + z * 7;
    }
  }
  VolumeSamples samples;
  samples.n = n;
  samples.display = values.data();
  GreyMap map;
  BuildGreyMap(0, 1.0, WindowLevel{}, &map);
  ViewTransform view;
  view.SetPicture(n, n);
  view.SetViewport(n, n);
  view.SetFit(true);
  GreyPicture picture;
  SampleSlice(samples, {n, 0, 0, false}, view.SampleGridFor(2.0), map, &picture);
  ASSERT_EQ(picture.width, 2 * n);
  ASSERT_EQ(picture.height, 2 * n);
  int doubled = 0;
  for (int j = 0; j + 1 < picture.height; j += 2) {
    for (int i = 0; i + 1 < picture.width - 2; i += 2) {  // the last column lies outside
      const uint8_t* row0 = &picture.grey[static_cast<size_t>(j) * picture.width + i];
      const uint8_t* row1 = row0 + picture.width;
      if (row0[0] == row0[1] && row0[0] == row1[0] && row0[0] == row1[1]) ++doubled;
    }
  }
  EXPECT_EQ(doubled, 0);
}

TEST(WindowLevelMapping, ValuesFromTheWindowsBottomToItsTopSpanTheGreys) {
  GreyMap map;
  BuildGreyMap(0, 1.0, WindowLevel{true, 100.0, 150.0}, &map);
  struct Case {
    double value;
    int grey;
  } cases[] = {{50.0, 0}, {100.0, 0}, {150.0, 128}, {200.0, 255}, {250.0, 255}, {125.0, 64}};
  for (const Case& c : cases) {
    EXPECT_EQ(GreyOf(map, c.value, c.value), c.grey) << c.value;
  }
  // Gamma bends the window's ramp; the threshold still blacks out low
  // display values.
  BuildGreyMap(120, 2.0, WindowLevel{true, 100.0, 150.0}, &map);
  EXPECT_EQ(GreyOf(map, 150.0, 150.0), map.gamma[128]);
  EXPECT_GT(map.gamma[128], 128);
  EXPECT_EQ(GreyOf(map, 119.0, 200.0), 0);
  // Off: the slice palette decides.
  BuildGreyMap(0, 1.0, WindowLevel{}, &map);
  EXPECT_EQ(GreyOf(map, 255.0, -7.0), 254);
  EXPECT_EQ(GreyOf(map, 256.0, 256.0), 254);
}

TEST(WindowLevelMapping, AttenuationUnitsAndDragging) {
  VolumeSamples samples;
  samples.scaled = true;
  samples.lo = -0.5f;
  samples.hi = 1.5f;
  EXPECT_TRUE(samples.Attenuation());
  EXPECT_DOUBLE_EQ(samples.UnitsOfDisplay(128.0), 0.5);
  EXPECT_DOUBLE_EQ(samples.DisplayOfUnits(0.5), 128.0);
  EXPECT_DOUBLE_EQ(samples.UnitsHigh(), 1.5);
  const WindowLevel full = FullRangeWindow(samples.UnitsLow(), samples.UnitsHigh());
  EXPECT_TRUE(full.on);
  EXPECT_DOUBLE_EQ(full.width, 2.0);
  EXPECT_DOUBLE_EQ(full.level, 0.5);
  // 256 pixels to the right double a window of the whole range; 128 up
  // lower the level by half the range.
  WindowLevel dragged = DragWindowLevel(full, 256.0, -128.0, 2.0);
  EXPECT_DOUBLE_EQ(dragged.width, 4.0);
  EXPECT_DOUBLE_EQ(dragged.level, -0.5);
  dragged = DragWindowLevel(full, -10000.0, 0.0, 2.0);
  EXPECT_GT(dragged.width, 0.0);
  // A float volume's values are read as they are.
  const std::vector<float> real = {0.25f};
  const std::vector<int32_t> display = {64};
  VolumeSamples one;
  one.n = 1;
  one.real = real.data();
  one.display = display.data();
  EXPECT_DOUBLE_EQ(one.Value(0, 0, 0), 0.25);
}

class PublishedVolumeValues : public testing::EngineStateTest {
 protected:
  void Publish(int n, int32_t value) {
    VolumeLockGuard lock(0);
    ASSERT_EQ(ResizeVolume(n), 0);
    std::fill_n(Volume().data.get(), static_cast<size_t>(n) * n * n, value);
  }
};

TEST_F(PublishedVolumeValues, DisplayValuesOrAttenuationAsTheMethodPublishedThem) {
  {
    const VolumeReadLock lock(false);
    EXPECT_EQ(lock.Samples().n, 0);  // no volume yet
  }
  Publish(4, 64);
  {
    const VolumeReadLock lock(false);
    EXPECT_EQ(lock.Samples().n, 4);
    EXPECT_FALSE(lock.Samples().Attenuation());
    EXPECT_DOUBLE_EQ(lock.Samples().Value(1, 2, 3), 64.0);
  }
  // While the FDK method runs, its display values stand for lo..hi.
  {
    VolumeLockGuard lock(0);
    PublishedRealVolume().lo = -1.0f;
    PublishedRealVolume().hi = 3.0f;
  }
  {
    const VolumeReadLock lock(true);
    EXPECT_TRUE(lock.Samples().Attenuation());
    EXPECT_DOUBLE_EQ(lock.Samples().Value(1, 2, 3), 0.0);  // -1 + 64 * 4 / 256
  }
  {
    const VolumeReadLock lock(false);  // another method: display values
    EXPECT_FALSE(lock.Samples().Attenuation());
  }
  // At its end the float volume itself.
  {
    VolumeLockGuard lock(0);
    RealVolume& real = PublishedRealVolume();
    real.size = 4;
    real.values.assign(64, 0.5f);
    real.values[(3 * 4 + 2) * 4 + 1] = 2.25f;
  }
  const VolumeReadLock lock(true);
  EXPECT_DOUBLE_EQ(lock.Samples().Value(1, 2, 3), 2.25);
  EXPECT_DOUBLE_EQ(lock.Samples().Value(0, 0, 0), 0.5);
}

TEST(Picking, TheVoxelUnderTheMouseThroughZoomAndOrientation) {
  const int n = 64;
  ViewTransform view;
  view.SetPicture(n, n);
  view.SetViewport(n, n);
  view.ZoomAt(4.0, {0.0, 0.0});
  view.PanBy(-40.0, -80.0);  // image (10, 20) at the widget's corner
  struct Case {
    SliceGeometry slice;
    ViewPoint at;
    VoxelIndex voxel;
  } cases[] = {
      // angle 0: column i shows x = i (halfway to i + 1), y = n / 2, row = z
      {{n, 0, 0, false}, {1.0, 1.0}, {10, 32, 20}},
      {{n, 5, 0, false}, {9.0, 5.0}, {12, 37, 21}},
      // main axis: rows run along x, columns along y, the offset along z
      {{n, 5, 0, true}, {9.0, 5.0}, {21, 12, 37}},
      // 90 degrees: columns run against y, the offset along x
      {{n, 0, 90, false}, {1.0, 1.0}, {32, 53, 20}},
  };
  for (const Case& c : cases) {
    const std::optional<VoxelIndex> voxel = PickSliceVoxel(c.slice, view, c.at);
    ASSERT_TRUE(voxel.has_value());
    EXPECT_EQ(*voxel, c.voxel) << c.slice.angle_deg << " " << c.slice.main_axis;
  }
  // Off the picture, or outside the volume (an offset beyond its edge).
  EXPECT_FALSE(PickSliceVoxel({n, 0, 0, false}, ViewTransform{}, {-1.0, 0.0}).has_value());
  view.Reset();
  EXPECT_FALSE(PickSliceVoxel({n, 40, 0, false}, view, {5.0, 5.0}).has_value());
}

TEST(OrthogonalPlanes, ClicksAndStepsMoveTheSharedPoint) {
  OrthoViews views;
  views.SetSize(32);
  EXPECT_EQ(views.Point(), (VoxelIndex{16, 16, 16}));
  views.ClickAt(OrthoPlane::kAxial, {3, 4});
  EXPECT_EQ(views.Point(), (VoxelIndex{3, 4, 16}));
  views.ClickAt(OrthoPlane::kCoronal, {7, 9});
  EXPECT_EQ(views.Point(), (VoxelIndex{7, 4, 9}));
  views.ClickAt(OrthoPlane::kSagittal, {11, 40});  // clamped to the volume
  EXPECT_EQ(views.Point(), (VoxelIndex{7, 11, 31}));
  views.Step(OrthoPlane::kAxial, -5);
  views.Step(OrthoPlane::kSagittal, 100);
  EXPECT_EQ(views.Point(), (VoxelIndex{31, 11, 26}));
  EXPECT_EQ(views.PlaneIndex(OrthoPlane::kCoronal), 11);
  views.SetSize(32);  // the same size keeps the point
  EXPECT_EQ(views.Point(), (VoxelIndex{31, 11, 26}));
  // Each plane's picture shows the point where its cross-hair is.
  for (OrthoPlane plane : {OrthoPlane::kAxial, OrthoPlane::kCoronal, OrthoPlane::kSagittal}) {
    EXPECT_EQ(OrthoVoxelAt(plane, views.Point(), OrthoPixelOf(plane, views.Point())),
              views.Point());
  }
}

TEST(OrthogonalPlanes, APlanesPictureShowsItsVoxels) {
  const TestVolume volume(8);
  GreyMap map;
  BuildGreyMap(0, 1.0, WindowLevel{true, 256.0, 128.0}, &map);
  const VoxelIndex point{2, 5, 6};
  for (OrthoPlane plane : {OrthoPlane::kAxial, OrthoPlane::kCoronal, OrthoPlane::kSagittal}) {
    GreyPicture picture;
    RenderOrthoPlane(volume.Samples(), plane, point, map, &picture);
    ASSERT_EQ(picture.width, 8);
    for (int j = 0; j < 8; ++j) {
      for (int i = 0; i < 8; ++i) {
        const VoxelIndex v = OrthoVoxelAt(plane, point, {i, j});
        const double d = volume.values[volume.Index(v.x, v.y, v.z)];
        ASSERT_EQ(picture.grey[static_cast<size_t>(j) * 8 + i], GreyOf(map, d, d));
      }
    }
  }
  EXPECT_EQ(OrthoVoxelAt(OrthoPlane::kCoronal, point, {1, 3}), (VoxelIndex{1, 5, 3}));
  EXPECT_EQ(OrthoVoxelAt(OrthoPlane::kSagittal, point, {1, 3}), (VoxelIndex{2, 1, 3}));
}

TEST(Readout, Texts) {
  EXPECT_EQ(VoxelReadout({1, 2, 3}, 183.0, false), "Voxel (1, 2, 3): 183");
  EXPECT_EQ(VoxelReadout({1, 2, 3}, 0.0123456, true), "Voxel (1, 2, 3): 0.012346 (attenuation)");
  EXPECT_EQ(PixelReadout({4, 5}, 17, std::nullopt), "Pixel (4, 5): grey 17");
  EXPECT_EQ(PixelReadout({4, 5}, 17, -300), "Pixel (4, 5): grey 17, filtered -300");
  EXPECT_EQ(OrientationReadout({4, 5}, false, 120), "Sum over z at (4, 5): grey 120");
  EXPECT_EQ(OrientationReadout({4, 5}, true, 7), "Sum over x at (4, 5): grey 7");
}

}  // namespace
}  // namespace varnock
