// varnock-cli filter: load a setup as the loading job does and write the
// filtered working images.
#include <cstdio>

#include "cli/cli.h"
#include "cli/cli_common.h"
#include "platform/raw_file.h"
#include "platform/system.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"

namespace varnock {
namespace {

int RunFilter(const std::vector<std::string>& args) {
  CliOptions options(args);
  const int threads = options.Int("threads", ProcessorCount());
  const std::string raw = options.Text("raw");
  if (options.CheckAllUsed() != 0 || options.positionals().size() != 1 || raw.empty() || threads < 1) {
    std::fprintf(stderr, "varnock-cli filter: %s\nusage: varnock-cli filter SETUP.ini [--threads N] --raw OUT\n",
                 options.error().empty() ? "bad arguments" : options.error().c_str());
    return 2;
  }
  LoadJobParams params;
  params.setup_path = options.positionals()[0];
  params.thread_count = threads;
  params.reload = 1;
  params.ask_to_save = 0;
  {
    StderrStatusScope status;
    if (SetupLoadingJob(params) != 0) return 1;
  }

  const ProjectionSet& set = GetEngineData().projections;
  // Projections in sorted order, each height x width with row 0 first.
  std::vector<int16_t> out(static_cast<size_t>(set.count) * set.width * set.height);
  const size_t pixels = static_cast<size_t>(set.width) * set.height;
  for (int i = 0; i < set.count; ++i) {
    std::copy(set.filtered_image[i], set.filtered_image[i] + pixels, out.begin() + pixels * i);
  }
  if (WriteRawInt16(raw, out.data(), out.size()) != 0) {
    std::fprintf(stderr, "varnock-cli filter: cannot write %s\n", raw.c_str());
    return 1;
  }
  std::fprintf(stderr, "%d projections of %d x %d written to %s\n", set.count, set.width,
               set.height, raw.c_str());
  return 0;
}

const CliCommand kFilter("filter", "filter SETUP.ini [--threads N] --raw OUT", &RunFilter);

}  // namespace
}  // namespace varnock
