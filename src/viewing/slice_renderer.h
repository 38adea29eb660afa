// The slice renderer: a plane cut through the published volume at a free angle
// and offset (8-bit indices, with a palette that carries threshold and gamma)
// and the orientation picture (the volume summed along the slice's vertical
// axis, 24-bit grey, with the slice's trace in green).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image.h"

namespace varnock {

// One column of the slice: the four voxels around the sample point and the
// interpolation weights (0..1023). In normal mode x and y index the volume's
// x and y; in main axis mode x indexes the volume's y and y the plane z.
struct SliceColumn {
  bool valid = false;
  int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  int32_t fx = 0, fy = 0;
};

// The n column entries for offset (voxels) and angle (degrees).
std::vector<SliceColumn> BuildSliceColumns(int n, int offset, int angle_deg);

// The slice palette for threshold T (0..254) over the gamma table G:
// entries below T black, the rest spreading G over T..255 (0x00RRGGBB).
void BuildSlicePalette(int threshold, const uint8_t* gamma_table, uint32_t palette[256]);

enum class SliceResult {
  kNoVolume,   // nothing drawn, both pictures unchanged
  kSliceOnly,  // slice drawn; the orientation sums could not be allocated
  kBoth,
};

// Draws both pictures, N x N each, from the published volume using the
// current slice threshold and gamma (SetSliceThreshold, SetSliceGamma).
// offset: the offset bar's position in voxels; angle_deg: the angle bar's
// position in degrees; main_axis: the "Main axis mode" box. Holds the volume
// lock (polling every 5 ms) from its first read of the volume until the
// orientation sums are built. Runs on the caller's thread.
SliceResult RenderSlice(Indexed8Image* slice, Rgb24Image* orientation, int offset, int angle_deg,
                        bool main_axis);

}  // namespace varnock
