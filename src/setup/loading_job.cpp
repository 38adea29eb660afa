#include "setup/loading_job.h"

#include <string>

#include "core/job_control.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "setup/angle_list.h"
#include "setup/engine_data.h"
#include "setup/filtering.h"
#include "setup/prefilter.h"
#include "setup/projections.h"
#include "setup/scanner_files.h"
#include "setup/setup_file.h"

namespace varnock {
namespace {

int Finish(int result) {
  PostJobEvent(LoadDone, result);
  return result;
}

int Fail(const std::string& text) {
  ReportStatus(text);
  return Finish(1);
}

}  // namespace

int SetupLoadingJob(const LoadJobParams& params) {
  EngineData& data = GetEngineData();
  if (StopRequested()) return Finish(1);

  // Paths compare as this file system does: letter case matters.
  int reload = params.reload;
  if (params.setup_path != data.setup.setup_file) reload = 1;
  if (reload == 0 && !data.projections.original_block) {
    return Fail(" Loading data failed! Missing source path.");
  }

  if (reload == 1) {
    if (!FileExists(params.setup_path)) return Fail(" Loading data failed! Source doesn't exist.");
    // A setup file that is there but cannot be read would give nothing but
    // defaults, and a scanner file whose geometry cannot be converted gives
    // nothing at all: either is named, and the data loaded so far stays.
    PreparedSetup prepared;
    std::string message;
    if (PrepareSetupOrScanFile(params.setup_path, &prepared, &message) != 0) {
      return Fail(" Loading data failed! " + message);
    }
    // So is one whose angle file does not fit its projections.
    std::string why;
    if (CheckSetupAngleFile(params.setup_path, &why) != 0) {
      return Fail(" Loading data failed! " + why);
    }
    ReportStatus(" Closing old data ...");
    CloseSetupData(params.ask_to_save);
    data.setup.setup_file = params.setup_path;
    ReportStatus(prepared.scanner ? " Reading scanner file ..." : " Loading *.ini file ...");
    std::string conversion_note;  // kept in the record as scanner_note
    ApplySetupOrScanFile(params.setup_path, prepared, &conversion_note);
    if (LoadProjectionSet(data.setup.path, data.setup.mask) != 0) {
      // Scanner input says what went wrong; a BMP scan keeps its short text.
      const std::string& note = data.projections.load_note;
      ReportStatus(note.empty() ? std::string(" Loading data failed! Loading images failed.")
                                : " Loading data failed! " + note);
      ForgetSetup();
      return Finish(1);
    }
  }

  const ProjectionSet& set = data.projections;
  data.setup.proj_screen_size_v = static_cast<float>(static_cast<double>(set.height) *
                                                     data.setup.proj_screen_size_u / set.width);

  const int method = params.run_method >= 0 ? params.run_method : data.setup.method;
  if (params.one_run && reload == 1 && method == 1) {
    // The working block, never written, is given back untouched.
    ProjectionSet& loaded = data.projections;
    loaded.filtered_block.reset();
    loaded.filtered_image.fill(nullptr);
    loaded.filtering_complete = false;
    // With real images the run reads those: the 8-bit copies go too.
    if (loaded.real_block) {
      loaded.original_block.reset();
      loaded.original_image.fill(nullptr);
    }
  } else {
    // A set loaded for an FDK run alone has no working images to filter.
    if (!set.filtered_block) return Fail(" Loading data failed! Filtering failed.");
    ReportStatus(" Pre-filtering projection images ...");
    PrefilterProjections();
    ReportStatus(" Filtering projection images ...");
    // Projections that could not be filtered are not a loaded setup: the
    // pre-filtered images stay in memory, but the load reports failure.
    if (FilterProjections(params.thread_count) != 0) {
      return Fail(" Loading data failed! Filtering failed.");
    }
  }
  std::string note = data.projections.load_note;
  // What a scanner file's conversion approximated stays with the loaded
  // scan: a re-filter reports it again.
  const std::string& scan_note = data.setup.scanner_note;
  if (!scan_note.empty()) note += (note.empty() ? "" : " ") + std::string("(") + scan_note + ")";
  ReportStatus(note.empty() ? std::string(" Setup loaded!") : " Setup loaded! " + note);
  return Finish(0);
}

}  // namespace varnock
