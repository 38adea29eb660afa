// varnock-cli: the engine without windows, for batch use, scripting, tests and
// benchmarks. Status texts go to stderr.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/test_hooks.h"
#include "platform/text_format.h"

namespace varnock {
namespace {

struct Entry {
  std::string usage;
  CliHandler handler;
};

std::map<std::string, Entry>& Commands() {
  static std::map<std::string, Entry> commands;
  return commands;
}

void PrintUsage() {
  std::fprintf(stderr, "usage: varnock-cli COMMAND [options]\n");
  for (const auto& [name, entry] : Commands()) std::fprintf(stderr, "  %s\n", entry.usage.c_str());
}

}  // namespace

CliCommand::CliCommand(const char* name, const char* usage, CliHandler handler) {
  Commands()[name] = Entry{usage, handler};
}

}  // namespace varnock

int main(int argc, char** argv) {
  using namespace varnock;
  SetDecimalSeparator('.');
  // Tests of the tool arm the engine's test hooks through the environment.
  if (ArmTestHooksFromEnvironment("VARNOCK_TEST_HOOKS") != 0) {
    std::fprintf(stderr, "varnock-cli: VARNOCK_TEST_HOOKS is not understood\n");
    return 2;
  }
  if (argc < 2 || std::string(argv[1]) == "help" || std::string(argv[1]) == "--help") {
    PrintUsage();
    return argc < 2 ? 2 : 0;
  }
  auto it = Commands().find(argv[1]);
  if (it == Commands().end()) {
    std::fprintf(stderr, "varnock-cli: unknown command '%s'\n", argv[1]);
    PrintUsage();
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.handler(args);
}
