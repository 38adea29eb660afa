#include "raycaster/raycasting.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/voxel_walk.h"
#include "platform/numeric.h"

namespace varnock {
namespace {

// a / b with the IEEE results for a zero divisor spelled out: a signed
// infinity, or NaN for 0 / 0 (every comparison with it fails).
double Divide(double a, double b) {
  if (b == 0.0) {
    if (a == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return std::copysign(std::numeric_limits<double>::infinity(), a) * std::copysign(1.0, b);
  }
  return a / b;
}

float Sign(float v) {
  return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f);
}
float Sign(int64_t v) {
  return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f);
}

// (u, v) -> ((c u - s v) >> 10, (c v + s u) >> 10), arithmetic shifts.
void Rotate(int32_t c, int32_t s, int32_t* u, int32_t* v) {
  const int64_t a = *u, b = *v;
  *u = static_cast<int32_t>((c * a - s * b) >> 10);
  *v = static_cast<int32_t>((c * b + s * a) >> 10);
}

void AnglePair(float degrees, int32_t* c, int32_t* s) {
  const double rad = -static_cast<double>(degrees) * (1.0 / 180.0) * kPi;
  *c = TruncToInt32(std::cos(rad) * 1024.0);
  *s = TruncToInt32(std::sin(rad) * 1024.0);
}

int32_t VoxelIndex(int32_t c, int32_t n) {
  return static_cast<int32_t>(((static_cast<int64_t>(c) + 1024) * n) >> 11);
}

struct Hit {
  float x, y, z;
};

}  // namespace

PrefilterWindow MakePrefilterWindow(int32_t treshold, int32_t cutoff) {
  PrefilterWindow w;
  w.lo = static_cast<uint32_t>(treshold);
  w.hi = cutoff <= treshold ? w.lo + 1u : static_cast<uint32_t>(cutoff);
  w.k = 1044480u / (w.hi - w.lo);
  return w;
}

void SetupRayCamera(const RaycastRequest& r, RayCamera* cam) {
  *cam = RayCamera();
  cam->width = std::max(r.image_width, 0);
  cam->height = std::max(r.image_height, 0);
  cam->mode = r.mode;
  cam->mode_value = r.mode_value;
  cam->mode_depth = r.mode_depth;
  // The product is formed in double precision: in single precision 300 x 0.35
  // would round up to exactly 105.
  const double scaled = std::min(cam->width, cam->height) * static_cast<double>(r.camera_scale);
  // Below one pixel per 1024 units the pixel points are undefined: the image
  // stays black.
  if (!(scaled >= 1.0)) return;
  cam->valid = true;
  cam->s = TruncToInt32(scaled);
  cam->hw = cam->width / 2;
  cam->hh = cam->height / 2;
  cam->px = TruncToInt32(static_cast<double>(r.camera_x_pos) / r.camera_scale);
  cam->pz = TruncToInt32(static_cast<double>(r.camera_z_pos) / r.camera_scale);
  AnglePair(r.camera_z_ang, &cam->cz, &cam->sz);
  AnglePair(r.camera_y_ang, &cam->cy, &cam->sy);
  AnglePair(r.camera_x_ang, &cam->cx, &cam->sx);

  int32_t ex = -cam->px, ey = -8192, ez = -cam->pz;
  RotateToScene(*cam, &ex, &ey, &ez);
  cam->ex = ex;
  cam->ey = ey;
  cam->ez = ez;
  cam->exf = static_cast<float>(ex);
  cam->eyf = static_cast<float>(ey);
  cam->ezf = static_cast<float>(ez);

  cam->bx0 = static_cast<float>(r.clipper_x_min * 0.01 * 2048 - 1024);
  cam->bx1 = static_cast<float>(r.clipper_x_max * 0.01 * 2048 - 1024);
  cam->by0 = static_cast<float>(r.clipper_y_min * 0.01 * 2048 - 1024);
  cam->by1 = static_cast<float>(r.clipper_y_max * 0.01 * 2048 - 1024);
  cam->bz0 = static_cast<float>((1 - r.clipper_z_max * 0.01) * 2048 - 1024);
  cam->bz1 = static_cast<float>((1 - r.clipper_z_min * 0.01) * 2048 - 1024);
  cam->ax0 = cam->bx0 - cam->exf;
  cam->ax1 = cam->bx1 - cam->exf;
  cam->ay0 = cam->by0 - cam->eyf;
  cam->ay1 = cam->by1 - cam->eyf;
  cam->az0 = cam->bz0 - cam->ezf;
  cam->az1 = cam->bz1 - cam->ezf;
  cam->ax0q = cam->ax0 * cam->ax0;
  cam->ax1q = cam->ax1 * cam->ax1;
  cam->ay0q = cam->ay0 * cam->ay0;
  cam->ay1q = cam->ay1 * cam->ay1;
  cam->az0q = cam->az0 * cam->az0;
  cam->az1q = cam->az1 * cam->az1;
}

void RotateToScene(const RayCamera& cam, int32_t* x, int32_t* y, int32_t* z) {
  Rotate(cam.cz, cam.sz, x, y);
  Rotate(cam.cy, cam.sy, x, z);
  Rotate(cam.cx, cam.sx, y, z);
}

void SpanFromHits(const RayCamera& cam, int32_t n, const float first[3], const float second[3],
                  int64_t c0[3], int64_t c1[3]) {
  // 4. Entry and exit: the second hit enters unless it lies farther from the eye.
  int32_t in[3] = {TruncToInt32(second[0]), TruncToInt32(second[1]), TruncToInt32(second[2])};
  int32_t out[3] = {TruncToInt32(first[0]), TruncToInt32(first[1]), TruncToInt32(first[2])};
  auto dist2 = [&](const int32_t* p) {
    const __int128 a = static_cast<int64_t>(p[0]) - cam.ex, b = static_cast<int64_t>(p[1]) - cam.ey,
                   c = static_cast<int64_t>(p[2]) - cam.ez;
    return a * a + b * b + c * c;
  };
  if (dist2(in) > dist2(out)) std::swap(in, out);

  // 5. Voxel indices of entry and exit.
  for (int a = 0; a < 3; ++a) {
    c0[a] = VoxelIndex(in[a], n);
    c1[a] = VoxelIndex(out[a], n);
  }
}

namespace {

// The geometry of one pixel's ray: finds its entry c0 and exit c1 in voxel
// indices and returns along(c0, c1), or 0 when the ray misses the box. A
// template, so that each caller's walk compiles into one function with it.
template <typename Along>
inline uint32_t WithPixelSpan(const RayCamera& cam, int32_t n, int32_t x, int32_t row,
                              Along&& along) {
  if (!cam.valid || n <= 0) return 0;

  // 1. The pixel's point on the picture plane, turned into the scene.
  int32_t qx = PicturePlaneX(cam, x);
  int32_t qy = 0;
  int32_t qz = PicturePlaneZ(cam, row);
  RotateToScene(cam, &qx, &qy, &qz);
  const int64_t dx = static_cast<int64_t>(qx) - cam.ex;
  const int64_t dy = static_cast<int64_t>(qy) - cam.ey;
  const int64_t dz = static_cast<int64_t>(qz) - cam.ez;

  // 2. Slopes of the ray.
  const float r_yx = static_cast<float>(Divide(static_cast<double>(dy), static_cast<double>(dx)));
  // The squares are summed as integers (128 bits: no setting can overflow them).
  const __int128 dx2 = static_cast<__int128>(dx) * dx, dy2 = static_cast<__int128>(dy) * dy,
                 dz2 = static_cast<__int128>(dz) * dz;
  const float r_zxy = static_cast<float>(
      Divide(static_cast<double>(dz), std::sqrt(static_cast<double>(dx2 + dy2))));
  const float r_yxz = static_cast<float>(
      Divide(static_cast<double>(dy), std::sqrt(static_cast<double>(dx2 + dz2))));
  const float r_zx = static_cast<float>(Divide(static_cast<double>(dz), static_cast<double>(dx)));

  // 3. Box intersections, single precision, at most two.
  Hit hits[2];
  int count = 0;
  const float sdx = Sign(dx), sdy = Sign(dy), sdz = Sign(dz);
  auto face_x = [&](float b, float a, float aq) {
    if (count == 2) return;
    const float t = a * r_yx;
    const float hy = cam.eyf + t;
    if (!(cam.by0 <= hy && hy < cam.by1)) return;
    const float h = std::sqrt(t * t + aq);
    const float hz = h * Sign(a) * sdx * r_zxy + cam.ezf;
    if (cam.bz0 <= hz && hz < cam.bz1) hits[count++] = Hit{b, hy, hz};
  };
  auto face_y = [&](float b, float a, float aq) {
    if (count == 2 || r_yx == 0.0f) return;
    const float t = a / r_yx;
    const float hx = cam.exf + t;
    if (!(cam.bx0 <= hx && hx < cam.bx1)) return;
    const float h = std::sqrt(t * t + aq);
    const float hz = h * Sign(a) * sdy * r_zxy + cam.ezf;
    if (cam.bz0 <= hz && hz < cam.bz1) hits[count++] = Hit{hx, b, hz};
  };
  auto face_z = [&](float b, float a, float aq) {
    if (count == 2 || r_zx == 0.0f) return;
    const float t = a / r_zx;
    const float hx = cam.exf + t;
    if (!(cam.bx0 <= hx && hx < cam.bx1)) return;
    const float h = std::sqrt(t * t + aq);
    const float hy = h * Sign(a) * sdz * r_yxz + cam.eyf;
    if (cam.by0 <= hy && hy < cam.by1) hits[count++] = Hit{hx, hy, b};
  };
  face_x(cam.bx0, cam.ax0, cam.ax0q);
  face_x(cam.bx1, cam.ax1, cam.ax1q);
  face_y(cam.by0, cam.ay0, cam.ay0q);
  face_y(cam.by1, cam.ay1, cam.ay1q);
  face_z(cam.bz0, cam.az0, cam.az0q);
  face_z(cam.bz1, cam.az1, cam.az1q);
  if (count < 2) return 0;

  const float first[3] = {hits[0].x, hits[0].y, hits[0].z};
  const float second[3] = {hits[1].x, hits[1].y, hits[1].z};
  int64_t c0[3], c1[3];
  SpanFromHits(cam, n, first, second, c0, c1);
  return along(c0, c1);
}

inline uint32_t SumAlongWalk(const RayCamera& cam, const uint8_t* voxels, int32_t n,
                             const int64_t c0[3], const int64_t c1[3]) {
  const uint64_t voxel_count =
      static_cast<uint64_t>(n) * static_cast<uint64_t>(n) * static_cast<uint64_t>(n);

  // 6. The walk: the entry voxel is sampled, the exit voxel is not.
  uint32_t sum = 0;
  if (cam.mode == 0) {
    WalkVoxelLine(c0, c1, n, [&](int64_t p) {
      if (static_cast<uint64_t>(p) < voxel_count) sum += voxels[p];
      return true;
    });
  } else {
    int32_t gate = cam.mode_value;
    const int32_t gate_after = cam.mode == 1 ? cam.mode_value : 0;
    int64_t depth = cam.mode_depth;
    WalkVoxelLine(c0, c1, n, [&](int64_t p) {
      if (static_cast<uint64_t>(p) < voxel_count) {
        const int32_t byte = voxels[p];
        if (byte >= gate) {
          sum += static_cast<uint32_t>(byte);
          gate = gate_after;
        }
      }
      if (sum != 0) {
        --depth;
        if (depth == 0) return false;
      }
      return true;
    });
  }
  return sum;
}

}  // namespace

bool PixelSpan(const RayCamera& cam, int32_t n, int32_t x, int32_t row, int64_t c0[3],
               int64_t c1[3]) {
  return WithPixelSpan(cam, n, x, row, [c0, c1](const int64_t from[3], const int64_t to[3]) {
           for (int a = 0; a < 3; ++a) {
             c0[a] = from[a];
             c1[a] = to[a];
           }
           return 1u;
         }) != 0;
}

[[gnu::flatten]] uint32_t WalkSum(const RayCamera& cam, const uint8_t* voxels, int32_t n,
                                  const int64_t c0[3], const int64_t c1[3]) {
  return SumAlongWalk(cam, voxels, n, c0, c1);
}

// Flattened: the geometry and the walk compile into one function (the walk
// left out of line measured about a tenth slower).
[[gnu::flatten]] uint32_t CastPixel(const RayCamera& cam, const uint8_t* voxels, int32_t n,
                                    int32_t x, int32_t row) {
  return WithPixelSpan(cam, n, x, row, [&](const int64_t c0[3], const int64_t c1[3]) {
    return SumAlongWalk(cam, voxels, n, c0, c1);
  });
}

void CastRow(const RayCamera& cam, const uint8_t* voxels, int32_t n, int32_t row, int32_t* out) {
  std::memset(out, 0, sizeof(int32_t) * static_cast<size_t>(cam.width));
  if (!cam.valid) return;
  for (int32_t x = 0; x < cam.width; ++x) {
    out[x] = static_cast<int32_t>(CastPixel(cam, voxels, n, x, row));
  }
}

void CastImage(const RaycastRequest& request, const uint8_t* voxels, int32_t n, int32_t* sums) {
  RayCamera cam;
  SetupRayCamera(request, &cam);
  for (int32_t row = 0; row < cam.height; ++row) {
    CastRow(cam, voxels, n, row, sums + static_cast<size_t>(row) * cam.width);
  }
}

}  // namespace varnock
