// varnock-cli: each subcommand registers itself with a static CliCommand.
#pragma once

#include <string>
#include <vector>

namespace varnock {

using CliHandler = int (*)(const std::vector<std::string>& args);

struct CliCommand {
  // name: the subcommand word; usage: one line shown by `varnock-cli help`.
  CliCommand(const char* name, const char* usage, CliHandler handler);
};

}  // namespace varnock
