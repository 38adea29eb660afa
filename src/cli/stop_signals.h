// The tool's answer to SIGINT, SIGTERM and SIGHUP, alike: the first asks the
// running job to stop (the job control's stop flag); the command then keeps
// what it has finished, says so and exits with 128 + the signal's number. A
// second one ends the program at once (exit 128 + its number), without
// writing anything more.
#pragma once

#include <string>

namespace varnock {

// Installs the handlers (SA_RESTART, so interrupted reads and writes go on).
void InstallStopSignals();

// The first stop signal received (0 while none came).
int StopSignal();
// "SIGINT", "SIGTERM", "SIGHUP" (or "signal N").
std::string SignalName(int signal);

// Prints "varnock-cli COMMAND: interrupted by SIGxxx WHEN; KEPT" (WHEN may
// be empty: "while loading", "during the export"; KEPT says what was kept)
// and returns the exit code of the interruption (128 + the signal's number).
int ReportInterrupted(const char* command, const std::string& when, const std::string& kept);

// Test hook point, asked when a command has seen its job stopped and is
// about to keep its partial result. Fires: the tool waits there (a minute at
// most) so that a test can send a second signal.
constexpr char kCliStoppedHook[] = "cli.stopped";
void AtStoppedHookPoint();

}  // namespace varnock
