#include "engine/projector_footprint.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "engine/fdk_kernel.h"

namespace varnock {
namespace {

// One column's footprint in one projection, in single precision: the box's
// pixels j_first .. j_first + j_count - 1 with their weights (overlap times
// chord, in a buffer of the detector's width the caller holds), and the
// z-intervals [v0 + z dv, v0 + (z + 1) dv] in row positions
// (pixel i covers i - 0.5 .. i + 0.5).
struct ColumnFootprint {
  bool front = false;
  int j_first = 0, j_count = 0;
  float* weight = nullptr;
  float v0 = 0.0f, dv = 0.0f;
};

// Cosine and sine of used projection k, taken from its single-precision
// angle as the other modes take it.
void Turn(const FdkGeometry& g, int k, double* c, double* s) {
  const double theta = static_cast<double>(g.angle[static_cast<size_t>(k)]);
  *c = std::cos(theta);
  *s = std::sin(theta);
}

// The footprint of column (x, y) for a projection turned by (c, s), in
// double precision.
struct ColumnPlace {
  bool front = false;
  double chord = 0.0;             // s / max(|dx|, |dy|)
  double u_lo = 0.0, u_hi = 0.0;  // the box in column positions
  double v0 = 0.0, dv = 0.0;      // z-intervals in row positions
};

ColumnPlace Place(const FdkGeometry& g, double c, double s, int x, int y) {
  const double step = 2.0 / g.n;
  const double x0 = 0.5 * step - 1.0;
  const double xc = x0 + x * step, yc = x0 + y * step;
  ColumnPlace p;
  const double t = g.scd + xc * c + yc * s;
  const double l = -xc * s + yc * c;
  p.front = t > kFdkMinDepth;
  if (!p.front) return p;
  // The ray from the focus to the column's centre in volume axes.
  const double dx = t * c - l * s, dy = t * s + l * c;
  const double m = std::max(std::abs(dx), std::abs(dy)) / std::sqrt(dx * dx + dy * dy);
  p.chord = step / m;
  const double half = 0.5 * step * m;
  const double ku = g.sdd / (t * g.pixel_u);
  p.u_lo = (l - half) * ku + g.center_u;
  p.u_hi = (l + half) * ku + g.center_u;
  const double kv = g.sdd / (t * g.pixel_v);
  p.v0 = (-1.0 - g.focus_z) * kv + g.center_v;
  p.dv = step * kv;
  return p;
}

// Overlap of [lo, hi] with pixel i's [i - 0.5, i + 0.5].
inline float Overlap(float lo, float hi, int i) {
  const float a = std::max(lo, static_cast<float>(i) - 0.5f);
  const float b = std::min(hi, static_cast<float>(i) + 0.5f);
  return b > a ? b - a : 0.0f;
}

inline int FirstPixel(float position) {
  return static_cast<int>(std::floor(position + 0.5f));
}

ColumnFootprint Footprint(const FdkGeometry& g, double c, double s, int x, int y, float* weights) {
  ColumnFootprint f;
  f.weight = weights;
  const ColumnPlace p = Place(g, c, s, x, y);
  if (!p.front) return f;
  const float lo = static_cast<float>(p.u_lo), hi = static_cast<float>(p.u_hi);
  const int first = std::max(0, FirstPixel(lo));
  const int last = std::min(g.width - 1, FirstPixel(hi));
  if (last < first) return f;
  f.front = true;
  f.j_first = first;
  f.j_count = last - first + 1;
  const float chord = static_cast<float>(p.chord);
  for (int q = 0; q < f.j_count; ++q) f.weight[q] = chord * Overlap(lo, hi, first + q);
  f.v0 = static_cast<float>(p.v0);
  f.dv = static_cast<float>(p.dv);
  return f;
}

// Voxel z's interval of the column.
inline void Interval(const ColumnFootprint& f, int z, float* lo, float* hi) {
  *lo = f.v0 + static_cast<float>(z) * f.dv;
  *hi = f.v0 + static_cast<float>(z + 1) * f.dv;
}

// The rows planes z_begin .. z_end - 1 of the column reach, within the image.
void Rows(const ColumnFootprint& f, int z_begin, int z_end, int height, int* first, int* last) {
  float lo, hi, lo2, hi2;
  Interval(f, z_begin, &lo, &hi);
  Interval(f, z_end - 1, &lo2, &hi2);
  *first = std::max(0, FirstPixel(std::min(lo, lo2)));
  *last = std::min(height - 1, FirstPixel(std::max(hi, hi2)));
}

}  // namespace

namespace {

// Row buffers hold rows -2 .. height + 1 (index r + kRowOffset): the rows
// beyond the image take the shares that fall off it and are never read.
constexpr int kRowOffset = 2;

// Where a voxel's interval [lo, hi] is at most a pixel tall it covers row a
// and perhaps a + 1: shares w0 and w1 (the same values as Overlap), a clamped
// to -2 .. height so that intervals off the image land in the spare rows.
struct TwoRows {
  int a;
  float w0, w1;
};

inline TwoRows Split(float lo, float hi, int height) {
  TwoRows t;
  t.a = std::clamp(FirstPixel(lo), -kRowOffset, height);
  const float boundary = static_cast<float>(t.a) + 0.5f;
  t.w0 = std::min(hi, boundary) - lo;
  t.w1 = std::max(0.0f, hi - boundary);
  return t;
}

}  // namespace

int ForwardProjectFootprintRun(const Projector& projector, const float* volume, int first,
                               int count, float* const* images, bool weighted) {
  if (count <= 0) return 0;
  const FdkGeometry& g = projector.geometry;
  const int n = g.n, w = g.width, h = g.height;
  const int stride = FdkFilteredStride(w);
  constexpr int kTile = 16;
  std::vector<float> tile, row_buffer, weights;
  std::vector<double> cosines, sines;
  try {
    tile.resize(static_cast<size_t>(kTile) * n);
    row_buffer.assign(static_cast<size_t>(h + 2 * kRowOffset), 0.0f);
    weights.resize(static_cast<size_t>(w));
    cosines.resize(static_cast<size_t>(count));
    sines.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  float* rows = row_buffer.data() + kRowOffset;
  for (int k = 0; k < count; ++k) {
    Turn(g, first + k, &cosines[static_cast<size_t>(k)], &sines[static_cast<size_t>(k)]);
    std::fill(images[k], images[k] + FdkFilteredSize(w, h), 0.0f);
  }
  const size_t plane = static_cast<size_t>(n) * n;
  for (int y = 0; y < n; ++y) {
    for (int xb = 0; xb < n; xb += kTile) {
      const int width = std::min(kTile, n - xb);
      // The tile's columns with z contiguous, and the planes holding any value.
      int z_lo = n, z_hi = -1;
      for (int z = 0; z < n; ++z) {
        const float* in = volume + plane * static_cast<size_t>(z) + static_cast<size_t>(y) * n + xb;
        for (int i = 0; i < width; ++i) {
          tile[static_cast<size_t>(i) * n + z] = in[i];
          if (in[i] != 0.0f) {
            z_lo = std::min(z_lo, z);
            z_hi = z;
          }
        }
      }
      if (z_hi < 0) continue;
      for (int k = 0; k < count; ++k) {
        float* image = images[k];
        for (int i = 0; i < width; ++i) {
          const ColumnFootprint f =
              Footprint(g, cosines[static_cast<size_t>(k)], sines[static_cast<size_t>(k)], xb + i,
                        y, weights.data());
          if (!f.front) continue;
          int r_first, r_last;
          Rows(f, z_lo, z_hi + 1, h, &r_first, &r_last);
          if (r_last < r_first) continue;
          const float* column = tile.data() + static_cast<size_t>(i) * n;
          if (f.dv <= 1.0f) {
            for (int z = z_lo; z <= z_hi; ++z) {
              float lo, hi;
              Interval(f, z, &lo, &hi);
              const TwoRows t = Split(lo, hi, h);
              rows[t.a] += column[z] * t.w0;
              rows[t.a + 1] += column[z] * t.w1;
            }
          } else {
            for (int z = z_lo; z <= z_hi; ++z) {
              const float value = column[z];
              if (value == 0.0f) continue;
              float lo, hi;
              Interval(f, z, &lo, &hi);
              const int a = std::max(r_first, FirstPixel(lo));
              const int b = std::min(r_last, FirstPixel(hi));
              for (int r = a; r <= b; ++r) rows[r] += value * Overlap(lo, hi, r);
            }
          }
          for (int r = r_first; r <= r_last; ++r) {
            const float value = rows[r];
            float* out = image + static_cast<ptrdiff_t>(r + 1) * stride + 1 + f.j_first;
            for (int q = 0; q < f.j_count; ++q) out[q] += f.weight[q] * value;
          }
          std::fill(rows + std::max(-kRowOffset, r_first - 2),
                    rows + std::min(h + 1, r_last + 2) + 1, 0.0f);
        }
      }
    }
  }
  if (weighted) {
    for (int k = 0; k < count; ++k) WeightImage(projector, images[k], images[k]);
  }
  return 0;
}

void BackprojectFootprintSlab(const Projector& projector, int z_begin, int z_end,
                              const float* const* images, float* volume, int z_base) {
  const FdkGeometry& g = projector.geometry;
  const int n = g.n, h = g.height;
  const int stride = FdkFilteredStride(g.width);
  if (z_end <= z_begin) return;
  const int depth = z_end - z_begin;
  constexpr int kTile = 16;
  // A tile of columns along z gathers all projections before it is added to
  // the volume; the row sums of one column and projection in rows.
  std::vector<float> row_buffer(static_cast<size_t>(h + 2 * kRowOffset), 0.0f);
  std::vector<float> weights(static_cast<size_t>(g.width));
  std::vector<float> acc(static_cast<size_t>(kTile) * depth);
  std::vector<double> cosines(static_cast<size_t>(projector.count())),
      sines(static_cast<size_t>(projector.count()));
  for (int k = 0; k < projector.count(); ++k)
    Turn(g, k, &cosines[static_cast<size_t>(k)], &sines[static_cast<size_t>(k)]);
  float* rows = row_buffer.data() + kRowOffset;
  const size_t plane = static_cast<size_t>(n) * n;
  for (int y = 0; y < n; ++y) {
    for (int xb = 0; xb < n; xb += kTile) {
      const int width = std::min(kTile, n - xb);
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int k = 0; k < projector.count(); ++k) {
        const float* image = images[k];
        for (int i = 0; i < width; ++i) {
          const ColumnFootprint f =
              Footprint(g, cosines[static_cast<size_t>(k)], sines[static_cast<size_t>(k)], xb + i,
                        y, weights.data());
          if (!f.front) continue;
          int r_first, r_last;
          Rows(f, z_begin, z_end, h, &r_first, &r_last);
          if (r_last < r_first) continue;
          for (int r = r_first; r <= r_last; ++r) {
            const float* in = image + static_cast<ptrdiff_t>(r + 1) * stride + 1 + f.j_first;
            float sum = 0.0f;
            for (int q = 0; q < f.j_count; ++q) sum += f.weight[q] * in[q];
            rows[r] = sum;
          }
          float* column = acc.data() + static_cast<size_t>(i) * depth - z_begin;
          if (f.dv <= 1.0f) {
            for (int z = z_begin; z < z_end; ++z) {
              float lo, hi;
              Interval(f, z, &lo, &hi);
              const TwoRows t = Split(lo, hi, h);
              column[z] += t.w0 * rows[t.a] + t.w1 * rows[t.a + 1];
            }
          } else {
            for (int z = z_begin; z < z_end; ++z) {
              float lo, hi;
              Interval(f, z, &lo, &hi);
              const int a = std::max(r_first, FirstPixel(lo));
              const int b = std::min(r_last, FirstPixel(hi));
              float sum = 0.0f;
              for (int r = a; r <= b; ++r) sum += Overlap(lo, hi, r) * rows[r];
              column[z] += sum;
            }
          }
          std::fill(rows + r_first, rows + r_last + 1, 0.0f);
        }
      }
      for (int z = z_begin; z < z_end; ++z) {
        float* out =
            volume + plane * static_cast<size_t>(z - z_base) + static_cast<size_t>(y) * n + xb;
        for (int i = 0; i < width; ++i) out[i] += acc[static_cast<size_t>(i) * depth + z - z_begin];
      }
    }
  }
}

// ---- references ---------------------------------------------------------------------

namespace {

// Voxel (x, y, z)'s share of pixel (i, j), without the pixel's secant: the
// box's overlap with the column times the chord times the interval's
// overlap with the row, in double precision.
template <typename Fn>
void EachShare(const FdkGeometry& g, int k, int x, int y, int z, Fn fn) {
  double c, s;
  Turn(g, k, &c, &s);
  const ColumnPlace p = Place(g, c, s, x, y);
  if (!p.front) return;
  const double v_lo = p.v0 + z * p.dv, v_hi = p.v0 + (z + 1) * p.dv;
  const int i_first = std::max(0, static_cast<int>(std::floor(v_lo)));
  const int i_last = std::min(g.height - 1, static_cast<int>(std::ceil(v_hi)));
  const int j_first = std::max(0, static_cast<int>(std::floor(p.u_lo)));
  const int j_last = std::min(g.width - 1, static_cast<int>(std::ceil(p.u_hi)));
  for (int i = i_first; i <= i_last; ++i) {
    const double ov = std::min(v_hi, i + 0.5) - std::max(v_lo, i - 0.5);
    if (ov <= 0.0) continue;
    for (int j = j_first; j <= j_last; ++j) {
      const double ou = std::min(p.u_hi, j + 0.5) - std::max(p.u_lo, j - 0.5);
      if (ou <= 0.0) continue;
      fn(i, j, p.chord * ou * ov);
    }
  }
}

}  // namespace

void ForwardProjectFootprintReference(const Projector& projector, const float* volume, int k,
                                      float* image) {
  const FdkGeometry& g = projector.geometry;
  const int n = g.n, w = g.width, h = g.height;
  std::vector<double> sums(static_cast<size_t>(w) * h, 0.0);
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double value = volume[(static_cast<size_t>(z) * n + y) * n + x];
        if (value == 0.0) continue;
        EachShare(g, k, x, y, z, [&](int i, int j, double share) {
          sums[static_cast<size_t>(i) * w + j] += value * share;
        });
      }
    }
  }
  const int stride = FdkFilteredStride(w);
  std::fill(image, image + FdkFilteredSize(w, h), 0.0f);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      image[static_cast<size_t>(i + 1) * stride + j + 1] = static_cast<float>(
          sums[static_cast<size_t>(i) * w + j] * projector.pixel[static_cast<size_t>(i) * w + j]);
    }
  }
}

void BackprojectFootprintReference(const Projector& projector, const float* const* images,
                                   float* volume) {
  const FdkGeometry& g = projector.geometry;
  const int n = g.n, w = g.width;
  const int stride = FdkFilteredStride(w);
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        double sum = 0.0;
        for (int k = 0; k < g.used_count(); ++k) {
          EachShare(g, k, x, y, z, [&](int i, int j, double share) {
            sum += share * images[k][static_cast<size_t>(i + 1) * stride + j + 1] *
                   projector.pixel[static_cast<size_t>(i) * w + j];
          });
        }
        volume[(static_cast<size_t>(z) * n + y) * n + x] = static_cast<float>(sum);
      }
    }
  }
}

}  // namespace varnock
