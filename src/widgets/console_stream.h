#pragma once

// The streaming machine of a live console, shared by the Profiles page's
// process console and the Activity page's console.  It takes a profile's
// console text from the controller (or, once a Serena native log of the
// profile's project can be followed, from the native tail), holds it back to
// whole words, queues the words and moves them into its ConsoleRenderBuffer a
// batch at a time at the pace of consoleStreamPacingFor.  The two consoles
// differ only where ConsoleVariant says.
//
// How a page uses it:
//   - It implements ConsoleHost (mounted, rebuild, rebuild on signature,
//     jump to the end, the profile being followed) and owns one ConsoleStream
//     beside a ConsoleLogView of stream.buffer(); the view's scroll reports go
//     to handleScroll, its frame scheduler is the one the stream is given.
//   - It subscribes to the controller itself and, on each notification, calls
//     handleControllerChanged with the profile it follows (the Activity page
//     after its own steps that choose the profile); it calls reload when the
//     console is started or shows another profile, clearView for its clear
//     button and resumeFollowTail for "Follow live".
//   - Its status texts read queueLength(), tier() and followTail(); rebuild()
//     is the moment to refresh them and the view.
//   - Before it goes (or before another page's console primes the same
//     tail) it calls dispose(): nothing of the stream runs afterwards.
//
// Sound behaviour beyond the plain pacing: the queue is bounded (16000
// segments, 400000 UTF-16 units; past either, one batch drains it to half at
// once); a delta longer than the buffer holds replaces the view instead of
// being streamed; a tick whose frame never comes runs 250 ms later anyway.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "controllers/app_controller_view.h"
#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/async/timer.h"
#include "models/tunnel_profile.h"
#include "utils/console_log_formatter.h"
#include "utils/console_stream_pacing.h"
#include "widgets/frame_scheduler.h"

namespace harbright {

enum class ConsoleVariant { activity, profile };

// What a stream needs of the console around it.
class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;
  // Part of the window; a console that is not ignores late results.
  virtual bool mounted() const = 0;
  // The buffer, the queue or the following flag changed: show them.
  virtual void rebuild() = 0;
  // Rebuild only when the page's own summary changed (the Activity page);
  // the profile console does nothing.
  virtual void rebuildOnSignature() = 0;
  // Scroll, without animation, to the largest offset (nothing when the view
  // is not attached to its list).
  virtual void jumpToEnd() = 0;
  // The profile a native poll reads now: the Activity page's selected
  // profile of its list, the snapshot's version of the panel's profile.
  virtual std::optional<TunnelProfile> currentProfile() const = 0;
};

class ConsoleStream {
 public:
  static constexpr int kSmoothFlushMs = 40;
  static constexpr int kNativePollMs = 250;
  static constexpr int kFrameWaitMs = 250;
  static constexpr double kFollowDistancePx = 56;
  static constexpr std::size_t kRecentPreviewCharacters = 60000;
  static constexpr std::size_t kReloadDeltaCharacters = 6000;
  static constexpr std::size_t kReloadDeltaLines = 36;
  static constexpr std::size_t kQueueMaxSegments = 16000;
  static constexpr std::size_t kQueueMaxUnits = 400000;
  static constexpr std::size_t kQueueDrainedSegments = 8000;
  static constexpr std::size_t kQueueDrainedUnits = 200000;
  // Released text is tokenized at most this much a frame, cut at a line
  // break: a poll's 64 KiB in one go held up a whole frame.
  static constexpr std::size_t kTokenizeBytesPerFrame = 8 * 1024;

  ConsoleStream(ConsoleVariant variant, AppControllerView& controller, ConsoleHost& host, FrameScheduler& frames,
                Clock& clock);
  ~ConsoleStream();
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  ConsoleVariant variant() const { return _variant; }
  // Inner spacing of the console view on every side: 16 px on the Activity
  // page, 14 px in the profile console.
  int inset() const { return _variant == ConsoleVariant::activity ? 16 : 14; }

  ConsoleRenderBuffer& buffer() { return _renderBuffer; }
  const ConsoleRenderBuffer& buffer() const { return _renderBuffer; }
  std::size_t queueLength() const { return _streamQueue.size(); }
  std::size_t queuedUnits() const { return _queuedUnits; }
  const ConsoleStreamPacing& tier() const { return consoleStreamPacingFor(_streamQueue.size()); }
  bool followTail() const { return _followTail; }
  // A tick is armed, or released text waits to be tokenized.
  bool streamTimerArmed() const { return _streamTimer.pending() || !_untokenized.empty(); }
  bool nativeTailActive() const { return _nativeTailActive; }
  bool nativeTailTimerArmed() const { return _nativeTailTimer.pending(); }
  std::uint64_t nativeTailGeneration() const { return _nativeTailGeneration; }
  const std::string& lastLiveText() const { return _lastLiveText; }
  const std::string& lastConsoleText() const { return _lastConsoleText; }
  // Open while the window is shown and the console's page is the one shown.
  bool gateOpen() const;

  // The reload (_selectProfile on the Activity page, _bootstrap in the
  // profile console): the profile's text replaces the view and the native
  // tail starts again.  `notify` false skips the rebuild (the Activity page's
  // first load, while it is still being built).
  void reload(const TunnelProfile& profile, bool notify = true);
  // The streaming steps of a controller notification for the followed
  // profile.  May reload (the profile console's rules).
  void handleControllerChanged(const TunnelProfile& profile);
  // Empties the view; the native tail goes on into the emptied view.
  void clearView(const TunnelProfile& profile);
  // "Follow live".
  void resumeFollowTail();
  // The view's vertical scroll position changed (never its content size).
  void handleScroll(double value, double upper, double pageSize);
  // The Activity page's steps for an empty profile list: the native tail is
  // abandoned; reset() stops streaming and empties the buffer and both last
  // texts (the page rebuilds).
  void abandonNativeTail();
  void reset();
  // Stops timers and polls for good; later results touch nothing.
  void dispose();

  // The Activity page's cut of a long text: its last 60000 characters or
  // fewer, from a line start.
  static std::string _recentPreview(std::string_view text);

  // The machine's steps, under their own names.
  void _startNativeTail(const TunnelProfile& profile);
  void _queueSmoothText(std::string_view text);
  void _enqueueStreamWords(ConsoleLogSegments segments);
  void _ensureStreaming();
  void _streamTickHandler();
  void _stopStreaming();
  void _scheduleScrollToTail();

 private:
  static Task<void> _runNativeTail(ConsoleStream* self, Lifetime life, std::uint64_t generation, TunnelProfile profile);
  static Task<void> _pollNativeTail(ConsoleStream* self, Lifetime life, std::uint64_t generation);

  bool _live(const Lifetime& life, std::uint64_t generation) const;
  std::int64_t _streamClockMs() const;
  // A delta replaces the view (the first native delta, or one too long to stream).
  void _replaceWithDelta(const std::string& text, const std::optional<TunnelProfile>& profile);
  std::string _shownText(std::string_view text) const;
  void _afterFrame();
  void _boundQueue();
  // then() after the next frame, or kFrameWaitMs later when no frame comes;
  // a newer call or a bump of step drops both.
  void _afterFrameOrWait(std::uint64_t& step, Timer& wait, void (ConsoleStream::*then)());
  void _tokenizeLater(std::string text);
  void _tokenizeSlice();

  ConsoleVariant _variant;
  AppControllerView& _controller;
  ConsoleHost& _host;
  FrameScheduler& _frames;
  Clock& _clock;
  LifeToken _life;
  bool _disposed = false;

  std::deque<ConsoleLogSegment> _streamQueue;
  std::size_t _queuedUnits = 0;
  ConsoleRenderBuffer _renderBuffer;
  SmoothConsoleBuffer _smoothBuffer;
  // Released texts not tokenized yet, each tokenized on its own as before;
  // the next slice goes after the next frame (or the wait for it).
  std::deque<std::string> _untokenized;
  Timer _sliceWaitTimer;
  std::uint64_t _sliceStep = 0;
  Timer _streamTimer;
  std::chrono::steady_clock::time_point _streamClock;
  std::optional<std::int64_t> _nextStreamAtMs;
  Timer _smoothFlushTimer;
  Timer _nativeTailTimer;
  // The after-frame step of the last tick: the frame or the wait for it,
  // whichever comes first, runs it.
  Timer _frameWaitTimer;
  std::uint64_t _frameStep = 0;
  bool _scrollPending = false;
  std::string _lastLiveText;
  std::string _lastConsoleText;
  bool _followTail = true;
  bool _nativeTailActive = false;
  bool _nativeTailAwaitingFirst = false;
  bool _nativeTailPolling = false;
  std::uint64_t _nativeTailGeneration = 0;
};

}  // namespace harbright
