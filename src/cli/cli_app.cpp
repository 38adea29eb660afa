/*
 * Builds the command line, picks the command named by the first word and runs it, returning its
 * exit code. RunCli collects one CliCommand per subcommand, looks the first argument up in that
 * list, lets CLI11 parse the rest into the options each command holds, and only then calls the
 * chosen command's run. Errors found before the run end in exit code 2, with their text on stderr.
 * The list must be complete before parsing, because the help command reads it when it runs.
 */
#include "cli/cli_app.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "core/cluster.h"
#include "setup/engine_data.h"
#include "setup/projections.h"

namespace varnock {
namespace {

constexpr const char* kDescription =
    "varnock-cli: the Varnock engine without windows, for batch use, scripting, tests and\n"
    "benchmarks. Status texts go to stderr.";

constexpr const char* kFooter =
    "Run 'varnock-cli COMMAND --help' (or 'varnock-cli help COMMAND') for a command's options.\n"
    "SIGINT (Ctrl+C), SIGTERM and SIGHUP stop the running job: what is finished is kept, a\n"
    "message says what, and the exit code is 128 + the signal's number. A second one ends the\n"
    "program at once.\n"
    "Exit codes: 0 done, 1 failed (the message or status text says why), 2 a bad command line,\n"
    "128 + N stopped by signal N.";

// The result points into the vector, so it holds only while no command is added. RunCli searches
// after the last push_back.
const CliCommand* Find(const std::vector<CliCommand>& commands, const std::string& name) {
  for (const CliCommand& command : commands) {
    if (command.app->get_name() == name) return &command;
  }
  return nullptr;
}

// "help [COMMAND]": the help of the program or of one command, on stdout.
CliCommand AddHelpCommand(CLI::App& cli, const std::vector<CliCommand>& commands) {
  auto topic = std::make_shared<std::string>();
  CliCommand help;
  help.app = cli.add_subcommand("help", "Shows the help of varnock-cli, or of one command");
  help.app->add_option("COMMAND", *topic, "the command to describe")->type_name("");
  help.app->footer("");
  help.usage = "help [COMMAND]";
  help.stoppable = false;
  // The vector is captured by reference and read only at run time, when it also holds the help
  // command itself; "help help" therefore finds its topic. The shared topic string outlives this
  // function because the option writes into it during parsing.
  help.run = [&cli, &commands, topic]() {
    if (topic->empty()) {
      std::fputs(cli.help().c_str(), stdout);
      return 0;
    }
    const CliCommand* command = Find(commands, *topic);
    if (command == nullptr)
      return UsageError("help", "help [COMMAND]", "no command '" + *topic + "'");
    std::fputs(command->app->help("varnock-cli").c_str(), stdout);
    return 0;
  };
  return help;
}

int UnknownCommand(const std::string& name) {
  if (MessagesQuiet()) return 2;
  std::fprintf(stderr,
               "varnock-cli: unknown command '%s'\n"
               "Run 'varnock-cli --help' for the commands.\n",
               name.c_str());
  return 2;
}

}  // namespace

// The usage text must begin with the command word, since it is printed right after "varnock-cli ".
// Quiet mode drops the text but keeps the exit code.
int UsageError(const std::string& name, const std::string& usage, const std::string& message) {
  if (MessagesQuiet()) return 2;
  std::fprintf(stderr,
               "varnock-cli %s: %s\n"
               "usage: varnock-cli %s\n"
               "Run 'varnock-cli %s --help' for every option.\n",
               name.c_str(), message.c_str(), usage.c_str(), name.c_str());
  return 2;
}

int RunCli(int argc, const char* const* argv) {
  CLI::App cli(kDescription, "varnock-cli");
  cli.set_version_flag("--version", std::string("varnock-cli ") + VARNOCK_VERSION,
                       "Prints the version and exits");
  cli.set_help_flag("-h,--help", "Prints this help and exits");
  // Zero subcommands are accepted here so that the checks below, not CLI11, answer a line without
  // a command.
  cli.require_subcommand(0, 1);
  cli.footer(kFooter);
  cli.get_formatter()->column_width(30);

  std::vector<CliCommand> commands;
  commands.push_back(AddPhantomCommand(cli));
  commands.push_back(AddFilterCommand(cli));
  commands.push_back(AddReconstructCommand(cli));
  commands.push_back(AddSliceCommand(cli));
  commands.push_back(AddRenderCommand(cli));
  commands.push_back(AddBenchCommand(cli));
  commands.push_back(AddFindAxisCommand(cli));
  commands.push_back(AddHelpCommand(cli, commands));
  for (CliCommand& command : commands) {
    command.app->set_help_flag("-h,--help", "Prints this help and exits");
  }

  if (argc < 2) {
    std::fputs(cli.help().c_str(), stderr);
    return 2;
  }
  const std::string first = argv[1];
  const CliCommand* chosen = Find(commands, first);
  // rfind at position 0 tests for a leading dash: "--version" goes on to the parser, while a
  // misspelt command such as "slcie" stops here.
  if (chosen == nullptr && first.rfind("-", 0) != 0) return UnknownCommand(first);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    // CLI11's Success is itself a ParseError, so it has to be caught first; otherwise --help would
    // be reported as a bad command line.
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    if (chosen != nullptr) return UsageError(first, chosen->usage, e.what());
    std::fprintf(stderr, "varnock-cli: %s\nRun 'varnock-cli --help' for the commands.\n", e.what());
    return 2;
  }
  // A line that starts with an option can parse without naming a command, and everything below
  // dereferences chosen.
  if (chosen == nullptr) {
    std::fputs(cli.help().c_str(), stderr);
    return 2;
  }
  // Under mpirun with several processes only reconstruct shares its work.
  if (CurrentCluster().size() > 1 && first != "reconstruct" && first != "help") {
    return UsageError(first, chosen->usage,
                      "runs in one process only: start it without mpirun (or with -np 1)");
  }
  // Installed only after parsing and the process check, just before the job starts.
  if (chosen->stoppable) InstallStopSignals();
  const int result = chosen->run();
  // A scan that stopped loading at a file it could not read was worked on
  // with the projections before it: said once more at the end, where it is
  // not lost among the status texts.
  const std::string mark = LoadStopMark(GetEngineData().projections);
  // The warning leaves the exit code as the command returned it.
  if (!mark.empty()) PrintMessage(first.c_str(), "warning: " + mark);
  return result;
}

}  // namespace varnock
