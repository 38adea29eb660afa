// Running the command-line tool from a test.
#pragma once

#include <string>

namespace varnock::testing {

// Runs varnock-cli with args (a shell command line); returns its exit code and
// fills *err with what it wrote to stderr.
int RunCli(const std::string& args, std::string* err);

}  // namespace varnock::testing
