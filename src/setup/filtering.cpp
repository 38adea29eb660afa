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
#include "setup/math_custom.h"

namespace varnock {
namespace {

// Grid columns (and image columns) handled together in the column passes:
// kBlock complex values fill one 64-byte cache line.
constexpr int kBlock = 8;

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
};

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
  FixedComplex* scratch_a = nullptr;  // max(n_u, n_v) values each
  FixedComplex* scratch_b = nullptr;
  FixedComplex* block_in = nullptr;  // kBlock x n_v values each, column-major
  FixedComplex* block_out = nullptr;
  int16_t* out_block = nullptr;  // kBlock x height filtered values, column-major
  // The projections of the run.
  int16_t* const* images = nullptr;
  int32_t count = 0;
  int width = 0;
  int height = 0;
};

inline int32_t Narrow(int64_t value) {
  return static_cast<int32_t>(value);
}

// Copies grid columns c0 .. c0 + count - 1 of work into block, column after
// column (n_v values each).
void GatherColumns(const FixedComplex* work, int n_u, int n_v, int c0, int count,
                   FixedComplex* block) {
  for (int r = 0; r < n_v; ++r) {
    const FixedComplex* row = work + static_cast<int64_t>(r) * n_u + c0;
    for (int k = 0; k < count; ++k) block[static_cast<int64_t>(k) * n_v + r] = row[k];
  }
}

// The reverse of GatherColumns.
void ScatterColumns(const FixedComplex* block, int n_u, int n_v, int c0, int count,
                    FixedComplex* work) {
  for (int r = 0; r < n_v; ++r) {
    FixedComplex* row = work + static_cast<int64_t>(r) * n_u + c0;
    for (int k = 0; k < count; ++k) row[k] = block[static_cast<int64_t>(k) * n_v + r];
  }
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
    const int64_t fy = ypos & 255;
    const int16_t* row_a = image + static_cast<int64_t>(ya) * width;
    const int16_t* row_b = image + static_cast<int64_t>(yb) * width;
    const int64_t window_r = w.window_v[r];
    int32_t xpos = 0;
    for (int c = 0; c < n_u; ++c, xpos += w.step_u) {
      const int xa = xpos >> 8;
      const int xb = std::min(xa + 1, width - 1);
      const int64_t fx = xpos & 255;
      const int64_t top = row_a[xa] * (255 - fx) + row_a[xb] * fx;
      const int64_t bottom = row_b[xa] * (255 - fx) + row_b[xb] * fx;
      int64_t s = (top * (255 - fy) + bottom * fy) >> 4;
      s = (window_r * s) >> 8;
      s = (s * w.window_u[c]) >> 8;
      scratch_a[c].re = Narrow(s);
      scratch_a[c].im = 0;
    }
    FixedFft(1, w.log2_u, 1, scratch_a, work + static_cast<int64_t>(r) * n_u, w.bitrev_u,
             w.twiddles_u);
  }
}

// Forward pass over grid columns, kBlock columns at a time: the columns are
// gathered into a column-major block first, so every grid row is read and
// written kBlock values at once instead of one value per column.
void ForwardColumns(const FilterWorkerParams& w) {
  const int n_u = w.n_u;
  const int n_v = w.n_v;
  FixedComplex* const work = w.work;
  const int block = std::min(kBlock, n_u);
  for (int c0 = 0; c0 < n_u; c0 += block) {
    GatherColumns(work, n_u, n_v, c0, block, w.block_in);
    for (int k = 0; k < block; ++k) {
      FixedFft(1, w.log2_v, 1, w.block_in + static_cast<int64_t>(k) * n_v,
               w.block_out + static_cast<int64_t>(k) * n_v, w.bitrev_v, w.twiddles_v);
    }
    ScatterColumns(w.block_out, n_u, n_v, c0, block, work);
  }
}

// The separable frequency response, u factor first.
void ApplyResponse(const FilterWorkerParams& w) {
  const int n_u = w.n_u;
  const int n_v = w.n_v;
  FixedComplex* const work = w.work;
  for (int r = 0; r < n_v; ++r) {
    const int64_t fv = w.filter_v[r];
    FixedComplex* row = work + static_cast<int64_t>(r) * n_u;
    for (int c = 0; c < n_u; ++c) {
      const int64_t fu = w.filter_u[c];
      row[c].re = Narrow((((row[c].re * fu) >> 10) * fv) >> 10);
      row[c].im = Narrow((((row[c].im * fu) >> 10) * fv) >> 10);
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

// Inverse pass over image columns, resampling back onto the image grid.
// The grid columns in use are kept gathered in a column-major block, and
// the results of kBlock image columns are written out row by row.
void InverseColumns(const FilterWorkerParams& w, int16_t* image) {
  const int width = w.width;
  const int height = w.height;
  const int n_u = w.n_u;
  const int n_v = w.n_v;
  FixedComplex* const work = w.work;
  FixedComplex* const scratch_a = w.scratch_a;
  FixedComplex* const scratch_b = w.scratch_b;
  const int block = std::min(kBlock, n_u);
  int c0 = -1;  // first grid column in block_in
  int32_t upos = 0;
  for (int x0 = 0; x0 < width; x0 += kBlock) {
    const int columns = std::min(kBlock, width - x0);
    for (int k = 0; k < columns; ++k, upos += w.back_u) {
      const int ua = upos >> 8;
      const int ub = std::min(ua + 1, n_u - 1);
      const int64_t fu = upos & 255;
      if (c0 < 0 || ub >= c0 + block) {
        c0 = std::min(ua, n_u - block);
        GatherColumns(work, n_u, n_v, c0, block, w.block_in);
      }
      const FixedComplex* col_a = w.block_in + static_cast<int64_t>(ua - c0) * n_v;
      const FixedComplex* col_b = w.block_in + static_cast<int64_t>(ub - c0) * n_v;
      for (int r = 0; r < n_v; ++r) {
        scratch_a[r].re = Narrow((col_a[r].re * (255 - fu) + col_b[r].re * fu) >> 8);
        scratch_a[r].im = Narrow((col_a[r].im * (255 - fu) + col_b[r].im * fu) >> 8);
      }
      FixedFft(-1, w.log2_v, 1, scratch_a, scratch_b, w.bitrev_v, w.twiddles_v);
      int16_t* out = w.out_block + static_cast<int64_t>(k) * height;
      int32_t vpos = 0;
      for (int y = 0; y < height; ++y, vpos += w.back_v) {
        const int va = vpos >> 8;
        const int vb = std::min(va + 1, n_v - 1);
        const int64_t fv = vpos & 255;
        const int64_t value = (scratch_b[va].re * (255 - fv) + fv * scratch_b[vb].re) >> 13;
        // Only the low 16 bits are kept, as a signed value.
        out[y] = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
      }
    }
    for (int y = 0; y < height; ++y) {
      int16_t* row = image + static_cast<int64_t>(y) * width + x0;
      for (int k = 0; k < columns; ++k) row[k] = w.out_block[static_cast<int64_t>(k) * height + y];
    }
  }
}

// Filters one working image in place. All shifts are arithmetic; products are
// formed in 64 bits, which matches the 32-bit formulation whenever that does
// not overflow.
void FilterOneProjection(const FilterWorkerParams& w, int16_t* image) {
  ForwardRows(w, image);
  ForwardColumns(w);
  ApplyResponse(w);
  InverseRows(w);
  InverseColumns(w, image);
}

int FilterWorker(FilterWorkerParams* w) {
  std::atomic_ref<int32_t> done(w->done);
  for (int p = w->first; p < w->count; p += w->thread_count) {
    FilterOneProjection(*w, w->images[p]);
    done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (StopRequested()) break;
  }
  return 0;
}

// Largest magnitude of a run of values, 0 to 32768.
int32_t LargestMagnitude(const int16_t* values, int64_t count, int32_t so_far) {
  int32_t largest = 0;
  int32_t smallest = 0;
  for (int64_t i = 0; i < count; ++i) {
    largest = std::max<int32_t>(largest, values[i]);
    smallest = std::min<int32_t>(smallest, values[i]);
  }
  return std::max({so_far, largest, -smallest});
}

int32_t NormalizationFactor(int level, int32_t magnitude) {
  return Narrow(static_cast<int64_t>(level) * 1024 / magnitude);
}

void ScaleSamples(int16_t* values, int64_t count, int32_t k) {
  for (int64_t i = 0; i < count; ++i) {
    const int64_t v = (static_cast<int64_t>(values[i]) * k) >> 10;
    values[i] = static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
  }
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
std::unique_ptr<FilterTables> BuildFilterTables(const BackprojectionSetup& setup,
                                                const FilterGridAxis& u, const FilterGridAxis& v) {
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
  return tables;
}

// Worker i's share of the tables and of the scratch buffers (per_worker
// values each, laid out as the lengths say).
void SetUpFilterWorker(int i, int workers, const FilterGridAxis& u, const FilterGridAxis& v,
                       const FilterTables* tables, FixedComplex* buffers, int64_t per_worker,
                       int64_t scratch_len, int64_t block_len, ProjectionSet& set,
                       FilterWorkerParams& w) {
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
  w.scratch_b = w.scratch_a + scratch_len;
  w.block_in = w.scratch_b + scratch_len;
  w.block_out = w.block_in + block_len;
  w.out_block = reinterpret_cast<int16_t*>(w.block_out + block_len);
  w.images = set.filtered_image.data();
  w.count = set.count;
  w.width = set.width;
  w.height = set.height;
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

// Normalises the filtered images, with one factor for all projections or each
// by itself.
void NormalizeFiltered(const BackprojectionSetup& setup, ProjectionSet& set, int64_t pixels) {
  const int32_t count = set.count;
  const int level = setup.filter_norm_level;
  if (setup.filter_norm_individual != 0) {
    for (int32_t p = 0; p < count; ++p) NormalizeSamples(set.filtered_image[p], pixels, level);
  } else {
    int32_t magnitude = 0;
    for (int32_t p = 0; p < count; ++p) {
      magnitude = LargestMagnitude(set.filtered_image[p], pixels, magnitude);
    }
    if (magnitude != 0) {
      const int32_t k = NormalizationFactor(level, magnitude);
      for (int32_t p = 0; p < count; ++p) ScaleSamples(set.filtered_image[p], pixels, k);
    }
  }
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
  if (count == 0) return 0;
  const int64_t pixels = static_cast<int64_t>(width) * height;

  const FilterGridAxis u = ComputeFilterGridAxis(width);
  const FilterGridAxis v = ComputeFilterGridAxis(height);
  std::unique_ptr<FilterTables> tables = BuildFilterTables(setup, u, v);
  if (!tables) return 1;

  // A worker beyond the last projection would have nothing to do.
  const int workers = std::clamp(thread_count, 1, static_cast<int>(count));
  const int64_t scratch_len = std::max(u.n, v.n);
  const int64_t block_len = static_cast<int64_t>(kBlock) * v.n;
  // The int16 output block rounded up to whole complex values (4 per value).
  const int64_t out_len = (static_cast<int64_t>(kBlock) * height + 3) / 4;
  const int64_t per_worker =
      static_cast<int64_t>(u.n) * v.n + 2 * scratch_len + 2 * block_len + out_len;
  std::unique_ptr<FilterWorkerParams[]> params(new (std::nothrow) FilterWorkerParams[workers]);
  std::unique_ptr<FixedComplex[]> buffers(new (std::nothrow) FixedComplex[per_worker * workers]);
  if (!params || !buffers) return 1;

  for (int i = 0; i < workers; ++i) {
    SetUpFilterWorker(i, workers, u, v, tables.get(), buffers.get(), per_worker, scratch_len,
                      block_len, set, params[i]);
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
  params.reset();
  buffers.reset();
  tables.reset();

  NormalizeFiltered(setup, set, pixels);
  return 0;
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
