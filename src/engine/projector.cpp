/*
 * Builds the per-pixel weights of a projector, then carries volumes to images and images back to
 * volumes with them. MakeProjector has to run first, since the projection routines read the
 * geometry and pixel table it fills. A projector marked as footprint is handed on at the top of
 * the projection and backprojection routines; otherwise the bilinear kernels work here. Forward
 * work is cut into runs of projections and backward work into slabs of planes, so that parallel
 * items write disjoint outputs. The reference routines compute the same sums voxel by voxel in
 * double precision, through Place.
 */
#include "engine/projector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/fdk_column_kernel.h"
#include "engine/fdk_kernel.h"
#include "engine/projector_footprint.h"
#include "engine/projector_kernel.h"

namespace varnock {

ParallelItems SerialItems() {
  return [](int items, const std::function<void(int, int)>& body) {
    for (int i = 0; i < items; ++i) body(0, i);
  };
}

// Works on a local copy that is moved out at the end, so a failure leaves *projector as it was and
// sets *error.
int MakeProjector(const FdkGeometry& fdk, Projector* projector, std::string* error,
                  bool footprint) {
  Projector p;
  p.geometry = fdk;
  FdkGeometry& g = p.geometry;
  // The projection's own detector: the FDK widening undone.
  g.width -= 2 * g.pad;
  // The principal point moves with the left edge: with pad 100, a width of 1200 and center_u 600
  // become 1000 and 500.
  g.center_u -= g.pad;
  g.pad = 0;
  // The comparisons with zero are written negated so that a NaN distance is refused as well.
  if (g.n < 1 || g.width < 2 || g.height < 2 || !(g.scd > 0.0) || !(g.sdd > 0.0)) {
    *error = "geometry out of range";
    return 1;
  }
  const double s = 2.0 / g.n;
  // The footprint code maps columns straight to detector columns without a tilt turn, so a tilted
  // geometry falls back to the bilinear pair without an error.
  p.footprint = footprint && !g.tilted;
  // Footprint shares already contain the chord length through the voxel, so they need no further
  // constant.
  p.scale = p.footprint ? 1.0 : s * s * s * g.sdd * g.sdd / (g.pixel_u * g.pixel_v * g.scd * g.scd);
  try {
    p.pixel.resize(static_cast<size_t>(g.width) * g.height);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory";
    return 1;
  }
  // Each image pixel's place on the untilted detector (turned back about the
  // image centre), in lengths from the principal point.
  const double cx = g.width * 0.5, cy = g.height * 0.5;
  for (int i = 0; i < g.height; ++i) {
    for (int j = 0; j < g.width; ++j) {
      const double a = j - cx, b = i - cy;
      // This turn is the inverse of the one Place applies to a tilted geometry; the two signs of
      // sin_psi have to stay opposite.
      const double ub = cx + a * g.cos_psi + b * g.sin_psi;
      const double vb = cy + b * g.cos_psi - a * g.sin_psi;
      const double u = (ub - g.center_u) * g.pixel_u;
      const double v = (vb - g.center_v) * g.pixel_v;
      // The footprint chord already accounts for the ray's slant within the plane of rotation,
      // which leaves just the rise out of that plane. With SDD 1000, a pixel at u = 0, v = 750
      // gets 1.25 in both modes, while u = 750, v = 0 gets 1.25 in the bilinear mode and 1 in the
      // footprint mode.
      const double secant =
          p.footprint ? std::sqrt((g.sdd * g.sdd + u * u + v * v) / (g.sdd * g.sdd + u * u))
                      : std::sqrt(g.sdd * g.sdd + u * u + v * v) / g.sdd;
      p.pixel[static_cast<size_t>(i) * g.width + j] = static_cast<float>(p.scale * secant);
    }
  }
  *projector = std::move(p);
  return 0;
}

namespace {

// The tile constants of used projection k, as BackprojectFdkSlab sets them.
FdkTileProjection TileConstants(const FdkGeometry& g, int k) {
  const int n = g.n;
  const double step = 2.0 / n;
  const double x0 = 0.5 * step - 1.0;
  const double kv_scale = g.sdd / g.pixel_v;
  FdkTileProjection p;
  g.FillDetector(&p);
  // Row positions before the division by the depth t: plane z has kv0 + z * kvz, which matches the
  // v of Place once divided by t and shifted by center_v. The cube has the same centres on all
  // axes, so x0 serves for z too.
  p.kv0 = static_cast<float>((x0 - g.focus_z) * kv_scale);
  p.kvz = static_cast<float>(step * kv_scale);
  const double theta = g.angle[static_cast<size_t>(k)];
  // Change of depth t and lateral offset l from one column to the next in x. The start values t0
  // and l0 depend on y and are set by ForwardProjectRun.
  p.dt = static_cast<float>(step * std::cos(theta));
  p.dl = static_cast<float>(-step * std::sin(theta));
  return p;
}

}  // namespace

int ForwardProjectRun(const Projector& projector, const float* volume, int first, int count,
                      float* const* images, bool weighted) {
  if (projector.footprint) {
    return ForwardProjectFootprintRun(projector, volume, first, count, images, weighted);
  }
  if (count <= 0) return 0;
  const FdkGeometry& g = projector.geometry;
  const int n = g.n, w = g.width, h = g.height;
  const double step = 2.0 / n;
  const double x0 = 0.5 * step - 1.0;
  // The working detectors are transposed, with the rows of one detector column contiguous, because
  // a voxel column along z spreads along detector rows.
  const int detector_stride = h + 2 + kSplatColumnSlack;
  // A position clamped to -1 .. w, as in the reference, touches columns j and j + 1 between -1 and
  // w + 1, which makes w + 3 columns.
  const size_t detector_size = static_cast<size_t>(w + 3) * detector_stride;
  std::vector<float> detectors;
  std::vector<FdkTileProjection> tasks;
  std::vector<double> cosines, sines;
  std::vector<float> tile;
  const int acc_stride = n + 16;
  // All working memory is obtained before the first write to images, which is what lets a failed
  // run leave them untouched.
  try {
    detectors.assign(detector_size * static_cast<size_t>(count), 0.0f);
    tasks.resize(static_cast<size_t>(count));
    cosines.resize(static_cast<size_t>(count));
    sines.resize(static_cast<size_t>(count));
    tile.resize(static_cast<size_t>(kFdkTileColumns) * kFdkTileRows * acc_stride);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  for (int k = 0; k < count; ++k) {
    tasks[static_cast<size_t>(k)] = TileConstants(g, first + k);
    const double theta = g.angle[static_cast<size_t>(first + k)];
    cosines[static_cast<size_t>(k)] = std::cos(theta);
    sines[static_cast<size_t>(k)] = std::sin(theta);
  }
  // Tiles of kFdkTileColumns x kFdkTileRows columns, z contiguous, every
  // projection of the run taking its terms from them: the few detector
  // columns a tile reaches in each projection stay in the cache meanwhile.
  const size_t plane = static_cast<size_t>(n) * n;
  const size_t row_tile = static_cast<size_t>(kFdkTileColumns) * acc_stride;
  int filled[kFdkTileRows];
  for (int yb = 0; yb < n; yb += kFdkTileRows) {
    const int rows = std::min(kFdkTileRows, n - yb);
    for (int xb = 0; xb < n; xb += kFdkTileColumns) {
      const int width = std::min(kFdkTileColumns, n - xb);
      bool any_row = false;
      for (int y = yb; y < yb + rows; ++y) {
        const float* row = volume + static_cast<size_t>(y) * n + xb;
        float* tile_row = tile.data() + row_tile * static_cast<size_t>(y - yb);
        // Any nonzero value, sign bits aside (no branch per voxel).
        uint32_t any = 0;
        // Planes are the outer loop so that the volume is read along its rows, while the tile
        // receives each column with z contiguous, as the splat wants it.
        for (int z = 0; z < n; ++z) {
          const float* in = row + plane * static_cast<size_t>(z);
          float* to = tile_row + z;
          for (int i = 0; i < width; ++i) {
            const float value = in[i];
            to[static_cast<size_t>(i) * acc_stride] = value;
            uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            // The shift drops the sign bit, so -0.0 counts as empty; a NaN keeps its exponent bits
            // and counts as filled.
            any |= bits << 1;
          }
        }
        filled[y - yb] = any != 0;
        any_row = any_row || any != 0;
      }
      // The next tile's lines lie a plane apart in memory: they are fetched
      // ahead, a share per projection.
      const int next_xb = xb + kFdkTileColumns < n ? xb + kFdkTileColumns : 0;
      const int next_yb = next_xb != 0 ? yb : yb + kFdkTileRows;
      // Zero after the last tile. Then ahead is zero too, the fetch loop has no passes, and the
      // division by next_rows is not reached.
      const int next_rows = next_yb < n ? std::min(kFdkTileRows, n - next_yb) : 0;
      const int next_last = std::min(kFdkTileColumns, n - next_xb) - 1;
      const int ahead = next_rows * n;
      // An empty tile has no splats to spread the fetches over, so it does them all in one share
      // and leaves the loop.
      const int shares = any_row ? count : 1;
      for (int k = 0; k < shares; ++k) {
        // The integer bounds meet exactly, so each line is fetched once: 100 lines in 16 shares
        // give 0 to 5, 6 to 11, and finally 93 to 99.
        for (int line = ahead * k / shares; line < ahead * (k + 1) / shares; ++line) {
          const float* in = volume + plane * static_cast<size_t>(line / next_rows) +
                            static_cast<size_t>(next_yb + line % next_rows) * n + next_xb;
          __builtin_prefetch(in);
          __builtin_prefetch(in + next_last);
        }
        if (!any_row) break;
        FdkTileProjection& p = tasks[static_cast<size_t>(k)];
        const double c = cosines[static_cast<size_t>(k)], s = sines[static_cast<size_t>(k)];
        for (int y = yb; y < yb + rows; ++y) {
          if (!filled[y - yb]) continue;
          const double yc = x0 + y * step;
          // Depth and lateral offset of column x = 0, not xb, which the splat receives separately.
          // They are computed afresh in double for each row, so no rounding builds up over y.
          p.t0 = static_cast<float>(g.scd + x0 * c + yc * s);
          p.l0 = static_cast<float>(-x0 * s + yc * c);
          SplatFdkTile(p, h, xb, width, 0, n, tile.data() + row_tile * static_cast<size_t>(y - yb),
                       acc_stride, detectors.data() + detector_size * static_cast<size_t>(k),
                       detector_stride);
        }
      }
    }
  }
  const int stride = FdkFilteredStride(w);
  for (int k = 0; k < count; ++k) {
    float* image = images[k];
    const float* detector = detectors.data() + detector_size * static_cast<size_t>(k);
    std::fill(image, image + FdkFilteredSize(w, h), 0.0f);
    for (int i = 0; i < h; ++i) {
      // Skips the border row and border column of the padded layout, which stay zero from the fill
      // above.
      float* out = image + static_cast<ptrdiff_t>(i + 1) * stride + 1;
      const float* weight = projector.pixel.data() + static_cast<size_t>(i) * w;
      for (int j = 0; j < w; ++j) {
        // Transposes back, reading columns 0 .. w - 1 and rows 0 .. h - 1; shares that landed in
        // the margin are dropped here.
        const float value = detector[static_cast<size_t>(j + 1) * detector_stride + i + 1];
        out[j] = weighted ? value * weight[j] : value;
      }
    }
  }
  return 0;
}

int ForwardProject(const Projector& projector, const float* volume, float* const* images,
                   const ParallelItems& parallel, bool weighted) {
  const int count = projector.count();
  // Rounded up, so the last run may be short: 100 projections make 7 runs, the last with 4.
  const int runs = (count + kForwardRunProjections - 1) / kForwardRunProjections;
  // Runs may fail on several workers at once, hence the atomic. A failure does not stop the other
  // runs, so on a result of 1 some images may be new and others old.
  std::atomic<int> failed{0};
  parallel(runs, [&](int, int run) {
    const int first = run * kForwardRunProjections;
    if (ForwardProjectRun(projector, volume, first, std::min(kForwardRunProjections, count - first),
                          images + first, weighted) != 0) {
      failed.store(1);
    }
  });
  return failed.load();
}

void BackprojectSlab(const Projector& projector, int z_begin, int z_end, const float* const* images,
                     float* volume, int z_base) {
  if (projector.footprint) {
    BackprojectFootprintSlab(projector, z_begin, z_end, images, volume, z_base);
    return;
  }
  const int count = projector.count();
  // Runs of projections whose transposed rows stay small (BackprojectFdkSlab
  // copies the rows the planes reach of every image of a call).
  constexpr int kRun = 32;
  // Ascending runs keep the order of the floating-point sums fixed. The image pointer advances
  // with first, since the kernel takes the projection number and the images of the run separately.
  for (int first = 0; first < count; first += kRun) {
    BackprojectFdkSlab(projector.geometry, z_begin, z_end, first, std::min(kRun, count - first),
                       images + first, volume, z_base);
  }
}

// For n = 512 and 8 threads the volume takes 512 MiB: 64 planes per item, or 32 when held. For n =
// 256 it takes 64 MiB, below the limit, so held changes nothing and both give 32.
int BackprojectSlabDepth(int n, int threads, bool held) {
  const int t = std::max(threads, 1);
  // Computed in 64 bits, since n = 1024 already gives 4 GiB.
  const int64_t whole = static_cast<int64_t>(n) * n * n * static_cast<int64_t>(sizeof(float));
  const int items = held && whole > kHeldSlabBytes ? 2 * t : t;
  // Rounded up so that the items cover all planes. The lower bound of 1 keeps the depth usable as
  // a divisor in Backproject.
  return std::max(1, (n + items - 1) / items);
}

void Backproject(const Projector& projector, const float* const* images, float* volume,
                 const ParallelItems& parallel, int threads) {
  const int n = projector.n();
  // The slabs add to what the volume holds, so it has to be cleared before they start.
  std::fill(volume, volume + projector.volume_size(), 0.0f);
  const int slab = BackprojectSlabDepth(n, threads, false);
  const int slabs = (n + slab - 1) / slab;
  parallel(slabs, [&](int, int s) {
    // Slabs share no planes, so workers never add to the same voxel. For n = 10 and 4 threads the
    // depth is 3 and the last slab is plane 9 alone.
    BackprojectSlab(projector, s * slab, std::min(n, (s + 1) * slab), images, volume, 0);
  });
}

// Applied to plain images before Backproject, this completes A^T. The border of out is not
// written, so a separate output must already have a zero border for the backprojection to read.
void WeightImage(const Projector& projector, const float* in, float* out) {
  const int w = projector.width(), h = projector.height();
  const int stride = FdkFilteredStride(w);
  for (int i = 0; i < h; ++i) {
    const float* from = in + static_cast<ptrdiff_t>(i + 1) * stride + 1;
    float* to = out + static_cast<ptrdiff_t>(i + 1) * stride + 1;
    const float* weight = projector.pixel.data() + static_cast<size_t>(i) * w;
    for (int j = 0; j < w; ++j) to[j] = from[j] * weight[j];
  }
}

// ---- references ---------------------------------------------------------------------

namespace {

// Voxel (x, y, z) in projection k: its image position, distance weight, and
// whether it lies in front of the focus. In double precision.
struct VoxelPlace {
  double u = 0.0, v = 0.0, weight = 0.0;
  bool front = false;
};

// A voxel not in front returns before any division by t, with position and weight left at zero;
// callers test front first.
VoxelPlace Place(const FdkGeometry& g, int k, int x, int y, int z) {
  const double step = 2.0 / g.n;
  const double x0 = 0.5 * step - 1.0;
  const double theta = g.angle[static_cast<size_t>(k)];
  const double c = std::cos(static_cast<double>(static_cast<float>(theta))),
               s = std::sin(static_cast<double>(static_cast<float>(theta)));
  const double xc = x0 + x * step, yc = x0 + y * step, zc = x0 + z * step;
  VoxelPlace p;
  const double t = g.scd + xc * c + yc * s;
  const double l = -xc * s + yc * c;
  p.front = t > kFdkMinDepth;
  if (!p.front) return p;
  // With SCD 4, SDD 8 and a pitch of 0.01, a voxel at t = 4, l = 0.5 falls 100 columns from
  // center_u with weight 1; at t = 5 the weight is 0.64.
  double u = l / t * g.sdd / g.pixel_u + g.center_u;
  double v = (zc - g.focus_z) / t * g.sdd / g.pixel_v + g.center_v;
  if (g.tilted) {
    const double cx = g.width * 0.5, cy = g.height * 0.5;
    const double du = u - cx, dv = v - cy;
    u = cx + du * g.cos_psi - dv * g.sin_psi;
    v = cy + dv * g.cos_psi + du * g.sin_psi;
  }
  p.u = u;
  p.v = v;
  p.weight = (g.scd / t) * (g.scd / t);
  return p;
}

}  // namespace

void ForwardProjectReference(const Projector& projector, const float* volume, int k, float* image) {
  if (projector.footprint) {
    ForwardProjectFootprintReference(projector, volume, k, image);
    return;
  }
  const FdkGeometry& g = projector.geometry;
  const int n = g.n, w = g.width, h = g.height;
  std::vector<double> sums(static_cast<size_t>(w) * h, 0.0);
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double value = volume[(static_cast<size_t>(z) * n + y) * n + x];
        const VoxelPlace p = Place(g, k, x, y, z);
        if (!p.front || value == 0.0) continue;
        // Clamping keeps far positions within int range without letting them reach the image: u =
        // -1 gives column 0 a share of zero, and u = w puts both columns outside.
        const double u = std::clamp(p.u, -1.0, static_cast<double>(w));
        const double v = std::clamp(p.v, -1.0, static_cast<double>(h));
        const int j = static_cast<int>(std::floor(u)), i = static_cast<int>(std::floor(v));
        const double fu = u - j, fv = v - i;
        const double a = value * p.weight;
        // The four shares sum to 1: fu = 0.25 and fv = 0.5 give 0.375, 0.125, 0.375 and 0.125.
        const double shares[4] = {(1 - fu) * (1 - fv), fu * (1 - fv), (1 - fu) * fv, fu * fv};
        const int cols[4] = {j, j + 1, j, j + 1}, rows[4] = {i, i, i + 1, i + 1};
        for (int q = 0; q < 4; ++q) {
          if (cols[q] < 0 || cols[q] >= w || rows[q] < 0 || rows[q] >= h) continue;
          sums[static_cast<size_t>(rows[q]) * w + cols[q]] += a * shares[q];
        }
      }
    }
  }
  const int stride = FdkFilteredStride(w);
  std::fill(image, image + FdkFilteredSize(w, h), 0.0f);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      // The pixel weight is always applied here, so the result compares with ForwardProjectRun
      // when weighted is true.
      image[static_cast<size_t>(i + 1) * stride + j + 1] = static_cast<float>(
          sums[static_cast<size_t>(i) * w + j] * projector.pixel[static_cast<size_t>(i) * w + j]);
    }
  }
}

// Reads with the same positions, clamps and shares that ForwardProjectReference writes with, which
// makes the two transposes of each other; a change to one needs the same change in the other.
void BackprojectReference(const Projector& projector, const float* const* images, float* volume) {
  if (projector.footprint) {
    BackprojectFootprintReference(projector, images, volume);
    return;
  }
  const FdkGeometry& g = projector.geometry;
  const int n = g.n, w = g.width, h = g.height;
  const int stride = FdkFilteredStride(w);
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        double sum = 0.0;
        for (int k = 0; k < g.used_count(); ++k) {
          const VoxelPlace p = Place(g, k, x, y, z);
          if (!p.front) continue;
          const double u = std::clamp(p.u, -1.0, static_cast<double>(w));
          const double v = std::clamp(p.v, -1.0, static_cast<double>(h));
          const int j = static_cast<int>(std::floor(u)), i = static_cast<int>(std::floor(v));
          const double fu = u - j, fv = v - i;
          // Pixels outside the image read as zero, mirroring the shares the forward reference
          // drops. The pixel weight is applied here, so images that went through WeightImage would
          // be weighted twice.
          auto at = [&](int col, int row) {
            if (col < 0 || col >= w || row < 0 || row >= h) return 0.0;
            return static_cast<double>(images[k][static_cast<size_t>(row + 1) * stride + col + 1]) *
                   projector.pixel[static_cast<size_t>(row) * w + col];
          };
          const double sample = (at(j, i) * (1 - fu) + at(j + 1, i) * fu) * (1 - fv) +
                                (at(j, i + 1) * (1 - fu) + at(j + 1, i + 1) * fu) * fv;
          sum += p.weight * sample;
        }
        // Overwrites the voxel, so unlike BackprojectSlab the volume needs no clearing beforehand.
        volume[(static_cast<size_t>(z) * n + y) * n + x] = static_cast<float>(sum);
      }
    }
  }
}

}  // namespace varnock
