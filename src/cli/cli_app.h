// varnock-cli's command line on CLI11: the commands with their options, the
// help of the program and of every command, --version, and the errors of a
// bad command line (exit code 2), each naming the option at fault.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace varnock {

// One command: its subcommand, a usage line shown with its errors, and what
// runs it once its options are parsed (the exit code).
struct CliCommand {
  CLI::App* app = nullptr;
  std::string usage;
  std::function<int()> run;
  // Whether SIGINT, SIGTERM and SIGHUP stop its job (cli/stop_signals.h);
  // otherwise they end the program as they would any other.
  bool stoppable = true;
};

// The commands, each in a file of its own (cli_NAME.cpp).
CliCommand AddPhantomCommand(CLI::App& cli);
CliCommand AddFilterCommand(CLI::App& cli);
CliCommand AddReconstructCommand(CLI::App& cli);
CliCommand AddSliceCommand(CLI::App& cli);
CliCommand AddRenderCommand(CLI::App& cli);
CliCommand AddBenchCommand(CLI::App& cli);
CliCommand AddFindAxisCommand(CLI::App& cli);

// Prints "varnock-cli NAME: message", the usage line and where the help is,
// and returns 2 (a bad command line).
int UsageError(const std::string& name, const std::string& usage, const std::string& message);

// Runs varnock-cli: parses argv, runs the command; returns the exit code.
int RunCli(int argc, const char* const* argv);

}  // namespace varnock
