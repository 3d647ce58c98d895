/*
 * Runs a ConsoleStream on a virtual clock, with frames given by hand and a fake controller whose
 * prime and poll answers are scripted or left pending. Text enters through a reload, through live
 * text held by the controller or through polls of the native tail. It is queued as words, timed
 * ticks move batches into the render buffer, and the host is told to rebuild. Tests read the
 * queue, the buffer and the host's counters in between. A stream has to be made and reloaded
 * before live text is sent to it.
 */
#include "widgets/console_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/text/text.h"
#include "fakes/fake_app_controller.h"
#include "support/manual_frame_scheduler.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::ManualFrameScheduler;

TunnelProfile profileNamed(const std::string& name, const std::string& consoleText = "") {
  TunnelProfile::Fields fields;
  fields.name = name;
  fields.projectPath = "/src/" + name;
  fields.consoleText = consoleText;
  return TunnelProfile(fields);
}

std::string bufferText(const ConsoleRenderBuffer& buffer) {
  std::string out;
  for (std::size_t i = 0; i < buffer.lines().size(); ++i) {
    if (i > 0) out += '\n';
    for (const auto& segment : buffer.lines()[i]) out += segment.text();
  }
  return out;
}

// "w0 w1 ... " with n words.
std::string words(int n, const std::string& tag = "w") {
  // The space behind the last word completes it. Without it the word would be held back as
  // unfinished, and the queue would count n - 1.
  std::string out;
  for (int i = 0; i < n; ++i) out += tag + std::to_string(i) + " ";
  return out;
}

// One drain of the queue as seen from outside: the time since `start` and how many words left.
struct Tick {
  std::int64_t atMs;
  std::size_t batch;
};

class CountingHost : public ConsoleHost {
 public:
  bool isMounted = true;
  int rebuilds = 0;
  int signatureRebuilds = 0;
  int jumps = 0;
  std::optional<TunnelProfile> profile;
  // Runs inside rebuild(), at the moment the stream reports new content; the fixture uses it to
  // measure ticks.
  std::function<void()> onRebuild;

  bool mounted() const override { return isMounted; }
  void rebuild() override {
    ++rebuilds;
    if (onRebuild) onRebuild();
  }
  void rebuildOnSignature() override { ++signatureRebuilds; }
  void jumpToEnd() override { ++jumps; }
  std::optional<TunnelProfile> currentProfile() const override { return profile; }
};

class ConsoleStreamTest : public ::testing::Test {
 protected:
  // Both gates start open and the host already names the profile, so a test has to change only
  // what it is about.
  ConsoleStreamTest() {
    controller.visible = true;
    controller.profilesActive = true;
    controller.activityActive = true;
    host.profile = profile;
  }
  // The console goes first, then the controller answers what it still owes,
  // as a late answer in the program would.
  ~ConsoleStreamTest() override {
    stream.reset();
    controller.failPending();
  }

  void make(ConsoleVariant variant) {
    // Replaces an earlier stream, so tests can go through both variants with the same controller,
    // host and clock.
    stream = std::make_unique<ConsoleStream>(variant, controller, host, frames, clock);
    // Ticks are seen as rebuilds that took words off the queue.
    host.onRebuild = [this] {
      std::size_t now = stream->queueLength();
      // A rebuild with the queue unchanged or longer is no tick. For example, 1000 words before
      // and 936 after are recorded as a batch of 64.
      if (now < lastQueue) ticks.push_back({elapsedMs(), lastQueue - now});
      lastQueue = now;
    };
  }
  std::int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
  }
  // Moves time on in 1 ms steps with a frame every `frameMs` (none when 0).
  void run(int ms, int frameMs = 16) {
    for (int i = 0; i < ms; ++i) {
      // Single milliseconds let timers fire at their exact time, so tests can demand 54 and not
      // "about 54". Frames fall on multiples of frameMs counted from `start`.
      clock.advance(std::chrono::milliseconds(1));
      if (frameMs > 0 && elapsedMs() % frameMs == 0) frames.frame();
    }
  }
  // Live console text arrives through the controller.
  void live(const std::string& text) {
    // This is the whole live text and not an addition; the stream finds what is new by comparing
    // it with the text it saw last.
    controller.liveConsoles[profile.name()] = text;
    stream->handleControllerChanged(profile);
    // Queueing needn't cause a rebuild, so the length is noted here. Otherwise the first tick
    // would be compared with the old, shorter queue and be missed.
    lastQueue = stream->queueLength();
  }

  VirtualClock clock;
  std::chrono::steady_clock::time_point start = clock.monotonicNow();
  FakeAppController controller;
  CountingHost host;
  ManualFrameScheduler frames;
  TunnelProfile profile = profileNamed("alpha");
  std::unique_ptr<ConsoleStream> stream;
  std::vector<Tick> ticks;
  std::size_t lastQueue = 0;
};

// ---- pacing ----

TEST_F(ConsoleStreamTest, BurstDrainsInTierBatchesAtTierIntervals) {
  make(ConsoleVariant::profile);
  stream->reload(profile);
  live(words(1000));
  ASSERT_EQ(stream->queueLength(), 1000u);
  EXPECT_TRUE(stream->tier().catchingUp());
  run(20000);
  EXPECT_EQ(stream->queueLength(), 0u);
  EXPECT_EQ(bufferText(stream->buffer()), words(1000));

  ASSERT_GE(ticks.size(), 4u);
  // The tick comes at its own time, between the frames at 48 and 64 ms, and isn't rounded to
  // either.
  EXPECT_EQ(ticks[0].atMs, 54);
  EXPECT_EQ(ticks[0].batch, 64u);
  // Each batch is the tier's for the queue before it, and the next tick
  // follows at the interval of the tier for what remained.
  std::size_t queued = 1000;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const auto& pacing = consoleStreamPacingFor(queued);
    // The minimum covers a last batch with fewer words left than the tier would take.
    EXPECT_EQ(ticks[i].batch, std::min<std::size_t>(queued, pacing.batchSize())) << "tick " << i;
    queued -= ticks[i].batch;
    if (i + 1 < ticks.size()) {
      // The interval goes by the queue after the tick, while the batch went by the queue before
      // it.
      EXPECT_EQ(ticks[i + 1].atMs - ticks[i].atMs, consoleStreamPacingFor(queued).intervalMs()) << "tick " << i;
    }
    // Keeps a size only when it differs from the one before, which reduces the ticks to the order
    // of the tiers.
    if (sizes.empty() || sizes.back() != ticks[i].batch) sizes.push_back(ticks[i].batch);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 24, 8, 3, 1}));
  // The last words come one at a time at the slowest pace.
  EXPECT_EQ(ticks.back().atMs - ticks[ticks.size() - 2].atMs, 107);
  // Idle again: nothing armed.
  EXPECT_FALSE(stream->streamTimerArmed());
}

TEST_F(ConsoleStreamTest, LateFramesRestartTheScheduleInsteadOfBursting) {
  struct Case {
    int frameDelayMs;       // after the first tick at 54 ms
    std::int64_t secondMs;  // the second tick
    std::int64_t thirdMs;
  };
  // Late by less than two intervals (108 ms): the schedule stands and the
  // late tick fires at once; later than that it restarts from the frame.
  for (const Case& c : {Case{60, 114, 162}, Case{200, 254, 308}}) {
    ticks.clear();
    lastQueue = 0;
    controller.liveConsoles.clear();
    // The clock runs on from case to case, so the zero point moves with it.
    start = clock.monotonicNow();
    make(ConsoleVariant::profile);
    stream->reload(profile);
    live(words(1000));
    // No frame is needed for the first tick; the ones after it wait for a frame as well as for
    // their time.
    run(54, 0);
    ASSERT_EQ(ticks.size(), 1u);
    run(c.frameDelayMs, 0);
    EXPECT_EQ(ticks.size(), 1u) << "no tick before its frame";
    frames.frame();
    run(1, 0);
    // Gives the stream its frame after the second tick, so that the third waits for its time
    // alone.
    frames.frame();
    run(c.thirdMs - elapsedMs(), 16);
    ASSERT_GE(ticks.size(), 3u);
    EXPECT_EQ(ticks[1].atMs, c.secondMs) << c.frameDelayMs;
    EXPECT_EQ(ticks[2].atMs, c.thirdMs) << c.frameDelayMs;
    stream.reset();
  }
}

TEST_F(ConsoleStreamTest, TicksGoOnWhenNoFrameComes) {
  make(ConsoleVariant::activity);
  stream->reload(profile);
  live(words(100));
  run(1000, 0);  // no frame at all
  ASSERT_GE(ticks.size(), 4u);
  // With frames missing, a fallback moves the queue on every 250 ms, so a window that draws
  // nothing still drains.
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].atMs - ticks[i - 1].atMs, 250);
}

TEST_F(ConsoleStreamTest, PartialWordIsFlushedFortyMillisecondsAfterTheLastText) {
  make(ConsoleVariant::profile);
  stream->reload(profile);
  live("hello wor");
  // "hello " is complete and queued; "wor" is held back because more of the word may come.
  EXPECT_EQ(stream->queueLength(), 1u);
  run(30);
  live("hello word");  // still in the middle of the word: the flush waits again
  EXPECT_EQ(stream->queueLength(), 1u);
  // The new "d" at 30 ms starts the 40 ms wait again, so the flush is due at 70. This stops at 69,
  // and the next millisecond brings it.
  run(39);
  EXPECT_EQ(stream->queueLength(), 1u);
  run(1);
  EXPECT_EQ(stream->queueLength(), 2u);
  run(500);
  EXPECT_EQ(bufferText(stream->buffer()), "hello word");
}

TEST_F(ConsoleStreamTest, ClosedGateDropsQueuedWordsAndPollsNothing) {
  for (auto variant : {ConsoleVariant::activity, ConsoleVariant::profile}) {
    make(variant);
    // Closes just the gate of the variant under test and leaves the other open, which shows that
    // each variant looks at its own flag.
    controller.activityActive = variant != ConsoleVariant::activity;
    controller.profilesActive = variant != ConsoleVariant::profile;
    EXPECT_FALSE(stream->gateOpen());
    stream->reload(profile);
    live(words(30));
    // Text is queued without regard to the gate; the words are dropped later, when a tick finds it
    // closed.
    EXPECT_EQ(stream->queueLength(), 30u);
    run(200);
    EXPECT_EQ(stream->queueLength(), 0u);
    EXPECT_TRUE(stream->buffer().empty());
    EXPECT_FALSE(stream->streamTimerArmed());
    EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 0u);
    // The controller is shared by both rounds, so recorded calls, live text and flags are put back
    // for the next variant.
    controller.calls.clear();
    controller.liveConsoles.clear();
    controller.activityActive = controller.profilesActive = true;
  }
}

TEST_F(ConsoleStreamTest, ClosedGateSkipsPollsUntilItOpens) {
  make(ConsoleVariant::activity);
  controller.visible = false;
  controller.primeAnswers.push_back({true, nullptr});
  controller.pollAnswers.push_back({std::string("first\n"), nullptr});
  stream->reload(profile);
  // The timer is armed even while the gate is closed: its turns are skipped, and the first one
  // after the gate opens polls without a new reload.
  EXPECT_TRUE(stream->nativeTailTimerArmed());
  run(1000);
  EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 0u);
  controller.visible = true;
  run(250);
  EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 1u);
  EXPECT_EQ(bufferText(stream->buffer()), "first\n");
}

// ---- native tail ----

TEST_F(ConsoleStreamTest, PrimedTailReplacesTheViewWithItsFirstDeltaThenStreams) {
  make(ConsoleVariant::profile);
  controller.liveConsoles["alpha"] = "controller text\n";
  controller.primeAnswers.push_back({true, nullptr});
  // An empty answer doesn't count as the first delta. The view keeps the controller's text until a
  // poll brings something to replace it with.
  controller.pollAnswers.push_back({std::string(""), nullptr});
  controller.pollAnswers.push_back({std::string("native one\nnative two\n"), nullptr});
  controller.pollAnswers.push_back({std::string("more words\n"), nullptr});
  stream->reload(profile);
  EXPECT_EQ(bufferText(stream->buffer()), "controller text\n");
  EXPECT_TRUE(stream->nativeTailTimerArmed());
  run(250);  // the empty first poll left the view alone; this one replaces it
  EXPECT_EQ(bufferText(stream->buffer()), "native one\nnative two\n");
  // The first delta goes into the view whole, so nothing is queued. From the next one on, text is
  // streamed.
  EXPECT_EQ(stream->queueLength(), 0u);
  run(250);
  EXPECT_EQ(stream->queueLength(), 2u);  // streamed, word by word
  // Controller-fed text is only recorded now.
  live("controller text\nlater\n");
  // Recorded so that a later comparison starts from the right text; the native tail alone feeds
  // the view now.
  EXPECT_EQ(stream->lastLiveText(), "controller text\nlater\n");
  run(1000);
  EXPECT_EQ(bufferText(stream->buffer()), "native one\nnative two\nmore words\n");
}

TEST_F(ConsoleStreamTest, UnprimedOrFailedTailLeavesControllerFedText) {
  for (bool fails : {false, true}) {
    make(ConsoleVariant::profile);
    // A failing prime and one that answers false must end alike: no tail, no timer, and the
    // controller's text streamed as before.
    controller.primeAnswers.push_back(
        fails ? FakeAppController::Scripted<bool>{std::nullopt, FakeAppController::failure("no log")}
              : FakeAppController::Scripted<bool>{false, nullptr});
    stream->reload(profile);
    EXPECT_FALSE(stream->nativeTailActive());
    EXPECT_FALSE(stream->nativeTailTimerArmed());
    live(words(3));
    run(1000);
    EXPECT_EQ(bufferText(stream->buffer()), words(3));
    EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 0u);
    controller.liveConsoles.clear();
  }
}

TEST_F(ConsoleStreamTest, StaleGenerationsAndDisposedConsolesTouchNothing) {
  make(ConsoleVariant::profile);
  stream->reload(profile);  // priming stays pending
  stream->reload(profile);  // a second generation, pending too
  ASSERT_EQ(controller.pendingCount(), 2u);
  // Answers the oldest waiting call. It belongs to the first reload, whose generation has been
  // overtaken, so it must start neither a tail nor a poll.
  ASSERT_TRUE(controller.complete("primeProfileDetailedTail", true));  // the first: stale
  EXPECT_FALSE(stream->nativeTailActive());
  EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 0u);
  ASSERT_TRUE(controller.complete("primeProfileDetailedTail", true));
  EXPECT_TRUE(stream->nativeTailActive());
  ASSERT_EQ(controller.callCount("pollProfileDetailedTail"), 1u);  // pending

  int rebuilds = host.rebuilds;
  stream->dispose();
  // The answer arrives after dispose(): no rebuild, no text, and no further poll in the second
  // that follows.
  ASSERT_TRUE(controller.complete("pollProfileDetailedTail", std::string("late\n")));
  EXPECT_EQ(host.rebuilds, rebuilds);
  EXPECT_TRUE(stream->buffer().empty());
  run(1000);
  EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 1u);

  // Destroyed outright while a poll waits.
  make(ConsoleVariant::activity);
  controller.primeAnswers.push_back({true, nullptr});
  stream->reload(profile);
  // The fake's calls weren't cleared, so the first console's poll is counted too.
  ASSERT_EQ(controller.callCount("pollProfileDetailedTail"), 2u);
  // The poll's continuation outlives the stream. Completing it below must not reach into the
  // destroyed object.
  stream.reset();
  EXPECT_TRUE(controller.complete("pollProfileDetailedTail", std::string("late\n")));
  run(1000);
}

TEST_F(ConsoleStreamTest, UnmountedConsoleIgnoresResults) {
  make(ConsoleVariant::activity);
  stream->reload(profile);
  // Unmounted between the request and its answer: the result is ignored, so the tail never starts.
  host.isMounted = false;
  ASSERT_TRUE(controller.complete("primeProfileDetailedTail", true));
  EXPECT_FALSE(stream->nativeTailActive());
  EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 0u);
}

TEST_F(ConsoleStreamTest, PollsNeverOverlapAndAFailedPollEndsOnlyItself) {
  make(ConsoleVariant::activity);
  controller.primeAnswers.push_back({true, nullptr});
  controller.pollAnswers.push_back({std::string("first\n"), nullptr});
  stream->reload(profile);
  controller.pollAnswers.push_back({});  // the next poll stays pending
  // Four intervals pass but the count rises by one, because no new poll starts while the earlier
  // one is unanswered.
  run(1000);
  EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 2u);
  ASSERT_TRUE(controller.fail("pollProfileDetailedTail", FakeAppController::failure("read failed")));
  controller.pollAnswers.push_back({std::string("after failure\n"), nullptr});
  // The failure ended that poll and not the timer, so the next interval asks again and its text is
  // appended.
  run(250);
  EXPECT_EQ(controller.callCount("pollProfileDetailedTail"), 3u);
  run(1000);
  EXPECT_EQ(bufferText(stream->buffer()), "first\nafter failure\n");
}

TEST_F(ConsoleStreamTest, ClearingKeepsTheTailRunningIntoTheEmptiedView) {
  make(ConsoleVariant::profile);
  controller.primeAnswers.push_back({true, nullptr});
  controller.pollAnswers.push_back({std::string("one\n"), nullptr});
  stream->reload(profile);
  ASSERT_EQ(bufferText(stream->buffer()), "one\n");
  stream->clearView(profile);
  EXPECT_TRUE(stream->buffer().empty());
  EXPECT_TRUE(stream->followTail());
  controller.pollAnswers.push_back({std::string("two three\n"), nullptr});
  run(250);
  // Clearing empties the view but doesn't restart the tail. The first delta has already been
  // taken, so this one is queued as "two " and "three\n" and doesn't replace the view.
  EXPECT_EQ(stream->queueLength(), 2u);  // word by word, not replaced
  run(1000);
  EXPECT_EQ(bufferText(stream->buffer()), "two three\n");
}

// ---- reload rules ----

TEST_F(ConsoleStreamTest, RollingConsoleDeltaReloadsTheProfileConsoleAboveItsThresholds) {
  struct Case {
    std::string delta;
    bool profileReloads;
  };
  std::string lines36;
  std::string lines37;
  // 35 breaks and a final "x" make 36 lines; the other text has 36 breaks and a final "y", so 37.
  // The a-strings are 6000 and 6001 characters with their break. Each pair lies on both sides of a
  // limit, and the limit itself doesn't reload.
  for (int i = 0; i < 35; ++i) lines36 += "l" + std::to_string(i) + "\n";
  lines37 = lines36 + "x\n";
  lines36 += "x";
  lines37 += "y";
  const std::vector<Case> cases = {
      {std::string(5999, 'a') + "\n", false},
      {std::string(6000, 'a') + "\n", true},
      {lines36, false},
      {lines37, true},
  };
  for (auto variant : {ConsoleVariant::profile, ConsoleVariant::activity}) {
    for (const Case& c : cases) {
      profile = profileNamed("alpha", "base\n");
      make(variant);
      stream->reload(profile);
      // A reload starts a new generation, so a changed number shows that one took place, even if
      // the text would look the same.
      std::uint64_t generation = stream->nativeTailGeneration();
      profile = profileNamed("alpha", "base\n" + c.delta);
      stream->handleControllerChanged(profile);
      bool reloaded = stream->nativeTailGeneration() != generation;
      bool expected = variant == ConsoleVariant::profile && c.profileReloads;
      EXPECT_EQ(reloaded, expected) << c.delta.size();
      if (reloaded) {
        EXPECT_EQ(stream->queueLength(), 0u);
        EXPECT_EQ(bufferText(stream->buffer()), "base\n" + c.delta);
      } else {
        // Below the limits, and at any size here in the activity console, the addition is
        // streamed.
        EXPECT_GT(stream->queueLength(), 0u);
      }
      EXPECT_EQ(stream->lastConsoleText(), "base\n" + c.delta);
    }
  }
}

TEST_F(ConsoleStreamTest, ResetLiveTextReplacesTheViewInsteadOfAppending) {
  for (auto variant : {ConsoleVariant::profile, ConsoleVariant::activity}) {
    controller.liveConsoles["alpha"] = "old text ";
    make(variant);
    stream->reload(profile);
    std::uint64_t generation = stream->nativeTailGeneration();
    // Begins with the old text, so just "more " is new and goes into the queue.
    live("old text more ");
    EXPECT_GT(stream->queueLength(), 0u);
    live("new ");  // shorter, not beginning with the old
    // The words still waiting belonged to the text that was replaced and must not follow the new
    // one.
    EXPECT_EQ(stream->queueLength(), 0u);
    EXPECT_EQ(bufferText(stream->buffer()), "new ");
    EXPECT_EQ(stream->lastLiveText(), "new ");
    // Only the profile console reloads (a new native-tail generation).
    EXPECT_EQ(stream->nativeTailGeneration() != generation, variant == ConsoleVariant::profile);
  }
}

TEST_F(ConsoleStreamTest, LiveTextHidesConsoleTextChanges) {
  controller.liveConsoles["alpha"] = "live ";
  make(ConsoleVariant::profile);
  stream->reload(profile);
  profile = profileNamed("alpha", "console grew\n");
  int signature = host.signatureRebuilds;
  stream->handleControllerChanged(profile);
  // While there is live text it is what the console shows. The change in the console text is noted
  // for later comparisons, and the host is asked once to check its signature.
  EXPECT_EQ(stream->queueLength(), 0u);
  EXPECT_EQ(stream->lastConsoleText(), "console grew\n");
  EXPECT_EQ(host.signatureRebuilds, signature + 1);
}

TEST_F(ConsoleStreamTest, ActivityReloadShowsTheRecentPreview) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
  profile = profileNamed("alpha", text);
  make(ConsoleVariant::activity);
  // With false the view's content is replaced without telling the host to rebuild.
  stream->reload(profile, false);
  EXPECT_EQ(host.rebuilds, 0);
  std::string shown = bufferText(stream->buffer());
  EXPECT_LE(shown.size(), 60000u);
  EXPECT_TRUE(text.ends_with(shown));
  // The character just before the shown part is a break, so the preview doesn't begin in the
  // middle of a line.
  EXPECT_EQ(text[text.size() - shown.size() - 1], '\n');  // from a line start

  make(ConsoleVariant::profile);
  stream->reload(profile);
  EXPECT_EQ(host.rebuilds, 1);
  // Whole, within the formatter's caps.
  shown = bufferText(stream->buffer());
  // The first 30000 and the last 90000 characters stay, with a note about the omitted middle
  // between them.
  EXPECT_TRUE(shown.starts_with(text.substr(0, 30000)));
  EXPECT_NE(shown.find(" characters omitted from UI; raw log is preserved] ..."), std::string::npos);
  EXPECT_TRUE(shown.ends_with(text.substr(text.size() - 90000)));
}

TEST(RecentPreviewTest, CutsAtALineStartOrAtTheLengthWithoutSplittingAPair) {
  const std::string grin = "\xF0\x9F\x98\x80";
  std::string whole(60000, 'a');
  // Exactly 60000 units are still within the limit and come back unchanged.
  EXPECT_EQ(ConsoleStream::_recentPreview(whole), whole);
  std::string noBreak = "b" + whole;
  // One unit too long and without a break to cut at, so just the leading "b" goes.
  EXPECT_EQ(ConsoleStream::_recentPreview(noBreak), whole);
  std::string broken = std::string(10, 'x') + "\n" + std::string(59995, 'y') + "\n" + "tail";
  // The text has 10 + 1 + 59995 + 1 + 4 = 60011 units, so the last 60000 begin with the first y.
  // The cut then moves on to behind the next break, which leaves "tail".
  EXPECT_EQ(ConsoleStream::_recentPreview(broken), "tail");
  // 60000 units from the end would start in the middle of the pair.
  std::string pair = grin + std::string(59999, 'c');
  // 2 + 59999 = 60001 units. The pair is left out altogether, so the result is one unit under the
  // limit instead of one over.
  EXPECT_EQ(ConsoleStream::_recentPreview(pair), std::string(59999, 'c'));
}

// ---- bounds ----

TEST_F(ConsoleStreamTest, QueueStaysBoundedUnderALogFarFasterThanTheDrain) {
  for (bool gate : {true, false}) {
    make(ConsoleVariant::activity);
    controller.activityActive = true;
    controller.primeAnswers.push_back({true, nullptr});
    controller.pollAnswers.push_back({std::string("start\n"), nullptr});
    stream->reload(profile);
    std::size_t most = 0;
    std::size_t mostUnits = 0;
    for (int poll = 0; poll < 40; ++poll) {
      // 8000 words every 250 ms, 320000 over the loop, far more than the ticks can take off in
      // that time.
      controller.pollAnswers.push_back({words(8000, "p" + std::to_string(poll) + "w") + "\n", nullptr});
      // In the second round the gate closes halfway, so later polls are skipped and their scripted
      // text is never asked for.
      if (poll == 20) controller.activityActive = gate;
      run(250);
      most = std::max(most, stream->queueLength());
      mostUnits = std::max(mostUnits, stream->queuedUnits());
    }
    EXPECT_LE(most, ConsoleStream::kQueueMaxSegments);
    EXPECT_LE(mostUnits, ConsoleStream::kQueueMaxUnits);
    run(3000);
    // What was shown is always the newest text in order.
    std::string shown = bufferText(stream->buffer());
    if (gate) {
      // The last poll's words show up within 3 s, so it isn't the newest text that is given up to
      // keep the bound.
      EXPECT_NE(shown.find("p39w"), std::string::npos);
    } else {
      EXPECT_EQ(shown.find("p21w"), std::string::npos);
    }
    EXPECT_LE(stream->buffer().totalCharacters(), ConsoleRenderBuffer::maxCharacters);
  }
}

TEST_F(ConsoleStreamTest, LargeTextIsTokenizedASliceAFrameAndAReloadDropsTheRest) {
  make(ConsoleVariant::profile);
  stream->reload(profile);
  std::string text;
  for (int i = 0; text.size() < 3 * ConsoleStream::kTokenizeBytesPerFrame; ++i) {
    text += "INFO 2025-01-02 03:04:05 line " + std::to_string(i) + " of the log\n";
  }
  // The number of segments for the whole text, against which the first slice is measured. The text
  // is at least three slices long, so one slice has to stay below half.
  const std::size_t whole = tokenizeConsoleLog(text).size();
  live(text);
  std::size_t first = stream->queueLength();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, whole / 2) << "one slice now";
  frames.frame();
  std::size_t second = stream->queueLength();
  EXPECT_GT(second, first) << "the next after the frame";
  // Without frames the wait for one moves it on as well.
  run(ConsoleStream::kFrameWaitMs, 0);
  // Ticks have been taking words off the queue meanwhile, so what is already shown is added, with
  // eight characters roughly standing for a word.
  EXPECT_GT(stream->queueLength() + stream->buffer().totalCharacters() / 8, second);
  // Every line arrives once, in order.
  run(20000);
  EXPECT_TRUE(bufferText(stream->buffer()).ends_with(text));
  EXPECT_FALSE(stream->streamTimerArmed());

  // The stream has seen the first copy, so just the second is new. It is again several slices
  // long, which leaves work for the reload to drop.
  live(text + text);
  EXPECT_TRUE(stream->streamTimerArmed());
  stream->reload(profile);
  EXPECT_FALSE(stream->streamTimerArmed());
  std::string shown = bufferText(stream->buffer());
  run(2000);
  EXPECT_EQ(bufferText(stream->buffer()), shown) << "nothing of the dropped text comes later";
}

TEST_F(ConsoleStreamTest, HugeDeltaReplacesTheViewAndIsNeverStreamed) {
  std::string huge;
  for (int i = 0; huge.size() <= 400001; ++i) huge += "huge line " + std::to_string(i) + "\n";
  for (auto variant : {ConsoleVariant::profile, ConsoleVariant::activity}) {
    // Native.
    make(variant);
    controller.primeAnswers.push_back({true, nullptr});
    controller.pollAnswers.push_back({std::string("first\n"), nullptr});
    controller.pollAnswers.push_back({huge, nullptr});
    stream->reload(profile);
    run(250);
    // Nothing is queued: the view takes the delta in one go, and what it shows is the end of the
    // delta.
    EXPECT_EQ(stream->queueLength(), 0u);
    std::string shown = bufferText(stream->buffer());
    EXPECT_TRUE(huge.ends_with(shown));
    if (variant == ConsoleVariant::activity) {
      EXPECT_LE(shown.size(), 60000u);
    }
    // Controller-fed.
    controller.liveConsoles.clear();
    make(variant);
    stream->reload(profile);
    // The same text by the other way in; the result must not depend on which source delivered it.
    live(huge);
    EXPECT_EQ(stream->queueLength(), 0u);
    EXPECT_TRUE(huge.ends_with(bufferText(stream->buffer())));
    controller.liveConsoles.clear();
  }
}

// ---- following ----

TEST_F(ConsoleStreamTest, FollowingComesFromTheDistanceToTheEnd) {
  for (auto variant : {ConsoleVariant::profile, ConsoleVariant::activity}) {
    make(variant);
    stream->reload(profile);
    // Lets the jump requested by the reload happen first, so that it isn't counted below.
    frames.frame();
    int jumps = host.jumps;
    int rebuilds = host.rebuilds;
    // The distance to the end is upper - page - value, here 56, which still counts as being at the
    // end. One pixel more, below, stops the following.
    stream->handleScroll(1000 - 300 - 56, 1000, 300);
    EXPECT_TRUE(stream->followTail());
    stream->handleScroll(1000 - 300 - 57, 1000, 300);
    EXPECT_FALSE(stream->followTail());
    // The profile console rebuilds once when following changes; the activity console doesn't.
    EXPECT_EQ(host.rebuilds - rebuilds, variant == ConsoleVariant::profile ? 1 : 0);
    live(words(3));
    run(1000);
    EXPECT_EQ(host.jumps, jumps) << "no scroll while not following";
    stream->handleScroll(700, 1000, 300);
    EXPECT_TRUE(stream->followTail());
    // Begins with the three words already shown, so three more are streamed, this time with jumps
    // to the end.
    live(words(6));
    run(1000);
    EXPECT_GT(host.jumps, jumps);
    controller.liveConsoles.clear();
  }
}

TEST_F(ConsoleStreamTest, ResumeFollowTailScrollsAfterTheNextFrame) {
  make(ConsoleVariant::profile);
  stream->reload(profile);
  frames.frame();
  // 700 from the end, so following stops and the resume below has something to change.
  stream->handleScroll(0, 1000, 300);
  int jumps = host.jumps;
  stream->resumeFollowTail();
  EXPECT_TRUE(stream->followTail());
  // Following is on again at once, but the jump itself waits for the frame.
  EXPECT_EQ(host.jumps, jumps);
  frames.frame();
  EXPECT_EQ(host.jumps, jumps + 1);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
