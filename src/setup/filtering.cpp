#include "setup/filtering.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "core/worker_group.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/filter_resample.h"
#include "setup/filter_scale.h"
#include "setup/math_custom.h"
#include "setup/prefilter.h"

namespace varnock {
namespace {

// Grid columns (and image columns) transformed together in the column
// passes. A strip of kStrip columns is copied out row by row into a block of
// its own (kStrip complex values a row, 256 bytes, so the block of a 512-row
// grid is 128 KiB and stays in the second-level cache through all stages),
// and every butterfly then runs along whole block rows.
constexpr int kStrip = 32;
static_assert(kStrip <= kMaxResampleStrip);

// The eight tables of one run, built once and only read by the workers.
struct FilterTables {
  int32_t bitrev_u[kMaxFftLength];
  int32_t bitrev_v[kMaxFftLength];
  int32_t twiddles_u[kMaxFftLength];  // n/2 (sine, cosine) pairs
  int32_t twiddles_v[kMaxFftLength];
  int32_t filter_u[kMaxFftLength];
  int32_t filter_v[kMaxFftLength];
  int32_t window_u[kMaxFftLength];
  int32_t window_v[kMaxFftLength];
  // Where the resampling reads: grid columns from image columns (forward),
  // image columns from grid columns and image rows from grid rows (inverse).
  int32_t forward_u_lo[kMaxFftLength], forward_u_hi[kMaxFftLength];
  int32_t forward_u_frac[kMaxFftLength];
  int32_t inverse_u_lo[kMaxProjectionSide], inverse_u_hi[kMaxProjectionSide];
  int32_t inverse_u_frac[kMaxProjectionSide];
  int32_t inverse_v_lo[kMaxProjectionSide], inverse_v_hi[kMaxProjectionSide];
  int32_t inverse_v_frac[kMaxProjectionSide];
};

ResampleTaps MakeTaps(const int32_t* lo, const int32_t* hi, const int32_t* frac, int count) {
  ResampleTaps taps;
  taps.lo = lo;
  taps.hi = hi;
  taps.frac = frac;
  taps.contiguous = true;
  for (int i = 0; i < count; ++i) {
    if (lo[i] != i || frac[i] != 0) taps.contiguous = false;
  }
  return taps;
}

struct FilterWorkerParams {
  int thread_count = 1;  // T, the stride between this worker's projections
  int first = 0;         // the worker's number and first projection
  int32_t done = 0;      // projections finished; written only by the worker
  int log2_v = 1, n_v = 2, log2_u = 1, n_u = 2;
  int step_u = 0, step_v = 0, back_u = 0, back_v = 0;
  const int32_t* bitrev_u = nullptr;
  const int32_t* bitrev_v = nullptr;
  const int32_t* twiddles_u = nullptr;
  const int32_t* twiddles_v = nullptr;
  const int32_t* filter_u = nullptr;
  const int32_t* filter_v = nullptr;
  const int32_t* window_u = nullptr;
  const int32_t* window_v = nullptr;
  FixedComplex* work = nullptr;       // n_u x n_v, row-major, n_u values per grid row
  FixedComplex* scratch_a = nullptr;  // max(n_u, n_v) values
  FixedComplex* strip = nullptr;      // n_v rows of up to kStrip values
  int32_t* blend = nullptr;           // width values
  ResampleTaps forward_u;             // n_u grid columns
  ResampleTaps inverse_u;             // width image columns
  ResampleTaps inverse_v;             // height image rows
  // The projections of the run.
  int16_t* const* images = nullptr;
  int32_t count = 0;
  int width = 0;
  int height = 0;
  // The normalisation's first look at each image, while it is still in the
  // cache: scaled to the level by itself, or its largest magnitude taken
  // into `magnitude` for the common factor.
  bool individual = false;
  int level = 0;
  int32_t magnitude = 0;
};

inline int32_t Narrow(int64_t value) {
  return static_cast<int32_t>(value);
}

// Forward pass over grid rows: bilinear resampling (weights summing to
// 255 per axis), the edge windows, then the row transform.
void ForwardRows(const FilterWorkerParams& w, int16_t* image) {
  const int width = w.width;
  const int height = w.height;
  const int n_u = w.n_u;
  const int n_v = w.n_v;
  FixedComplex* const work = w.work;
  FixedComplex* const scratch_a = w.scratch_a;
  int32_t ypos = 0;
  for (int r = 0; r < n_v; ++r, ypos += w.step_v) {
    const int ya = ypos >> 8;
    const int yb = ya + 1 >= height ? ya : ya + 1;
    const int32_t fy = ypos & 255;
    const int16_t* row_a = image + static_cast<int64_t>(ya) * width;
    const int16_t* row_b = image + static_cast<int64_t>(yb) * width;
    const int32_t window_r = w.window_v[r];
    ResampleForwardRow(row_a, row_b, width, fy, window_r, w.window_u, w.forward_u, n_u, w.blend,
                       scratch_a);
    FixedFft(1, w.log2_u, 1, scratch_a, work + static_cast<int64_t>(r) * n_u, w.bitrev_u,
             w.twiddles_u);
  }
}

// Forward pass over grid columns, a strip at a time: the strip's rows are
// copied into the block in bit-reversed order (the first step of FixedFft),
// transformed down every column at once, multiplied by the separable
// frequency response (u factor first) and copied back.
void ForwardColumns(const FilterWorkerParams& w) {
  const int n_u = w.n_u;
  const int n_v = w.n_v;
  FixedComplex* const work = w.work;
  FixedComplex* const strip = w.strip;
  for (int c0 = 0; c0 < n_u; c0 += kStrip) {
    const int width = std::min(kStrip, n_u - c0);
    for (int k = 0; k < n_v; ++k) {
      std::copy_n(work + static_cast<int64_t>(w.bitrev_v[k]) * n_u + c0, width,
                  strip + static_cast<int64_t>(k) * width);
    }
    FixedFftColumns(1, w.log2_v, strip, width, width, w.twiddles_v);
    ApplyFilterResponse(strip, width, width, n_v, w.filter_u + c0, w.filter_v);
    for (int k = 0; k < n_v; ++k) {
      std::copy_n(strip + static_cast<int64_t>(k) * width, width,
                  work + static_cast<int64_t>(k) * n_u + c0);
    }
  }
}

// Inverse pass over grid rows.
void InverseRows(const FilterWorkerParams& w) {
  const int n_u = w.n_u;
  const int n_v = w.n_v;
  FixedComplex* const work = w.work;
  FixedComplex* const scratch_a = w.scratch_a;
  for (int r = 0; r < n_v; ++r) {
    FixedComplex* row = work + static_cast<int64_t>(r) * n_u;
    std::copy(row, row + n_u, scratch_a);
    FixedFft(-1, w.log2_u, 1, scratch_a, row, w.bitrev_u, w.twiddles_u);
  }
}

// Inverse pass over image columns, a strip of them at a time: each image
// column is resampled from its two neighbouring grid columns into the block
// (rows in bit-reversed order), the block is transformed down every column at
// once, and its real parts are resampled back onto the image rows.
void InverseColumns(const FilterWorkerParams& w, int16_t* image) {
  const int width = w.width;
  const int height = w.height;
  const int n_u = w.n_u;
  const int n_v = w.n_v;
  const FixedComplex* const work = w.work;
  FixedComplex* const strip = w.strip;
  for (int x0 = 0; x0 < width; x0 += kStrip) {
    const int columns = std::min(kStrip, width - x0);
    ResampleTaps taps = w.inverse_u;
    taps.lo += x0;
    taps.hi += x0;
    taps.frac += x0;
    ResampleInverseStrip(work, n_u, w.bitrev_v, n_v, taps, columns, strip);
    FixedFftColumns(-1, w.log2_v, strip, columns, columns, w.twiddles_v);
    ResampleInverseColumns(strip, columns, w.inverse_v, height, image + x0, width);
  }
}

// Filters one working image in place. All shifts are arithmetic; products are
// formed in 64 bits, which matches the 32-bit formulation whenever that does
// not overflow.
void FilterOneProjection(const FilterWorkerParams& w, int16_t* image) {
  ForwardRows(w, image);
  ForwardColumns(w);
  InverseRows(w);
  InverseColumns(w, image);
}

// Largest magnitude of a run of values, 0 to 32768.
int32_t LargestMagnitude(const int16_t* values, int64_t count, int32_t so_far) {
  return std::max(so_far, LargestSampleMagnitude(values, count));
}

int FilterWorker(FilterWorkerParams* w) {
  std::atomic_ref<int32_t> done(w->done);
  const int64_t pixels = static_cast<int64_t>(w->width) * w->height;
  for (int p = w->first; p < w->count; p += w->thread_count) {
    int16_t* image = w->images[p];
    FilterOneProjection(*w, image);
    if (w->individual) {
      NormalizeSamples(image, pixels, w->level);
    } else {
      w->magnitude = LargestMagnitude(image, pixels, w->magnitude);
    }
    done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (StopRequested()) break;
  }
  return 0;
}

int32_t NormalizationFactor(int level, int32_t magnitude) {
  return Narrow(static_cast<int64_t>(level) * 1024 / magnitude);
}

void ScaleSamples(int16_t* values, int64_t count, int32_t k) {
  ScaleSamplesInPlace(values, count, k);
}

int GridLog2(int size) {
  int log2n = 1;
  while ((int64_t{1} << log2n) < size && log2n < 30) ++log2n;
  return log2n;
}

}  // namespace

FilterGridAxis ComputeFilterGridAxis(int size) {
  FilterGridAxis axis;
  axis.log2n = GridLog2(size);
  axis.n = 1 << axis.log2n;
  if (size >= 1 && size <= kMaxProjectionSide) {
    axis.step = size * 256 / axis.n;
    axis.back = axis.n * 256 / size;
  }
  return axis;
}

void NormalizeSamples(int16_t* values, int64_t count, int level) {
  const int32_t magnitude = LargestMagnitude(values, count, 0);
  if (magnitude == 0) return;
  ScaleSamples(values, count, NormalizationFactor(level, magnitude));
}

// The transform, response and window tables of one filter run.
std::unique_ptr<FilterTables> BuildFilterTables(const BackprojectionSetup& setup, int width,
                                                int height, const FilterGridAxis& u,
                                                const FilterGridAxis& v) {
  std::unique_ptr<FilterTables> tables(new (std::nothrow) FilterTables);
  if (!tables) return tables;
  BuildBitReversal(u.log2n, tables->bitrev_u);
  BuildBitReversal(v.log2n, tables->bitrev_v);
  BuildTwiddles(u.log2n, tables->twiddles_u);
  BuildTwiddles(v.log2n, tables->twiddles_v);
  BuildFilterResponse(u.log2n, setup.filter_u_enabled, setup.filter_u_pwr, setup.filter_u_freq,
                      tables->filter_u);
  BuildFilterResponse(v.log2n, setup.filter_v_enabled, setup.filter_v_pwr, setup.filter_v_freq,
                      tables->filter_v);
  BuildEdgeWindow(u.log2n, setup.prefilter_window_mode & 1, setup.prefilter_window_ramp,
                  tables->window_u);
  BuildEdgeWindow(v.log2n, setup.prefilter_window_mode & 2, setup.prefilter_window_ramp,
                  tables->window_v);
  BuildResampleTaps(u.n, width, u.step, tables->forward_u_lo, tables->forward_u_hi,
                    tables->forward_u_frac);
  BuildResampleTaps(width, u.n, u.back, tables->inverse_u_lo, tables->inverse_u_hi,
                    tables->inverse_u_frac);
  BuildResampleTaps(height, v.n, v.back, tables->inverse_v_lo, tables->inverse_v_hi,
                    tables->inverse_v_frac);
  return tables;
}

// Worker i's share of the tables and of the scratch buffers (per_worker
// values each, laid out as the lengths say).
void SetUpFilterWorker(int i, int workers, const FilterGridAxis& u, const FilterGridAxis& v,
                       const FilterTables* tables, FixedComplex* buffers, int64_t per_worker,
                       int64_t scratch_len, const BackprojectionSetup& setup, int width, int height,
                       int16_t* const* images, int32_t count, FilterWorkerParams& w) {
  w.thread_count = workers;
  w.first = i;
  w.done = 0;
  w.log2_v = v.log2n;
  w.n_v = v.n;
  w.log2_u = u.log2n;
  w.n_u = u.n;
  w.step_u = u.step;
  w.step_v = v.step;
  w.back_u = u.back;
  w.back_v = v.back;
  w.bitrev_u = tables->bitrev_u;
  w.bitrev_v = tables->bitrev_v;
  w.twiddles_u = tables->twiddles_u;
  w.twiddles_v = tables->twiddles_v;
  w.filter_u = tables->filter_u;
  w.filter_v = tables->filter_v;
  w.window_u = tables->window_u;
  w.window_v = tables->window_v;
  w.work = buffers + per_worker * i;
  w.scratch_a = w.work + static_cast<int64_t>(u.n) * v.n;
  w.strip = w.scratch_a + scratch_len;
  w.blend = reinterpret_cast<int32_t*>(w.strip + static_cast<int64_t>(kStrip) * v.n);
  w.forward_u = MakeTaps(tables->forward_u_lo, tables->forward_u_hi, tables->forward_u_frac, u.n);
  w.inverse_u = MakeTaps(tables->inverse_u_lo, tables->inverse_u_hi, tables->inverse_u_frac, width);
  w.inverse_v =
      MakeTaps(tables->inverse_v_lo, tables->inverse_v_hi, tables->inverse_v_frac, height);
  w.images = images;
  w.count = count;
  w.width = width;
  w.height = height;
  w.individual = setup.filter_norm_individual != 0;
  w.level = setup.filter_norm_level;
  w.magnitude = 0;
}

// Reports the progress of the workers until every one of them has ended.
void MonitorFilterWorkers(const WorkerGroup& group, FilterWorkerParams* params, int workers,
                          const ProjectionSet& set) {
  const int32_t count = set.count;
  // The ended flags are read before the counters, so the last progress text
  // shows the final count.
  int finished = 0;
  while (finished < workers) {
    finished = group.FinishedCount();
    int64_t done = 0;
    for (int i = 0; i < workers; ++i) {
      done += std::atomic_ref<int32_t>(params[i].done).load(std::memory_order_relaxed);
    }
    const std::string& name = done < count ? set.file_name[done] : std::string();
    ReportStatus(StringPrintf(" Filtering projection images ... %3d%%  (%s)",
                              static_cast<int>(done * 100 / count), name.c_str()));
    SleepMs(5);
  }
}

// Completes the normalisation the workers began on the images they filtered
// (each by itself, or the largest magnitude for one factor for all). Every
// image is normalised, also those a stop request left unfiltered; with one
// factor for all, the workers scale the images again, shared as before.
void FinishNormalization(ProjectionSet& set, int64_t pixels, const FilterWorkerParams* params,
                         int workers) {
  const int32_t count = set.count;
  const bool individual = params[0].individual;
  const int level = params[0].level;
  int32_t magnitude = 0;
  for (int i = 0; i < workers; ++i) {
    const FilterWorkerParams& w = params[i];
    magnitude = std::max(magnitude, w.magnitude);
    for (int64_t p = w.first + static_cast<int64_t>(w.done) * workers; p < count; p += workers) {
      if (individual) {
        NormalizeSamples(set.filtered_image[p], pixels, level);
      } else {
        magnitude = LargestMagnitude(set.filtered_image[p], pixels, magnitude);
      }
    }
  }
  if (individual || magnitude == 0) return;
  const int32_t k = NormalizationFactor(level, magnitude);
  int16_t* const* images = set.filtered_image.data();
  auto scale_share = [images, count, pixels, k, workers](int i) {
    for (int32_t p = i; p < count; p += workers) ScaleSamples(images[p], pixels, k);
    return 0;
  };
  WorkerGroup group;
  if (workers > 1 && group.Start(workers, scale_share) == 0) {
    group.Join();
    return;
  }
  // Without the threads (none of them has started) the scaling is done here.
  for (int32_t p = 0; p < count; ++p) ScaleSamples(images[p], pixels, k);
}

int FilterProjections(int thread_count) {
  EngineData& data = GetEngineData();
  ProjectionSet& set = data.projections;
  const BackprojectionSetup& setup = data.setup;
  const int width = set.width;
  const int height = set.height;
  const int32_t count = set.count;
  // The tables and scratch buffers hold grids of up to 4096 samples.
  if (width < 1 || height < 1 || width > kMaxProjectionSide || height > kMaxProjectionSide) {
    return 1;
  }
  if (count < 0 || count > kMaxProjections) return 1;
  for (int32_t p = 0; p < count; ++p) {
    if (set.filtered_image[p] == nullptr) return 1;
  }
  if (count == 0) {
    set.filtering_complete = true;
    return 0;
  }
  const int64_t pixels = static_cast<int64_t>(width) * height;

  const FilterGridAxis u = ComputeFilterGridAxis(width);
  const FilterGridAxis v = ComputeFilterGridAxis(height);
  std::unique_ptr<FilterTables> tables = BuildFilterTables(setup, width, height, u, v);
  if (!tables) return 1;

  // A worker beyond the last projection would have nothing to do.
  const int workers = std::clamp(thread_count, 1, static_cast<int>(count));
  const int64_t scratch_len = std::max(u.n, v.n);
  const int64_t strip_len = static_cast<int64_t>(kStrip) * v.n;
  // The blend's width int32 values take half as many complex values.
  const int64_t blend_len = (width + 1) / 2;
  const int64_t per_worker = static_cast<int64_t>(u.n) * v.n + scratch_len + strip_len + blend_len;
  std::unique_ptr<FilterWorkerParams[]> params(new (std::nothrow) FilterWorkerParams[workers]);
  std::unique_ptr<FixedComplex[]> buffers(new (std::nothrow) FixedComplex[per_worker * workers]);
  if (!params || !buffers) return 1;

  for (int i = 0; i < workers; ++i) {
    SetUpFilterWorker(i, workers, u, v, tables.get(), buffers.get(), per_worker, scratch_len, setup,
                      set.width, set.height, set.filtered_image.data(), set.count, params[i]);
  }
  WorkerGroupOptions options;
  options.create_hook = kFilterWorkerThreadHook;
  FilterWorkerParams* table = params.get();
  WorkerGroup group;
  // When not every worker can be had, none has touched an image yet.
  if (group.Start(
          workers, [table](int i) { return FilterWorker(&table[i]); }, options) != 0) {
    return 1;
  }

  MonitorFilterWorkers(group, params.get(), workers, set);
  group.Join();
  // A stop request ends each worker after its current projection.
  int64_t filtered = 0;
  for (int i = 0; i < workers; ++i) filtered += params[i].done;
  set.filtering_complete = filtered >= count;
  buffers.reset();
  tables.reset();

  FinishNormalization(set, pixels, params.get(), workers);
  return 0;
}

struct ProjectionFilter::State {
  std::unique_ptr<FilterTables> tables;
  std::unique_ptr<FixedComplex[]> buffers;
  FilterWorkerParams params;
  int16_t prefilter[256] = {};
};

ProjectionFilter::ProjectionFilter() = default;
ProjectionFilter::~ProjectionFilter() = default;

bool ProjectionFilter::Init(const BackprojectionSetup& setup, int width, int height) {
  state_.reset();
  if (width < 1 || height < 1 || width > kMaxProjectionSide || height > kMaxProjectionSide) {
    return false;
  }
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return false;
  const FilterGridAxis u = ComputeFilterGridAxis(width);
  const FilterGridAxis v = ComputeFilterGridAxis(height);
  state->tables = BuildFilterTables(setup, width, height, u, v);
  // The same scratch layout as a worker of FilterProjections.
  const int64_t scratch_len = std::max(u.n, v.n);
  const int64_t per_worker = static_cast<int64_t>(u.n) * v.n + scratch_len +
                             static_cast<int64_t>(kStrip) * v.n + (width + 1) / 2;
  state->buffers.reset(new (std::nothrow) FixedComplex[per_worker]);
  if (!state->tables || !state->buffers) return false;
  SetUpFilterWorker(0, 1, u, v, state->tables.get(), state->buffers.get(), per_worker, scratch_len,
                    setup, width, height, nullptr, 0, state->params);
  BuildPrefilterTable(setup, state->prefilter);
  state_ = std::move(state);
  return true;
}

void ProjectionFilter::Run(const uint8_t* original, int16_t* image) const {
  const int64_t pixels = static_cast<int64_t>(state_->params.width) * state_->params.height;
  for (int64_t j = 0; j < pixels; ++j) image[j] = state_->prefilter[original[j]];
  FilterOneProjection(state_->params, image);
}

int32_t FilteredMagnitude(const int16_t* values, int64_t count) {
  return LargestMagnitude(values, count, 0);
}

int32_t CommonNormalizationFactor(int level, int32_t magnitude) {
  return magnitude == 0 ? 1024 : NormalizationFactor(level, magnitude);
}

void DrawFilterResponse(Rgb24Image& image) {
  const EngineData& data = GetEngineData();
  const ProjectionSet& set = data.projections;
  const BackprojectionSetup& setup = data.setup;
  image.Reset(image.width, image.height, kBlack);
  const int bitmap_width = image.width;
  const int bitmap_height = image.height;

  struct Axis {
    int size;
    int enabled;
    double pwr;
    double freq;
    uint32_t colour;
  };
  const Axis axes[2] = {
      {set.width, setup.filter_u_enabled, setup.filter_u_pwr, setup.filter_u_freq, kLime},
      {set.height, setup.filter_v_enabled, setup.filter_v_pwr, setup.filter_v_freq, kRed},
  };
  std::vector<int32_t> response;
  for (const Axis& axis : axes) {
    const int log2n = GridLog2(axis.size);
    // Beyond the filter's largest grid there is no response to draw.
    if (log2n > kMaxFftLog2) continue;
    const int n = 1 << log2n;
    // A grid of two samples has a single point in its first half.
    if (n / 2 - 1 == 0) continue;
    response.assign(n, 0);
    BuildFilterResponse(log2n, axis.enabled, axis.pwr, axis.freq, response.data());
    const int64_t x_step = static_cast<int64_t>(bitmap_width) * 256 / (n / 2 - 1);
    const int64_t y_scale = static_cast<int64_t>(bitmap_height) * 256 / 1024;
    image.pen_colour = axis.colour;
    image.MoveTo(0, bitmap_height - 1);
    for (int j = 0; j < n / 2; ++j) {
      const int x = static_cast<int>((j * x_step) >> 8);
      const int y = static_cast<int>((response[j] * y_scale) >> 8);
      image.LineTo(x, bitmap_height - y - 1);
    }
  }
}

}  // namespace varnock
