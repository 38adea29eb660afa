// varnock-cli: the engine without windows, for batch use, scripting, tests and
// benchmarks. Status texts go to stderr; `varnock-cli --help` lists the commands.
#include <cstdio>

#include "cli/cli_app.h"
#include "core/test_hooks.h"
#include "platform/text_format.h"

int main(int argc, char** argv) {
  using namespace varnock;
  SetDecimalSeparator('.');
  // Tests of the tool arm the engine's test hooks through the environment.
  if (ArmTestHooksFromEnvironment("VARNOCK_TEST_HOOKS") != 0) {
    std::fprintf(stderr, "varnock-cli: VARNOCK_TEST_HOOKS is not understood\n");
    return 2;
  }
  return RunCli(argc, argv);
}
