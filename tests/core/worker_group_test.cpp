/*
 * Exercises worker threads that start together, share out work and stop together. A group is
 * created with its workers held at a gate, let go by Run, or by Start in one step, and joined
 * before its results are read. The barrier keeps the threads of a group in step round by round,
 * and the pool runs one pass after another on the same set of workers. The bodies count in atomics
 * because several workers may touch a counter at once.
 */
#include "core/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/test_hooks.h"

namespace varnock {
namespace {

constexpr char kCreateHook[] = "test.worker_group.create";
constexpr char kStartedHook[] = "test.worker_group.started";

TEST(WorkerGroup, EveryItemOfTheCounterIsClaimedOnceAndResultsComeBack) {
  constexpr int kItems = 1000;
  for (int workers : {1, 3, 7}) {
    std::vector<std::atomic<int>> seen(kItems);
    // A new group for each worker count, so that its counter begins at 0 again.
    WorkerGroup group;
    ASSERT_EQ(group.Start(workers,
                          [&](int worker) {
                            // Claim knows no upper limit, so the loop has to check it. Each worker
                            // ends on one claim past the items: three workers make 1003 claims for
                            // 1000 items.
                            for (int64_t item = group.Claim(); item < kItems;
                                 item = group.Claim()) {
                              seen[static_cast<size_t>(item)].fetch_add(1);
                            }
                            return worker == 1 ? 7 : 0;  // a failure travels back as a result
                          }),
              0);
    group.Join();
    EXPECT_TRUE(group.Finished());
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << i;
    EXPECT_EQ(group.Result(0), 0);
    // A lone worker has index 0, so the 7 that worker 1 returns appears only with 3 and 7 workers.
    EXPECT_EQ(group.FirstFailure(), workers > 1 ? 7 : 0);
  }
}

TEST(WorkerGroup, NoBodyRunsWhenAThreadCannotBeCreated) {
  std::atomic<int> bodies{0};
  std::atomic<int> started{0};
  // Fires for index 2 of the four creations and is then spent, which lets the second Start succeed
  // with the hook still in place. Both hooks are declared before the group, so they outlive its
  // workers.
  ScopedTestHook refuse(kCreateHook, FireAt(2));
  ScopedTestHook watch(kStartedHook, [&](int) {
    started.fetch_add(1);
    // False lets the worker go on; this hook only counts.
    return false;
  });
  WorkerGroupOptions options;
  options.create_hook = kCreateHook;
  options.started_hook = kStartedHook;
  WorkerGroup group;
  EXPECT_EQ(group.Start(
                4, [&](int) { return bodies.fetch_add(1), 0; }, options),
            1);
  EXPECT_EQ(group.size(), 0);
  EXPECT_FALSE(group.Active());
  // Workers 0 and 1 may exist by the time the third is refused, yet they must leave without
  // running the body or the started hook.
  EXPECT_EQ(bodies.load(), 0);
  EXPECT_EQ(started.load(), 0);
  // The same group can be used again.
  EXPECT_EQ(group.Start(
                4, [&](int) { return bodies.fetch_add(1), 0; }, options),
            0);
  group.Join();
  EXPECT_EQ(bodies.load(), 4);
  EXPECT_EQ(started.load(), 4);
}

TEST(WorkerGroup, WorkersWaitAtTheGateUntilRun) {
  std::atomic<int> bodies{0};
  WorkerGroup group;
  ASSERT_EQ(group.Create(3, [&](int) { return bodies.fetch_add(1), 0; }), 0);
  // Create has returned, but its workers may not pass the gate before Run.
  EXPECT_EQ(bodies.load(), 0);
  EXPECT_EQ(group.FinishedCount(), 0);
  group.Run();
  group.Join();
  EXPECT_EQ(bodies.load(), 3);
}

TEST(WorkerGroup, AGroupDestroyedBeforeRunLetsItsWorkersGoWithoutWork) {
  std::atomic<int> bodies{0};
  {
    WorkerGroup group;
    // No Run follows: the destructor has to open the gate and join. bodies is declared outside the
    // block because the body refers to it.
    ASSERT_EQ(group.Create(2, [&](int) { return bodies.fetch_add(1), 0; }), 0);
  }
  EXPECT_EQ(bodies.load(), 0);
}

TEST(WorkerGroup, AStopRequestReachesEveryWorker) {
  WorkerGroup group;
  std::atomic<int> waiting{0};
  ASSERT_EQ(group.Start(3,
                        [&](int) {
                          // Counted before the loop, so that the stop is requested only once all
                          // three workers are inside their bodies.
                          waiting.fetch_add(1);
                          while (!group.StopRequested()) std::this_thread::yield();
                          return 0;
                        }),
            0);
  while (waiting.load() < 3) std::this_thread::yield();
  group.RequestStop();
  group.Join();
  EXPECT_EQ(group.FinishedCount(), 3);
}

// Every round, each thread writes its own cell, and after the barrier reads
// all cells of that round: none may still hold the previous round's value.
TEST(Barrier, IsReusableAndRunsTheCompletionOncePerRound) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  Barrier barrier(kThreads);
  std::vector<std::atomic<int>> cells(kThreads);
  std::atomic<int> completions{0};
  std::atomic<int> stale{0};
  WorkerGroup group;
  ASSERT_EQ(group.Start(kThreads,
                        [&](int worker) {
                          for (int round = 1; round <= kRounds; ++round) {
                            cells[static_cast<size_t>(worker)].store(round);
                            // All four threads pass a completion, but only one of them runs per
                            // round: 200 in the end, not 800.
                            barrier.ArriveAndWait([&] { completions.fetch_add(1); });
                            for (int i = 0; i < kThreads; ++i) {
                              // The store came before the barrier, so each cell must already hold
                              // this round's number; a lower one means that a thread got through
                              // early.
                              if (cells[static_cast<size_t>(i)].load() < round) stale.fetch_add(1);
                            }
                            // Holds back the next round's stores until every thread has read the
                            // cells. It also uses the same barrier a second time in the round,
                            // without a completion.
                            barrier.ArriveAndWait();
                          }
                          return 0;
                        }),
            0);
  group.Join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(completions.load(), kRounds);
}

TEST(WorkerPool, RunsEachPassOnEveryWorkerAndCanBeRebuilt) {
  WorkerPool pool;
  std::vector<std::atomic<int>> runs(5);
  // The pool goes from 3 to 5 workers without being dismantled in between.
  for (int size : {3, 5}) {
    ASSERT_EQ(pool.Build(size), 0);
    EXPECT_EQ(pool.size(), size);
    for (auto& r : runs) r.store(0);
    for (int pass = 0; pass < 20; ++pass) {
      pool.RunPass([&](int worker) { runs[static_cast<size_t>(worker)].fetch_add(1); });
    }
    // The counters are read without a join, so RunPass must not return before its workers are
    // done. With 3 workers, cells 0 to 2 hold 20 and cells 3 and 4 stay at 0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), i < size ? 20 : 0);
  }
  pool.Dismantle();
  EXPECT_EQ(pool.size(), 0);
  // With no workers the call returns without running the body, instead of waiting for someone to
  // do the pass.
  pool.RunPass([&](int) { FAIL() << "no workers, no pass"; });
}

}  // namespace
}  // namespace varnock
