/*
 * Loads a folder of projection images into the shared engine data, giving each kept image an 8-bit
 * original, a working image and, for scanner input, a real-valued image. What can be checked
 * cheaply (flat and dark fields, angles, TIFF headers) is checked first, while the previous set
 * still stands. Then that set is released and the pixels are read in listing order into one block
 * per kind. Sorting by name comes last and moves pointers, not pixels, after which the angles are
 * matched to the kept names. Failures and partial loads are explained in load_note, and a partial
 * load also leaves the facts that LoadStopMark turns into text.
 */
#include "setup/projections.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "core/job_control.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "setup/angle_list.h"
#include "setup/engine_data.h"
#include "setup/scan_input.h"

namespace varnock {
namespace {

// Folds ASCII letters only, independent of the locale. Folding up rather than down matters for
// characters between the two cases: '_' sorts after the letters here, but would sort before them
// in lower case.
unsigned char Upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

const char* BitsText(int bits) {
  return bits == 0 ? "8-bit" : (bits == 16 ? "16-bit" : "32-bit float");
}

std::string FieldSizeText(int width, int height, const FieldCorrection& correction) {
  return "The projections are " + SizeText(width, height) + ", the flat and dark fields " +
         SizeText(correction.width, correction.height);
}

// Before the previous projections are given up, the headers of a TIFF scan
// are checked: the files from the first one that cannot be used on are
// dropped (*bad_index, *bad_why), as the loading would stop there anyway.
void CheckTiffHeaders(const std::string& folder, const std::vector<std::string>& files,
                      size_t* bad_index, std::string* bad_why, int* first_width,
                      int* first_height) {
  // bits0 starts at -1 because 0 is a real value, the 8-bit one, so it cannot stand for "no TIFF
  // seen yet".
  int width0 = 0, height0 = 0, bits0 = -1;
  for (size_t k = 0; k < files.size(); ++k) {
    // Other files are passed over here and first examined when their pixels are read. In a folder
    // without TIFFs the caller's width and height therefore stay 0.
    if (!IsTiffName(files[k])) continue;
    std::string file = folder;
    JoinPath(file, &files[k], nullptr);
    int width = 0, height = 0, bits = 0;
    std::string why;
    if (ReadTiffScanInfo(file, kMaxProjectionSide, &width, &height, &bits, &why) != 0) {
      *bad_index = k;
      *bad_why = why;
      return;
    }
    if (bits0 < 0) {
      width0 = *first_width = width;
      height0 = *first_height = height;
      bits0 = bits;
    } else if (width != width0 || height != height0) {
      *bad_index = k;
      *bad_why =
          "the image is " + SizeText(width, height) + ", the first " + SizeText(width0, height0);
      return;
    } else if (bits != bits0) {
      *bad_index = k;
      *bad_why = std::string("the samples are ") + BitsText(bits) + ", those of the first image " +
                 BitsText(bits0);
      return;
    }
  }
}

}  // namespace

// Orders names without regard to case, by character and not by number: "img10" comes before
// "IMG2". Names that differ only in case are equal in both directions, so the stable sorts leave
// them in listing order.
bool ProjectionNameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = Upper(static_cast<unsigned char>(a[i]));
    const unsigned char cb = Upper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  // With an equal common part the shorter name goes first, as "img1" before "img10".
  return a.size() < b.size();
}

// Leaves the set empty but does not touch load_note, so a reason stored before or after this call
// survives it. The per-image pointers are not reset either; a count of 0 is what puts them out of
// use.
void FreeProjectionSet() {
  ProjectionSet& set = GetEngineData().projections;
  set.original_block.reset();
  set.filtered_block.reset();
  set.real_block.reset();
  set.count = 0;
  set.width = 0;
  set.height = 0;
  set.filtering_complete = false;
  set.stopped_at.clear();
  set.files_matched = 0;
}

// Empty unless a load was cut short by a file it could not use. With 40 images kept of 100 and
// scan_041.tif at fault it gives "40 of 100 projections loaded: scan_041.tif ...".
std::string LoadStopMark(const ProjectionSet& set) {
  if (set.stopped_at.empty()) return std::string();
  return std::to_string(set.count) + " of " + std::to_string(set.files_matched) +
         " projections loaded: " + set.stopped_at + " ...";
}

// Returns 0 with at least one projection loaded, otherwise 1. A failure before the call of
// FreeProjectionSet below keeps the previous set; a later one leaves the set empty.
int LoadProjectionSet(const std::string& folder, const std::string& mask) {
  ProjectionSet& set = GetEngineData().projections;
  const BackprojectionSetup& setup = GetEngineData().setup;
  std::string pattern = folder;
  JoinPath(pattern, &mask, nullptr);

  ReportStatus(" Searching for images ...");
  std::vector<std::string> files = ListMatchingFiles(pattern);
  // The surplus is cut in listing order, before any sorting, and the number matched is taken after
  // the cut.
  if (files.size() > static_cast<size_t>(kMaxProjections)) files.resize(kMaxProjections);
  const size_t matched = files.size();

  // Scanner input: the flat and dark fields and the TIFF headers are read
  // before the previous projections are given up, so that a setup that
  // cannot load leaves them in place.
  set.load_note.clear();
  FieldCorrection correction;
  std::string why;
  if (LoadFieldCorrection(setup.flat, setup.dark, FolderOf(setup.setup_file), kMaxProjectionSide,
                          &correction, &why) != 0) {
    set.load_note = why;
    return 1;
  }
  // The angle file: one angle for every file found, in file-name order.
  std::vector<std::pair<std::string, double>> named_angles;
  if (!setup.angle_file.empty()) {
    std::vector<double> angles;
    if (ReadAngleFile(AngleFilePath(setup.angle_file, FolderOf(setup.setup_file)),
                      static_cast<int>(files.size()), &angles, &why) != 0) {
      set.load_note = why;
      return 1;
    }
    // A sorted copy, since the files themselves are read in listing order. Pairing angles with
    // names now, before unusable files are dropped, keeps each angle with its own file whatever is
    // lost later.
    std::vector<std::string> sorted = files;
    std::stable_sort(sorted.begin(), sorted.end(), ProjectionNameLess);
    for (size_t k = 0; k < sorted.size(); ++k) named_angles.emplace_back(sorted[k], angles[k]);
  } else if (!setup.angle_values.empty()) {
    // The angles held in memory, as an angle file would give them.
    if (setup.angle_values.size() != files.size()) {
      set.load_note =
          StringPrintf("The scan's angle list holds %d angles for %d projection files",
                       static_cast<int>(setup.angle_values.size()), static_cast<int>(files.size()));
      return 1;
    }
    std::vector<std::string> sorted = files;
    std::stable_sort(sorted.begin(), sorted.end(), ProjectionNameLess);
    for (size_t k = 0; k < sorted.size(); ++k) {
      named_angles.emplace_back(sorted[k], setup.angle_values[k]);
    }
  }
  std::string bad_name, bad_why;
  {
    // An index equal to the file count means that no header was refused.
    size_t bad_index = files.size();
    int width = 0, height = 0;
    CheckTiffHeaders(folder, files, &bad_index, &bad_why, &width, &height);
    // An empty listing also has bad_index 0, hence the second test. It goes on, gives up the
    // previous set and ends at the count check below with no note.
    if (bad_index == 0 && !files.empty()) {
      set.load_note = "Cannot read " + files[0] + ": " + bad_why;
      return 1;
    }
    if (correction.active && width > 0 &&
        (width != correction.width || height != correction.height)) {
      set.load_note = FieldSizeText(width, height, correction);
      return 1;
    }
    // The shorter list also reduces the blocks allocated below. The name is kept for the final
    // note, unless reading stops at an earlier file and replaces it.
    if (bad_index < files.size()) {
      bad_name = files[bad_index];
      files.resize(bad_index);
    }
  }
  const int found = static_cast<int>(files.size());

  FreeProjectionSet();
  ReportStatus(" Loading projection images ...");

  std::vector<int> load_index;
  ScanImage image;
  size_t pixels = 0;
  int bits = 0;
  bool reals = false;
  int64_t clamped = 0, dead = 0, huge = 0;
  for (const std::string& name : files) {
    if (set.count >= found) break;
    // Stored before the image is read. If reading fails, count does not advance, so the name lies
    // past the valid entries.
    set.file_name[set.count] = name;
    std::string file = folder;
    JoinPath(file, &name, nullptr);
    // A BMP that cannot be used ends the loading without a word, as it always
    // has; scanner input says why.
    const bool tell = IsTiffName(name) || correction.active;
    std::string reason;
    if (ReadScanImage(file, kMaxProjectionSide, &image, &reason) != 0) {
      if (tell) bad_name = name, bad_why = reason;
      break;
    }
    // The width is 0 only until the first image is accepted, so that image sets the size for the
    // rest.
    if (set.width != 0 && (image.width != set.width || image.height != set.height)) {
      if (tell) {
        bad_name = name;
        bad_why = "the image is " + SizeText(image.width, image.height) + ", the first " +
                  SizeText(set.width, set.height);
      }
      break;
    }
    if (set.count > 0 && image.bits != bits) {
      bad_name = name;
      bad_why = std::string("the samples are ") + BitsText(image.bits) +
                ", those of the first image " + BitsText(bits);
      break;
    }
    // The header check compares only TIFF sizes with the fields; this catches a first image of
    // another kind. The set is already emptied by now, so the previous one cannot be kept.
    if (set.count == 0 && correction.active &&
        (image.width != correction.width || image.height != correction.height)) {
      FreeProjectionSet();
      set.load_note = FieldSizeText(image.width, image.height, correction);
      return 1;
    }
    set.width = image.width;
    set.height = image.height;
    bits = image.bits;
    reals = correction.active || bits != 0;
    pixels = static_cast<size_t>(set.width) * set.height;
    // The blocks wait for the first image because its size is not known earlier. They have room
    // for the files still listed, even if fewer end up loaded.
    if (!set.original_block) {
      set.original_block.reset(new (std::nothrow) uint8_t[pixels * found]);
      if (reals) set.real_block.reset(new (std::nothrow) float[pixels * found]);
      if (!set.original_block || (reals && !set.real_block)) {
        FreeProjectionSet();
        break;
      }
    }
    uint8_t* original = set.original_block.get() + pixels * set.count;
    if (!reals) {
      std::memcpy(original, image.bytes.data(), pixels);
    } else {
      float* real = set.real_block.get() + pixels * set.count;
      if (correction.active) {
        // Only the real image is filled here. The 8-bit original has to wait for the largest value
        // of the whole set, as it does for 32-bit samples.
        CorrectImage(correction, image, real, &clamped, &dead);
      } else if (bits == 16) {
        for (size_t j = 0; j < pixels; ++j) {
          const uint32_t v = static_cast<uint32_t>(image.reals[j]);
          // 65535 / 257 is exactly 255, so 16-bit samples land on the 8-bit grey scale with their
          // fraction kept. Adding 128 rounds the original to nearest: 128 gives 0, 129 gives 1,
          // and 65535 still gives 255.
          real[j] = static_cast<float>(v) / 257.0f;
          original[j] = static_cast<uint8_t>((v + 128) / 257);
        }
      } else {
        for (size_t j = 0; j < pixels; ++j) {
          const float v = image.reals[j];
          real[j] =
              std::isfinite(v) ? std::clamp(v, -kLargestRealSample, kLargestRealSample) : 0.0f;
          // Counts finite values that were cut. NaN and infinity become 0 without being counted.
          if (std::isfinite(v) && real[j] != v) ++huge;
        }
      }
    }
    ++set.count;
    ReportStatus(StringPrintf(" Loading projection images ... %3d%%  (%s)", set.count * 100 / found,
                              name.c_str()));
    // A stop request keeps what is loaded: the images so far are sorted and set up like a full
    // set. The test follows the increment, so at least one image is there.
    if (StopRequested()) break;
  }
  if (set.count == 0) {
    FreeProjectionSet();
    if (!bad_name.empty()) set.load_note = "Cannot read " + bad_name + ": " + bad_why;
    return 1;
  }

  // Line integrals get their 8-bit originals on one scale for the whole set.
  if (reals && (correction.active || bits == 32)) {
    const size_t total = pixels * static_cast<size_t>(set.count);
    const float* real = set.real_block.get();
    float top = 0.0f;
    for (size_t j = 0; j < total; ++j) top = std::max(top, real[j]);
    uint8_t* original = set.original_block.get();
    for (size_t j = 0; j < total; ++j) {
      // With a largest value of 4.0, a sample of 1.0 becomes 63.75, rounded to 64. Negative
      // samples clamp to 0, and a set with nothing above 0 turns out black.
      const double g = top > 0.0f ? std::round(255.0 * real[j] / top) : 0.0;
      original[j] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
    }
  }
  if (!bad_name.empty()) {
    set.load_note = "Loading stopped at " + bad_name + ": " + bad_why + "; " +
                    std::to_string(set.count) + " projections kept.";
    set.stopped_at = bad_name;
    set.files_matched = static_cast<int32_t>(matched);
  }
  if (huge > 0) {
    if (!set.load_note.empty()) set.load_note += " ";
    set.load_note +=
        std::to_string(huge) + " of " + std::to_string(pixels * static_cast<size_t>(set.count)) +
        " pixels clamped to +-1e12 (larger values would overflow the reconstruction's sums).";
  }
  if (clamped > 0 || dead > 0) {
    if (!set.load_note.empty()) set.load_note += " ";
    set.load_note += std::to_string(clamped) + " of " +
                     std::to_string(pixels * static_cast<size_t>(set.count)) +
                     " pixels clamped ((I - D) / (F - D) <= 0)";
    if (dead > 0) set.load_note += ", " + std::to_string(dead) + " without signal (F - D <= 0)";
    set.load_note += ".";
  }

  ReportStatus(" Sorting images ...");
  // Entry i will be the block position of the i-th name in order. Files read as c, a, b give 1, 2,
  // 0, so image 0 points at the second position in the block.
  load_index.resize(set.count);
  std::iota(load_index.begin(), load_index.end(), 0);
  // A copy is needed because the loop below overwrites file_name while still reading the old
  // order.
  std::vector<std::string> names(set.file_name.begin(), set.file_name.begin() + set.count);
  std::stable_sort(load_index.begin(), load_index.end(),
                   [&](int a, int b) { return ProjectionNameLess(names[a], names[b]); });
  for (int i = 0; i < set.count; ++i) {
    set.file_name[i] = names[load_index[i]];
    set.original_image[i] = set.original_block.get() + pixels * load_index[i];
    set.real_image[i] = reals ? set.real_block.get() + pixels * load_index[i] : nullptr;
  }
  // The angles of the projections kept, in sorted order (the kept files are
  // a run of the sorted ones only when none was dropped, so by name).
  std::vector<double>& angle_list = GetEngineData().setup.angle_list;
  // Cleared even without angles, so that a list from an earlier load does not stay with the new
  // images.
  angle_list.clear();
  if (!named_angles.empty()) {
    // One forward pass is enough, as both lists are in the same order. If c was dropped from a, b,
    // c, d, the cursor steps over it and d still gets the fourth angle.
    size_t next = 0;
    for (int i = 0; i < set.count; ++i) {
      while (next < named_angles.size() && named_angles[next].first != set.file_name[i]) ++next;
      angle_list.push_back(next < named_angles.size() ? named_angles[next].second : 0.0);
    }
  }

  // Sized for the images kept, not for the files found; load_index stays below count, so each
  // position fits. The contents are not set here: PrefilterProjections writes them from the
  // originals.
  set.filtered_block.reset(new (std::nothrow) int16_t[pixels * set.count]);
  if (!set.filtered_block) {
    FreeProjectionSet();
    return 1;
  }
  for (int i = 0; i < set.count; ++i) {
    set.filtered_image[i] = set.filtered_block.get() + pixels * load_index[i];
  }
  return 0;
}

}  // namespace varnock
