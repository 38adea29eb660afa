/*
 * Translates the description file of an X-Tek CT or SkyScan scan into the program's own setup
 * values, and loads ordinary setup files through the same entry points. Each of the two readers
 * fills a ScanGeometry from its keys; PutGeometry and PutAngles convert that into a
 * BackprojectionSetup, and CheckProjections compares the result with the image files on disk.
 * Loading has two phases: PrepareSetupOrScanFile parses and checks into a PreparedSetup, and
 * ApplySetupOrScanFile, to be called only after that succeeded, replaces the engine's setup.
 * Failures return 1 with a message that names the file and, where one is to blame, the key.
 */
#include "setup/scanner_files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "setup/scan_input.h"
#include "setup/setup_file.h"
#include "setup/setup_keys.h"

namespace varnock {
namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes above 127 may be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Number(double value) {
  return StringPrintf("%.6g", value);
}

// The keys of one description file, each named in the messages as
// "<file>: <key> ...".
class KeyReader {
 public:
  // The IniFile is held by reference, so it must outlive the reader; both callers declare it just
  // before.
  KeyReader(const std::string& path, const IniFile& ini) : name_(FileNameOf(path)), ini_(ini) {}

  // "<file>: <text>" as the message; always 1.
  int Fail(const std::string& text, std::string* message) const {
    *message = name_ + ": " + text;
    return 1;
  }
  bool Has(const std::string& section, const std::string& key) const {
    std::string text;
    return ini_.ReadString(section, key, &text);
  }
  std::string Text(const std::string& section, const std::string& key) const {
    return ini_.ReadString(section, key, "");
  }
  // A number that must be there: 0, or 1 with a message naming the key.
  int Required(const std::string& section, const std::string& key, double* value,
               std::string* message) const {
    std::string text;
    // A key with an empty value is reported as missing, not as a malformed number.
    if (!ini_.ReadString(section, key, &text) || text.empty()) {
      return Fail("the key \"" + key + "\" is missing", message);
    }
    // The finite check keeps infinities and NaN out of the geometry, where they would slip through
    // later comparisons.
    if (ParseReal(text, value) != 0 || !std::isfinite(*value)) {
      return Fail("\"" + key + "=" + text + "\" is not a number", message);
    }
    return 0;
  }
  // A number that may be missing (then *value is the default).
  int Optional(const std::string& section, const std::string& key, double default_value,
               double* value, std::string* message) const {
    *value = default_value;
    // The default stands in for an absent or empty key only; a value that is present but not a
    // number still fails in Required.
    if (!Has(section, key) || Text(section, key).empty()) return 0;
    return Required(section, key, value, message);
  }
  // A whole number above zero.
  int Count(const std::string& section, const std::string& key, int* value,
            std::string* message) const {
    double v = 0.0;
    if (Required(section, key, &v, message) != 0) return 1;
    // The upper bound keeps the cast to int in range, and the floor comparison rejects fractions
    // such as 12.5.
    if (v < 1.0 || v > 1e9 || v != std::floor(v)) {
      return Fail("\"" + key + "=" + Text(section, key) + "\" is not a count above 0", message);
    }
    *value = static_cast<int>(v);
    return 0;
  }

 private:
  std::string name_;
  const IniFile& ini_;
};

// The scan as the description gives it, in the terms of the mapping.
struct ScanGeometry {
  double source_to_axis = 0.0;      // mm
  double source_to_detector = 0.0;  // mm
  double pitch = 0.0;               // detector pixel pitch, mm (square pixels)
  int width = 0;                    // projection columns
  int height = 0;                   // projection rows
  // For an image 1000 pixels wide with the axis at column 510 this is 10.
  double axis_column = 0.0;         // axis column - width / 2, pixels
  double axis_tilt = 0.0;           // degrees, positive: the axis leans to higher columns at row 0
  double ray_row = 0.0;             // central ray's row - height / 2, pixels
  double half_extent = 0.0;         // half the volume edge, mm (0: the field of view)
  int voxels = 0;                   // volume edge in voxels (0: the image width)
  // Key names for the messages.
  std::string axis_keys;
  std::string ray_keys;
  std::string distance_keys;
};

// The setup values of a file without keys.
BackprojectionSetup DefaultSetup() {
  // An empty IniFile makes the key reader fill in its own defaults, so a scan starts from the same
  // values as a setup file that sets nothing.
  BackprojectionSetup setup;
  ReadSetupKeys(IniFile(), SetupKeyRecords{&setup, nullptr, nullptr, nullptr});
  return setup;
}

// Geometry into the setup record: 0, or 1 with the message naming the keys.
int PutGeometry(const ScanGeometry& g, const KeyReader& keys, ScannerSetup* scan,
                std::string* message) {
  BackprojectionSetup& s = scan->setup;
  // Written as negated comparisons so that NaN fails too. Passing this test makes sod, sdd and dcd
  // positive, which the divisions below rely on.
  if (!(g.source_to_axis > 0.0) || !(g.source_to_detector > g.source_to_axis)) {
    return keys.Fail(g.distance_keys + " contradict each other: the source to axis distance (" +
                         Number(g.source_to_axis) +
                         " mm) must be above 0 and below the source to detector distance (" +
                         Number(g.source_to_detector) + " mm)",
                     message);
  }
  const double sod = g.source_to_axis;
  const double sdd = g.source_to_detector;
  const double dcd = sdd - sod;
  // The setup stores half widths. A detector of 1000 columns at 0.2 mm gives 100 mm here.
  const double half_width = g.width * g.pitch / 2.0;
  s.proj_source_screen_dist = static_cast<float>(sdd);
  s.proj_screen_dist = static_cast<float>(dcd);
  s.proj_screen_size_u = static_cast<float>(half_width);

  // The axis onto the central ray: the detector moves by the axis's offset.
  const double shift_u = -g.axis_column / g.width;
  // The shift is a fraction of the full detector width: an axis 10 pixels right of the centre of
  // 1000 columns gives -0.01, and 0.5 puts the axis at the detector's edge.
  if (std::fabs(shift_u) > 0.5) {
    return keys.Fail(g.axis_keys + ": the rotation axis falls " + Number(g.axis_column) +
                         " pixels from the image centre, beyond the detector's half width",
                     message);
  }
  s.proj_shift_u = static_cast<float>(shift_u);

  // The central ray's row r: r * pitch = -shift_v * Wv * (SCD / DCD + 2)
  // (engine/fdk.h: the focus at -shift_v Wv SCD / DCD, the detector at
  // 2 shift_v Wv).
  const double shift_v = -2.0 * g.ray_row / (g.height * (sod / dcd + 2.0));
  // With Wv = height * pitch / 2 the pitch cancels out of the equation above. For 1000 rows, a ray
  // 45 rows off centre, sod 200 mm and dcd 800 mm, shift_v is -90 / (1000 * 2.25) = -0.04.
  if (std::fabs(shift_v) > 0.5) {
    return keys.Fail(g.ray_keys + ": the central ray falls " + Number(g.ray_row) +
                         " rows from the image centre, beyond the program's range of vertical "
                         "detector shifts (relative v-shift " +
                         Number(shift_v) + ", limit 0.5)",
                     message);
  }
  s.proj_shift_v = static_cast<float>(shift_v);
  s.angle_w_dev = static_cast<float>(g.axis_tilt);

  double half_extent = g.half_extent;
  // Scales the detector's half width back to the axis: 100 mm at sod 200 and sdd 1000 covers 20 mm
  // there.
  if (half_extent <= 0.0) half_extent = half_width * sod / sdd;  // the field of view at the axis
  int voxels = g.voxels > 0 ? g.voxels : g.width;
  // The extent stays and the voxel size changes. A 40 mm edge asked for with 1000 voxels (0.04 mm
  // each) is built with 400 voxels of 0.1 mm. The note tells the user, since this is not treated
  // as an error.
  if (voxels > 400 || voxels < 64) {
    const int used = std::clamp(voxels, 64, 400);
    scan->note += StringPrintf("volume of %d voxels per edge in the file, %d here (same extent)",
                               voxels, used);
    voxels = used;
  }
  // This field takes half the edge of the whole volume, not the side of one voxel; the voxel count
  // goes separately into vol_size.
  s.proj_voxel_side = static_cast<float>(half_extent);
  s.vol_size = voxels;

  // Scanner data: the FDK method; the live modes' filter as a ramp along u.
  s.method = 1;
  s.vol_mode = 0;
  s.filter_u_pwr = 1.0f;
  s.filter_u_freq = 0.5f;
  s.filter_u_enabled = 1;
  s.filter_v_enabled = 0;
  return 0;
}

// Measured angles count as evenly spaced when every one lies within this
// fraction of the step from its place on the even grid (stage jitter).
constexpr double kUniformTolerance = 0.01;

// Angles into the setup: 0, or 1 with a message naming `key`.
int PutAngles(const std::vector<double>& angles, double single_step, const std::string& key,
              const KeyReader& keys, ScannerSetup* scan, std::string* message) {
  // Fills angle_initial, angle_step and angle_max and decides whether the angles are even. The
  // list itself stays in scan->angles, which the caller sets.
  BackprojectionSetup& s = scan->setup;
  const size_t n = angles.size();
  // The mean step comes from the two ends, so 720 angles from 0 to 359.5 give 359.5 / 719 = 0.5.
  // With fewer than two angles there is no spacing to measure and single_step is used.
  const double step =
      n > 1 ? (angles[n - 1] - angles[0]) / static_cast<double>(n - 1) : single_step;
  // A list that runs downwards gives a negative mean step and is refused here; the negated
  // comparison also catches NaN.
  if (!(step > 0.0) || step > 360.0) {
    return keys.Fail(key +
                         ": the angles must increase by a step above 0 and at most 360 "
                         "degrees (step " +
                         Number(step) + ")",
                     message);
  }
  scan->uniform_angles = true;
  for (size_t k = 0; k < n; ++k) {
    // The grid runs through the first and last angle, so only those between can miss it. At a step
    // of 0.5 degrees one may lie up to 0.005 degrees off. A single miss marks the whole scan
    // uneven, and ApplySetupOrScanFile then stores the angles one by one.
    if (std::fabs(angles[k] - (angles[0] + step * static_cast<double>(k))) >
        kUniformTolerance * step) {
      scan->uniform_angles = false;
      break;
    }
  }
  // The first angle within one turn either way: the same direction.
  const double initial = std::fmod(angles.empty() ? 0.0 : angles[0], 360.0);
  // fmod keeps the sign, so 725 becomes 5 and -370 becomes -10.
  s.angle_initial = static_cast<float>(initial);
  s.angle_step = static_cast<float>(step);
  // angle_max: the smallest whole number of degrees that uses every
  // projection (trunc(angle_max) / angle_step, in the single-precision step).
  const double step_f = static_cast<double>(s.angle_step);
  // Subtracting 1e-9 stops a rounding residue in n * step from adding a whole degree. The loop
  // below then makes up for the float step being slightly larger than the double: 900 steps of 0.4
  // start at 360, but 360 / 0.4f is just under 900 and truncates to 899, so angle_max becomes 361.
  double angle_max = std::ceil(static_cast<double>(n) * step - 1e-9);
  while (std::trunc(angle_max / step_f) < static_cast<double>(n)) angle_max += 1.0;
  s.angle_max = static_cast<float>(angle_max);
  return 0;
}

// The header facts of the first projection file.
int ImageSize(const std::string& file, int* width, int* height, std::string* why) {
  // Only the header is read. The bit depth is fetched because the readers return it, then dropped,
  // since the caller compares sizes alone.
  if (IsTiffName(file)) {
    int bits = 0;
    return ReadTiffScanInfo(file, kMaxProjectionSide, width, height, &bits, why);
  }
  int bits = 0;
  if (ReadBmpInfo(file, width, height, &bits) != BmpError::kNone) {
    *why = "not a readable BMP file";
    return 1;
  }
  return 0;
}

// Lists the projections (folder + mask), checks their count against
// count_key and the first one's size against the width and height keys.
int CheckProjections(const std::string& folder, const std::string& mask, int count,
                     const std::string& count_key, int width, int height,
                     const std::string& size_keys, const KeyReader& keys, std::string* message) {
  // JoinPath appends the mask here; passing a folder as its third argument, as the readers do
  // elsewhere, puts that folder in front instead.
  std::string pattern = folder;
  JoinPath(pattern, &mask, nullptr);
  const std::vector<std::string> files = ListMatchingFiles(pattern);
  if (files.empty()) {
    return keys.Fail("no projection file matches " + pattern, message);
  }
  // The match has to be exact in both directions: a missing image would shift later ones to wrong
  // angles, and a stray file that fits the mask would be taken for a projection.
  if (static_cast<int>(files.size()) != count) {
    return keys.Fail(StringPrintf("\"%s\" says %d projections, but %d files match ",
                                  count_key.c_str(), count, static_cast<int>(files.size())) +
                         pattern,
                     message);
  }
  if (count > kMaxProjections) {
    return keys.Fail(StringPrintf("\"%s\": %d projections, more than the program's %d",
                                  count_key.c_str(), count, kMaxProjections),
                     message);
  }
  // Only the first file is opened, so this step does not show whether the remaining projections
  // have the same size or can be read.
  std::string first = folder;
  JoinPath(first, &files[0], nullptr);
  int w = 0;
  int h = 0;
  std::string why;
  if (ImageSize(first, &w, &h, &why) != 0) {
    return keys.Fail("projection " + files[0] + ": " + why, message);
  }
  // Both callers have already limited width and height to kMaxProjectionSide, so equality bounds
  // the size of a BMP as well.
  if (w != width || h != height) {
    return keys.Fail(StringPrintf("%s say %d x %d pixels, but %s has %d x %d", size_keys.c_str(),
                                  width, height, files[0].c_str(), w, h),
                     message);
  }
  return 0;
}

// An angle list: after `skip` header lines, one line per projection whose
// first field is its number (an optional ':' after it) and whose second is
// its angle in degrees; blank lines are skipped.
int ReadAngleList(const std::string& path, int skip, std::vector<double>* angles,
                  const KeyReader& keys, std::string* message) {
  std::string bytes;
  // The file is read in one piece, with a limit of 64 MiB.
  if (ReadWholeFile(path, &bytes, size_t(64) << 20) != 0) {
    return keys.Fail("cannot read the angle file " + path, message);
  }
  std::istringstream in(bytes);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Header and blank lines are counted too, so the number in the message is the line's place in
    // the file.
    ++number;
    if (number <= skip) continue;
    for (char& c : line) {
      // Turning separators into spaces lets one parser take "1: 0.25", "1;0.25" and tabbed
      // columns. Replacing the carriage return also makes a line holding nothing else count as
      // blank.
      if (c == ':' || c == '\t' || c == '\r' || c == ';') c = ' ';
    }
    std::istringstream fields(line);
    std::string index;
    std::string angle;
    if (!(fields >> index)) continue;  // blank
    int k = 0;
    double a = 0.0;
    // The projection number must be an integer but is not used for ordering: the angles keep the
    // order of the lines. Further fields after the angle are ignored.
    if (!(fields >> angle) || ParseInt(index, &k) != 0 || ParseReal(angle, &a) != 0 ||
        !std::isfinite(a)) {
      return keys.Fail(StringPrintf("line %d of the angle file ", number) + FileNameOf(path) +
                           " is not \"<projection> <angle>\"",
                       message);
    }
    angles->push_back(a);
  }
  return 0;
}

// ---- X-Tek CT -----------------------------------------------------------

constexpr const char* kXtek = "XTekCT";

// The work goes in dependent steps: required keys, axis and ray offsets, volume, then angles, then
// projections. A failure returns at once and may leave *scan partly filled, so its contents count
// only when 0 is returned.
int ReadXtekCt(const std::string& path, ScannerSetup* scan, std::string* message) {
  const IniFile ini(path);
  const KeyReader keys(path, ini);
  // Checked before any key is asked for, as otherwise an unreadable file would be reported as a
  // missing key.
  if (!ini.Ok()) return keys.Fail("cannot read the file", message);
  const std::string folder = FolderOf(path);

  ScanGeometry g;
  double width = 0.0;
  double height = 0.0;
  double pitch_x = 0.0;
  double pitch_y = 0.0;
  int projections = 0;
  if (keys.Required(kXtek, "SrcToObject", &g.source_to_axis, message) != 0 ||
      keys.Required(kXtek, "SrcToDetector", &g.source_to_detector, message) != 0 ||
      keys.Required(kXtek, "DetectorPixelsX", &width, message) != 0 ||
      keys.Required(kXtek, "DetectorPixelsY", &height, message) != 0 ||
      keys.Required(kXtek, "DetectorPixelSizeX", &pitch_x, message) != 0 ||
      keys.Required(kXtek, "DetectorPixelSizeY", &pitch_y, message) != 0 ||
      keys.Count(kXtek, "Projections", &projections, message) != 0) {
    return 1;
  }
  const std::string name = keys.Text(kXtek, "Name");
  if (name.empty()) return keys.Fail("the key \"Name\" is missing", message);
  if (!(pitch_x > 0.0) || !(pitch_y > 0.0)) {
    return keys.Fail("DetectorPixelSizeX and DetectorPixelSizeY must be above 0", message);
  }
  // The tolerance is relative: at a pitch of 0.2 mm, a difference above 0.0000002 mm is refused.
  if (std::fabs(pitch_x - pitch_y) > 1e-6 * pitch_x) {
    return keys.Fail("DetectorPixelSizeX " + Number(pitch_x) + " and DetectorPixelSizeY " +
                         Number(pitch_y) + " differ: the program takes square detector pixels only",
                     message);
  }
  g.pitch = pitch_x;
  g.width = static_cast<int>(width);
  g.height = static_cast<int>(height);
  // The sizes were read as real numbers, so comparing them with their integer parts finds
  // fractions such as 1000.5.
  if (g.width < 2 || g.height < 2 || g.width != width || g.height != height ||
      g.width > kMaxProjectionSide || g.height > kMaxProjectionSide) {
    return keys.Fail(StringPrintf("DetectorPixelsX and DetectorPixelsY must be whole numbers "
                                  "from 2 to %d",
                                  kMaxProjectionSide),
                     message);
  }
  g.distance_keys = "SrcToObject and SrcToDetector";

  double offset_x = 0.0;
  double offset_y = 0.0;
  double top = 0.0;
  double bottom = 0.0;
  if (keys.Optional(kXtek, "DetectorOffsetX", 0.0, &offset_x, message) != 0 ||
      keys.Optional(kXtek, "DetectorOffsetY", 0.0, &offset_y, message) != 0 ||
      keys.Optional(kXtek, "CentreOfRotationTop", 0.0, &top, message) != 0 ||
      keys.Optional(kXtek, "CentreOfRotationBottom", 0.0, &bottom, message) != 0) {
    return 1;
  }
  // Offsets on the detector in mm (DetectorOffset*) and of the axis at the
  // axis in mm (CentreOfRotation*, magnified by SDD / SOD onto the detector).
  const double magnification =
      g.source_to_axis > 0.0 ? g.source_to_detector / g.source_to_axis : 1.0;
  // The mean of both ends is the axis at mid-height. The magnification above tests source_to_axis
  // itself because PutGeometry, which refuses a distance of 0, runs later.
  const double centre = (top + bottom) / 2.0;
  // A centre of 0.4 mm at magnification 5 is 2 mm on the detector; with no detector offset and a
  // pitch of 0.2 mm that is 10 pixels. A positive DetectorOffsetX moves the result the other way.
  g.axis_column = (centre * magnification - offset_x) / g.pitch;
  g.axis_keys = "DetectorOffsetX, CentreOfRotationTop and CentreOfRotationBottom";
  g.ray_row = offset_y / g.pitch;
  g.ray_keys = "DetectorOffsetY";
  // The axis at the top row and at the bottom row of the detector.
  const double lean = (top - bottom) * magnification / g.pitch;  // pixels over the height
  // asin is undefined beyond 1, so the lean may be at most the detector's height.
  if (std::fabs(lean) > g.height) {
    return keys.Fail(
        "CentreOfRotationTop and CentreOfRotationBottom lean the axis by more "
        "than the detector's height",
        message);
  }
  // The lean over the height is taken as the sine of the tilt: 10 pixels over 1000 rows give about
  // 0.573 degrees.
  g.axis_tilt = std::asin(lean / g.height) * 180.0 / 3.14159265358979323846;

  // The volume: the largest extent of the three axes.
  double voxels[3] = {0, 0, 0};
  double sizes[3] = {0, 0, 0};
  const char* voxel_keys[3] = {"VoxelsX", "VoxelsY", "VoxelsZ"};
  const char* size_keys[3] = {"VoxelSizeX", "VoxelSizeY", "VoxelSizeZ"};
  bool any = false;
  for (int a = 0; a < 3; ++a) {
    if (keys.Optional(kXtek, voxel_keys[a], 0.0, &voxels[a], message) != 0 ||
        keys.Optional(kXtek, size_keys[a], 0.0, &sizes[a], message) != 0) {
      return 1;
    }
    // A voxel count and its voxel size have to come together, as either alone gives no extent. An
    // axis with neither is accepted and left out of the volume.
    if ((voxels[a] > 0.0) != (sizes[a] > 0.0)) {
      return keys.Fail(std::string(voxels[a] > 0.0 ? size_keys[a] : voxel_keys[a]) +
                           " is missing or not above 0 beside " +
                           (voxels[a] > 0.0 ? voxel_keys[a] : size_keys[a]),
                       message);
    }
    any = any || voxels[a] > 0.0;
  }
  if (any) {
    double extent = 0.0;
    double most = 0.0;
    for (int a = 0; a < 3; ++a) {
      // Extent and voxel count are maximised separately. Axes of 500, 500 and 800 voxels at 0.05
      // mm give an extent of 40 mm, so half_extent is 20 and the count is 800, which PutGeometry
      // then lowers to 400.
      extent = std::max(extent, voxels[a] * sizes[a]);
      most = std::max(most, voxels[a]);
    }
    g.half_extent = extent / 2.0;
    // The cap keeps the conversion to int in range; PutGeometry clamps the count much further
    // anyway.
    g.voxels = static_cast<int>(std::min(most, 1e6));
    if (voxels[0] != voxels[1] || voxels[0] != voxels[2] || sizes[0] != sizes[1] ||
        sizes[0] != sizes[2]) {
      // The note ends with a separator so that another can follow; ReadScannerFile removes the
      // last one.
      scan->note += "the volume is a cube covering the largest extent of VoxelsX/Y/Z; ";
    }
  }

  // The defaults must go in before PutGeometry, since this assignment replaces the whole record.
  scan->setup = DefaultSetup();
  if (PutGeometry(g, keys, scan, message) != 0) return 1;

  // Angles: the measured list when there is one, else InitialAngle and
  // AngularStep.
  const std::string candidates[3] = {folder + name + "_ctdata.txt", folder + "_ctdata.txt",
                                     folder + name + ".ang"};
  std::vector<double> angles;
  // The first candidate that exists is used. Setting angle_file ends the loop, so a list that
  // cannot be parsed is an error and does not lead on to the next candidate.
  for (int c = 0; c < 3 && scan->angle_file.empty(); ++c) {
    if (!FileExists(candidates[c])) continue;
    scan->angle_file = candidates[c];
    // The two _ctdata.txt names have three header lines to skip, the .ang file has one.
    if (ReadAngleList(candidates[c], c < 2 ? 3 : 1, &angles, keys, message) != 0) return 1;
    // Angles and projections are paired by position, so their counts must agree.
    if (static_cast<int>(angles.size()) != projections) {
      return keys.Fail(StringPrintf("\"Projections\" says %d projections, but the angle file "
                                    "%s lists %d",
                                    projections, FileNameOf(candidates[c]).c_str(),
                                    static_cast<int>(angles.size())),
                       message);
    }
  }
  // Without an angle list the step is required and spaces all angles. With one it matters only if
  // the list holds a single angle, where no spacing can be measured; hence the default of 1 in
  // that branch.
  double step = 0.0;
  if (scan->angle_file.empty()) {
    double initial = 0.0;
    if (keys.Optional(kXtek, "InitialAngle", 0.0, &initial, message) != 0 ||
        keys.Required(kXtek, "AngularStep", &step, message) != 0) {
      return 1;
    }
    // Multiplying by k instead of adding the step repeatedly keeps rounding errors from building
    // up over a long scan.
    for (int k = 0; k < projections; ++k) angles.push_back(initial + step * k);
  } else if (keys.Optional(kXtek, "AngularStep", 1.0, &step, message) != 0) {
    return 1;
  }
  // The angles are stored as read, without reduction to one turn; PutAngles reduces only the
  // initial angle.
  scan->angles = angles;
  if (PutAngles(angles, step,
                scan->angle_file.empty() ? std::string("AngularStep")
                                         : "the angle file " + FileNameOf(scan->angle_file),
                keys, scan, message) != 0) {
    return 1;
  }

  // Projections: <Name>_NNNN.tif in InputFolderName (relative to this file;
  // an absolute folder of the scanning machine that is not here means this
  // file's own folder).
  std::string images = NormalizeSeparators(keys.Text(kXtek, "InputFolderName"));
  // Counts a leading slash or a colon in second place, as in D:/scans, as absolute. The separators
  // were normalized first, so a leading backslash needs no test of its own.
  const bool absolute =
      !images.empty() && (images[0] == '/' || (images.size() > 1 && images[1] == ':'));
  if (images.empty()) {
    images = folder;
  } else if (absolute) {
    // A folder that exists is used as named. The fallback to the description's own folder is put
    // in the note, so the user can see which images were taken.
    if (!IsDirectory(images)) {
      scan->note += "InputFolderName " + images + " is not here: projections from " + folder + "; ";
      images = folder;
    }
  } else {
    JoinPath(images, nullptr, &folder);
  }
  scan->setup.path = images;
  // The asterisk accepts any text after the underscore, so the count check in CheckProjections is
  // what notices extra files.
  scan->setup.mask = name + "_*.tif";
  return CheckProjections(images, scan->setup.mask, projections, "Projections", g.width, g.height,
                          "DetectorPixelsX and DetectorPixelsY", keys, message);
}

// ---- SkyScan log --------------------------------------------------------

constexpr const char* kSystem = "System";
constexpr const char* kAcquisition = "Acquisition";
constexpr const char* kReconstruction = "Reconstruction";

// Scans of a kind the program cannot handle are turned away first, so the user learns the real
// reason and not a later complaint about sizes or counts.
int ReadSkyScanLog(const std::string& path, ScannerSetup* scan, std::string* message) {
  const IniFile ini(path);
  const KeyReader keys(path, ini);
  if (!ini.Ok()) return keys.Fail("cannot read the file", message);
  const std::string folder = FolderOf(path);

  // Scans the program cannot reconstruct.
  const std::string trajectory = Lower(keys.Text(kAcquisition, "Scanning Trajectory"));
  // A log without this key is taken as a round scan.
  if (!trajectory.empty() && trajectory != "round") {
    return keys.Fail("\"Scanning Trajectory=" + keys.Text(kAcquisition, "Scanning Trajectory") +
                         "\": only round (circular) scans can be reconstructed, not helical "
                         "or other trajectories",
                     message);
  }
  double connected = 1.0;
  if (keys.Optional(kAcquisition, "Number of connected scans", 1.0, &connected, message) != 0)
    return 1;
  if (connected > 1.0) {
    return keys.Fail(
        "\"Number of connected scans=" + keys.Text(kAcquisition, "Number of connected scans") +
            "\": connected (stacked) scans are not supported; open each part's "
            "own log",
        message);
  }
  if (Lower(keys.Text(kReconstruction, "Object Bigger than FOV")) == "on") {
    return keys.Fail(
        "\"Object Bigger than FOV=ON\": scans stitched from offset camera "
        "positions are not supported",
        message);
  }
  // Without the binning key the camera pixel counts as unbinned.
  int bin_x = 1;
  int bin_y = 1;
  const std::string binning = keys.Text(kAcquisition, "Camera binning");
  if (!binning.empty()) {
    // The text is lowered first, so "2X2" parses like "2x2"; both factors must be at least 1.
    if (std::sscanf(Lower(binning).c_str(), "%dx%d", &bin_x, &bin_y) != 2 || bin_x < 1 ||
        bin_y < 1) {
      return keys.Fail("\"Camera binning=" + binning + "\" is not of the form NxN", message);
    }
    if (bin_x != bin_y) {
      return keys.Fail("\"Camera binning=" + binning +
                           "\": unequal binning gives non-square pixels, which the program "
                           "cannot reconstruct",
                       message);
    }
  }

  ScanGeometry g;
  int files = 0;
  int rows = 0;
  int columns = 0;
  double step = 0.0;
  if (keys.Count(kAcquisition, "Number Of Files", &files, message) != 0 ||
      keys.Count(kAcquisition, "Number Of Rows", &rows, message) != 0 ||
      keys.Count(kAcquisition, "Number Of Columns", &columns, message) != 0 ||
      keys.Required(kAcquisition, "Object to Source (mm)", &g.source_to_axis, message) != 0 ||
      keys.Required(kAcquisition, "Camera to Source (mm)", &g.source_to_detector, message) != 0 ||
      keys.Required(kAcquisition, "Rotation Step (deg)", &step, message) != 0) {
    return 1;
  }
  const std::string prefix = keys.Text(kAcquisition, "Filename Prefix");
  if (prefix.empty()) return keys.Fail("the key \"Filename Prefix\" is missing", message);
  if (columns < 2 || rows < 2 || columns > kMaxProjectionSide || rows > kMaxProjectionSide) {
    return keys.Fail(
        StringPrintf("Number Of Columns and Number Of Rows must be 2 to %d", kMaxProjectionSide),
        message);
  }
  g.width = columns;
  g.height = rows;
  g.distance_keys = "\"Object to Source (mm)\" and \"Camera to Source (mm)\"";

  // The pitch on the detector: the image pixel (at the object) magnified, or
  // the camera's pixel times the binning; both given, they must agree.
  double image_pixel = 0.0;
  double camera_pixel = 0.0;
  if (keys.Optional(kAcquisition, "Image Pixel Size (um)", 0.0, &image_pixel, message) != 0 ||
      keys.Optional(kSystem, "Camera Pixel Size (um)", 0.0, &camera_pixel, message) != 0) {
    return 1;
  }
  if (!(image_pixel > 0.0) && !(camera_pixel > 0.0)) {
    return keys.Fail(
        "the key \"Image Pixel Size (um)\" is missing (and no \"Camera Pixel Size "
        "(um)\" in [System])",
        message);
  }
  // The distances are tested here because the pitch divides by source_to_axis. If they are
  // unusable the other branch runs, and PutGeometry refuses them afterwards with a message of its
  // own.
  if (g.source_to_axis > 0.0 && g.source_to_detector > g.source_to_axis && image_pixel > 0.0) {
    // An image pixel of 10 um at magnification 5 is a pitch of 0.05 mm on the detector.
    g.pitch = image_pixel / 1000.0 * g.source_to_detector / g.source_to_axis;
    if (camera_pixel > 0.0) {
      const double binned = camera_pixel / 1000.0 * bin_x;
      // A camera pixel of 12.5 um with 4x4 binning also gives 0.05 mm. The two may differ by 5
      // percent of the binned value, here 0.0475 to 0.0525 mm, to allow for rounded entries. When
      // they agree, the pitch from the image pixel is kept.
      if (std::fabs(g.pitch - binned) > 0.05 * binned) {
        return keys.Fail(
            "\"Image Pixel Size (um)\" " + Number(image_pixel) +
                " and \"Camera Pixel Size (um)\" " + Number(camera_pixel) + " (binning " +
                std::to_string(bin_x) +
                ") contradict each other at the magnification of \"Camera to Source (mm)\" / "
                "\"Object to Source (mm)\"",
            message);
      }
    }
  } else {
    // Reached without an image pixel size, so the camera pixel and the binning alone give the
    // pitch.
    g.pitch = camera_pixel / 1000.0 * bin_x;
  }

  double optical_axis = rows / 2.0;
  double post_alignment = 0.0;
  // The default is the middle row, which makes ray_row 0 and leaves the detector without a
  // vertical shift.
  if (keys.Optional(kAcquisition, "Optical Axis (line)", rows / 2.0, &optical_axis, message) != 0)
    return 1;
  // The key is accepted in two spellings; the chosen one is also used in axis_keys, so a message
  // quotes it as the log has it.
  const char* alignment_key =
      keys.Has(kReconstruction, "Postalignment") ? "Postalignment" : "Post alignment";
  if (keys.Optional(kReconstruction, alignment_key, 0.0, &post_alignment, message) != 0) return 1;
  // The value is used directly as the axis offset in image pixels, without scaling by pitch or
  // binning.
  g.axis_column = post_alignment;
  g.axis_keys = std::string("[Reconstruction] ") + alignment_key;
  g.ray_row = optical_axis - rows / 2.0;
  g.ray_keys = "\"Optical Axis (line)\"";

  scan->setup = DefaultSetup();
  if (PutGeometry(g, keys, scan, message) != 0) return 1;

  std::vector<double> angles;
  // The angles start at 0 and are even by construction, so PutAngles reports them as uniform. That
  // is why angle_file can stay empty here: its name is needed only for uneven angles.
  for (int k = 0; k < files; ++k) angles.push_back(step * k);
  scan->angles = angles;
  if (PutAngles(angles, step, "\"Rotation Step (deg)\"", keys, scan, message) != 0) return 1;

  // Projections <prefix><index>.<format>, the index of "Filename Index
  // Length" digits.
  const std::string format = Lower(keys.Text(kAcquisition, "Image Format"));
  std::string extension;
  // A log that names no format is taken to have TIFF projections.
  if (format.empty() || format == "tiff" || format == "tif") {
    extension = ".tif";
  } else if (format == "bmp") {
    extension = ".bmp";
  } else {
    return keys.Fail("\"Image Format=" + keys.Text(kAcquisition, "Image Format") +
                         "\": only TIFF and BMP projections can be read",
                     message);
  }
  double digits = 0.0;
  if (keys.Optional(kAcquisition, "Filename Index Length", 0.0, &digits, message) != 0) return 1;
  // The count must be whole, and the limit of 32 also bounds the length of the string built from
  // it.
  if (digits < 0.0 || digits > 32.0 || digits != std::floor(digits)) {
    return keys.Fail("\"Filename Index Length=" + keys.Text(kAcquisition, "Filename Index Length") +
                         "\" is not a digit count",
                     message);
  }
  const std::string index = digits > 0.0 ? std::string(static_cast<size_t>(digits), '?') : "*";
  scan->setup.path = folder;
  scan->setup.mask = prefix + index + extension;
  return CheckProjections(folder, scan->setup.mask, files, "Number Of Files", columns, rows,
                          "\"Number Of Columns\" and \"Number Of Rows\"", keys, message);
}

}  // namespace

// The ending alone decides, in any letter case; the contents are not looked at, so any .log file
// counts as a SkyScan log until its keys are read.
ScannerFamily ScannerFamilyOf(const std::string& path) {
  const std::string name = Lower(path);
  if (EndsWith(name, ".xtekct")) return ScannerFamily::kXtekCt;
  if (EndsWith(name, ".log")) return ScannerFamily::kSkyScanLog;
  return ScannerFamily::kNone;
}

int ReadScannerFile(const std::string& path, ScannerSetup* scan, std::string* message) {
  *scan = ScannerSetup();
  // *scan has just been reset, so notes start empty and the search for an angle file, which runs
  // while angle_file is empty, is not stopped by an earlier load.
  scan->family = ScannerFamilyOf(path);
  // Starts as failure, so the branches that only set a message need no result of their own.
  int result = 1;
  if (!FileExists(path)) {
    *message = FileNameOf(path) + ": the file does not exist";
  } else if (scan->family == ScannerFamily::kXtekCt) {
    result = ReadXtekCt(path, scan, message);
  } else if (scan->family == ScannerFamily::kSkyScanLog) {
    result = ReadSkyScanLog(path, scan, message);
  } else {
    *message = FileNameOf(path) + ": not a scanner file (.xtekct or .log)";
  }
  // Drops the separator left by the last note, which would otherwise end the text shown to the
  // user.
  if (result == 0 && EndsWith(scan->note, "; ")) scan->note.resize(scan->note.size() - 2);
  return result;
}

// Does the part of loading that can fail. For a plain setup file it only finds out whether the
// file can be read, and ApplySetupOrScanFile reads the keys; a scanner file is parsed completely
// here.
int PrepareSetupOrScanFile(const std::string& path, PreparedSetup* prepared, std::string* message) {
  *prepared = PreparedSetup();
  if (!IsScannerFile(path)) {
    if (!IniFile(path).Ok()) {
      *message = "Cannot read setup file " + path;
      return 1;
    }
    return 0;
  }
  prepared->scanner = true;
  if (ReadScannerFile(path, &prepared->scan, message) != 0) return 1;
  return 0;
}

// Has no way to report failure, so it must follow a successful PrepareSetupOrScanFile for the same
// path.
void ApplySetupOrScanFile(const std::string& path, const PreparedSetup& prepared,
                          std::string* note) {
  note->clear();
  if (!prepared.scanner) {
    const IniFile ini(path);
    ReadSetupFile(ini, FolderOf(path));
    // Without this the note of a scan loaded earlier would stay with the new setup.
    GetEngineData().setup.scanner_note.clear();
    return;
  }
  // The records as a setup file without keys leaves them, then the scan.
  ReadSetupFile(IniFile(), FolderOf(path));
  // Taken after the reset above. The scan's values are completed in a copy with fields read from
  // this record, then assigned over it as a whole; a field not carried over here ends up with the
  // scan's value.
  BackprojectionSetup& s = GetEngineData().setup;
  BackprojectionSetup values = prepared.scan.setup;
  values.setup_file = s.setup_file;
  values.multisample = 1;
  values.decimation = s.decimation;
  values.projections_used = s.projections_used;
  values.proj_screen_size_v = s.proj_screen_size_v;
  values.focus_z = s.focus_z;
  values.scanner_note = prepared.scan.note;
  if (!prepared.scan.uniform_angles) {
    // Uneven angles: the per-projection list, in memory, relative to
    // angle_initial as an angle file's angles are.
    for (const double a : prepared.scan.angles) {
      // Subtracting the reduced first angle keeps whole turns: a list starting at 725 has
      // angle_initial 5, so its first entry is 720, which is the same direction as 0.
      values.angle_values.push_back(a - static_cast<double>(values.angle_initial));
    }
    // ReadScannerFile has trimmed the trailing separator, so it is put back before more text is
    // added.
    if (!values.scanner_note.empty()) values.scanner_note += "; ";
    values.scanner_note += "the angles of " + FileNameOf(prepared.scan.angle_file) +
                           " are not evenly spaced: the FDK method uses them one by one";
  }
  s = values;
  *note = s.scanner_note;
}

int ReadSetupOrScanFile(const std::string& path, std::string* note, std::string* message) {
  note->clear();
  PreparedSetup prepared;
  // A failed preparation returns before anything is applied, so the engine's setup is not
  // replaced; *note is then empty and *message holds the reason.
  if (PrepareSetupOrScanFile(path, &prepared, message) != 0) return 1;
  ApplySetupOrScanFile(path, prepared, note);
  return 0;
}

}  // namespace varnock
