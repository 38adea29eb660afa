/*
 * Starts threads that wait at a gate until the whole set exists, then run the body or leave
 * without it. A pool is one such group whose body is a loop: each worker sleeps until the pass
 * number changes, runs the pass body and counts itself out, and the last one wakes the caller. The
 * waits test state written under their mutex, so a notify that comes before the wait is not lost.
 */
#include "core/worker_group.h"

#include <new>
#include <system_error>

#include "core/test_hooks.h"
#include "platform/system.h"

namespace varnock {

void Barrier::ArriveAndWait(const std::function<void()>& on_complete) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t round = round_;
  if (++arrived_ >= count_) {
    // Runs with mutex_ held, so on_complete must not arrive at this same barrier.
    if (on_complete) on_complete();
    arrived_ = 0;
    ++round_;
    cv_.notify_all();
    return;
  }
  // Waiting for the round to change, not for a count, lets a fast thread enter the next round
  // without trapping those still waking from this one.
  cv_.wait(lock, [&] { return round_ != round; });
}

int WorkerGroup::Create(int count, Body body, const WorkerGroupOptions& options) {
  Join();
  if (count < 1) count = 1;
  slots_.reset(new (std::nothrow) Slot[static_cast<size_t>(count)]);
  if (!slots_) return 1;
  body_ = std::move(body);
  options_ = options;
  finished_.store(0, std::memory_order_relaxed);
  next_item_.store(0, std::memory_order_relaxed);
  stop_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    gate_ = Gate::kClosed;
  }
  int created = 0;
  for (int i = 0; i < count; ++i) {
    if (!options_.create_hook.empty() && TestHookFires(options_.create_hook, i)) break;
    try {
      slots_[i].thread = std::thread(&WorkerGroup::WorkerMain, this, i);
    } catch (const std::system_error&) {
      break;  // the system refused the thread
    } catch (const std::bad_alloc&) {
      break;  // no memory for the thread's start record
    }
    ++created;
  }
  // Set before the clean-up below because Join walks count_ slots: if the third of 4 threads
  // fails, created is 2 and two are joined.
  count_ = created;
  active_ = true;
  if (created == count) return 0;
  // None of the workers has run its body: call the run off and let them end.
  OpenGate(Gate::kCalledOff);
  Join();
  slots_.reset();
  count_ = 0;
  return 1;
}

void WorkerGroup::Run() {
  OpenGate(Gate::kRun);
}

int WorkerGroup::Start(int count, Body body, const WorkerGroupOptions& options) {
  if (Create(count, std::move(body), options) != 0) return 1;
  Run();
  return 0;
}

void WorkerGroup::OpenGate(Gate state) {
  {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    gate_ = state;
  }
  gate_cv_.notify_all();
}

void WorkerGroup::WorkerMain(int worker) {
  if (options_.lower_priority) LowerCurrentThreadPriority();
  bool run;
  {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    gate_cv_.wait(lock, [this] { return gate_ != Gate::kClosed; });
    run = gate_ == Gate::kRun;
  }
  if (run) {
    if (!options_.started_hook.empty()) (void)TestHookFires(options_.started_hook, worker);
    slots_[worker].result = body_(worker);
  }
  // Called-off workers count too. The release half pairs with the acquire load in FinishedCount,
  // so whoever sees the count also sees the result stored before it.
  finished_.fetch_add(1, std::memory_order_acq_rel);
}

void WorkerGroup::Join() {
  if (!slots_) return;
  // A group destroyed before Run lets its workers go without work.
  {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    // Only a closed gate changes; after Run it stays kRun, so workers that have not yet passed it
    // still run their body.
    if (gate_ == Gate::kClosed) gate_ = Gate::kCalledOff;
  }
  gate_cv_.notify_all();
  for (int i = 0; i < count_; ++i) {
    if (slots_[i].thread.joinable()) slots_[i].thread.join();
  }
  active_ = false;
}

int WorkerGroup::Result(int worker) const {
  if (!slots_ || worker < 0 || worker >= count_) return -1;
  return slots_[worker].result;
}

int WorkerGroup::FirstFailure() const {
  for (int i = 0; i < count_; ++i) {
    if (slots_[i].result != 0) return slots_[i].result;
  }
  return 0;
}

int WorkerPool::Build(int count, const WorkerGroupOptions& options) {
  Dismantle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ = false;
    running_ = 0;
    // The pass number carries on across builds, so new workers compare against its value here.
    // Were Loop to read pass_number_ itself, a thread that starts late would miss a pass RunPass
    // had already begun.
    first_pass_ = pass_number_;
  }
  if (group_.Start(
          count, [this](int worker) { return Loop(worker); }, options) != 0)
    return 1;
  std::lock_guard<std::mutex> lock(mutex_);
  size_ = group_.size();
  return 0;
}

int WorkerPool::Loop(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t seen = first_pass_;
  for (;;) {
    start_cv_.wait(lock, [&] { return pass_number_ != seen || exit_; });
    if (pass_number_ == seen) return 0;  // exit, and no pass waiting
    seen = pass_number_;
    PassBody body = pass_;
    lock.unlock();
    body(worker);
    lock.lock();
    if (--running_ == 0) done_cv_.notify_all();
  }
}

void WorkerPool::RunPass(PassBody body) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (size_ == 0) return;
  pass_ = std::move(body);
  running_ = size_;
  ++pass_number_;
  start_cv_.notify_all();
  done_cv_.wait(lock, [this] { return running_ == 0; });
  pass_ = nullptr;
}

void WorkerPool::Dismantle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ = true;
  }
  start_cv_.notify_all();
  // Joined without mutex_, which each worker needs to wake and see exit_.
  group_.Join();
  std::lock_guard<std::mutex> lock(mutex_);
  size_ = 0;
}

}  // namespace varnock
