// The one engine-wide data record: the loaded projections followed by the
// setup values. Only one job runs at a time, so neither has a lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_state.h"

namespace varnock {

constexpr int kMaxProjections = 1024;
// The filter's tables and scratch buffers hold grids of up to 4096 samples,
// so wider or higher projections are refused at load.
constexpr int kMaxProjectionSide = 4096;

struct ProjectionSet {
  // Original 8-bit images in load order (room for every matching file).
  std::unique_ptr<uint8_t[]> original_block;
  // Entry i: the original image of the projection at sorted position i.
  std::array<uint8_t*, kMaxProjections> original_image{};
  // Working images in load order: pre-filtered 0..255, then filtered in place.
  std::unique_ptr<int16_t[]> filtered_block;
  std::array<int16_t*, kMaxProjections> filtered_image{};
  // Entry i: file name (without folder) of the projection at sorted position i.
  std::array<std::string, kMaxProjections> file_name;
  int32_t count = 0;
  int32_t width = 0;
  int32_t height = 0;
  // Projections as real numbers, for the FDK method; only present when the
  // 8-bit originals cannot hold them (16-bit or float TIFF input, flat and
  // dark field correction), otherwise the FDK method reads the originals.
  // Same load-order layout and sorted table as the working images. Values:
  // line integrals with flat and dark fields; 16-bit grey levels v as v / 257
  // (the 8-bit scale); float samples as stored.
  std::unique_ptr<float[]> real_block;
  std::array<float*, kMaxProjections> real_image{};
  // Every working image has been through the pre-filter and the filter with
  // the current settings. A load stopped during its filtering leaves the
  // remaining images pre-filtered only: such a set must be filtered again
  // before it is reconstructed.
  bool filtering_complete = false;
  // What the load has to tell beyond " Setup loaded!" (the file at which the
  // loading of TIFF projections stopped, clamped flat-field ratios); empty
  // for BMP scans.
  std::string load_note;
  // A load that stopped at a file it could not read: the file's name and
  // how many files matched the mask (the set holds the count before it).
  // Empty and 0 when every matching file was loaded.
  std::string stopped_at;
  int32_t files_matched = 0;
};

struct BackprojectionSetup {
  std::string setup_file;  // setup file currently loaded; empty = none
  std::string path;        // folder of the projection images, absolute after load
  std::string mask;        // file-name mask of the projection images
  int32_t vol_size = 200;
  uint8_t prefilter_treshold = 0;
  uint8_t prefilter_saturation = 255;
  int32_t prefilter_window_ramp = 6;
  int32_t prefilter_window_mode = 0;  // 0 none, 1 u, 2 v, 3 both
  float filter_u_pwr = 1.0f;
  float filter_u_freq = 1.0f;
  int32_t filter_u_enabled = 1;
  float filter_v_pwr = 1.0f;
  float filter_v_freq = 1.0f;
  int32_t filter_v_enabled = 1;
  int32_t filter_norm_level = 1024;
  int32_t filter_norm_individual = 0;
  float angle_initial = 0.0f;
  float angle_step = 0.0f;
  float angle_w_dev = 0.0f;
  float angle_max = 0.0f;
  float proj_shift_u = 0.0f;
  float proj_shift_v = 0.0f;
  float proj_source_screen_dist = 100.0f;
  float proj_screen_dist = 20.0f;
  float proj_screen_size_u = 20.0f;
  float proj_screen_size_v = 0.0f;  // derived: size_u x height / width
  float proj_voxel_side = 10.0f;
  int32_t projections_used = 0;
  int32_t multisample = 1;
  int32_t vol_mode = 0;  // 0 ray driven, 1 voxel driven
  int32_t decimation = 1;
  float focus_z = 0.0f;
  // Scanner-data additions (optional keys; defaults keep the program as it
  // was): the reconstruction method, 0 "spec" (ray or voxel driven by
  // vol_mode), 1 "fdk" (Feldkamp, in floating point), 2 to 4 the iterative
  // methods (below); the FDK ramp window
  // (FdkWindow order) and its cut-off as a fraction of Nyquist; the flat and
  // dark field files (a file or a wildcard mask whose files are averaged,
  // relative to the setup file's folder; empty = none).
  int32_t method = 0;
  int32_t fdk_window = 0;
  float fdk_cutoff = 1.0f;
  std::string flat;
  std::string dark;
  // Per-projection angles: angle_file names a text file (relative to the
  // setup file's folder) of one angle in degrees per projection in file-name
  // order; angle_list holds them for the loaded projections in sorted order
  // (set by the projection loading; empty without an angle file). Only the
  // FDK method reads them; the ray- and voxel-driven modes keep angle_step.
  std::string angle_file;
  std::vector<double> angle_list;
  // The same angles held in memory instead of a file (a scanner file's
  // measured angles that are not evenly spaced), one for every file the
  // mask matches in file-name order; read by the projection loading when
  // angle_file is empty. Saving the setup to a file writes them into an
  // angle file beside it.
  std::vector<double> angle_values;

  // The iterative methods (method 2 "sirt", 3 "ossart", 4 "cgls"; optional
  // keys of the ITERATIVE section): the iteration count (0: the method's
  // default), the ordered subsets of OS-SART, non-negativity (SIRT,
  // OS-SART), and the stopping rule's relative residual decrease (0: none).
  int32_t iterations = 0;
  int32_t subsets = 10;
  int32_t nonnegative = 1;
  float tolerance = 0.0f;
  // Read from a scanner file (setup/scanner_files.h) rather than a setup
  // file: what its conversion approximated, for the status text (empty
  // otherwise). Never stored in a setup file.
  std::string scanner_note;
};

struct EngineData {
  static constexpr StateLayer kLayer = StateLayer::kSetup;
  ProjectionSet projections;
  BackprojectionSetup setup;

  // No projections (their memory freed) and the default setup values.
  void Reset();
};

// The one instance, a record of the engine state.
EngineData& GetEngineData();

}  // namespace varnock
