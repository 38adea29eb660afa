// The main window's one background job and the question channel of its jobs.
//
// JobRunner: at most one job thread at a time. Idle until a job starts,
// Running until the window has handled the job's done event and waited for
// the thread (which posts that event as its very last act); the close
// request that the window keeps while a job runs.
//
// QuestionChannel: the setup file's Yes/No questions, asked from any thread
// and always put to the user on the user-interface thread. A job thread that
// asks waits until the user-interface thread has the answer; once the channel
// is closed (the window is going away) every waiting or later question from
// another thread is answered No at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/job_control.h"
#include "core/worker_group.h"

namespace varnock {

// Runs tasks on the user-interface thread, later, one at a time in posting
// order; callable from any thread. A task that is dropped without running
// (its window went away) is destroyed unrun.
class UiDispatcher {
 public:
  virtual ~UiDispatcher() = default;
  virtual void Post(std::function<void()> task) = 0;
};

// Which job runs; the job control itself does not look at it (only saving
// the setup does: it is refused while a load runs).
enum class JobKind { kNone, kLoad, kProcess, kExport, kOpenVolume, kExportVolume, kFindAxis };

// Test hook: the job thread cannot be created.
constexpr char kJobThreadHook[] = "gui.job_thread";

class JobRunner {
 public:
  enum class State { kIdle, kRunning };

  JobRunner() = default;
  // A job thread still there is stopped (stop flag) and waited for.
  ~JobRunner() { StopAndWait(); }
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Runs body on a new job thread; `done` is the event a body that fails by
  // an exception posts for it (value 1), so that the window does not wait for
  // a done event that never comes. 0, and Running; or 1, staying Idle, when
  // a job runs already or the thread cannot be created.
  [[nodiscard]] int Start(JobKind kind, JobEvent done, std::function<int()> body);
  // Waits for the job thread, which has posted its done event; returns the
  // job's result (its exit code). Idle afterwards.
  [[nodiscard]] int WaitForJob();

  // Sets the stop flag and waits for a job thread that is still there.
  void StopAndWait();

  State state() const { return state_; }
  bool Running() const { return state_ == State::kRunning; }
  JobKind Kind() const { return kind_; }

  // Set when the window is asked to close while a job runs; never cleared.
  void RequestClose() { close_requested_ = true; }
  bool CloseRequested() const { return close_requested_; }

 private:
  WorkerGroup group_;
  std::atomic<int> result_{0};
  State state_ = State::kIdle;
  JobKind kind_ = JobKind::kNone;
  bool close_requested_ = false;
};

class QuestionChannel : public QuestionAsker {
 public:
  // Puts one question to the user (on the user-interface thread); true for Yes.
  using Ask = std::function<bool(const std::string& text, const std::string& caption)>;

  // Made on the user-interface thread, which is the one ui runs tasks on.
  QuestionChannel(UiDispatcher& ui, Ask ask);
  ~QuestionChannel() override;

  // Asked on the user-interface thread the question is put at once; from
  // another thread it is handed to that thread and waited for.
  bool AskYesNo(const std::string& text, const std::string& caption) override;

  // From now on every waiting or later question from another thread is
  // answered No at once.
  void Close();

  // The answer to the last question: -1 when nothing was asked since the
  // last reset, else 0 (No) or 1 (Yes).
  void ResetAnswer() { last_answer_.store(-1); }
  int LastAnswer() const { return last_answer_.load(); }

 private:
  struct Shared;
  struct Reply;
  struct DropGuard;
  bool AskFromOtherThread(const std::string& text, const std::string& caption);

  UiDispatcher& ui_;
  Ask ask_;
  std::thread::id ui_thread_;
  std::shared_ptr<Shared> shared_;
  std::atomic<int> last_answer_{-1};
};

}  // namespace varnock
