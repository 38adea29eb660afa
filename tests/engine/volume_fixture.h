// Publishing a test volume the way a processing job does: under the volume lock.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "engine/volume.h"

namespace varnock::testing {

// An n^3 volume with value(x, y, z) at every voxel.
inline void PublishVolume(int n, const std::function<int32_t(int, int, int)>& value) {
  VolumeLockGuard lock(0);
  ASSERT_EQ(ResizeVolume(n), 0);
  VoxelVolume& v = Volume();
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) v.table[z][y][x] = value(x, y, z);
}

inline void UnpublishVolume() {
  VolumeLockGuard lock(0);
  (void)ResizeVolume(0);
}

}  // namespace varnock::testing
