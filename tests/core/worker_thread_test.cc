/*
 * Checks runOnWorkerThread from three sides: which thread the work runs on and which completes its
 * task, how a thrown error or a void result comes back, and whether two calls can run at the same
 * time.
 */
#include "core/async/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// Reports the thread this coroutine continues on after the wait, which shows where the awaited
// task was completed.
Task<std::thread::id> resumedOn(Task<std::string> work) {
  co_await work;
  co_return std::this_thread::get_id();
}

TEST(WorkerThreadTest, TheWorkRunsElsewhereAndTheTaskCompletesOnTheMainLoop) {
  std::atomic<bool> ran{false};
  std::thread::id workedOn;
  Task<std::string> task = runOnWorkerThread<std::string>([&] {
    workedOn = std::this_thread::get_id();
    // Set after workedOn is written: once the main thread sees this atomic flag, it can read
    // workedOn without a data race.
    ran = true;
    return std::string("done");
  });
  Task<std::thread::id> resumed = resumedOn(task);
  // Even once the work has finished, only the main loop completes the task.
  while (!ran) std::this_thread::yield();
  EXPECT_FALSE(task.done());
  EXPECT_EQ(test::await(task), "done");
  EXPECT_NE(workedOn, std::this_thread::get_id());
  EXPECT_EQ(test::await(resumed), std::this_thread::get_id());
}

TEST(WorkerThreadTest, AnExceptionComesBackAsTheTasksError) {
  Task<int> failing = runOnWorkerThread<int>([]() -> int { throw StateError("The library failed."); });
  EXPECT_THROW(test::await(failing), StateError);
  try {
    // The same failed task is awaited a second time to read the message, which EXPECT_THROW does
    // not expose.
    test::await(failing);
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "The library failed.");
  }

  int calls = 0;
  Task<void> plain = runOnWorkerThread<void>([&] { ++calls; });
  test::await(plain);
  EXPECT_EQ(calls, 1);
}

TEST(WorkerThreadTest, EachCallGetsAThreadOfItsOwn) {
  // Two calls that each wait for the other can only both finish side by side.
  std::atomic<int> arrived{0};
  // If both calls shared one thread, the first would spin at arrived == 1 for ever, so the test
  // would hang rather than fail an expectation.
  auto meet = [&arrived] {
    ++arrived;
    while (arrived < 2) std::this_thread::yield();
    return 1;
  };
  Task<int> a = runOnWorkerThread<int>(meet);
  Task<int> b = runOnWorkerThread<int>(meet);
  EXPECT_EQ(test::await(a) + test::await(b), 2);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
