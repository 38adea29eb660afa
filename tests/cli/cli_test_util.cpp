/*
 * Runs the command-line tool as a child process and polls for what it leaves on disk. RunCli goes
 * through the shell and collects the output from temporary files, while StartCli forks and
 * executes the tool directly and hands back a pid for WaitCli to reap. A test can therefore start
 * the tool, wait for a text or a file to appear, act on the running process, and only then collect
 * its exit code.
 */
#include "tests/cli/cli_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/files.h"
#include "tests/support/test_files.h"

namespace varnock::testing {
namespace {

// Polls check every 10 ms for a minute at most.
template <typename Check>
bool WaitFor(Check check) {
  for (int i = 0; i < 6000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so that something that came during the final sleep still counts.
  return check();
}

}  // namespace

// The shell splits args, so the caller quotes whatever must stay one word. err must not be null;
// with a null out, the tool's stdout stays that of the test.
int RunCli(const std::string& args, std::string* err, std::string* out) {
  TempDir dir;
  const std::string err_file = dir.File("stderr.txt");
  const std::string out_file = dir.File("stdout.txt");
  std::string command = std::string(VARNOCK_CLI_PATH) + " " + args + " 2>" + err_file;
  if (out != nullptr) command += " >" + out_file;
  // This is a wait status, not an exit code, and has to be decoded below; a shell that did not
  // exit normally gives -1.
  const int status = std::system(command.c_str());
  *err = ReadBytes(err_file);
  if (out != nullptr) *out = ReadBytes(out_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartCli(const std::vector<std::string>& args, const std::string& log,
               const std::vector<std::string>& extra_env) {
  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VARNOCK_CLI_PATH));
  // Only pointers are stored, so args and extra_env must stay unchanged until the child has called
  // execve.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  // The child makes only async-signal-safe calls, since another thread of the parent may have held
  // a lock, such as the allocator's, at the fork.
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(VARNOCK_CLI_PATH, argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream flushing copied
    // from the test process.
    _exit(127);
  }
  return pid;
}

int WaitCli(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool killed by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunCliLogged(const std::vector<std::string>& args, const std::string& log) {
  return WaitCli(StartCli(args, log));
}

bool WaitForText(const std::string& path, const std::string& text) {
  return WaitFor([&] { return ReadBytes(path).find(text) != std::string::npos; });
}

bool WaitForFile(const std::string& path) {
  return WaitFor([&] { return FileExists(path); });
}

}  // namespace varnock::testing
