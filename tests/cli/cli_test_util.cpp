#include "tests/cli/cli_test_util.h"

#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/test_files.h"

namespace varnock::testing {

int RunCli(const std::string& args, std::string* err) {
  TempDir out;
  const std::string err_file = out.File("stderr.txt");
  const std::string command = std::string(VARNOCK_CLI_PATH) + " " + args + " 2>" + err_file;
  const int status = std::system(command.c_str());
  *err = ReadBytes(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace varnock::testing
