#include "engine/find_axis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "core/worker_group.h"
#include "engine/backprojection.h"
#include "platform/numeric.h"

namespace varnock {
namespace {

constexpr double kDeg = kPi / 180.0;
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
constexpr double kNoCost = 2.0;  // no pairs or no contrast

// The scan as the search sees it: the used projections' angles as steps of
// the uniform angle_step, the fan's scale, the detector size.
struct Scan {
  int count = 0;  // projections used
  int width = 0, height = 0;
  double step = 0.0;            // degrees per projection (signed)
  double pitch_over_sdd = 0.0;  // detector pitch along u / SDD
};

// Band sinograms: for each band of detector rows, one value per (untilted
// column j, projection k) at [j * count + k], the mean of the band's rows
// sampled along the rows of the detector turned back by psi. NaN where the
// turned row leaves the image.
struct Bands {
  int band_rows = 0;
  int count = 0;  // bands
  std::vector<float> values;
  float* band(int b, const Scan& s) {
    return values.data() + static_cast<size_t>(b) * s.width * s.count;
  }
  const float* band(int b, const Scan& s) const {
    return values.data() + static_cast<size_t>(b) * s.width * s.count;
  }
  // Row position of band b's middle relative to the image centre.
  double middle(int b, const Scan& s) const { return (b + 0.5) * band_rows - 0.5 - s.height * 0.5; }
};

// Runs fn(i) for i = 0 .. items - 1 on the worker group; false when stopped.
bool ParallelFor(int threads, int64_t items, const FindAxisOptions& options,
                 const std::function<void(int64_t)>& fn) {
  std::atomic<bool> stopped{false};
  WorkerGroup group;
  auto body = [&](int) {
    for (int64_t i = group.Claim(); i < items; i = group.Claim()) {
      if (stopped.load(std::memory_order_relaxed) || (options.stop && options.stop())) {
        stopped.store(true, std::memory_order_relaxed);
        return 2;
      }
      fn(i);
    }
    return 0;
  };
  const int count = static_cast<int>(std::clamp<int64_t>(threads, 1, std::max<int64_t>(1, items)));
  if (group.Start(count, body) != 0) {
    // No threads to be had: the calling thread does the work.
    group.Join();
    for (int64_t i = 0; i < items; ++i) {
      if (options.stop && options.stop()) return false;
      fn(i);
    }
    return true;
  }
  group.Join();
  return !stopped.load();
}

float Pixel(const AxisProjections& p, int k, size_t index) {
  return p.reals != nullptr ? p.reals[k][index] : static_cast<float>(p.bytes[k][index]);
}

// Fills the band sinograms of projection k for the tilt psi (radians); only
// the bands marked in `wanted` when it is not empty.
void SampleBands(const AxisProjections& p, const Scan& s, double psi, int k, Bands* bands,
                 const std::vector<char>& wanted = {}) {
  const int w = s.width, h = s.height;
  const double c = std::cos(psi), sn = std::sin(psi);
  const bool straight = psi == 0.0;
  for (int b = 0; b < bands->count; ++b) {
    if (!wanted.empty() && !wanted[b]) continue;
    float* out = bands->band(b, s);
    for (int j = 0; j < w; ++j) {
      double sum = 0.0;
      bool valid = true;
      for (int r = 0; r < bands->band_rows && valid; ++r) {
        const int row = b * bands->band_rows + r;
        if (straight) {
          sum += Pixel(p, k, static_cast<size_t>(row) * w + j);
          continue;
        }
        const double ub = j - w * 0.5, vb = row - h * 0.5;
        const double x = w * 0.5 + ub * c - vb * sn;
        const double y = h * 0.5 + vb * c + ub * sn;
        const double fx = std::floor(x), fy = std::floor(y);
        const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
        if (x0 < 0 || y0 < 0 || x0 + 1 >= w || y0 + 1 >= h) {
          valid = false;
          break;
        }
        const double ax = x - fx, ay = y - fy;
        const size_t i00 = static_cast<size_t>(y0) * w + x0;
        const double top = Pixel(p, k, i00) * (1.0 - ax) + Pixel(p, k, i00 + 1) * ax;
        const double bottom = Pixel(p, k, i00 + w) * (1.0 - ax) + Pixel(p, k, i00 + w + 1) * ax;
        sum += top * (1.0 - ay) + bottom * ay;
      }
      out[static_cast<size_t>(j) * s.count + k] =
          valid ? static_cast<float>(sum / bands->band_rows) : kNoValue;
    }
  }
}

// 1 - the zero-mean normalised correlation of the sinogram's values with
// their opposite views mirrored about the axis column a (an integer or a
// half: the mirrored column 2a - j is a whole column), using every
// k_step-th projection as the first view. kNoCost when fewer than
// min_pairs pairs exist or either side has no contrast.
double MirrorCost(const float* sino, const Scan& s, double a, int k_step, int64_t min_pairs) {
  const int w = s.width, p = s.count;
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  const int mirror_sum = static_cast<int>(std::lround(2.0 * a));
  for (int j = 0; j < w; ++j) {
    const int jm = mirror_sum - j;
    if (jm < 0 || jm >= w) continue;
    const double gamma = std::atan((j - a) * s.pitch_over_sdd) / kDeg;
    const float* x = sino + static_cast<size_t>(j) * p;
    const float* y = sino + static_cast<size_t>(jm) * p;
    int k_done = -1;  // the first conjugate covers k up to this one
    for (int turn = 0; turn < 2; ++turn) {
      const double c = ((turn == 0 ? 180.0 : -180.0) + 2.0 * gamma) / s.step;
      const double d_floor = std::floor(c);
      const int d = static_cast<int>(d_floor);
      const float f = static_cast<float>(c - d_floor);
      // k + d and k + d + 1 must both be projections.
      int k_begin = std::max(0, -d);
      const int k_end = std::min(p - 1, p - 2 - d);  // inclusive
      if (turn == 1) k_begin = std::max(k_begin, k_done + 1);
      k_begin = (k_begin + k_step - 1) / k_step * k_step;
      for (int k = k_begin; k <= k_end; k += k_step) {
        const float xv = x[k];
        const float yv = y[k + d] * (1.0f - f) + y[k + d + 1] * f;
        if (!(xv == xv && yv == yv)) continue;
        n += 1.0;
        sx += xv;
        sy += yv;
        sxx += static_cast<double>(xv) * xv;
        syy += static_cast<double>(yv) * yv;
        sxy += static_cast<double>(xv) * yv;
      }
      if (turn == 0) k_done = k_end;
    }
  }
  if (n < static_cast<double>(min_pairs)) return kNoCost;
  const double vx = n * sxx - sx * sx, vy = n * syy - sy * sy;
  if (!(vx > 0.0 && vy > 0.0)) return kNoCost;
  return 1.0 - (n * sxy - sx * sy) / std::sqrt(vx * vy);
}

// The axis column of one band: costs at a_centre + m / 2, |m| <= half_steps,
// then the vertex of the least-squares parabola through the five costs
// around the smallest. False when the smallest lies at the range's end or
// the correlation stays poor.
bool BandAxis(const float* sino, const Scan& s, double a_centre, int half_steps, int64_t min_pairs,
              double* axis, double* cost_out) {
  const int n = 2 * half_steps + 1;
  std::vector<double> cost(n);
  int best = -1;
  for (int m = 0; m < n; ++m) {
    cost[m] = MirrorCost(sino, s, a_centre + (m - half_steps) * 0.5, 1, min_pairs);
    if (cost[m] < kNoCost && (best < 0 || cost[m] < cost[best])) best = m;
  }
  if (best < 2 || best > n - 3 || cost[best] > 0.5) return false;
  // Parabola c = p0 + p1 x + p2 x^2 over x = -2..2 (half-pixel steps).
  double s0 = 0, s1 = 0, s2 = 0;
  for (int x = -2; x <= 2; ++x) {
    const double c = cost[best + x];
    if (c >= kNoCost) return false;
    s0 += c;
    s1 += c * x;
    s2 += c * x * x;
  }
  // Sums of x^k over -2..2: 5, 0, 10, 0, 34.
  const double p1 = s1 / 10.0;
  const double p2 = (5.0 * s2 - 10.0 * s0) / (5.0 * 34.0 - 100.0);
  if (!(p2 > 0.0)) return false;
  double vertex = -p1 / (2.0 * p2);
  if (vertex < -1.0 || vertex > 1.0) vertex = std::clamp(vertex, -1.0, 1.0);
  *axis = a_centre + (best - half_steps + vertex) * 0.5;
  const double p0 = (34.0 * s0 - 10.0 * s2) / (5.0 * 34.0 - 100.0);
  *cost_out = p0 + p1 * vertex + p2 * vertex * vertex;
  return true;
}

// The mean of the projections of one whole, evenly sampled turn is mirror
// symmetric about the projected axis line, off the focus's plane too: the
// detector trace of a point at radius r, height z and angle phi, u = SDD r
// cos phi / (SCD + r sin phi), v = SDD z / (SCD + r sin phi), keeps v and
// flips u under phi -> pi - phi. The tilt turns the image about its centre,
// so the line stays straight. Sums of the even and the odd views apart (for
// the uncertainty); each half is an evenly sampled turn too.
struct TurnMeans {
  int width = 0, height = 0;
  std::vector<float> all, even, odd;  // means, width x height
};

bool MeanOfTurn(const AxisProjections& p, const Scan& s, int turn, int threads,
                const FindAxisOptions& options, TurnMeans* means) {
  const int w = s.width, h = s.height;
  means->width = w;
  means->height = h;
  const size_t size = static_cast<size_t>(w) * h;
  means->all.assign(size, 0.0f);
  means->even.assign(size, 0.0f);
  means->odd.assign(size, 0.0f);
  const int even_count = (turn + 1) / 2, odd_count = turn / 2;
  constexpr int kRows = 8;  // rows per work item
  const int64_t items = (h + kRows - 1) / kRows;
  return ParallelFor(threads, items, options, [&](int64_t item) {
    const int y0 = static_cast<int>(item) * kRows, y1 = std::min(h, y0 + kRows);
    const size_t begin = static_cast<size_t>(y0) * w, end = static_cast<size_t>(y1) * w;
    std::vector<double> sums[2];
    sums[0].assign(end - begin, 0.0);
    sums[1].assign(end - begin, 0.0);
    for (int k = 0; k < turn; ++k) {
      double* out = sums[k & 1].data();
      if (p.reals != nullptr) {
        const float* in = p.reals[k] + begin;
        for (size_t i = 0; i < end - begin; ++i) out[i] += in[i];
      } else {
        const uint8_t* in = p.bytes[k] + begin;
        for (size_t i = 0; i < end - begin; ++i) out[i] += in[i];
      }
    }
    for (size_t i = 0; i < end - begin; ++i) {
      means->even[begin + i] = static_cast<float>(sums[0][i] / even_count);
      means->odd[begin + i] = odd_count > 0 ? static_cast<float>(sums[1][i] / odd_count) : 0.0f;
      means->all[begin + i] = static_cast<float>((sums[0][i] + sums[1][i]) / turn);
    }
  });
}

// A Gaussian blur of sigma pixels, rows then columns, the kernel cut at 3
// sigma and renormalised at the edges. It commutes with any mirror (up to the
// grid), and makes the bilinear samples of a mirrored pair alike where the
// mean holds sharp edges (a shell about the axis projects to the same
// place from every angle).
void Blur(std::vector<float>* image, int w, int h, double sigma, int threads,
          const FindAxisOptions& options) {
  const int radius = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<double> kernel(2 * radius + 1);
  for (int i = -radius; i <= radius; ++i)
    kernel[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
  std::vector<float> rows(image->size());
  const float* in = image->data();
  ParallelFor(threads, h, options, [&](int64_t y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0.0, weight = 0.0;
      for (int i = std::max(-radius, -x); i <= std::min(radius, w - 1 - x); ++i) {
        sum += kernel[i + radius] * in[static_cast<size_t>(y) * w + x + i];
        weight += kernel[i + radius];
      }
      rows[static_cast<size_t>(y) * w + x] = static_cast<float>(sum / weight);
    }
  });
  float* out = image->data();
  ParallelFor(threads, h, options, [&](int64_t y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0.0, weight = 0.0;
      for (int i = std::max<int64_t>(-radius, -y); i <= std::min<int64_t>(radius, h - 1 - y); ++i) {
        sum += kernel[i + radius] * rows[static_cast<size_t>(y + i) * w + x];
        weight += kernel[i + radius];
      }
      out[static_cast<size_t>(y) * w + x] = static_cast<float>(sum / weight);
    }
  });
}

// Bilinear sample; false outside the image.
inline bool Sample(const float* image, int w, int h, double x, double y, double* value) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  if (x0 < 0 || y0 < 0 || x0 + 1 >= w || y0 + 1 >= h) return false;
  const double ax = x - fx, ay = y - fy;
  const float* r = image + static_cast<size_t>(y0) * w + x0;
  const double top = r[0] + (r[1] - r[0]) * ax;
  const double bottom = r[w] + (r[w + 1] - r[w]) * ax;
  *value = top + (bottom - top) * ay;
  return true;
}

// A trial mirror line of the image: through (c, height / 2), along
// (-sin psi, cos psi).
struct MirrorLine {
  double c = 0.0;
  double psi = 0.0;
};

// The region compared: for the rows l = -along .. along (every stride-th)
// of a reference line, reach[l + along] pixels either side of it: as far
// as every trial line within `margin` radians of the reference keeps both
// samples at least `edge` pixels inside the image.
struct MirrorRegion {
  int along = 0;
  int stride = 1;
  std::vector<int> reach;
  int max_reach = 0;
};

MirrorRegion MakeRegion(int w, int h, const MirrorLine& reference, double margin, int edge) {
  MirrorRegion region;
  const double tilt_reach = std::sin(std::fabs(reference.psi) + margin);
  region.along =
      static_cast<int>(std::floor(h * 0.5 - 2.0 - edge - tilt_reach * std::max(w, h) * 0.5));
  if (region.along < 4) return region;
  region.reach.resize(2 * region.along + 1);
  const double sm = std::sin(margin);
  for (int l = -region.along; l <= region.along; ++l) {
    const double x = reference.c - l * std::sin(reference.psi);
    const double room = std::min(x, w - 1.0 - x) - std::fabs(l) * sm - 1.5 - edge;
    const int reach = std::max(0, static_cast<int>(std::floor(room)));
    region.reach[l + region.along] = reach;
    region.max_reach = std::max(region.max_reach, reach);
  }
  return region;
}

// Mean squared difference of the image's samples at the same distance either
// side of the line (both interpolated alike), over the region.
double MirrorDifference(const std::vector<float>& image, int w, int h, const MirrorLine& line,
                        const MirrorRegion& region) {
  const double nx = std::cos(line.psi), ny = std::sin(line.psi);
  const double dx = -ny, dy = nx;  // along the line
  double sum = 0.0;
  int64_t n = 0;
  for (int l = -region.along; l <= region.along; l += region.stride) {
    const double qx = line.c + l * dx, qy = h * 0.5 + l * dy;
    const int reach = region.reach[l + region.along];
    for (int d = 1; d <= reach; ++d) {
      double a = 0.0, b = 0.0;
      if (!Sample(image.data(), w, h, qx + d * nx, qy + d * ny, &a) ||
          !Sample(image.data(), w, h, qx - d * nx, qy - d * ny, &b))
        continue;
      sum += (a - b) * (a - b);
      ++n;
    }
  }
  return n > 0 ? sum / static_cast<double>(n) : std::numeric_limits<double>::infinity();
}

// The line that mirrors the image best near `start`: with `coarse`, first
// the tilt on a grid of a quarter degree within kTiltRange of start's;
// then the column and the tilt refined in turn. `edge`: pixels kept clear
// of the image's border (the blur's reach). False when the costs have no
// minimum or the region is empty; *stopped when the search was stopped.
constexpr double kTiltRange = 3.0;  // degrees

bool RegisterMirror(const std::vector<float>& image, int w, int h, MirrorLine start, int edge,
                    bool coarse, int threads, const FindAxisOptions& options, MirrorLine* found,
                    bool* stopped) {
  *stopped = false;
  MirrorLine centre = start;
  if (coarse) {
    MirrorRegion sparse = MakeRegion(w, h, start, kTiltRange * kDeg, edge);
    if (sparse.along < 4 || sparse.max_reach < 4) return false;
    sparse.stride = 2;
    const int count = static_cast<int>(2 * kTiltRange / 0.25) + 1;
    std::vector<double> cost(count);
    if (!ParallelFor(threads, count, options, [&](int64_t i) {
          MirrorLine line = start;
          line.psi = start.psi + (static_cast<double>(i) * 0.25 - kTiltRange) * kDeg;
          cost[i] = MirrorDifference(image, w, h, line, sparse);
        })) {
      *stopped = true;
      return false;
    }
    const int best = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    centre.psi = start.psi + (best * 0.25 - kTiltRange) * kDeg;
  }
  const MirrorRegion region = MakeRegion(w, h, centre, 0.75 * kDeg, edge);
  if (region.along < 4 || region.max_reach < 4) return false;
  // Then the column and the tilt in turn, each by the vertex of the
  // least-squares parabola through five costs (a quarter pixel, a twentieth
  // of a degree apart), moved on while the least cost lies at an end.
  constexpr double kStepC = 0.25, kStepPsi = 0.05 * kDeg;
  auto refine = [&](bool tilt_axis) {
    const double step = tilt_axis ? kStepPsi : kStepC;
    for (int moves = 0; moves < 8; ++moves) {
      double cost[5];
      if (!ParallelFor(threads, 5, options, [&](int64_t i) {
            MirrorLine line = centre;
            (tilt_axis ? line.psi : line.c) += (static_cast<int>(i) - 2) * step;
            cost[i] = MirrorDifference(image, w, h, line, region);
          })) {
        *stopped = true;
        return false;
      }
      const int least = static_cast<int>(std::min_element(cost, cost + 5) - cost);
      if (!std::isfinite(cost[least])) return false;
      if (least == 0 || least == 4) {
        (tilt_axis ? centre.psi : centre.c) += (least - 2) * step;
        continue;
      }
      double s0 = 0, s1 = 0, s2 = 0;
      for (int x = -2; x <= 2; ++x) {
        s0 += cost[x + 2];
        s1 += cost[x + 2] * x;
        s2 += cost[x + 2] * x * x;
      }
      const double p1 = s1 / 10.0;
      const double p2 = (5.0 * s2 - 10.0 * s0) / 70.0;
      if (!(p2 > 0.0)) return false;
      (tilt_axis ? centre.psi : centre.c) += std::clamp(-p1 / (2.0 * p2), -2.0, 2.0) * step;
      return true;
    }
    return false;
  };
  for (int round = 0; round < 2; ++round) {
    if (!refine(false) || !refine(true)) return false;
  }
  if (!refine(false)) return false;
  *found = centre;
  return true;
}
// The bands' fit: the slope (pixels per row) of the least-squares parabola
// column = p0 + p1 height + p2 height^2 through the bands' axis columns, and
// its standard error from the residuals.
constexpr double kBandCostLimit = 0.01;

struct BandSlope {
  bool ok = false;
  double slope = 0.0;
  double sigma = 0.0;
  int bands = 0;
};

BandSlope FitBandSlope(const std::vector<double>& heights, const std::vector<double>& columns) {
  BandSlope fit;
  const int n = static_cast<int>(heights.size());
  fit.bands = n;
  if (n < 6) return fit;
  // Normal equations in scaled heights t = height / scale.
  double scale = 1.0;
  for (double y : heights) scale = std::max(scale, std::fabs(y));
  double m[3][3] = {}, r[3] = {};
  for (int i = 0; i < n; ++i) {
    const double t = heights[i] / scale, basis[3] = {1.0, t, t * t};
    for (int a = 0; a < 3; ++a) {
      r[a] += basis[a] * columns[i];
      for (int b = 0; b < 3; ++b) m[a][b] += basis[a] * basis[b];
    }
  }
  // Inverse of the 3 x 3 matrix by cofactors.
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!(std::fabs(det) > 1e-12)) return fit;
  double inv[3][3];
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const int a1 = (b + 1) % 3, a2 = (b + 2) % 3, b1 = (a + 1) % 3, b2 = (a + 2) % 3;
      inv[a][b] = (m[a1][b1] * m[a2][b2] - m[a1][b2] * m[a2][b1]) / det;
    }
  }
  double p[3] = {};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) p[a] += inv[a][b] * r[b];
  double rss = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = heights[i] / scale;
    const double e = columns[i] - (p[0] + p[1] * t + p[2] * t * t);
    rss += e * e;
  }
  fit.ok = true;
  fit.slope = p[1] / scale;
  fit.sigma = std::sqrt(rss / (n - 3) * inv[1][1]) / scale;
  return fit;
}

}  // namespace

AxisProjections AxisInputOf(const ProjectionSet& projections) {
  AxisProjections p;
  p.count = projections.count;
  p.width = projections.width;
  p.height = projections.height;
  p.bytes = projections.original_image.data();
  if (projections.real_block) p.reals = projections.real_image.data();
  return p;
}

int FindAxis(const BackprojectionSetup& setup, const AxisProjections& projections,
             const FindAxisOptions& options, AxisEstimate* estimate, std::string* error) {
  Scan s;
  s.count = ComputeProjectionsUsed(setup.angle_max, setup.angle_step, projections.count);
  s.width = projections.width;
  s.height = projections.height;
  s.step = setup.angle_step;
  const double sdd = setup.proj_source_screen_dist;
  s.pitch_over_sdd = 2.0 * setup.proj_screen_size_u / s.width / sdd;
  if (s.count < 2 || !(std::fabs(s.step) > 0.0)) {
    *error = "Finding the axis needs at least two projections used (angle_max, angle_step)";
    return 1;
  }
  if (s.width < 16 || s.height < 4) {
    *error = "Finding the axis needs projections of at least 16 x 4 pixels";
    return 1;
  }
  if (projections.bytes == nullptr && projections.reals == nullptr) {
    *error = "No projections loaded";
    return 1;
  }
  if (!(sdd > 0.0) || !(s.pitch_over_sdd > 0.0)) {
    *error = "Finding the axis needs a positive focus-detector distance and detector width";
    return 1;
  }
  const int threads = std::max(1, options.threads);
  Bands bands;
  bands.band_rows = std::max(2, s.height / 32);
  bands.count = s.height / bands.band_rows;
  bands.values.assign(static_cast<size_t>(bands.count) * s.width * s.count, 0.0f);
  // Stages for the progress: the straight bands with the coarse search, the
  // tilt trials, the refinement and the final bands.
  constexpr int kStages = 10;
  int stage = 0;
  std::atomic<int64_t> done{0};
  auto report = [&](int64_t total) {
    const int64_t d = done.fetch_add(1) + 1;
    if (options.progress && (d % 8 == 0 || d == total))
      options.progress(std::min(1.0, (stage + static_cast<double>(d) / total) / kStages));
  };
  auto sample = [&](double psi, const std::vector<char>& wanted = {}) {
    done = 0;
    return ParallelFor(threads, s.count, options, [&](int64_t k) {
      SampleBands(projections, s, psi, static_cast<int>(k), &bands, wanted);
      report(s.count + bands.count);
    });
  };
  if (!sample(0.0)) return 2;

  // Coarse: the middle quarter of the rows as one band, every column on the
  // whole-pixel grid, a subset of the first views.
  const int middle_first = bands.count * 3 / 8;
  const int middle_end = std::max(middle_first + 1, bands.count * 5 / 8);
  std::vector<float> middle(static_cast<size_t>(s.width) * s.count, 0.0f);
  for (int b = middle_first; b < middle_end; ++b) {
    const float* src = bands.band(b, s);
    for (size_t i = 0; i < middle.size(); ++i) middle[i] += src[i] / (middle_end - middle_first);
  }
  const int min_half = std::max(4, s.width / 32);
  const int trials = s.width - 2 * min_half;
  std::vector<double> coarse(std::max(0, trials), kNoCost);
  const int k_step = std::max(1, s.count / 90);
  const int64_t coarse_pairs = static_cast<int64_t>(min_half) * (s.count / k_step) / 2;
  if (!ParallelFor(threads, trials, options, [&](int64_t i) {
        coarse[i] =
            MirrorCost(middle.data(), s, static_cast<double>(min_half + i), k_step, coarse_pairs);
      }))
    return 2;
  int best = -1;
  for (int i = 0; i < trials; ++i)
    if (coarse[i] < kNoCost && (best < 0 || coarse[i] < coarse[best])) best = i;
  if (best < 0) {
    *error = "Finding the axis: the projections have no opposite views to compare";
    return 1;
  }
  const double centre = min_half + best;

  // Fine: one band of rows symmetric about the plane of the focus's circle,
  // sampled along the rows of the detector turned back by a trial tilt. In
  // that plane opposite views agree exactly; a row's part above the plane
  // and its mirror part below differ only to second order, so the band
  // mirrors exactly when the tilt and the axis column are right. A wrong
  // tilt samples the views above the plane on one side of the axis and
  // below it on the other, and the cost rises.
  const double wv = static_cast<double>(
      static_cast<float>(static_cast<double>(s.height) * setup.proj_screen_size_u / s.width));
  const double dcd = setup.proj_screen_dist, scd = sdd - dcd;
  const double sv = setup.proj_shift_v;
  const double zs = sv != 0.0 && dcd != 0.0 ? -(sv * wv) * scd / dcd : 0.0;
  const double plane_row = (zs - 2.0 * sv * wv) / (2.0 * wv / s.height);  // from the centre
  const int half_rows = std::max(1, s.height / 128);
  std::vector<float> band(static_cast<size_t>(s.width) * s.count);
  const int64_t min_pairs = static_cast<int64_t>(min_half) * s.count / 2;
  auto sample_plane = [&](double psi) {
    const double c = std::cos(psi), sn = std::sin(psi);
    const int w = s.width, h = s.height;
    return ParallelFor(threads, s.count, options, [&](int64_t k) {
      for (int j = 0; j < w; ++j) {
        double total = 0.0;
        bool valid = true;
        for (int r = -half_rows; r <= half_rows && valid; ++r) {
          const double ub = j - w * 0.5, vb = plane_row + r;
          const double x = w * 0.5 + ub * c - vb * sn, y = h * 0.5 + vb * c + ub * sn;
          const double fx = std::floor(x), fy = std::floor(y);
          const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
          if (x0 < 0 || y0 < 0 || x0 + 1 >= w || y0 + 1 >= h) {
            valid = false;
            break;
          }
          const double ax = x - fx, ay = y - fy;
          const size_t i00 = static_cast<size_t>(y0) * w + x0;
          const int kk = static_cast<int>(k);
          const double top =
              Pixel(projections, kk, i00) * (1.0 - ax) + Pixel(projections, kk, i00 + 1) * ax;
          const double bottom = Pixel(projections, kk, i00 + w) * (1.0 - ax) +
                                Pixel(projections, kk, i00 + w + 1) * ax;
          total += top * (1.0 - ay) + bottom * ay;
        }
        band[static_cast<size_t>(j) * s.count + k] =
            valid ? static_cast<float>(total / (2 * half_rows + 1)) : kNoValue;
      }
    });
  };
  // The tilt is taken as the setup gives it.
  const double psi = static_cast<double>(setup.angle_w_dev) * kDeg;
  if (!sample_plane(psi)) return 2;
  double axis = centre, cost = kNoCost;
  if (!BandAxis(band.data(), s, centre, 12, min_pairs, &axis, &cost)) {
    *error = "Finding the axis: the rows of the focus's plane could not be registered";
    return 1;
  }
  if (options.progress) options.progress(0.8);
  // The axis column's uncertainty: the two halves of the views (even and
  // odd) registered apart.
  double halves[2] = {axis, axis};
  {
    std::vector<float> half(band.size());
    for (int parity = 0; parity < 2; ++parity) {
      for (size_t i = 0; i < band.size(); ++i)
        half[i] = (static_cast<int>(i % s.count) & 1) == parity ? band[i] : kNoValue;
      double cost = 0.0;
      if (!BandAxis(half.data(), s, centre, 12, min_pairs / 4, &halves[parity], &cost))
        halves[parity] = axis;
    }
  }
  estimate->shift_pixels = s.width * 0.5 - axis;
  estimate->shift_u = estimate->shift_pixels / s.width;
  estimate->shift_sigma = std::max(0.5 * std::fabs(halves[0] - halves[1]) / std::sqrt(2.0), 0.005);
  estimate->tilt_degrees = setup.angle_w_dev;
  estimate->tilt_found = false;
  estimate->rows = 2 * half_rows + 1;
  if (!options.tilt) {
    if (options.progress) options.progress(1.0);
    return 0;
  }
  // A whole, evenly sampled turn: the axis line from the symmetry of the
  // mean projection.
  const double turn_views = 360.0 / std::fabs(s.step);
  const int turn = static_cast<int>(std::lround(turn_views));
  if (turn >= 4 && turn <= s.count && std::fabs(turn_views - turn) < 0.01) {
    TurnMeans means;
    if (!MeanOfTurn(projections, s, turn, threads, options, &means)) return 2;
    // The blur: 3 pixels from 192 pixels on (a third of the height below),
    // which brought the bias of the interpolation below a hundredth of a
    // degree at 512^2 (a third of a degree without it).
    const double sigma = std::clamp(std::min(s.width, s.height) / 64.0, 1.0, 3.0);
    const int edge = static_cast<int>(std::ceil(3.0 * sigma));
    Blur(&means.all, s.width, s.height, sigma, threads, options);
    Blur(&means.even, s.width, s.height, sigma, threads, options);
    Blur(&means.odd, s.width, s.height, sigma, threads, options);
    MirrorLine start;
    start.c = axis;
    start.psi = psi;
    MirrorLine found, halves[2], smoother;
    bool stopped = false;
    bool ok = RegisterMirror(means.all, s.width, s.height, start, edge, true, threads, options,
                             &found, &stopped);
    if (stopped) return 2;
    for (int half = 0; half < 2 && ok; ++half) {
      halves[half] = found;
      if (!RegisterMirror(half == 0 ? means.even : means.odd, s.width, s.height, found, edge, false,
                          threads, options, &halves[half], &stopped)) {
        if (stopped) return 2;
        ok = false;
      }
    }
    // What is left of the interpolation's bias: the line of the mean blurred
    // to 1.5 sigma, whose difference is taken as a further uncertainty.
    if (ok) {
      const double more = sigma * std::sqrt(1.5 * 1.5 - 1.0);
      Blur(&means.all, s.width, s.height, more, threads, options);
      if (!RegisterMirror(means.all, s.width, s.height, found,
                          static_cast<int>(std::ceil(4.5 * sigma)), false, threads, options,
                          &smoother, &stopped)) {
        if (stopped) return 2;
        ok = false;
      }
    }
    if (ok) {
      estimate->shift_pixels = (s.width * 0.5 - found.c) * std::cos(found.psi);
      estimate->shift_u = estimate->shift_pixels / s.width;
      estimate->tilt_degrees = found.psi / kDeg;
      estimate->tilt_found = true;
      const double spread_c = 0.5 * std::fabs(halves[0].c - halves[1].c);
      const double spread_psi = 0.5 * std::fabs(halves[0].psi - halves[1].psi);
      estimate->shift_sigma = std::max(std::hypot(spread_c, smoother.c - found.c), 0.005);
      estimate->tilt_sigma =
          std::max(std::hypot(spread_psi, smoother.psi - found.psi) / kDeg, 0.001);
    }
  }
  if (!estimate->tilt_found) {
    // Other scans (a short arc): the bands of rows sampled along the rows
    // of the detector turned back by a trial tilt, each registered against
    // its mirrored opposite views, and a parabola fitted through the bands'
    // axis columns over their heights. The cone's mismatch between opposite
    // views off the focus's plane bends the columns alike above and below
    // it; the line's slope vanishes at the scan's tilt and grows in
    // proportion to the trial's error (measured: a fifth of the
    // detector's turn), so the tilt is its root, by secant steps.
    // The first trial (the bands sampled already) registers every band
    // within four pixels of the focus plane's axis column (the cone bends
    // the columns of the outer bands by up to about two pixels); the later
    // ones only the bands it registered, each within two pixels of its
    // column there.
    std::vector<double> band_axis(bands.count, std::round(2.0 * axis) * 0.5),
        band_cost(bands.count);
    std::vector<char> band_ok(bands.count), wanted;
    auto slope_at = [&](double trial, BandSlope* slope) {
      const bool first = wanted.empty();
      if (!first && !sample(trial, wanted)) return 2;
      if (!ParallelFor(threads, bands.count, options, [&](int64_t b) {
            if (!first && !wanted[b]) return;
            const double from = std::round(2.0 * band_axis[b]) * 0.5;
            band_ok[b] = BandAxis(bands.band(static_cast<int>(b), s), s, from, first ? 8 : 4,
                                  min_pairs / 8, &band_axis[b], &band_cost[b]);
          }))
        return 2;
      std::vector<double> heights, columns;
      for (int b = 0; b < bands.count; ++b) {
        if ((first || wanted[b]) && band_ok[b] && band_cost[b] < kBandCostLimit) {
          heights.push_back(bands.middle(b, s));
          columns.push_back(band_axis[b]);
        }
      }
      if (first) {
        wanted.assign(bands.count, 0);
        for (int b = 0; b < bands.count; ++b)
          wanted[b] = band_ok[b] && band_cost[b] < kBandCostLimit;
      }
      *slope = FitBandSlope(heights, columns);
      return 0;
    };
    // Trials at the setup's tilt (the bands sampled so far are untilted:
    // psi 0) and a degree on, then at the root of the line through them;
    // the tilt is the root of the line fitted through all three.
    BandSlope at[3];
    double trial[3] = {0.0, 1.0 * kDeg, 0.0};
    if (slope_at(trial[0], &at[0]) == 2 || (at[0].ok && slope_at(trial[1], &at[1]) == 2)) return 2;
    const double gain =
        at[0].ok && at[1].ok ? (at[1].slope - at[0].slope) / (trial[1] - trial[0]) : 0.0;
    if (gain < 0.0) {
      trial[2] = std::clamp(trial[0] - at[0].slope / gain, -kTiltRange * kDeg, kTiltRange * kDeg);
      if (slope_at(trial[2], &at[2]) == 2) return 2;
      if (at[2].ok) {
        // Least squares of slope = a + g trial, each weighted by its
        // variance.
        double sw = 0, st = 0, ss = 0, stt = 0, sts = 0;
        for (int i = 0; i < 3; ++i) {
          const double wgt = 1.0 / std::max(at[i].sigma * at[i].sigma, 1e-14);
          sw += wgt, st += wgt * trial[i], ss += wgt * at[i].slope;
          stt += wgt * trial[i] * trial[i], sts += wgt * trial[i] * at[i].slope;
        }
        const double g = (sw * sts - st * ss) / (sw * stt - st * st);
        const double a = (ss - g * st) / sw;
        const double tilt =
            g < 0.0 ? std::clamp(-a / g, -kTiltRange * kDeg, kTiltRange * kDeg) : trial[2];
        // Its uncertainty: the slopes' at the root.
        const double sigma_slope = 1.0 / std::sqrt(sw);
        // The shift again, in the rows of the focus's plane along the
        // rows of the detector turned back by the tilt found.
        if (!sample_plane(tilt)) return 2;
        double tilted_axis = axis, tilted_cost = kNoCost;
        if (BandAxis(band.data(), s, centre, 12, min_pairs, &tilted_axis, &tilted_cost)) {
          estimate->shift_pixels = (s.width * 0.5 - tilted_axis) * std::cos(tilt);
          estimate->shift_u = estimate->shift_pixels / s.width;
        }
        estimate->tilt_degrees = tilt / kDeg;
        estimate->tilt_sigma = std::max(sigma_slope / std::fabs(g) / kDeg, 0.001);
        estimate->tilt_found = true;
      }
    }
  }
  if (options.progress) options.progress(1.0);
  return 0;
}

}  // namespace varnock
