#include "engine/fdk.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "engine/backprojection.h"
#include "engine/fdk_column_kernel.h"
#include "engine/fdk_kernel.h"
#include "platform/numeric.h"
#include "platform/text_format.h"

namespace varnock {
namespace {

// ---- FFT plans ------------------------------------------------------------------

// One real-to-complex and one complex-to-real plan of a length, made once and
// kept for the life of the process. FFTW's planner is not thread-safe, so
// plans are made under one lock; executing a plan on new arrays
// (fftwf_execute_dft_*) is, and every filter thread does so on its own
// scratch. The plans are made on arrays from fftwf_malloc, as every scratch
// array is, so their alignment matches. FFTW_ESTIMATE picks the algorithm
// without timing runs, so the same length always gets the same plan and the
// same bits.
struct FftPlans {
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

const FftPlans* PlansForLength(int length) {
  std::lock_guard<std::mutex> guard(PlannerLock());
  static std::map<int, FftPlans>* const plans = new std::map<int, FftPlans>();
  auto found = plans->find(length);
  if (found != plans->end()) return &found->second;
  float* real = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(length)));
  fftwf_complex* spectrum = static_cast<fftwf_complex*>(
      fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(length / 2 + 1)));
  FftPlans made;
  if (real && spectrum) {
    made.forward = fftwf_plan_dft_r2c_1d(length, real, spectrum, FFTW_ESTIMATE);
    made.inverse = fftwf_plan_dft_c2r_1d(length, spectrum, real, FFTW_ESTIMATE);
  }
  fftwf_free(real);
  fftwf_free(spectrum);
  if (!made.forward || !made.inverse) {
    if (made.forward) fftwf_destroy_plan(made.forward);
    if (made.inverse) fftwf_destroy_plan(made.inverse);
    return nullptr;
  }
  return &plans->emplace(length, made).first->second;
}

// Smallest power of two at least twice the width (and at least 8): the
// linear convolution of a row with the kernel then never wraps round.
int PaddedLength(int width) {
  int length = 8;
  while (length < 2 * width) length *= 2;
  return length;
}

// H[k] for k = 0..L/2: the DFT of the band-limited ramp kernel of one period
// L, h(0) = 1/4, h(+-m) = -1 / (pi m)^2 for odd m, 0 for even m. Summed in
// double precision from the pairs of terms +-m (the kernel is even, so the
// transform is real).
std::vector<double> RampResponse(int length) {
  const int half = length / 2;
  std::vector<double> response(static_cast<size_t>(half) + 1);
  for (int k = 0; k <= half; ++k) {
    double sum = 0.25;
    // m = L/2 is even and adds nothing; each odd m < L/2 stands for +-m.
    for (int m = 1; m < half; m += 2) {
      const int phase = static_cast<int>((static_cast<int64_t>(k) * m) % length);
      sum -= 2.0 / (kPi * kPi * m * m) * std::cos(2.0 * kPi * phase / length);
    }
    response[static_cast<size_t>(k)] = sum;
  }
  return response;
}

}  // namespace

// ---- windows ----------------------------------------------------------------------

double FdkWindowValue(FdkWindow window, double f, double cutoff) {
  if (!(cutoff > 0.0) || f > cutoff) return 0.0;
  const double g = f / cutoff;
  switch (window) {
    case FdkWindow::kRamLak:
      return 1.0;
    case FdkWindow::kSheppLogan: {
      const double a = kPi * g / 2.0;
      return a == 0.0 ? 1.0 : std::sin(a) / a;
    }
    case FdkWindow::kCosine:
      return std::cos(kPi * g / 2.0);
    case FdkWindow::kHamming:
      return 0.54 + 0.46 * std::cos(kPi * g);
    case FdkWindow::kHann:
      return 0.5 + 0.5 * std::cos(kPi * g);
  }
  return 0.0;
}

namespace {
const char* const kWindowNames[] = {"ram-lak", "shepp-logan", "cosine", "hamming", "hann"};
}  // namespace

bool ParseFdkWindow(const std::string& text, FdkWindow* window) {
  for (int i = 0; i < 5; ++i) {
    if (text == kWindowNames[i]) {
      *window = static_cast<FdkWindow>(i);
      return true;
    }
  }
  return false;
}

const char* FdkWindowName(FdkWindow window) {
  const int i = static_cast<int>(window);
  return i >= 0 && i < 5 ? kWindowNames[i] : "";
}

// ---- geometry -----------------------------------------------------------------------

namespace {

// Fan angle of detector column j (untilted), radians.
double FanAngle(const FdkGeometry& g, int j) {
  return std::atan((j - g.center_u) * g.pixel_u / g.sdd);
}

std::string Degrees(double radians) {
  return FormatFixed(radians * 180.0 / kPi, 1);
}

// The angle weights of an angle list and the short-scan and offset weights
// (see the header); p is the number of projections before decimation.
void ChooseWeights(const BackprojectionSetup& setup, int32_t p, FdkGeometry* g) {
  const int used = g->used_count();
  g->gamma_first = FanAngle(*g, 0);
  g->gamma_last = FanAngle(*g, g->width - 1);
  const double fan_half = std::max(std::abs(g->gamma_first), std::abs(g->gamma_last));
  if (used < 2) return;
  const bool listed = !setup.angle_list.empty();
  // The arc from the first to the last used projection, and the arc the
  // projections stand for (one mean step more).
  const double span = static_cast<double>(g->angle[static_cast<size_t>(used - 1)]) -
                      static_cast<double>(g->angle[0]);
  const double sign = span < 0.0 ? -1.0 : 1.0;
  const double reach = std::abs(span);
  double arc = 0.0;
  if (listed) {
    arc = reach * used / (used - 1);
  } else {
    arc = std::abs(static_cast<double>(setup.angle_step)) * kPi / 180.0 * p;
  }
  constexpr double kTurn = 2.0 * kPi;
  // A full turn, up to a thousandth of a step.
  const bool full = arc >= kTurn * (1.0 - 1e-6) - (arc / used) * 1e-3;
  if (listed) {
    // Half the distance between neighbours, halved for the two measurements
    // of a ray on a full turn (Parker's weights take that role otherwise).
    g->angle_weights.resize(static_cast<size_t>(used));
    for (int i = 0; i < used; ++i) {
      const double a = g->angle[static_cast<size_t>(i)];
      double before = i > 0 ? a - g->angle[static_cast<size_t>(i - 1)] : 0.0;
      double after = i + 1 < used ? g->angle[static_cast<size_t>(i + 1)] - a : 0.0;
      if (full && i == 0)
        before = g->angle[0] + sign * kTurn - g->angle[static_cast<size_t>(used - 1)];
      if (full && i + 1 == used) after = g->angle[0] + sign * kTurn - a;
      g->angle_weights[static_cast<size_t>(i)] = 0.5 * (std::abs(before) + std::abs(after)) * 0.5;
    }
    if (!(g->angle_weight > 0.0)) g->angle_weight = reach / (used - 1) * 0.5;
    g->weights_note = " Angle list of " + std::to_string(used) + " used projections.";
  }
  if (!full) {
    const std::string arc_text = " Short scan of " + Degrees(reach) +
                                 " deg (first to last projection; fan " + Degrees(2.0 * fan_half) +
                                 " deg)";
    if (reach >= kPi + 2.0 * fan_half && reach < kTurn) {
      g->parker = true;
      g->parker_delta = (reach - kPi) / 2.0;
      g->turn_sign = sign;
      g->weights_note += arc_text + ": Parker weights.";
    } else {
      g->weights_note += arc_text +
                         ": less than 180 deg plus the fan, reconstructed without "
                         "short-scan weights.";
    }
    return;
  }
  // The reach of each side of the detector at the axis: the radius of the
  // circle its rays touch.
  const double r_first = g->scd * std::sin(std::abs(g->gamma_first));
  const double r_last = g->scd * std::sin(std::abs(g->gamma_last));
  const double r_short = std::min(r_first, r_last);
  const bool first_short = r_first < r_last;
  // Opposite sides of the principal point (a detector wholly on one side
  // has no overlap to blend across).
  const bool straddles = (0 - g->center_u) * (g->width - 1 - g->center_u) < 0.0;
  // Weights when the short side does not reach round the cylinder inscribed
  // in the cube (radius 1): a detector offset on purpose. A detector that
  // is only a little off centre, whose short side still covers that
  // cylinder, is reconstructed as before (the cube's corners beyond its
  // reach then get only one side's half).
  if (straddles && r_short < 1.0 && r_first != r_last) {
    g->offset = true;
    g->offset_sign = first_short ? 1.0 : -1.0;
    g->offset_reach = first_short ? g->center_u : g->width - 1 - g->center_u;
    // The ramp spreads every weighted row beyond the short edge, and the
    // voxels that project there need those tails: the filtered rows are
    // widened by as many columns on each side as the long side reaches
    // farther (both sides, so that the image centre stays where the tilt
    // turns it).
    g->pad = static_cast<int>(std::ceil(std::abs((g->width - 1 - g->center_u) - g->center_u)));
    g->width += 2 * g->pad;
    g->center_u += g->pad;
    g->weights_note += " Offset detector (" + Degrees(std::asin(r_short / g->scd) * 2.0) +
                       " deg of the fan overlap): offset weights.";
  }
}

}  // namespace

int MakeFdkGeometry(const BackprojectionSetup& setup, int loaded_count, int width, int height,
                    int n, FdkGeometry* geometry, std::string* error) {
  if (n < 1 || n > kFdkMaxVolumeSize) {
    *error = "volume size out of range (1 to " + std::to_string(kFdkMaxVolumeSize) + ")";
    return 1;
  }
  if (width < 2 || height < 2 || width > kFdkMaxProjectionSide || height > kFdkMaxProjectionSide) {
    *error = "projection size out of range (2 to " + std::to_string(kFdkMaxProjectionSide) + ")";
    return 1;
  }
  const double vs = setup.proj_voxel_side;
  const double sdd = setup.proj_source_screen_dist;
  const double dcd = setup.proj_screen_dist;
  const double scd = sdd - dcd;
  const double wu = setup.proj_screen_size_u;
  // The derived detector height, as the processing job computes it.
  const double wv =
      static_cast<float>(static_cast<double>(height) * setup.proj_screen_size_u / width);
  const double su = setup.proj_shift_u;
  const double sv = setup.proj_shift_v;
  if (!(vs > 0.0) || !(wu > 0.0) || !(wv > 0.0) || !std::isfinite(sdd) || !std::isfinite(dcd)) {
    *error = "detector or volume size not positive";
    return 1;
  }
  if (!(scd > 0.0)) {
    *error =
        "the focus must lie in front of the rotation axis (source-detector distance above "
        "the detector-axis distance)";
    return 1;
  }
  double zs = 0.0;
  if (sv != 0.0) {
    if (!(dcd > 0.0)) {
      *error = "a v shift needs a detector-axis distance above 0";
      return 1;
    }
    zs = -(sv * wv) * scd / dcd;
  }
  FdkGeometry g;
  g.n = n;
  g.width = width;
  g.height = height;
  g.scd = scd / vs;
  g.sdd = sdd / vs;
  g.pixel_u = 2.0 * wu / width / vs;
  g.pixel_v = 2.0 * wv / height / vs;
  g.focus_z = zs / vs;
  // Principal point: lateral offset 0 and the focus height, in pixel
  // positions of the untilted detector (2 su Wu / du = su * width).
  g.center_u = width * 0.5 - su * width;
  g.center_v = height * 0.5 + (zs - 2.0 * sv * wv) / (g.pixel_v * vs);
  const double psi = static_cast<double>(setup.angle_w_dev) * kPi / 180.0;
  g.tilted = setup.angle_w_dev != 0.0f;
  g.sin_psi = g.tilted ? std::sin(psi) : 0.0;
  g.cos_psi = g.tilted ? std::cos(psi) : 1.0;
  const int decimation = std::max(1, setup.decimation);
  const bool listed = !setup.angle_list.empty();
  if (listed && static_cast<int64_t>(setup.angle_list.size()) < loaded_count) {
    *error = "the angle list has fewer angles than there are projections";
    return 1;
  }
  const int32_t p = listed
                        ? loaded_count
                        : ComputeProjectionsUsed(setup.angle_max, setup.angle_step, loaded_count);
  for (int64_t k = 0; k < p; k += decimation) {
    g.projection.push_back(static_cast<int32_t>(k));
    const double degrees =
        listed ? setup.angle_list[static_cast<size_t>(k)] + static_cast<double>(setup.angle_initial)
               : static_cast<double>(k) * static_cast<double>(setup.angle_step) +
                     static_cast<double>(setup.angle_initial);
    g.angle.push_back(static_cast<float>(degrees * kPi / 180.0));
  }
  // Each used projection stands for decimation steps of the turn; every ray
  // of a full turn is seen twice, hence the half.
  g.angle_weight = std::abs(static_cast<double>(setup.angle_step)) * kPi / 180.0 * decimation * 0.5;
  ChooseWeights(setup, p, &g);
  *geometry = std::move(g);
  return 0;
}

void FdkColumnWeights(const FdkGeometry& g, int index, double* weights) {
  const int w = g.width;
  const double scale = g.angle_weights.empty() || !(g.angle_weight > 0.0)
                           ? 1.0
                           : g.angle_weights[static_cast<size_t>(index)] / g.angle_weight;
  for (int j = 0; j < w; ++j) weights[j] = scale;
  if (g.parker) {
    const double beta = g.turn_sign * (static_cast<double>(g.angle[static_cast<size_t>(index)]) -
                                       static_cast<double>(g.angle[0]));
    const double delta = g.parker_delta;
    for (int j = 0; j < w; ++j) {
      const double gamma = g.turn_sign * FanAngle(g, j);
      double parker = 1.0;
      if (beta < 2.0 * (delta - gamma)) {
        const double s = std::sin(kPi / 4.0 * beta / (delta - gamma));
        parker = beta <= 0.0 ? 0.0 : s * s;
      } else if (beta > kPi - 2.0 * gamma) {
        const double rest = kPi + 2.0 * delta - beta;
        const double s = std::sin(kPi / 4.0 * rest / (delta + gamma));
        parker = rest <= 0.0 ? 0.0 : s * s;
      }
      weights[j] *= 2.0 * parker;
    }
  }
  if (g.offset) {
    for (int j = 0; j < w; ++j) {
      const double t = g.offset_sign * (j - g.center_u) / g.offset_reach;
      double weight = 2.0;
      if (t <= -1.0) {
        weight = 0.0;
      } else if (t < 1.0) {
        const double s = std::sin(kPi / 4.0 * (1.0 + t));
        weight = 2.0 * s * s;
      }
      weights[j] *= weight;
    }
  }
}

// ---- filter ---------------------------------------------------------------------------

struct FdkFilter::Scratch {
  float* real = nullptr;              // L floats
  fftwf_complex* spectrum = nullptr;  // L/2 + 1 complex values
  std::vector<double> columns;        // the column weights of a weighted geometry
  std::vector<float> weight;          // cosine times column weights, one row
};

namespace {
void FreeScratch(FdkFilter::Scratch* scratch) {
  if (!scratch) return;
  fftwf_free(scratch->real);
  fftwf_free(scratch->spectrum);
  delete scratch;
}
}  // namespace

std::unique_ptr<FdkFilter> FdkFilter::Create(const FdkGeometry& geometry,
                                             const FdkFilterOptions& options, std::string* error) {
  if (!(options.cutoff > 0.0 && options.cutoff <= 1.0)) {
    *error = "filter cut-off out of range (above 0, at most 1)";
    return nullptr;
  }
  std::unique_ptr<FdkFilter> filter(new (std::nothrow) FdkFilter());
  if (!filter) {
    *error = "not enough memory";
    return nullptr;
  }
  const int w = geometry.width;
  const int h = geometry.height;
  filter->geometry_ = geometry;
  filter->length_ = PaddedLength(w);
  const int length = filter->length_;
  const int half = length / 2;
  filter->plans_ = PlansForLength(length);
  if (!filter->plans_) {
    *error = "no FFT plan for rows of " + std::to_string(length);
    return nullptr;
  }
  try {
    filter->response_ = RampResponse(length);
    for (int k = 0; k <= half; ++k) {
      filter->response_[static_cast<size_t>(k)] *=
          FdkWindowValue(options.window, static_cast<double>(k) / half, options.cutoff);
    }
    // The discrete convolution stands for the integral over the detector row
    // scaled to the axis, pitch tau = du * SCD / SDD: the kernel's 1 / tau^2
    // times the integral's tau leave 1 / tau. The angle weight makes the
    // backprojection a plain sum, and 1 / L undoes the unnormalised inverse
    // FFT.
    const double tau = geometry.pixel_u * geometry.scd / geometry.sdd;
    const double scale = geometry.angle_weight / tau / length;
    filter->scaled_response_.resize(static_cast<size_t>(half) + 1);
    for (int k = 0; k <= half; ++k) {
      filter->scaled_response_[static_cast<size_t>(k)] =
          static_cast<float>(filter->response_[static_cast<size_t>(k)] * scale);
    }
    // Feldkamp's cosine weight SDD / sqrt(SDD^2 + u^2 + v^2), (u, v) the
    // offset of the pixel from the principal point on the untilted detector.
    filter->cosine_weight_.resize(static_cast<size_t>(w) * h);
    const double sdd2 = geometry.sdd * geometry.sdd;
    for (int i = 0; i < h; ++i) {
      for (int j = 0; j < w; ++j) {
        // Image pixel (j, i) on the untilted detector.
        const double a = j - w * 0.5, b = i - h * 0.5;
        const double ub = w * 0.5 + a * geometry.cos_psi + b * geometry.sin_psi;
        const double vb = h * 0.5 + b * geometry.cos_psi - a * geometry.sin_psi;
        const double u = (ub - geometry.center_u) * geometry.pixel_u;
        const double v = (vb - geometry.center_v) * geometry.pixel_v;
        filter->cosine_weight_[static_cast<size_t>(i) * w + j] =
            static_cast<float>(geometry.sdd / std::sqrt(sdd2 + u * u + v * v));
      }
    }
  } catch (const std::bad_alloc&) {
    *error = "not enough memory";
    return nullptr;
  }
  return filter;
}

FdkFilter::~FdkFilter() = default;

std::unique_ptr<FdkFilter::Scratch, void (*)(FdkFilter::Scratch*)> FdkFilter::NewScratch() const {
  std::unique_ptr<Scratch, void (*)(Scratch*)> scratch(new (std::nothrow) Scratch(), &FreeScratch);
  if (!scratch) return scratch;
  scratch->real = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(length_)));
  scratch->spectrum = static_cast<fftwf_complex*>(
      fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(length_ / 2 + 1)));
  if (!scratch->real || !scratch->spectrum) {
    scratch.reset();
    return scratch;
  }
  if (geometry_.weighted()) {
    try {
      scratch->columns.resize(static_cast<size_t>(geometry_.width));
      scratch->weight.resize(static_cast<size_t>(geometry_.width));
    } catch (const std::bad_alloc&) {
      scratch.reset();
    }
  }
  return scratch;
}

void FdkFilter::Filter(const float* projection, Scratch* scratch, float* filtered,
                       int index) const {
  const FftPlans& plans = *static_cast<const FftPlans*>(plans_);
  const int w = geometry_.width;
  const int h = geometry_.height;
  const int pad = geometry_.pad;
  const int input_width = w - 2 * pad;
  const int length = length_;
  const int half = length / 2;
  const int stride = FdkFilteredStride(w);
  float* real = scratch->real;
  fftwf_complex* spectrum = scratch->spectrum;
  // The border of the padded layout: top row, bottom two rows, and the
  // columns left and right of every detector row.
  std::fill(filtered, filtered + stride, 0.0f);
  std::fill(filtered + static_cast<ptrdiff_t>(h + 1) * stride,
            filtered + static_cast<ptrdiff_t>(h + 3) * stride, 0.0f);
  // A weighted geometry's column weights of this projection, folded into
  // each row's cosine weights.
  const bool weighted = geometry_.weighted();
  if (weighted) FdkColumnWeights(geometry_, index, scratch->columns.data());
  for (int i = 0; i < h; ++i) {
    const float* source = projection + static_cast<ptrdiff_t>(i) * input_width;
    const float* weight = cosine_weight_.data() + static_cast<ptrdiff_t>(i) * w;
    if (weighted) {
      for (int j = 0; j < w; ++j) {
        scratch->weight[static_cast<size_t>(j)] =
            static_cast<float>(weight[j] * scratch->columns[static_cast<size_t>(j)]);
      }
      weight = scratch->weight.data();
    }
    if (pad == 0) {
      for (int j = 0; j < w; ++j) real[j] = source[j] * weight[j];
      std::fill(real + w, real + length, 0.0f);
    } else {
      // The widened row: the projection between pad zero columns each side.
      std::fill(real, real + length, 0.0f);
      for (int j = 0; j < input_width; ++j) real[pad + j] = source[j] * weight[pad + j];
    }
    fftwf_execute_dft_r2c(plans.forward, real, spectrum);
    for (int k = 0; k <= half; ++k) {
      spectrum[k][0] *= scaled_response_[static_cast<size_t>(k)];
      spectrum[k][1] *= scaled_response_[static_cast<size_t>(k)];
    }
    fftwf_execute_dft_c2r(plans.inverse, spectrum, real);
    float* out = filtered + static_cast<ptrdiff_t>(i + 1) * stride;
    out[0] = 0.0f;
    std::memcpy(out + 1, real, sizeof(float) * static_cast<size_t>(w));
    out[w + 1] = 0.0f;
    out[w + 2] = 0.0f;
  }
}

// ---- backprojection ---------------------------------------------------------------------

void BackprojectFdkSlabRows(const FdkGeometry& g, int z_begin, int z_end, int first, int count,
                            const float* const* filtered, float* volume, int z_base) {
  const int n = g.n;
  const double step = 2.0 / n;
  const double x0 = 0.5 * step - 1.0;  // centre of voxel 0
  const double kv_scale = g.sdd / g.pixel_v;
  // Row constants of each projection that depend on the angle only.
  struct Angle {
    double c, s;
  };
  Angle angles_local[64];
  float row[kFdkMaxVolumeSize + kFdkRowSlack];
  const size_t plane = static_cast<size_t>(n) * n;
  for (int block = 0; block < count; block += 64) {
    const int block_count = std::min(64, count - block);
    for (int k = 0; k < block_count; ++k) {
      const double theta = g.angle[static_cast<size_t>(first + block + k)];
      angles_local[k] = {std::cos(theta), std::sin(theta)};
    }
    for (int z = z_begin; z < z_end; ++z) {
      const double zc = x0 + z * step;
      const float kv = static_cast<float>((zc - g.focus_z) * kv_scale);
      for (int y = 0; y < n; ++y) {
        const double yc = x0 + y * step;
        float* out = volume + plane * static_cast<size_t>(z - z_base) + static_cast<size_t>(y) * n;
        std::memcpy(row, out, sizeof(float) * static_cast<size_t>(n));
        for (int k = 0; k < block_count; ++k) {
          const Angle& a = angles_local[k];
          FdkRow r;
          g.FillDetector(&r);
          r.image = filtered[block + k];
          // Depth from the focus and lateral offset of voxel x of this row.
          r.t0 = static_cast<float>(g.scd + x0 * a.c + yc * a.s);
          r.dt = static_cast<float>(step * a.c);
          r.l0 = static_cast<float>(-x0 * a.s + yc * a.c);
          r.dl = static_cast<float>(-step * a.s);
          r.kv = kv;
          AddFdkRow(r, n, row);
        }
        std::memcpy(out, row, sizeof(float) * static_cast<size_t>(n));
      }
    }
  }
}

namespace {

// Padded rows of the image that planes z_begin .. z_end - 1 can reach at any
// depth of the cube (with a margin): *lo .. *hi. The kernel checks every
// column against them, so they matter for speed only.
void ReachedRows(const FdkGeometry& g, double kv0, double kvz, int z_begin, int z_end, int* lo,
                 int* hi) {
  const double t_near = g.scd - 1.5, t_far = g.scd + 1.5;
  const double cv = g.center_v;
  if (!(t_near > 2.0 * kFdkMinDepth)) {
    *lo = 0;
    *hi = g.height + 2;
    return;
  }
  double v_min = 0.0, v_max = 0.0;
  bool any = false;
  for (const int z : {z_begin, z_end - 1}) {
    for (const double t : {t_near, t_far}) {
      const double v = (kv0 + z * kvz) / t + cv;
      if (!any || v < v_min) v_min = v;
      if (!any || v > v_max) v_max = v;
      any = true;
    }
  }
  v_min = std::clamp(v_min, -1.0, static_cast<double>(g.height));
  v_max = std::clamp(v_max, -1.0, static_cast<double>(g.height));
  *lo = std::clamp(static_cast<int>(std::floor(v_min)) + 1 - 2, 0, g.height + 2);
  *hi = std::clamp(static_cast<int>(std::floor(v_max)) + 1 + 3, 0, g.height + 2);
}

}  // namespace

void BackprojectFdkSlab(const FdkGeometry& g, int z_begin, int z_end, int first, int count,
                        const float* const* filtered, float* volume, int z_base) {
  if (z_end <= z_begin || count <= 0) return;
  const int n = g.n;
  const double step = 2.0 / n;
  const double x0 = 0.5 * step - 1.0;  // centre of voxel 0
  const int stride = FdkFilteredStride(g.width);
  const double kv_scale = g.sdd / g.pixel_v;
  const float kv0 = static_cast<float>((x0 - g.focus_z) * kv_scale);
  const float kvz = static_cast<float>(step * kv_scale);
  const int depth = z_end - z_begin;
  const int acc_stride = (depth + 15) / 16 * 16 + 16;
  const int columns = g.width + 3;
  std::vector<float> acc;
  std::vector<FdkTileProjection> tasks;
  std::vector<double> cosines, sines;
  // The rows the planes reach, transposed (columns contiguous), without tilt.
  std::vector<float> transposed;
  std::vector<size_t> offsets;
  int row_lo = 0, row_hi = -1, column_stride = 0;
  if (!g.tilted) {
    ReachedRows(g, kv0, kvz, z_begin, z_end, &row_lo, &row_hi);
    column_stride = row_hi - row_lo + 1 + kFdkColumnSlack;
  }
  const size_t per_image = static_cast<size_t>(columns) * column_stride;
  try {
    acc.resize(static_cast<size_t>(kFdkTileColumns) * kFdkTileRows * acc_stride);
    tasks.resize(static_cast<size_t>(count));
    cosines.resize(static_cast<size_t>(count));
    sines.resize(static_cast<size_t>(count));
    offsets.resize(static_cast<size_t>(count));
    transposed.assign(per_image * static_cast<size_t>(count), 0.0f);
  } catch (const std::bad_alloc&) {
    // Without memory for the copies, the row kernel needs none.
    BackprojectFdkSlabRows(g, z_begin, z_end, first, count, filtered, volume, z_base);
    return;
  }
  if (!g.tilted) {
    for (int k = 0; k < count; ++k) {
      float* out = transposed.data() + per_image * static_cast<size_t>(k);
      offsets[static_cast<size_t>(k)] = per_image * static_cast<size_t>(k);
      const float* image = filtered[k];
      // Column by column: the writes run on, and the rows read for one
      // column stay in the cache for the next ones.
      const int rows = row_hi - row_lo + 1;
      for (int c = 0; c < columns; ++c) {
        const float* in = image + static_cast<ptrdiff_t>(row_lo) * stride + c;
        float* to = out + static_cast<ptrdiff_t>(c) * column_stride;
        for (int r = 0; r < rows; ++r) to[r] = in[static_cast<ptrdiff_t>(r) * stride];
      }
    }
  }
  for (int k = 0; k < count; ++k) {
    const double theta = g.angle[static_cast<size_t>(first + k)];
    cosines[static_cast<size_t>(k)] = std::cos(theta);
    sines[static_cast<size_t>(k)] = std::sin(theta);
    FdkTileProjection& p = tasks[static_cast<size_t>(k)];
    g.FillDetector(&p);
    p.image = filtered[k];
    p.kv0 = kv0;
    p.kvz = kvz;
    if (!g.tilted) {
      p.columns = transposed.data() + offsets[static_cast<size_t>(k)];
      p.column_stride = column_stride;
      p.row_lo = row_lo;
      p.row_hi = row_hi;
    }
  }
  // Tiles of kFdkTileColumns x kFdkTileRows columns: their planes stay in the
  // cache while every projection of the item adds to them, and the rows of
  // the transposed copies a projection reads for them are few.
  const size_t plane = static_cast<size_t>(n) * n;
  const size_t row_acc = static_cast<size_t>(kFdkTileColumns) * acc_stride;
  for (int yb = 0; yb < n; yb += kFdkTileRows) {
    const int rows = std::min(kFdkTileRows, n - yb);
    for (int xb = 0; xb < n; xb += kFdkTileColumns) {
      const int width = std::min(kFdkTileColumns, n - xb);
      for (int y = yb; y < yb + rows; ++y) {
        float* row = volume + static_cast<size_t>(y) * n + xb;
        float* tile = acc.data() + row_acc * static_cast<size_t>(y - yb);
        for (int z = z_begin; z < z_end; ++z) {
          const float* in = row + plane * static_cast<size_t>(z - z_base);
          float* to = tile + (z - z_begin);
          for (int i = 0; i < width; ++i) to[static_cast<ptrdiff_t>(i) * acc_stride] = in[i];
        }
      }
      // The next tile's planes come from memory a line per row and plane,
      // far apart: they are fetched ahead a share per projection.
      const int next_xb = xb + kFdkTileColumns < n ? xb + kFdkTileColumns : 0;
      const int next_yb = next_xb != 0 ? yb : yb + kFdkTileRows;
      const int next_rows = next_yb < n ? std::min(kFdkTileRows, n - next_yb) : 0;
      const int next_last = std::min(kFdkTileColumns, n - next_xb) - 1;
      const int ahead = next_rows * depth;
      // A few projections at a time, added to each column in one pass.
      for (int k0 = 0; k0 < count; k0 += kFdkTileGroup) {
        const int group = std::min(kFdkTileGroup, count - k0);
        const int k1 = k0 + group;
        for (int line = ahead * k0 / count; line < ahead * k1 / count; ++line) {
          const float* in = volume +
                            plane * static_cast<size_t>(z_begin + line / next_rows - z_base) +
                            static_cast<size_t>(next_yb + line % next_rows) * n + next_xb;
          __builtin_prefetch(in, 1);
          __builtin_prefetch(in + next_last, 1);
        }
        const FdkTileProjection* members[kFdkTileGroup];
        for (int k = k0; k < k1; ++k) {
          FdkTileProjection& p = tasks[static_cast<size_t>(k)];
          p.dt = static_cast<float>(step * cosines[static_cast<size_t>(k)]);
          p.dl = static_cast<float>(-step * sines[static_cast<size_t>(k)]);
          members[k - k0] = &p;
        }
        for (int y = yb; y < yb + rows; ++y) {
          const double yc = x0 + y * step;
          for (int k = k0; k < k1; ++k) {
            const double c = cosines[static_cast<size_t>(k)], s = sines[static_cast<size_t>(k)];
            FdkTileProjection& p = tasks[static_cast<size_t>(k)];
            // Depth from the focus and lateral offset of voxel x = 0 of row
            // y, as the row kernel has them.
            p.t0 = static_cast<float>(g.scd + x0 * c + yc * s);
            p.l0 = static_cast<float>(-x0 * s + yc * c);
          }
          AddFdkTiles(members, group, xb, width, z_begin, z_end,
                      acc.data() + row_acc * static_cast<size_t>(y - yb), acc_stride);
        }
      }
      for (int y = yb; y < yb + rows; ++y) {
        float* row = volume + static_cast<size_t>(y) * n + xb;
        const float* tile = acc.data() + row_acc * static_cast<size_t>(y - yb);
        for (int z = z_begin; z < z_end; ++z) {
          float* out = row + plane * static_cast<size_t>(z - z_base);
          const float* from = tile + (z - z_begin);
          for (int i = 0; i < width; ++i) out[i] = from[static_cast<ptrdiff_t>(i) * acc_stride];
        }
      }
    }
  }
}

// ---- whole reconstruction ------------------------------------------------------------

int ReconstructFdk(const BackprojectionSetup& setup, const float* projections, int loaded_count,
                   int width, int height, int n, const FdkFilterOptions& options,
                   std::vector<float>* volume, std::string* error) {
  FdkGeometry geometry;
  if (MakeFdkGeometry(setup, loaded_count, width, height, n, &geometry, error) != 0) return 1;
  std::unique_ptr<FdkFilter> filter = FdkFilter::Create(geometry, options, error);
  if (!filter) return 1;
  auto scratch = filter->NewScratch();
  if (!scratch) {
    *error = "not enough memory";
    return 1;
  }
  try {
    volume->assign(static_cast<size_t>(n) * n * n, 0.0f);
    std::vector<float> filtered(static_cast<size_t>(FdkFilteredSize(geometry.width, height)));
    const float* image = filtered.data();
    const size_t pixels = static_cast<size_t>(width) * height;
    for (int i = 0; i < geometry.used_count(); ++i) {
      filter->Filter(projections + pixels * static_cast<size_t>(geometry.projection[i]),
                     scratch.get(), filtered.data(), i);
      BackprojectFdkSlab(geometry, 0, n, i, 1, &image, volume->data());
    }
  } catch (const std::bad_alloc&) {
    *error = "not enough memory";
    return 1;
  }
  return 0;
}

int FdkRounds::CreateFilter(const FdkGeometry& geometry, const BackprojectionSetup& setup,
                            std::string* error) {
  geometry_ = &geometry;
  FdkFilterOptions options;
  options.window = static_cast<FdkWindow>(std::clamp(setup.fdk_window, 0, 4));
  options.cutoff = std::clamp(static_cast<double>(setup.fdk_cutoff), 0.05, 1.0);
  filter_ = FdkFilter::Create(geometry, options, error);
  return filter_ ? 0 : 1;
}

int FdkRounds::Allocate(const ProjectionSet& projections, int threads) {
  const int used = geometry_->used_count();
  chunk_ = std::max(1, std::min(FdkRoundProjections(threads), used));
  const int width = projections.width, height = projections.height;
  try {
    images_.resize(static_cast<size_t>(chunk_));
    table_.clear();
    for (auto& image : images_) {
      image.assign(static_cast<size_t>(FdkFilteredSize(geometry_->width, height)), 0.0f);
      table_.push_back(image.data());
    }
    from_bytes_ = projections.real_image[0] == nullptr;
    if (from_bytes_) {
      inputs_.assign(static_cast<size_t>(threads),
                     std::vector<float>(static_cast<size_t>(width) * height));
    }
    scratch_.clear();
    for (int i = 0; i < threads; ++i) {
      scratch_.push_back(filter_->NewScratch());
      if (!scratch_.back()) return 1;
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

void FdkRounds::Filter(const ProjectionSet& projections, int worker, int first, int k) {
  const int g = geometry_->projection[static_cast<size_t>(first + k)];
  const float* input = projections.real_image[static_cast<size_t>(g)];
  if (from_bytes_) {
    const uint8_t* bytes = projections.original_image[static_cast<size_t>(g)];
    std::vector<float>& converted = inputs_[static_cast<size_t>(worker)];
    for (size_t j = 0; j < converted.size(); ++j) converted[j] = bytes[j];
    input = converted.data();
  }
  filter_->Filter(input, scratch_[static_cast<size_t>(worker)].get(),
                  images_[static_cast<size_t>(k)].data(), first + k);
}

}  // namespace varnock
