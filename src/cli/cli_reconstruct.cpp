// varnock-cli reconstruct: loads a setup, backprojects it and writes the
// volume as BMP slices and/or raw values. Status texts go to stderr as one
// updating line on a terminal, as a few lines per second otherwise.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/job_control.h"
#include "cli/cli.h"
#include "engine/export_job.h"
#include "engine/phantom.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"

namespace varnock {
namespace {

// The part of a progress text before its percentage (" Processing ... " of
// " Processing ...  42%  (p042.bmp)"); empty for any other text.
std::string ProgressKey(const std::string& text) {
  const size_t percent = text.find("%  (");
  if (percent == std::string::npos) return std::string();
  size_t start = percent;
  while (start > 0 && (text[start - 1] == ' ' || (text[start - 1] >= '0' && text[start - 1] <= '9'))) {
    --start;
  }
  return text.substr(0, start);
}

class StderrStatusSink : public JobEventSink {
 public:
  explicit StderrStatusSink(bool terminal) : terminal_(terminal) {}

  void Post(JobEvent event, int) override {
    if (event != StatusChanged) return;
    const std::string text = TakeStatus();
    if (!text.empty()) Show(text);
  }

  // Ends the updating line, if one is open.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && line_open_) std::fputs("\n", stderr);
    line_open_ = false;
  }

  std::string LastText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_text_;
  }

 private:
  void Show(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text == last_text_) return;
    last_text_ = text;
    const std::string key = ProgressKey(text);
    const uint32_t now = MilliClock();
    // A progress text of the same phase is shown at most every 100 ms on a
    // terminal and every second in a log.
    const uint32_t gap = terminal_ ? 100 : 1000;
    if (!key.empty() && key == last_key_ && now - last_shown_ < gap) return;
    last_key_ = key;
    last_shown_ = now;
    if (terminal_) {
      std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
      line_open_ = true;
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::fflush(stderr);
  }

  const bool terminal_;
  std::mutex mutex_;
  std::string last_text_;
  std::string last_key_;
  uint32_t last_shown_ = 0;
  bool line_open_ = false;
};

void HandleInterrupt(int) { RequestStop(); }

void Usage() {
  std::fprintf(stderr,
               "usage: varnock-cli reconstruct SETUP.ini [--threads N] [--mode ray|voxel] "
               "[--multisample M] [--resampling nearest|linear] [--decimation D] "
               "[--update-ms MS] [--export PREFIX] [--raw OUT]\n");
}

bool ParseRange(const std::string& text, int low, int high, int* value) {
  int v = 0;
  if (!ParseInt(text, &v) || v < low || v > high) return false;
  *value = v;
  return true;
}

int ReconstructCommand(const std::vector<std::string>& args) {
  std::string setup_path;
  int threads = ProcessorCount();
  int mode = -1;  // from the setup
  int multisample = 1;
  int decimation = 1;
  int update_ms = 0;
  std::string export_prefix;
  std::string raw_path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    const std::string value = has_value ? args[i + 1] : std::string();
    bool ok = true;
    if (arg == "--threads") {
      ok = has_value && ParseRange(value, 1, 1024, &threads);
    } else if (arg == "--mode") {
      ok = has_value && (value == "ray" || value == "voxel");
      mode = value == "voxel" ? 1 : 0;
    } else if (arg == "--multisample") {
      ok = has_value && ParseRange(value, 1, 10, &multisample);
    } else if (arg == "--resampling") {
      ok = has_value && (value == "nearest" || value == "linear");
      multisample = value == "linear" ? 2 : 1;
    } else if (arg == "--decimation") {
      ok = has_value && ParseRange(value, 1, 10, &decimation);
    } else if (arg == "--update-ms") {
      ok = has_value && ParseRange(value, 0, 3600000, &update_ms);
    } else if (arg == "--export") {
      ok = has_value && !value.empty();
      export_prefix = value;
    } else if (arg == "--raw") {
      ok = has_value && !value.empty();
      raw_path = value;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "varnock-cli reconstruct: unknown option %s\n", arg.c_str());
      Usage();
      return 2;
    } else if (setup_path.empty()) {
      setup_path = arg;
      continue;
    } else {
      std::fprintf(stderr, "varnock-cli reconstruct: more than one setup file\n");
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "varnock-cli reconstruct: bad or missing value for %s\n", arg.c_str());
      Usage();
      return 2;
    }
    ++i;
  }
  if (setup_path.empty()) {
    Usage();
    return 2;
  }

  StderrStatusSink sink(isatty(fileno(stderr)) == 1);
  SetJobEventSink(&sink);
  InitVolumeStore();
  ClearStop();
  struct sigaction action = {};
  action.sa_handler = &HandleInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  auto finish = [&sink](int code) {
    sink.Finish();
    SetJobEventSink(nullptr);
    return code;
  };

  // The setup's relative image folder is resolved against the setup's own
  // folder, so the setup path is made absolute first.
  if (setup_path[0] != '/') setup_path = CurrentFolder() + "/" + setup_path;
  LoadJobParams load;
  load.setup_path = setup_path;
  load.thread_count = threads;
  load.reload = 1;
  load.ask_to_save = 0;
  if (SetupLoadingJob(load) != 0) {
    sink.Finish();
    std::fprintf(stderr, "varnock-cli reconstruct: loading failed:%s\n", sink.LastText().c_str());
    return finish(1);
  }
  if (StopRequested()) {
    sink.Finish();
    std::fprintf(stderr, "varnock-cli reconstruct: interrupted while loading\n");
    return finish(130);
  }

  BackprojectionSetup& setup = GetEngineData().setup;
  if (mode >= 0) setup.vol_mode = mode;
  setup.multisample = multisample;
  setup.decimation = decimation;
  ProcessJobParams process;
  process.thread_count = threads;
  process.update_period_ms = update_ms;
  if (ProcessJob(process) != 0) {
    ReportStatus(" Processing failed (not enough memory)!");
    sink.Finish();
    return finish(1);
  }
  const bool stopped = StopRequested() != 0;

  int result = 0;
  if (!export_prefix.empty() && ExportVolumeJob(export_prefix) != 0) result = 1;
  if (!raw_path.empty()) {
    bool written = false;
    if (LockVolumeIfPresent(5)) {
      const VoxelVolume& volume = Volume();
      const int64_t count = static_cast<int64_t>(volume.size) * volume.size * volume.size;
      written = WriteRawVolume(raw_path, volume.data.get(), count);
      UnlockVolume();
    }
    if (!written) {
      sink.Finish();
      std::fprintf(stderr, "varnock-cli reconstruct: cannot write %s\n", raw_path.c_str());
      result = 1;
    }
  }
  sink.Finish();
  if (stopped) {
    std::fprintf(stderr, "varnock-cli reconstruct: interrupted; the partial volume was kept\n");
    if (result == 0) result = 130;
  }
  return finish(result);
}

CliCommand reconstruct_command(
    "reconstruct",
    "reconstruct SETUP.ini [--threads N] [--mode ray|voxel] [--multisample M] "
    "[--resampling nearest|linear] [--decimation D] [--update-ms MS] [--export PREFIX] "
    "[--raw OUT]: load, backproject and write the volume",
    &ReconstructCommand);

}  // namespace
}  // namespace varnock
