#include "gui/model/job_runner.h"

#include <utility>

#include "core/test_hooks.h"

namespace varnock {

// ---- JobRunner --------------------------------------------------------------

void JobRunner::StopAndWait() {
  if (group_.Active()) {
    RequestStop();
    group_.Join();
  }
}

int JobRunner::Start(JobKind kind, JobEvent done, std::function<int()> body) {
  if (Running() || group_.Active()) return 1;
  if (TestHookFires(kJobThreadHook)) return 1;
  // The job thread is a group of one at normal priority: the jobs start their
  // own workers, one step lower, from it.
  WorkerGroupOptions options;
  options.lower_priority = false;
  const int started = group_.Start(
      1,
      [this, done, body = std::move(body)](int) {
        int result = 1;
        try {
          result = body();
        } catch (...) {
          result = 1;
          PostJobEvent(done, 1);
        }
        result_.store(result);
        return result;
      },
      options);
  if (started != 0) return 1;
  state_ = State::kRunning;
  kind_ = kind;
  return 0;
}

int JobRunner::WaitForJob() {
  // The job posts its done event as its very last act, so this is short.
  if (group_.Active()) group_.Join();
  state_ = State::kIdle;
  kind_ = JobKind::kNone;
  return result_.load();
}

// ---- QuestionChannel ----------------------------------------------------------

// What the asking threads and the tasks on the user-interface thread share;
// it outlives the channel while a task is still queued.
struct QuestionChannel::Shared {
  std::mutex mutex;
  std::condition_variable answered;
  bool closed = false;
};

// The answer to one question handed to the user-interface thread.
struct QuestionChannel::Reply {
  bool done = false;
  bool answer = false;
};

// Held only by the queued task: when the task is dropped without running
// (its window went away), this ends the wait, with No.
struct QuestionChannel::DropGuard {
  DropGuard(std::shared_ptr<Shared> s, std::shared_ptr<Reply> r)
      : shared(std::move(s)), reply(std::move(r)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    reply->done = true;
    shared->answered.notify_all();
  }
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Reply> reply;
};

QuestionChannel::QuestionChannel(UiDispatcher& ui, Ask ask)
    : ui_(ui),
      ask_(std::move(ask)),
      ui_thread_(std::this_thread::get_id()),
      shared_(std::make_shared<Shared>()) {}

QuestionChannel::~QuestionChannel() {
  Close();
}

bool QuestionChannel::AskYesNo(const std::string& text, const std::string& caption) {
  const bool answer = std::this_thread::get_id() == ui_thread_ ? ask_(text, caption)
                                                               : AskFromOtherThread(text, caption);
  last_answer_.store(answer ? 1 : 0);
  return answer;
}

void QuestionChannel::Close() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->closed = true;
  shared_->answered.notify_all();
}

bool QuestionChannel::AskFromOtherThread(const std::string& text, const std::string& caption) {
  const std::shared_ptr<Shared> shared = shared_;
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closed) return false;
  }
  {
    auto guard = std::make_shared<DropGuard>(shared, reply);
    ui_.Post([shared, reply, guard, ask = ask_, text, caption] {
      const bool yes = ask(text, caption);
      std::lock_guard<std::mutex> lock(shared->mutex);
      reply->answer = yes;
      reply->done = true;
      shared->answered.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->answered.wait(lock, [&] { return reply->done || shared->closed; });
  return reply->done && reply->answer;
}

}  // namespace varnock
