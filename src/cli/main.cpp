// varnock-cli: the engine without windows, for batch use, scripting, tests and
// benchmarks. Status texts go to stderr; `varnock-cli --help` lists the commands.
#include <cstdio>
#include <memory>

#include "cli/cli_app.h"
#include "cli/status_sink.h"
#include "core/test_hooks.h"
#include "platform/text_format.h"
#ifdef VARNOCK_MPI
#include "cluster/mpi_cluster.h"
#endif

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
#ifdef VARNOCK_MPI
  SetCurrentCluster(nullptr);
#endif
  return result;
}
