// The preview slice: the plane the slice viewer shows, reconstructed directly
// from the filtered projections without a volume, so that a change of the
// axis shift, the tilt or the filter can be seen at once.
//
// Each slice pixel is a point of the volume (the point the slice renderer
// samples, between voxels); it gets the sums the voxel-driven backprojection
// would give a voxel there: the same perspective per voxel column and
// projection, the same fixed-point walk along the rotation axis, the same
// nearest or linear sampling, the same projections (P and the decimation).
// In normal mode the slice's columns are voxel columns along the rotation
// axis, so a column costs one perspective per projection and the rows are a
// walk, as in the fast voxel kernel (the valid range of the walk found
// exactly beforehand, no bounds tests inside). In main axis mode every pixel
// takes its own perspective.
//
// The work is split into blocks of slice columns, claimed by the workers of
// one worker group; each block is summed in its own order, so the result
// does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "setup/engine_data.h"

namespace varnock {

struct PreviewSliceRequest {
  // The setup whose geometry, sampling and projection choice are used (the
  // values being tuned already in it); proj_screen_size_v is derived anew.
  BackprojectionSetup setup;
  int n = 0;  // the slice's size: the volume's edge, 1..kMaxVolumeSize
  // The slice viewer's offset (voxels), angle (degrees) and main axis mode.
  int offset = 0;
  int angle_deg = 0;
  bool main_axis = false;
  int thread_count = 1;
  // The projections are filtered anew with this request's pre-filter and
  // filter settings (a filter setting being tuned), not the loaded ones.
  bool refilter = false;
  // Normal mode with the straightforward per-sample loop instead of the
  // fast kernel's (the same sums; kept as the oracle of the tests).
  bool reference = false;
};

enum class PreviewResult { kDone, kFailed, kCancelled };

// The slice: n x n pixels, row r at r * n; valid[i] tells whether column i
// lies in the volume (the renderer's columns: the others stay black).
struct PreviewSlice {
  int n = 0;
  std::vector<int32_t> values;
  std::vector<uint8_t> valid;
};

// Transposed copies of the filtered images (one detector column after
// another, as the fast voxel kernel reads them), so that the walk along the
// rotation axis reads neighbouring values. Made once per filtering and kept
// for every preview; about as much memory as the filtered images.
class PreviewProjections {
 public:
  // Transposes every filtered image of `projections` on `threads` workers.
  // kFailed when nothing is loaded or the memory cannot be had, kCancelled
  // when `cancelled` answered true; empty then.
  PreviewResult Prepare(const ProjectionSet& projections, int threads,
                        const std::function<bool()>& cancelled);
  // The same from the originals, pre-filtered and filtered anew with the
  // pre-filter and filter settings of `settings` (as a load with them would
  // make the working images; those are not touched).
  PreviewResult PrepareFiltered(const ProjectionSet& projections,
                                const BackprojectionSetup& settings, int threads,
                                const std::function<bool()>& cancelled);
  void Clear();
  bool Ready() const { return count_ > 0; }
  int count() const { return count_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const int16_t* Image(int index) const { return block_.get() + stride_ * index; }

 private:
  std::unique_ptr<int16_t[]> block_;
  size_t stride_ = 0;
  int count_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Sums of every slice pixel (before normalisation) from the prepared
// projections. kFailed when nothing is prepared, the size is out of range or
// the workers cannot be had; kCancelled when `cancelled` answered true
// (asked once per projection and column block). Runs on the worker group's
// threads and returns when they have ended.
PreviewResult ComputePreviewSlice(const PreviewSliceRequest& request,
                                  const PreviewProjections& projections,
                                  const std::function<bool()>& cancelled, PreviewSlice* out);

// Rescales the valid pixels to 0..256 as a publication rescales the volume
// (NormaliseVolume over those pixels); the pixels of invalid columns become 0.
void NormalisePreviewSlice(PreviewSlice* slice);

// The slice picture's pixel of a normalised value (0..255, as the renderer
// holds its interpolated values).
inline uint8_t PreviewPixel(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace varnock
