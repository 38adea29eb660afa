/*
 * Turns stop signals into an orderly stop, or a forced exit when they are repeated. The handler
 * stores the first signal's number, which also marks that a stop is under way, and raises the
 * job's stop flag; a later signal finds the number set and ends the process. Commands poll the
 * number and turn it into their message and exit code.
 */
#include "cli/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "cli/status_sink.h"
#include "core/job_control.h"
#include "core/test_hooks.h"
#include "platform/system.h"

namespace varnock {
namespace {

// Written by the handler, which may run on any thread.
std::atomic<int> g_first_signal{0};
// An atomic built on a lock could deadlock if the handler interrupted the thread holding that
// lock.
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler needs a lock-free atomic");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void WriteText(const char* text) {
  (void)!write(STDERR_FILENO, text, std::strlen(text));
}

// Async-signal-safe: atomics, write and _exit only.
void OnStopSignal(int signal) {
  int none = 0;
  // Only the change from 0 succeeds: SIGINT stores 2, and a SIGTERM after it finds 2 and exits
  // with 128 + 15 = 143.
  if (g_first_signal.compare_exchange_strong(none, signal)) {
    RequestStop();
    return;
  }
  WriteText("\nvarnock-cli: ");
  WriteText(signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
  WriteText(" after the stop was asked for: ending at once\n");
  _exit(128 + signal);
}

}  // namespace

void InstallStopSignals() {
  // The stop flag's storage is made before a handler can reach it.
  (void)StopRequested();
  struct sigaction action = {};
  action.sa_handler = &OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // While the handler runs, its thread holds back all three signals, so one handler cannot
  // interrupt another there.
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

int StopSignal() {
  return g_first_signal.load();
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

// Call it only once StopSignal() is not 0. SIGINT with "while loading" reads "interrupted by
// SIGINT while loading; ..." and returns 130.
int ReportInterrupted(const char* command, const std::string& when, const std::string& kept) {
  const int signal = StopSignal();
  PrintMessage(command, "interrupted by " + SignalName(signal) + (when.empty() ? "" : " ") + when +
                            "; " + kept);
  return 128 + signal;
}

void AtStoppedHookPoint() {
  if (!TestHookFires(kCliStoppedHook)) return;
  for (int waited = 0; waited < 60000; waited += 10) SleepMs(10);
}

}  // namespace varnock
