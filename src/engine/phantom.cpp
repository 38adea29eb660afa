#include "engine/phantom.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "core/test_hooks.h"
#include "engine/backprojection.h"
#include "platform/atomic_file.h"
#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/numeric.h"
#include "platform/raw_file.h"
#include "platform/text_format.h"
#include "platform/volume_file.h"

namespace varnock {
namespace {

// Grey levels per unit of line integral (density x voxel sides). The longest
// paths through the phantom integrate to about 0.55, so the brightest pixel
// stays below 255 with some room for the oblique rays of the cone.
constexpr double kGreyPerUnit = 400.0;

// The modified (higher contrast) Shepp-Logan head: additive density, half
// axes, centre, and the Euler angles phi, theta, psi in degrees. Units: the
// voxel side, so the head fills most of the cube -1..1.
struct Ellipsoid {
  double density;
  double a, b, c;
  double x0, y0, z0;
  double phi, theta, psi;
};

constexpr Ellipsoid kEllipsoids[] = {
    {1.0, 0.6900, 0.920, 0.810, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {-0.8, 0.6624, 0.874, 0.780, 0.0, -0.0184, 0.0, 0.0, 0.0, 0.0},
    {-0.2, 0.1100, 0.310, 0.220, 0.22, 0.0, 0.0, -18.0, 0.0, 10.0},
    {-0.2, 0.1600, 0.410, 0.280, -0.22, 0.0, 0.0, 18.0, 0.0, 10.0},
    {0.1, 0.2100, 0.250, 0.410, 0.0, 0.35, -0.15, 0.0, 0.0, 0.0},
    {0.1, 0.0460, 0.046, 0.050, 0.0, 0.1, 0.25, 0.0, 0.0, 0.0},
    {0.1, 0.0460, 0.046, 0.050, 0.0, -0.1, 0.25, 0.0, 0.0, 0.0},
    {0.1, 0.0460, 0.023, 0.050, -0.08, -0.605, 0.0, 0.0, 0.0, 0.0},
    {0.1, 0.0230, 0.023, 0.020, 0.0, -0.606, 0.0, 0.0, 0.0, 0.0},
    {0.1, 0.0230, 0.046, 0.020, 0.06, -0.605, 0.0, 0.0, 0.0, 0.0},
};
constexpr int kEllipsoidCount = sizeof(kEllipsoids) / sizeof(kEllipsoids[0]);

// Each ellipsoid as a map from scene points to its unit sphere: q = S R (p - c).
struct UnitMap {
  double m[3][3];
  double c[3];
  double density;
};

struct PhantomMaps {
  UnitMap maps[kEllipsoidCount];
  PhantomMaps() {
    for (int i = 0; i < kEllipsoidCount; ++i) {
      const Ellipsoid& e = kEllipsoids[i];
      const double phi = e.phi * kPi / 180.0;
      const double theta = e.theta * kPi / 180.0;
      const double psi = e.psi * kPi / 180.0;
      const double cphi = std::cos(phi), sphi = std::sin(phi);
      const double cth = std::cos(theta), sth = std::sin(theta);
      const double cpsi = std::cos(psi), spsi = std::sin(psi);
      const double r[3][3] = {
          {cpsi * cphi - cth * sphi * spsi, cpsi * sphi + cth * cphi * spsi, spsi * sth},
          {-spsi * cphi - cth * sphi * cpsi, -spsi * sphi + cth * cphi * cpsi, cpsi * sth},
          {sth * sphi, -sth * cphi, cth}};
      const double axes[3] = {e.a, e.b, e.c};
      UnitMap& u = maps[i];
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) u.m[row][col] = r[row][col] / axes[row];
      }
      u.c[0] = e.x0;
      u.c[1] = e.y0;
      u.c[2] = e.z0;
      u.density = e.density;
    }
  }
};

const PhantomMaps& Maps() {
  static const PhantomMaps maps;
  return maps;
}

void Apply(const UnitMap& u, const double v[3], double out[3]) {
  for (int row = 0; row < 3; ++row) {
    out[row] = u.m[row][0] * v[0] + u.m[row][1] * v[1] + u.m[row][2] * v[2];
  }
}

}  // namespace

double PhantomDensity(double x, double y, double z) {
  double sum = 0.0;
  for (const UnitMap& u : Maps().maps) {
    const double d[3] = {x - u.c[0], y - u.c[1], z - u.c[2]};
    double q[3];
    Apply(u, d, q);
    if (q[0] * q[0] + q[1] * q[1] + q[2] * q[2] <= 1.0) sum += u.density;
  }
  return sum;
}

PhantomRays::PhantomRays(const double a[3]) {
  static_assert(kEllipsoidCount <= kMaxEllipsoids);
  for (int k = 0; k < 3; ++k) a_[k] = a[k];
  for (int i = 0; i < kEllipsoidCount; ++i) {
    const UnitMap& u = Maps().maps[i];
    const double d[3] = {a[0] - u.c[0], a[1] - u.c[1], a[2] - u.c[2]};
    double* q0 = q0_[i];
    Apply(u, d, q0);
    qc_[i] = q0[0] * q0[0] + q0[1] * q0[1] + q0[2] * q0[2] - 1.0;
  }
}

double PhantomRays::IntegralTo(const double b[3]) const {
  const double dir[3] = {b[0] - a_[0], b[1] - a_[1], b[2] - a_[2]};
  const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  if (length == 0.0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < kEllipsoidCount; ++i) {
    const UnitMap& u = Maps().maps[i];
    const double* q0 = q0_[i];
    double q1[3];
    Apply(u, dir, q1);
    // |q0 + t q1|^2 = 1 for t in 0..1 along the segment.
    const double qa = q1[0] * q1[0] + q1[1] * q1[1] + q1[2] * q1[2];
    const double qb = 2.0 * (q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2]);
    const double qc = qc_[i];
    const double disc = qb * qb - 4.0 * qa * qc;
    if (qa <= 0.0 || disc <= 0.0) continue;
    const double root = std::sqrt(disc);
    const double t1 = std::max(0.0, (-qb - root) / (2.0 * qa));
    const double t2 = std::min(1.0, (-qb + root) / (2.0 * qa));
    if (t2 > t1) sum += u.density * (t2 - t1) * length;
  }
  return sum;
}

double PhantomLineIntegral(const double a[3], const double b[3]) {
  return PhantomRays(a).IntegralTo(b);
}

uint8_t PhantomGrey(double line_integral) {
  const double g = std::floor(line_integral * kGreyPerUnit + 0.5);
  return static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
}

std::vector<int32_t> PhantomGroundTruth(int n) {
  std::vector<int32_t> values(static_cast<size_t>(n) * n * n);
  const double step = 2.0 / n;
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // Voxel x covers -1 + x * step .. -1 + (x + 1) * step, as the ray walk
        // maps volume coordinates to voxel indices.
        double sum = 0.0;
        for (int s = 0; s < 8; ++s) {
          const double px = -1.0 + (x + 0.25 + 0.5 * (s & 1)) * step;
          const double py = -1.0 + (y + 0.25 + 0.5 * ((s >> 1) & 1)) * step;
          const double pz = -1.0 + (z + 0.25 + 0.5 * ((s >> 2) & 1)) * step;
          sum += PhantomDensity(px, py, pz);
        }
        values[(static_cast<size_t>(z) * n + y) * n + x] =
            static_cast<int32_t>(std::lround(sum / 8.0 * 1000.0));
      }
    }
  }
  return values;
}

namespace {

// The angle step and the detector height exactly as the setup reader and the
// backprojection will see them.
float AngleStep(const PhantomOptions& options) {
  return static_cast<float>(options.arc / options.projection_count);
}

float DetectorHeight(const PhantomOptions& options, const PhantomGeometry& geometry) {
  const float wu = static_cast<float>(geometry.screen_size_u);
  return static_cast<float>(static_cast<double>(options.height) * wu / options.width);
}

}  // namespace

std::vector<double> PhantomLineIntegralImage(const PhantomOptions& options, int k) {
  const PhantomGeometry geometry;
  const int w = options.width;
  const int h = options.height;
  const int ss = std::max(1, options.supersample);
  std::vector<double> image(static_cast<size_t>(w) * h);
  // The angle as the backprojection computes it for projection k.
  const float theta_f = static_cast<float>(
      (static_cast<double>(k) * static_cast<double>(AngleStep(options)) + 0.0) * kPi / 180.0);
  const double theta = theta_f;
  const double vs = geometry.voxel_side;
  const double scd = geometry.source_screen_dist - geometry.screen_dist;
  const double sdd = geometry.source_screen_dist;
  const double wu = static_cast<float>(geometry.screen_size_u);
  const double wv = DetectorHeight(options, geometry);
  const double ct = std::cos(theta), st = std::sin(theta);
  const double focus[3] = {-scd * ct / vs, -scd * st / vs, 0.0};
  // The detector's lateral shift as the setup gives it: 2 proj_shift_u Wu.
  const float shift_u = static_cast<float>(options.detector_offset);
  const double offset_u = 2.0 * static_cast<double>(shift_u) * wu;
  const PhantomRays rays(focus);
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) {
      // Column px stands for the detector position u = (px - w/2) * 2 Wu / w
      // (row py likewise along v = z); the pixel integrates a box of one
      // pixel around it.
      double sum = 0.0;
      for (int j = 0; j < ss; ++j) {
        for (int i = 0; i < ss; ++i) {
          double cu = px + (i + 0.5) / ss - 0.5;
          double cv = py + (j + 0.5) / ss - 0.5;
          if (options.axis_shift != 0.0 || options.tilt != 0.0) {
            // The image turned by the tilt about its centre, the detector
            // shifted: the geometry every reconstruction reads from
            // proj_shift_u and angle_w_dev.
            const double psi = options.tilt * kPi / 180.0;
            const double a = cu - w * 0.5, b = cv - h * 0.5;
            cu = a * std::cos(psi) + b * std::sin(psi) + options.axis_shift + w * 0.5;
            cv = b * std::cos(psi) - a * std::sin(psi) + h * 0.5;
          }
          double u = (cu - w * 0.5) * 2.0 * wu / w;
          if (shift_u != 0.0f) u += offset_u;
          const double v = (cv - h * 0.5) * 2.0 * wv / h;
          const double det[3] = {(-scd * ct + sdd * ct - u * st) / vs,
                                 (-scd * st + sdd * st + u * ct) / vs, v / vs};
          sum += rays.IntegralTo(det);
        }
      }
      image[static_cast<size_t>(py) * w + px] = sum / (ss * ss);
    }
  }
  return image;
}

std::vector<uint8_t> PhantomProjection(const PhantomOptions& options, int k) {
  const std::vector<double> integrals = PhantomLineIntegralImage(options, k);
  std::vector<uint8_t> image(integrals.size());
  for (size_t i = 0; i < integrals.size(); ++i) image[i] = PhantomGrey(integrals[i]);
  return image;
}

namespace {

// Detector model of the 16-bit scans with flat and dark fields, in counts: a
// dark level of kDarkLevel plus a gradient of kDarkGradient across the rows,
// and an open beam of kOpenBeam counts at the centre falling off by a quarter
// towards the corners (vignetting). Noise: photon noise (sigma the square root
// of the beam counts) plus kReadNoise counts of read noise.
constexpr double kDarkLevel = 800.0;
constexpr double kDarkGradient = 400.0;
constexpr double kOpenBeam = 50000.0;
constexpr double kReadNoise = 4.0;
constexpr int kFieldFrames = 4;

double DarkAt(int x, int w) {
  return kDarkLevel + kDarkGradient * x / std::max(1, w - 1);
}

double BeamAt(int x, int y, int w, int h) {
  const double dx = (x + 0.5) / w * 2.0 - 1.0;
  const double dy = (y + 0.5) / h * 2.0 - 1.0;
  return kOpenBeam * (1.0 - 0.125 * (dx * dx + dy * dy));
}

// Standard normal numbers from the exactly specified mt19937 (Box-Muller), so
// that a seed gives the same files with every standard library.
class Gaussian {
 public:
  explicit Gaussian(uint32_t seed) : engine_(seed) {}
  double Next() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    const double u1 = (static_cast<double>(engine_()) + 1.0) / 4294967296.0;  // (0, 1]
    const double u2 = static_cast<double>(engine_()) / 4294967296.0;          // [0, 1)
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * kPi * u2);
    have_spare_ = true;
    return r * std::cos(2.0 * kPi * u2);
  }

 private:
  std::mt19937 engine_;
  double spare_ = 0.0;
  bool have_spare_ = false;
};

uint16_t Counts(double value) {
  return static_cast<uint16_t>(std::clamp(std::floor(value + 0.5), 0.0, 65535.0));
}

// One image of counts: dark + beam * transmission (transmission 1 for a flat
// frame, 0 for a dark one), with noise when asked. stream tells the images
// apart, so each has its own noise whatever order they are written in.
std::vector<uint16_t> CountsImage(const PhantomOptions& options,
                                  const std::vector<double>* integrals, double transmission_scale,
                                  uint32_t stream) {
  const int w = options.width, h = options.height;
  std::vector<uint16_t> image(static_cast<size_t>(w) * h);
  Gaussian noise(options.seed * 2654435761u + stream);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      double beam = BeamAt(x, y, w, h) * transmission_scale;
      if (integrals) beam *= std::exp(-kPhantomAttenuationPerUnit * (*integrals)[i]);
      double value = DarkAt(x, w) + beam;
      if (options.noise) value += std::sqrt(beam) * noise.Next() + kReadNoise * noise.Next();
      image[i] = Counts(value);
    }
  }
  return image;
}

int WriteTiff16(const std::string& path, int w, int h, const std::vector<uint16_t>& values,
                std::string* error) {
  VolumeInfo info;
  info.format = VolumeFormat::kTiff;
  info.type = VoxelType::kUint16;
  info.size[0] = w;
  info.size[1] = h;
  info.size[2] = 1;
  std::string why;
  if (WriteVolumeFile(path, info, values.data(), &why) != 0) {
    *error = "cannot write " + path + ": " + why;
    return 1;
  }
  return 0;
}

// The projections (and fields) of a 16-bit TIFF scan; *mask and *correction
// receive the setup lines.
int WriteTiffProjections(const std::string& out_dir, const std::string& folder,
                         const PhantomOptions& options, std::string* correction,
                         std::string* error) {
  const int w = options.width, h = options.height;
  for (int k = 0; k < options.projection_count; ++k) {
    const std::vector<double> integrals = PhantomLineIntegralImage(options, k);
    std::vector<uint16_t> image;
    if (options.flat_dark) {
      image = CountsImage(options, &integrals, 1.0, static_cast<uint32_t>(k));
    } else {
      // The grey levels of the BMP scan at 16 bits: grey g is g * 257.
      image.resize(integrals.size());
      for (size_t i = 0; i < integrals.size(); ++i) {
        image[i] = Counts(std::clamp(integrals[i] * kGreyPerUnit, 0.0, 255.0) * 257.0);
      }
    }
    if (WriteTiff16(StringPrintf("%s/proj_%04d.tif", folder.c_str(), k), w, h, image, error) != 0) {
      return 1;
    }
  }
  if (!options.flat_dark) return 0;
  for (const char* kind : {"flat", "dark"}) {
    const std::string dir = out_dir + "/" + kind;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      *error = "cannot create " + dir + ": " + ec.message();
      return 1;
    }
    const bool flat = kind[0] == 'f';
    for (int f = 0; f < kFieldFrames; ++f) {
      const uint32_t stream = (flat ? 0x40000000u : 0x60000000u) + static_cast<uint32_t>(f);
      const std::vector<uint16_t> image = CountsImage(options, nullptr, flat ? 1.0 : 0.0, stream);
      if (WriteTiff16(StringPrintf("%s/%s_%d.tif", dir.c_str(), kind, f), w, h, image, error) !=
          0) {
        return 1;
      }
    }
  }
  *correction = "[CORRECTION]\nflat=flat/*.tif\ndark=dark/*.tif\n";
  return 0;
}

}  // namespace

double PearsonCorrelation(const int32_t* a, const int32_t* b, int64_t count) {
  if (count <= 0) return 0.0;
  double mean_a = 0.0, mean_b = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= count;
  mean_b /= count;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    const double da = a[i] - mean_a;
    const double db = b[i] - mean_b;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  if (saa <= 0.0 || sbb <= 0.0) return 0.0;
  return sab / std::sqrt(saa * sbb);
}

namespace {

// The whole scan written into out_dir (a fresh folder).
int WriteScanInto(const std::string& out_dir, const PhantomOptions& options, std::string* error) {
  const PhantomGeometry geometry;
  const std::string folder = out_dir + "/projections";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *error = "cannot create " + folder + ": " + ec.message();
    return 1;
  }
  std::string correction;
  if (options.tiff16) {
    if (WriteTiffProjections(out_dir, folder, options, &correction, error) != 0) return 1;
  } else {
    uint32_t palette[256];
    for (uint32_t i = 0; i < 256; ++i) palette[i] = (i << 16) | (i << 8) | i;
    for (int k = 0; k < options.projection_count; ++k) {
      const std::vector<uint8_t> image = PhantomProjection(options, k);
      const std::string path = StringPrintf("%s/proj_%04d.bmp", folder.c_str(), k);
      std::string why;
      if (TestHookFires(kPhantomProjectionHook, k)) why = "failed by a test hook";
      if (!why.empty() ||
          WriteBmp8(path, options.width, options.height, image.data(), palette, &why) != 0) {
        *error = "cannot write " + path + ": " + why;
        return 1;
      }
    }
  }
  // The whole arc: angle_max 360 (the arc rounded up) gives every
  // projection, unless the step as single precision came out a hair above
  // arc / count.
  const float step = AngleStep(options);
  int angle_max = static_cast<int>(std::ceil(options.arc));
  while (ComputeProjectionsUsed(static_cast<float>(angle_max), step, options.projection_count) <
         options.projection_count) {
    ++angle_max;
  }
  std::string ini;
  ini += options.tiff16 ? "[PATH]\npath=projections\nmask=*.tif\n"
                        : "[PATH]\npath=projections\nmask=*.bmp\n";
  ini += StringPrintf("[VOLUME]\nvol_size=%d\nvol_mode=0\n", options.volume_size);
  ini +=
      "[PREFILTER]\nprefilter_treshold=0\nprefilter_saturation=255\nprefilter_window_mode=0\n"
      "prefilter_window_ramp=6\n";
  // A sine ramp along u (exponent 1, frequency 0.5, rising to the highest
  // frequency) and nothing along v: the filter of filtered backprojection.
  ini +=
      "[FILTER]\nfilter_u_pwr=1.000\nfilter_u_freq=0.500\nfilter_u_enabled=1\n"
      "filter_v_pwr=1.000\nfilter_v_freq=1.000\nfilter_v_enabled=0\nfilter_norm_level=1024\n"
      "filter_norm_individual=0\n";
  ini += StringPrintf(
      "[SETUP]\nangle_initial=0.00\nangle_step=%.9g\nangle_max=%d\nangle_w_dev=0.00\n"
      "proj_shift_u=%.3f\nproj_shift_v=0.000\nproj_source_screen_dist=%.3f\n"
      "proj_screen_dist=%.3f\nproj_screen_size_u=%.3f\nproj_voxel_side=%.3f\n",
      static_cast<double>(step), angle_max, options.detector_offset + 0.0,
      geometry.source_screen_dist, geometry.screen_dist, geometry.screen_size_u,
      geometry.voxel_side);
  ini += "[SLICEVIEWER]\ngamma=1.00\ntreshold=0\n";
  ini += correction;
  const std::string ini_path = out_dir + "/setup.ini";
  if (WriteWholeFile(ini_path, ini) != 0) {
    *error = "cannot write " + ini_path;
    return 1;
  }
  const int n = options.volume_size;
  const std::vector<int32_t> truth = PhantomGroundTruth(n);
  const std::string truth_path = out_dir + "/ground_truth.raw";
  std::string why;
  if (WriteRawInt32(truth_path, truth.data(), truth.size(), &why) != 0) {
    *error = "cannot write " + truth_path + ": " + why;
    return 1;
  }
  return 0;
}

}  // namespace

int WritePhantomScan(const std::string& target, const PhantomOptions& options, std::string* error) {
  if (options.volume_size < 1 || options.volume_size > 1024 || options.projection_count < 1 ||
      options.projection_count > 1024 || options.width < 2 || options.width > 4096 ||
      options.height < 2 || options.height > 4096) {
    *error = "sizes out of range (size 1..1024, count 1..1024, width and height 2..4096)";
    return 1;
  }
  if (!(options.arc > 0.0 && options.arc <= 360.0) || !(std::abs(options.detector_offset) <= 0.5)) {
    *error = "arc out of range (above 0, at most 360) or detector offset out of range (-0.5..0.5)";
    return 1;
  }
  namespace fs = std::filesystem;
  std::string out_dir = target;
  while (out_dir.size() > 1 && out_dir.back() == '/') out_dir.pop_back();
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    *error = "cannot create " + out_dir + ": " + ec.message();
    return 1;
  }
  // The new scan goes into a fresh folder beside out_dir and takes the old
  // scan's place only once complete: a failure leaves the old scan whole.
  std::string staging = out_dir + ".phantom-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    *error = "cannot create a folder beside " + out_dir + ": " + WriteErrorText(errno);
    return 1;
  }
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};
  if (WriteScanInto(staging, options, error) != 0) {
    // Names inside the staging folder are the old scan's names.
    const std::string prefix = staging + "/";
    for (size_t at = error->find(prefix); at != std::string::npos; at = error->find(prefix))
      error->replace(at, prefix.size(), out_dir + "/");
    return 1;
  }
  // Into place, entry by entry: files by rename over the old ones, folders
  // (the projections, the flat and dark fields) by moving the old folder
  // into the staging folder first, which then goes with the old content.
  std::vector<fs::path> made;
  for (const fs::directory_entry& entry : fs::directory_iterator(staging, ec))
    made.push_back(entry.path());
  for (const fs::path& path : made) {
    if (ec) break;
    const std::string name = path.filename().string();
    const std::string place = out_dir + "/" + name;
    if (fs::is_directory(path) && fs::exists(fs::symlink_status(place))) {
      fs::rename(place, staging + "/old-" + name, ec);
      if (ec) break;
    }
    fs::rename(path, place, ec);
  }
  if (ec) {
    *error = "cannot move the new scan into " + out_dir + ": " + ec.message();
    return 1;
  }
  return 0;
}

}  // namespace varnock
