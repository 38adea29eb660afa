// The filtering step of filtered backprojection: every working image is
// resampled onto a power-of-two grid, windowed, transformed by the 2-D
// fixed-point FFT, multiplied by the separable u/v frequency response,
// transformed back, resampled onto the image grid and written back in place;
// finally the working images are normalised to filter_norm_level.
#pragma once

#include <cstdint>

#include "platform/image.h"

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
// Returns 0 when the filtering ran (also when stopped) and 1 when it could not
// start: projections larger than 4096 pixels (or an empty size), no memory, or
// a worker thread that could not be created. On 1 the working images are
// untouched.
[[nodiscard]] int FilterProjections(int thread_count);

// Scales count int16 values in place so that the largest magnitude M ends at
// or slightly below level: k = level * 1024 / M, v := (v * k) >> 10. Nothing
// changes when every value is 0.
void NormalizeSamples(int16_t* values, int64_t count, int level);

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
