// varnock-cli: the engine without windows, for batch use, scripting, tests and
// benchmarks. Status texts go to stderr; `varnock-cli --help` lists the commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/cli_app.h"
#include "cli/status_sink.h"
#include "core/test_hooks.h"
#include "platform/text_format.h"
#ifdef VARNOCK_MPI
#include "cluster/mpi_cluster.h"
#endif

namespace {

// With VARNOCK_PEAK_FILE set (the bench sets it for its child runs), the
// process's own peak resident size in kilobytes, VmHWM, goes into that file at
// the end. The parent cannot take it from wait4: a child started by
// posix_spawn also counts the parent's peak at the moment of the spawn.
void WritePeakMemory() {
  const char* path = std::getenv("VARNOCK_PEAK_FILE");
  if (path == nullptr || *path == '\0') return;
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  long kilobytes = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kilobytes = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  if (kilobytes < 0) return;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  std::fprintf(out, "%ld\n", kilobytes);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnock;
  SetDecimalSeparator('.');
#ifdef VARNOCK_MPI
  // Started by mpirun: the processes of the job form the cluster (finalised
  // when main returns); rank 0 alone speaks. A plain start never touches MPI.
  std::unique_ptr<MpiCluster> mpi;
  if (StartedByMpiLauncher()) {
    mpi = std::make_unique<MpiCluster>(&argc, &argv);
    SetCurrentCluster(mpi.get());
    SetMessagesQuiet(mpi->rank() != 0);
  }
#endif
  // Tests of the tool arm the engine's test hooks through the environment.
  if (ArmTestHooksFromEnvironment("VARNOCK_TEST_HOOKS") != 0) {
    std::fprintf(stderr, "varnock-cli: VARNOCK_TEST_HOOKS is not understood\n");
    return 2;
  }
  const int result = RunCli(argc, argv);
  WritePeakMemory();
#ifdef VARNOCK_MPI
  SetCurrentCluster(nullptr);
#endif
  return result;
}
