// The one way this program runs work on several threads.
//
// WorkerGroup starts N workers that run one body each (body(worker) returns
// the worker's result, 0 or a failure code: failures come back as results,
// never as exceptions). The workers are created first and wait at a gate
// until all of them exist, so a job that cannot have all its threads calls
// the run off before any worker has touched its data. Workers claim their
// items from the group's shared counter (Claim), look at the group's stop
// request (StopRequested) and are joined by Join or, at the latest, by the
// destructor.
//
// WorkerPool keeps a group alive between passes: RunPass hands one body to
// every worker and returns when all have run it (the raycaster's render
// workers). Barrier is the reusable meeting point inside a pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace varnock {

// A reusable barrier for a fixed number of threads: ArriveAndWait returns
// once all of them have arrived, and the barrier is then ready for the next
// round. The last thread to arrive runs `on_complete` (if any) before the
// others are let go.
class Barrier {
 public:
  explicit Barrier(int count) : count_(count < 1 ? 1 : count) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  void ArriveAndWait(const std::function<void()>& on_complete = nullptr);
  int count() const { return count_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const int count_;
  int arrived_ = 0;
  uint64_t round_ = 0;
};

struct WorkerGroupOptions {
  // Workers run one step below normal priority, so that the windows stay
  // responsive.
  bool lower_priority = true;
  // Test hook point (core/test_hooks.h) asked with the worker number before
  // each thread is created: when it fires, that thread "cannot be created".
  std::string create_hook;
  // Test hook point called by every worker once it is through the gate,
  // before its body.
  std::string started_hook;
};

class WorkerGroup {
 public:
  using Body = std::function<int(int worker)>;

  WorkerGroup() = default;
  ~WorkerGroup() { Join(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Creates `count` workers (at least 1) waiting at the gate. 0, or 1 when a
  // thread cannot be created: then the workers made so far are let go
  // without running the body and joined, and the group is empty again.
  [[nodiscard]] int Create(int count, Body body, const WorkerGroupOptions& options = {});
  // Opens the gate: every worker runs its body.
  void Run();
  // Create, then Run.
  [[nodiscard]] int Start(int count, Body body, const WorkerGroupOptions& options = {});

  int size() const { return count_; }
  // Between a successful Create and the Join that follows it.
  bool Active() const { return active_; }
  // Workers whose body has returned.
  int FinishedCount() const { return finished_.load(std::memory_order_acquire); }
  bool Finished() const { return FinishedCount() >= count_; }
  // Waits for every worker to end and releases the threads. Results stay
  // readable until the next Create.
  void Join();
  // The body's result of worker i (after Join); -1 for a body never run.
  int Result(int worker) const;
  // The first non-zero result of all workers, or 0.
  int FirstFailure() const;

  // The shared work counter: each call hands out the next value, 0, 1, 2, ...
  int64_t Claim() { return next_item_.fetch_add(1, std::memory_order_relaxed); }
  // Values handed out so far (may run past the items' end by one per worker).
  int64_t Claimed() const { return next_item_.load(std::memory_order_relaxed); }
  // A stop request for this group's workers, polled by their bodies.
  void RequestStop() { stop_.store(true, std::memory_order_relaxed); }
  bool StopRequested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  enum class Gate { kClosed, kRun, kCalledOff };
  void WorkerMain(int worker);
  void OpenGate(Gate state);

  struct Slot {
    std::thread thread;
    int result = -1;
  };
  std::unique_ptr<Slot[]> slots_;
  int count_ = 0;
  bool active_ = false;
  Body body_;
  WorkerGroupOptions options_;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  Gate gate_ = Gate::kClosed;
  std::atomic<int> finished_{0};
  std::atomic<int64_t> next_item_{0};
  std::atomic<bool> stop_{false};
};

// A group whose workers stay between passes.
class WorkerPool {
 public:
  using PassBody = std::function<void(int worker)>;

  WorkerPool() = default;
  ~WorkerPool() { Dismantle(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `count` idle workers. 0, or 1 when a thread cannot be created
  // (then the pool is empty).
  [[nodiscard]] int Build(int count, const WorkerGroupOptions& options = {});
  // Runs body(i) on every worker i and returns when all have run it. Only
  // one pass at a time, from one thread.
  void RunPass(PassBody body);
  // Lets the workers go and joins them.
  void Dismantle();
  int size() const { return size_; }

 private:
  int Loop(int worker);

  WorkerGroup group_;
  std::mutex mutex_;
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  // Guarded by mutex_:
  PassBody pass_;
  uint64_t pass_number_ = 0;
  uint64_t first_pass_ = 0;  // pass_number_ when the workers were built
  int size_ = 0;
  int running_ = 0;
  bool exit_ = false;
};

}  // namespace varnock
