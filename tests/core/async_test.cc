/*
 * Checks the coroutine tools: tasks and their readers, joined and collected tasks, timers, time
 * limits, event delivery and work tied to an owner's life. Where a VirtualClock is used, a test
 * creates its tasks, which start at once and register their delays, then advances the clock to the
 * exact millisecond of interest. Work posted to the main loop needs runUntil, await or
 * drainMainContext before its effect can be seen.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/async/completion.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::runUntil;

// Keeps only a reference to the clock across the wait, so the clock must outlive the task; ms and
// value are copied into it.
Task<int> valueAfter(int ms, int value, Clock& clock) {
  co_await delay(ms, {}, clock);
  co_return value;
}

Task<int> failAfter(int ms, Clock& clock) {
  co_await delay(ms, {}, clock);
  throw StateError("Broken.");
}

Task<int> addOne(Task<int> task) {
  int v = co_await task;
  co_return v + 1;
}

TEST(TaskTest, EveryAwaiterGetsTheValueOrTheError) {
  VirtualClock clock;
  Task<int> shared = valueAfter(100, 41, clock);
  std::vector<Task<int>> awaiters{addOne(shared), addOne(shared), addOne(shared)};
  EXPECT_FALSE(shared.done());
  clock.advance(std::chrono::milliseconds(100));
  for (auto& a : awaiters) EXPECT_EQ(await(a), 42);
  // A late awaiter of a finished task resumes at once.
  Task<int> late = addOne(shared);
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.result(), 42);

  Task<int> failing = failAfter(10, clock);
  // settle turns a failure into a result that can be read, so both awaiters can be shown to
  // receive the same error without a throw.
  auto s1 = settle(addOne(failing));
  auto s2 = settle(addOne(failing));
  clock.advance(std::chrono::milliseconds(10));
  for (auto* s : {&s1, &s2}) {
    ASSERT_TRUE(s->done());
    EXPECT_FALSE(s->result().ok());
    EXPECT_EQ(s->result().errorText(), "Bad state: Broken.");
  }
}

// Counts the copies made of it on its way through tasks.
struct Counted {
  // A copy is one more than its source and a move keeps the number, so the count at the reader
  // tells how often the value was copied on the whole way.
  int copies = 0;
  Counted() = default;
  Counted(const Counted& other) : copies(other.copies + 1) {}
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) = delete;
};

Task<Counted> countedAfter(Completion<void>& gate) {
  co_await gate.task();
  co_return Counted{};
}

Task<int> copiesThrough(Task<Counted> task) {
  // Moves the handle into the wait, so that this reader does not itself keep another one that
  // could ask for the value later.
  Counted value = co_await std::move(task);
  co_return value.copies;
}

Task<int> copiesOfTheCallsResult(Completion<void>& gate) {
  Settled<Counted> settled = co_await settle(countedAfter(gate));
  co_return settled.value->copies;
}

TEST(TaskTest, TheLastReaderOfAValueTakesItAndEveryOtherReaderGetsItWhole) {
  {
    // A call's result awaited through settle reaches its one reader uncopied.
    Completion<void> gate;
    Task<int> copies = copiesOfTheCallsResult(gate);
    gate.complete();
    EXPECT_EQ(await(copies), 0);
  }
  {
    // Two awaiters of one task: the first gets a copy, the last the value.
    Completion<void> gate;
    Task<Counted> shared = countedAfter(gate);
    Task<int> first = copiesThrough(shared);
    Task<int> second = copiesThrough(shared);
    // Drops the test's own handle, leaving the two readers. With it still held, as kept is in the
    // next block, the last reader would get a copy as well.
    shared = Task<Counted>();
    gate.complete();
    EXPECT_EQ(await(first), 1);
    EXPECT_EQ(await(second), 0);
  }
  {
    // A handle kept elsewhere still reads the value afterwards.
    Completion<void> gate;
    Task<Counted> kept = countedAfter(gate);
    Task<int> reader = copiesThrough(kept);
    gate.complete();
    EXPECT_EQ(await(reader), 1);
    EXPECT_EQ(kept.result().copies, 0);
  }
  {
    // A handle made after the value was taken fails loudly instead of
    // reading what was moved away.
    Completion<Counted> source;
    Task<int> reader = copiesThrough(source.task());
    source.complete(Counted{});
    EXPECT_EQ(await(reader), 0);
    EXPECT_THROW(source.task().result(), StateError);
  }
}

TEST(TaskTest, WhenAllWaitsForAllThenRethrowsTheFirstFailure) {
  VirtualClock clock;
  auto all = whenAll(std::vector<Task<int>>{valueAfter(30, 1, clock), valueAfter(10, 2, clock)});
  clock.advance(std::chrono::milliseconds(30));
  // Results stand in the order of the tasks given, not of their finish: the second was done at 10
  // ms, the first at 30.
  EXPECT_EQ(await(all), (std::vector<int>{1, 2}));

  Task<int> slow = valueAfter(50, 3, clock);
  auto failing = whenAll(std::vector<Task<int>>{failAfter(10, clock), slow});
  clock.advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(failing.done()) << "must wait for every task";
  clock.advance(std::chrono::milliseconds(40));
  // 10 + 40 = 50 ms: slow has finished, and only now does the failure from 10 ms come out.
  ASSERT_TRUE(failing.done());
  EXPECT_THROW(failing.result(), StateError);
}

TEST(SingleFlightTest, CallerJoinsTheRunningOneAndALaterCallerStartsANewOne) {
  VirtualClock clock;
  SingleFlight<int> flight;
  int starts = 0;
  auto start = [&] {
    ++starts;
    // starts is copied into the task at the call, so the value tells which start a result came
    // from: 1 for the two joined callers, 2 for the later one.
    return valueAfter(100, starts, clock);
  };
  Task<int> a = flight.run(start);
  Task<int> b = flight.run(start);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(flight.running());
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(await(a), 1);
  EXPECT_EQ(await(b), 1);
  EXPECT_FALSE(flight.running());
  Task<int> c = flight.run(start);
  EXPECT_EQ(starts, 2);
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(await(c), 2);
}

TEST(TimerTest, CancelledTimersAndDelaysNeverFire) {
  VirtualClock clock;
  int oneShot = 0, periodic = 0;
  {
    Timer t(clock);
    t.start(50, [&] { ++oneShot; });
    EXPECT_TRUE(t.pending());
  }  // destroyed: cancelled
  Timer p(clock);
  p.startPeriodic(10, [&] {
    // Cancels itself inside its own callback. 200 ms would have room for twenty firings at 10 ms,
    // so a count of 3 shows that none follows.
    if (++periodic == 3) p.cancel();
  });
  Timer cancelled(clock);
  cancelled.start(20, [&] { ++oneShot; });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.pending());
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(oneShot, 0);
  EXPECT_EQ(periodic, 3);
  EXPECT_EQ(clock.pendingTimers(), 0u);

  bool after = false;
  auto owner = std::make_unique<LifeToken>();
  // Takes what it needs as parameters, because a coroutine lambda's captures live in the lambda
  // object and not in the coroutine. c and flag refer to locals that outlive the task.
  auto waiting = [](Lifetime life, Clock& c, bool& flag) -> Task<void> {
    co_await delay(100, life, c);
    flag = true;
  };
  Task<void> t = waiting(owner->lifetime(), clock, after);
  owner.reset();  // disposing the owner abandons the wait
  EXPECT_EQ(clock.pendingTimers(), 0u);
  ASSERT_TRUE(runUntil([&] { return t.done(); }));
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(after);
  EXPECT_TRUE(isCancellation(t.error()));
}

TEST(TimerTest, RealTimerFiresOnTheMainLoop) {
  int fired = 0;
  Timer t;
  t.start(20, [&] { ++fired; });
  ASSERT_TRUE(runUntil([&] { return fired == 1; }, 2000));
  EXPECT_FALSE(t.pending());
  auto d = delay(10);
  await(d);
}

TEST(TimeoutTest, GivesTheOutcomeInTimeElseFailsAtTheLimit) {
  VirtualClock clock;
  struct Case {
    const char* name;
    int settlesAfterMs;  // -1: never
    bool fails;
    int expected;  // value, or -1 for a time-out
  };
  const Case cases[] = {
      {"value in time", 999, false, 7},
      {"error in time", 500, true, -1},
      {"never", -1, false, -1},
      {"value too late", 1500, false, -1},
  };
  for (const auto& c : cases) {
    Completion<int> inner;
    if (c.settlesAfterMs >= 0) {
      // Returning false makes the timer fire once. The callback refers to inner, so it must not
      // fire after this pass of the loop has destroyed it.
      clock.schedule(c.settlesAfterMs, [&inner, fails = c.fails] {
        if (fails) {
          inner.fail(std::make_exception_ptr(StateError("Broken.")));
        } else {
          inner.complete(7);
        }
        return false;
      });
    }
    Task<int> bounded = withTimeout(inner.task(), 1000, clock, "The hook did not finish within 1 s.");
    clock.advance(std::chrono::milliseconds(999));
    if (c.settlesAfterMs >= 0 && c.settlesAfterMs <= 999) {
      ASSERT_TRUE(bounded.done()) << c.name;
      if (c.fails) {
        EXPECT_EQ(errorText(bounded.error()), "Bad state: Broken.") << c.name;
      } else {
        EXPECT_EQ(bounded.result(), c.expected) << c.name;
      }
      EXPECT_EQ(clock.pendingTimers(), 0u) << c.name << ": the limit's timer is cancelled";
      continue;
    }
    EXPECT_FALSE(bounded.done()) << c.name << ": not before the limit";
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(bounded.done()) << c.name;
    EXPECT_EQ(errorText(bounded.error()), "The hook did not finish within 1 s.") << c.name;
    // 999 + 1 + 1000 = 2000 ms, past the 1500 of the late value, so its timer has fired while
    // inner still exists.
    clock.advance(std::chrono::milliseconds(1000));  // a late outcome changes nothing
    if (!inner.done()) inner.complete(9);
    EXPECT_EQ(errorText(bounded.error()), "The hook did not finish within 1 s.") << c.name;
    EXPECT_EQ(clock.pendingTimers(), 0u) << c.name;
  }

  // A finished task passes straight through; a void task that hangs times out
  // with the default sentence.
  EXPECT_EQ(withTimeout(Task<int>::fromValue(3), 10, clock).result(), 3);
  Completion<void> hung;
  Task<void> bounded = withTimeout(hung.task(), 20000, clock);
  clock.advance(std::chrono::milliseconds(20000));
  ASSERT_TRUE(bounded.done());
  EXPECT_EQ(errorText(bounded.error()), "The operation did not finish within 20000 ms.");
  hung.complete();  // lets the waits go, so nothing is left suspended
}

TEST(EventStreamTest, EventsArriveInOrderInALaterTurn) {
  EventStream<std::string> stream;
  std::vector<std::string> seenA, seenB;
  Subscription a = stream.listen([&](const std::string& e) { seenA.push_back(e); });
  Subscription b;
  // b is declared before this call because the listener refers to it in order to cancel it.
  b = stream.listen([&](const std::string& e) {
    seenB.push_back(e);
    if (e == "2") b.cancel();  // a listener may drop itself
  });
  stream.emit("1");
  stream.emit("2");
  stream.emit("3");
  EXPECT_TRUE(seenA.empty()) << "delivery must wait for a later loop turn";
  drainMainContext();
  EXPECT_EQ(seenA, (std::vector<std::string>{"1", "2", "3"}));
  // "3" was already emitted when b cancelled on "2", yet b does not get it: cancelling also stops
  // events that are still waiting for delivery.
  EXPECT_EQ(seenB, (std::vector<std::string>{"1", "2"}));
  a.cancel();
  stream.emit("4");
  drainMainContext();
  EXPECT_EQ(seenA.size(), 3u);
}

TEST(LifeTokenTest, DisposedOwnerPendingContinuationDoesNotRun) {
  struct Owner {
    LifeToken life;
    int ran = 0;
    void later() {
      post([this] { ++ran; }, life.lifetime());
    }
  };
  auto owner = std::make_unique<Owner>();
  // dispose() ends the owner's life for posted work but leaves the object itself in place, so the
  // count can still be read after the loop has run.
  int* ranPtr = &owner->ran;
  owner->later();
  owner->life.dispose();
  drainMainContext();
  EXPECT_EQ(*ranPtr, 0);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
