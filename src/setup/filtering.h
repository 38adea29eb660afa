// The filtering step of filtered backprojection: every working image is
// resampled onto a power-of-two grid, windowed, transformed by the 2-D
// fixed-point FFT, multiplied by the separable u/v frequency response,
// transformed back, resampled onto the image grid and written back in place;
// finally the working images are normalised to filter_norm_level.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/image.h"
#include "setup/engine_data.h"

namespace varnock {

// The power-of-two grid of one image axis of `size` pixels.
struct FilterGridAxis {
  int log2n = 1;  // smallest log2n >= 1 with 2^log2n >= size
  int n = 2;      // 2^log2n
  int step = 0;   // image pixels per grid sample, 8.8 fixed point: size * 256 / n
  int back = 0;   // grid samples per image pixel, 8.8 fixed point: n * 256 / size
};
// size from 1 to 4096 (anything else gives step and back 0).
FilterGridAxis ComputeFilterGridAxis(int size);

// Filters every projection of the loaded set on thread_count worker threads
// (worker i takes the projections i, i + T, i + 2T, ...), reporting progress
// on the status line every 5 ms, then normalises the working images, all with
// one common factor or each by itself (filter_norm_individual).
// Each worker polls the stop flag after each projection; a stopped run leaves
// the remaining projections pre-filtered only and still normalises them all.
// The set's filtering_complete tells whether every projection was filtered.
// Returns 0 when the filtering ran (also when stopped) and 1 when it could not
// start: projections larger than 4096 pixels (or an empty size), no memory, or
// a worker thread that could not be created. On 1 the working images are
// untouched.
[[nodiscard]] int FilterProjections(int thread_count);

// Scales count int16 values in place so that the largest magnitude M ends at
// or slightly below level: k = level * 1024 / M, v := (v * k) >> 10. Nothing
// changes when every value is 0.
void NormalizeSamples(int16_t* values, int64_t count, int level);

// The pre-filter and filter of one setup for single images outside the
// loaded set (the live-tuning preview tries other settings on copies of the
// originals): the same tables and integer steps as FilterProjections, so an
// image comes out as a load with these settings makes it before the
// normalisation. One per thread.
class ProjectionFilter {
 public:
  ProjectionFilter();
  ~ProjectionFilter();
  ProjectionFilter(const ProjectionFilter&) = delete;
  ProjectionFilter& operator=(const ProjectionFilter&) = delete;

  // For images of width x height (1..4096) with the pre-filter and filter
  // settings of `setup`; false when the size is out of range or the memory
  // cannot be had.
  bool Init(const BackprojectionSetup& setup, int width, int height);
  // Pre-filters the 8-bit `original` into `image` and filters it in place.
  void Run(const uint8_t* original, int16_t* image) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// The normalisation of filtered images, as FilterProjections ends: each
// image by itself with NormalizeSamples, or all with one factor: the largest
// magnitude over all of them (FilteredMagnitude of each), then
// ScaleSamplesInPlace (setup/filter_scale.h) with CommonNormalizationFactor
// (1024, no change, when every value is 0).
int32_t FilteredMagnitude(const int16_t* values, int64_t count);
int32_t CommonNormalizationFactor(int level, int32_t magnitude);

// Draws the first halves of the u (lime) and the v (red) frequency responses
// of the current setup and projection size into image, which keeps its width
// and height (93 x 93 by design) and is cleared to black first. A response of
// 1024 reaches the top row. An axis whose grid has fewer than 4 samples is
// not drawn.
void DrawFilterResponse(Rgb24Image& image);

// Test hook point (core/test_hooks.h). Index: the worker number; fires: that
// worker's thread "cannot be created", as when the system refuses a thread.
constexpr char kFilterWorkerThreadHook[] = "filter.worker_thread";

}  // namespace varnock
