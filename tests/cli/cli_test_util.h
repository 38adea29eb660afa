// Running the command-line tool from a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnock::testing {

// Runs varnock-cli with args (a shell command line); returns its exit code and
// fills *err with what it wrote to stderr (and *out with stdout, when given).
int RunCli(const std::string& args, std::string* err, std::string* out = nullptr);

// Starts the tool with stderr and stdout going to the file log, its
// environment that of this process plus extra_env ("NAME=value" entries);
// returns its pid.
pid_t StartCli(const std::vector<std::string>& args, const std::string& log,
               const std::vector<std::string>& extra_env = {});
// Waits for a started tool: its exit code, or 128 + the signal that killed it.
int WaitCli(pid_t pid);
// Starts the tool and waits for it.
int RunCliLogged(const std::vector<std::string>& args, const std::string& log);

// Waits until the file at path contains text (a minute at most); true when
// it came. A test waits for a state of the running tool this way.
bool WaitForText(const std::string& path, const std::string& text);
// Waits until a file exists at path (a minute at most).
bool WaitForFile(const std::string& path);

}  // namespace varnock::testing
