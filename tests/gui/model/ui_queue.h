// The user-interface thread of the window model tests: the test's own thread
// runs the posted tasks and job events when it pumps, in posting order, as
// the window's event loop would. Job events become tasks that hand them to
// `on_event` (set before the first event is posted).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "core/job_control.h"
#include "gui/model/job_runner.h"

namespace varnock::testing {

class UiQueue : public UiDispatcher, public JobEventSink {
 public:
  std::function<void(JobEvent event, int value)> on_event;

  // Any thread.
  void Post(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
  }
  void Post(JobEvent event, int value) override {
    Post([this, event, value] { on_event(event, value); });
  }

  // Runs tasks, waiting for more when none is queued, until done() holds
  // (checked before each task).
  void RunUntil(const std::function<bool()>& done) {
    while (!done()) RunOne(true);
  }
  // Runs the tasks queued now and those they queue, without waiting.
  void RunPending() {
    while (RunOne(false)) {
    }
  }
  // Waits, running nothing, until at least n tasks are queued.
  void WaitForQueued(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait(lock, [&] { return tasks_.size() >= n; });
  }
  // Destroys the queued tasks unrun, as when their window goes away.
  void DropAll() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(tasks_);
    }
  }

 private:
  bool RunOne(bool wait) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wait) posted_.wait(lock, [this] { return !tasks_.empty(); });
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// A gate a stand-in job waits at until the test opens it.
class JobGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitUntilWaiting() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool open_ = false;
};

}  // namespace varnock::testing
