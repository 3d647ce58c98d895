/*
 * Feeds console text to the view through a chain of stages: the smoothing buffer, texts awaiting
 * tokenizing, the word queue and the render buffer. Controller notifications and native polls join
 * that chain in _queueSmoothText, while reloads and oversized deltas replace the buffer directly.
 * Timers and frame callbacks drive the later stages. Since a frame callback cannot be withdrawn,
 * stale work is recognized by a step counter, the tail generation or the lifetime, so code that
 * drops pending work has to bump the matching counter.
 */
#include "widgets/console_stream.h"

#include <algorithm>
#include <utility>

#include "core/text/text.h"

namespace harbright {

namespace {

// Counts line breaks plus one, so empty text is 1 line and "a\n" is 2.
std::size_t lineCount(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1; }

// UTF-16 units of a queued word.  Words come from the tokenizer, which
// decodes its input, so they are well-formed: a code point is one unit,
// two from a four-byte lead on.  (Counted twice per word, in and out.)
std::size_t wordUnits(const ConsoleLogSegment& segment) {
  std::size_t units = 0;
  for (char c : segment.text()) {
    auto byte = static_cast<unsigned char>(c);
    // Continuation bytes add nothing. The bytes C3 A9 give 1 unit, while F0 9F 98 80 gives 2, both
    // from its lead byte.
    units += (byte & 0xC0) != 0x80 ? 1 : 0;
    units += byte >= 0xF0 ? 1 : 0;
  }
  return units;
}

}  // namespace

ConsoleStream::ConsoleStream(ConsoleVariant variant, AppControllerView& controller, ConsoleHost& host,
                             FrameScheduler& frames, Clock& clock)
    : _variant(variant),
      _controller(controller),
      _host(host),
      _frames(frames),
      _clock(clock),
      _sliceWaitTimer(clock),
      _streamTimer(clock),
      _streamClock(clock.monotonicNow()),
      _smoothFlushTimer(clock),
      _nativeTailTimer(clock),
      _frameWaitTimer(clock) {}

ConsoleStream::~ConsoleStream() { dispose(); }

// Runs once; the destructor calls it again harmlessly. The lifetime ends here so that suspended
// coroutines and frame callbacks, which hold a plain pointer to this object, can tell not to use
// it.
void ConsoleStream::dispose() {
  if (_disposed) return;
  _disposed = true;
  _life.dispose();
  _nativeTailTimer.cancel();
  ++_nativeTailGeneration;
  _stopStreaming();
}

bool ConsoleStream::gateOpen() const {
  if (!_controller.windowVisible()) return false;
  return _variant == ConsoleVariant::activity ? _controller.activityPageActive() : _controller.profilesPageActive();
}

// Reads members, so a caller resuming after a suspension must test life.alive() itself before
// calling this. The generation test rejects a run that a newer tail has replaced.
bool ConsoleStream::_live(const Lifetime& life, std::uint64_t generation) const {
  return life.alive() && !_disposed && _host.mounted() && _nativeTailGeneration == generation;
}

// Milliseconds since construction, on the monotonic clock, so wall clock changes do not disturb
// the pacing.
std::int64_t ConsoleStream::_streamClockMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(_clock.monotonicNow() - _streamClock).count();
}

std::string ConsoleStream::_recentPreview(std::string_view text) {
  // A UTF-8 text has at least as many bytes as UTF-16 units, so a small byte size settles the
  // question without counting units.
  if (text.size() <= kRecentPreviewCharacters || text::utf16Length(text) <= kRecentPreviewCharacters) {
    return std::string(text);
  }
  // The suffix never starts inside a surrogate pair.
  std::size_t cut = text.size() - text::utf16Suffix(text, kRecentPreviewCharacters).size();
  // Skips the partial line at the cut. Without a later break the preview starts in mid-line.
  std::size_t brk = text.find('\n', cut);
  return std::string(text.substr(brk == std::string_view::npos ? cut : brk + 1));
}

std::string ConsoleStream::_shownText(std::string_view text) const {
  return _variant == ConsoleVariant::activity ? _recentPreview(text) : std::string(text);
}

// ---- reloads ----

void ConsoleStream::reload(const TunnelProfile& profile, bool notify) {
  if (_disposed) return;
  // Queued words of the earlier text must go first, or they would be appended after the new text.
  _stopStreaming();
  // Both last texts become the baseline from which handleControllerChanged works out its next
  // delta.
  _lastLiveText = _controller.profileLiveConsole(profile);
  _lastConsoleText = profile.consoleText();
  std::string text = !profile.consoleText().empty() ? profile.consoleText() : _controller.profileConsole(profile);
  _renderBuffer.replace(formatConsoleLog(_shownText(text)));
  _followTail = true;
  // The profile console rebuilds whatever notify says.
  bool rebuild = _variant == ConsoleVariant::activity ? notify : true;
  if (rebuild && _host.mounted()) _host.rebuild();
  _scheduleScrollToTail();
  _startNativeTail(profile);
}

void ConsoleStream::clearView(const TunnelProfile& profile) {
  if (_disposed) return;
  _stopStreaming();
  _renderBuffer.clear();
  // Taking the present texts as the baseline keeps the cleared output from coming back as a delta.
  _lastLiveText = _controller.profileLiveConsole(profile);
  _lastConsoleText = profile.consoleText();
  _followTail = true;
  if (_host.mounted()) _host.rebuild();
}

void ConsoleStream::resumeFollowTail() {
  if (_disposed || _followTail) return;
  _followTail = true;
  if (_host.mounted()) _host.rebuild();
  _scheduleScrollToTail();
}

// With the active flag off, handleControllerChanged streams controller text again. A poll still in
// flight finds a different generation and drops its result.
void ConsoleStream::abandonNativeTail() {
  _nativeTailTimer.cancel();
  _nativeTailActive = false;
  _nativeTailAwaitingFirst = false;
  ++_nativeTailGeneration;
}

void ConsoleStream::reset() {
  _stopStreaming();
  _renderBuffer.clear();
  // With empty baselines, the whole of the next text counts as new.
  _lastLiveText.clear();
  _lastConsoleText.clear();
}

void ConsoleStream::_replaceWithDelta(const std::string& text, const std::optional<TunnelProfile>& profile) {
  // The replacement stands in for what was waiting, so the pending stages are emptied before the
  // buffer changes.
  _stopStreaming();
  if (_variant == ConsoleVariant::activity && profile) {
    _lastLiveText = _controller.profileLiveConsole(*profile);
    _lastConsoleText = profile->consoleText();
  }
  _renderBuffer.replace(formatConsoleLog(_shownText(text)));
  if (_host.mounted()) _host.rebuild();
  _scheduleScrollToTail();
}

// ---- controller-fed text ----

void ConsoleStream::handleControllerChanged(const TunnelProfile& profile) {
  if (_disposed || !_host.mounted()) return;
  std::string live = _controller.profileLiveConsole(profile);
  const std::string& console = profile.consoleText();
  // While the native tail feeds the view, controller text is recorded but not queued, which would
  // show output twice. Keeping the baselines current lets deltas resume from here.
  if (_nativeTailActive) {
    _lastLiveText = std::move(live);
    _lastConsoleText = console;
    _host.rebuildOnSignature();
    return;
  }
  std::string delta;
  if (live == _lastLiveText) {
    // The stored console text is a fallback, compared for new output only while the live text is
    // empty.
    if (!live.empty() || console == _lastConsoleText) {
      _lastConsoleText = console;
      _host.rebuildOnSignature();
      return;
    }
    delta = rollingConsoleDelta(_lastConsoleText, console);
    _lastConsoleText = console;
    // A large jump reloads the profile console instead of animating it. As lineCount adds one, 36
    // line breaks make 37 lines and already pass the limit of 36.
    if (_variant == ConsoleVariant::profile &&
        (text::utf16Length(delta) > kReloadDeltaCharacters || lineCount(delta) > kReloadDeltaLines)) {
      reload(profile);
      return;
    }
  } else {
    _lastConsoleText = console;
    // Live text normally grows at its end: "ab" followed by "abcd" gives the delta "cd". If the
    // old text is no longer a prefix, no such delta exists and the view is replaced.
    if (!live.starts_with(_lastLiveText)) {
      // Reset or rolled over.
      if (_variant == ConsoleVariant::profile) {
        reload(profile);
        return;
      }
      _stopStreaming();
      _lastLiveText = std::move(live);
      _renderBuffer.replace(formatConsoleLog(_controller.profileConsole(profile)));
      _host.rebuild();
      _scheduleScrollToTail();
      return;
    }
    delta = live.substr(_lastLiveText.size());
    _lastLiveText = std::move(live);
  }
  if (delta.empty()) {
    _host.rebuildOnSignature();
  } else if (delta.size() > ConsoleRenderBuffer::maxCharacters &&
             text::utf16Length(delta) > ConsoleRenderBuffer::maxCharacters) {
    // More than the view can hold: never tokenized and animated.
    _replaceWithDelta(delta, std::nullopt);
  } else {
    _queueSmoothText(delta);
  }
}

// ---- native tail ----

void ConsoleStream::_startNativeTail(const TunnelProfile& profile) {
  _nativeTailTimer.cancel();
  _nativeTailActive = false;
  _nativeTailAwaitingFirst = false;
  // An older poll may still be in flight and will leave this flag alone, so it is cleared here to
  // let the new run poll.
  _nativeTailPolling = false;
  std::uint64_t generation = ++_nativeTailGeneration;
  spawn(_runNativeTail(this, _life.lifetime(), generation, profile));
}

// Primes the tail, polls once, then arms the periodic timer. Lifetime and profile are taken by
// value because the coroutine's frame must hold them across suspensions, when the caller's objects
// may be gone.
Task<void> ConsoleStream::_runNativeTail(ConsoleStream* self, Lifetime life, std::uint64_t generation,
                                         TunnelProfile profile) {
  Task<bool> priming = self->_controller.primeProfileDetailedTail(profile);
  Settled<bool> primed = co_await settle(priming);
  // The console may be gone by now: its lifetime is read before it.
  if (!life.alive() || !self->_live(life, generation)) co_return;
  // A failure is as if no log was found: controller-fed text goes on.
  self->_nativeTailActive = primed.ok() && primed.value.value_or(false);
  if (!self->_nativeTailActive) co_return;
  self->_nativeTailAwaitingFirst = true;
  // Awaited before the timer is armed, so the periodic polls begin after the first one has
  // finished.
  Task<void> first = _pollNativeTail(self, life, generation);
  co_await first;
  if (!life.alive() || !self->_live(life, generation)) co_return;
  self->_nativeTailTimer.startPeriodic(kNativePollMs,
                                       [self, life, generation] { spawn(_pollNativeTail(self, life, generation)); });
}

// One poll runs at a time within a generation: a timer tick that finds a slow poll still running
// returns at once. With the gate closed nothing is requested.
Task<void> ConsoleStream::_pollNativeTail(ConsoleStream* self, Lifetime life, std::uint64_t generation) {
  if (!self->_live(life, generation) || self->_nativeTailPolling || !self->gateOpen()) co_return;
  std::optional<TunnelProfile> profile = self->_host.currentProfile();
  if (!profile) co_return;
  self->_nativeTailPolling = true;
  Task<std::string> polling = self->_controller.pollProfileDetailedTail(*profile);
  Settled<std::string> polled = co_await settle(polling);
  // A newer generation has reset the flag for its own polls already.
  if (!life.alive() || self->_nativeTailGeneration != generation) co_return;
  // Cleared before the result is judged, so a failed or empty poll does not block the next one.
  self->_nativeTailPolling = false;
  if (!self->_live(life, generation) || !polled.ok() || polled.value->empty()) co_return;
  const std::string& text = *polled.value;
  // An empty poll leaves this flag set, so the first text that arrives, even from a later poll,
  // replaces the controller-fed view.
  if (self->_nativeTailAwaitingFirst) {
    self->_nativeTailAwaitingFirst = false;
    self->_replaceWithDelta(text, profile);
  } else if (text.size() > ConsoleRenderBuffer::maxCharacters &&
             text::utf16Length(text) > ConsoleRenderBuffer::maxCharacters) {
    self->_replaceWithDelta(text, profile);
  } else {
    self->_queueSmoothText(text);
  }
}

// ---- pacing ----

void ConsoleStream::_queueSmoothText(std::string_view text) {
  // Each arrival restarts the wait, so a held-back partial word is released 40 ms after the last
  // text: arrivals at 0 and 30 ms flush at 70 ms.
  _smoothFlushTimer.cancel();
  std::string released = _smoothBuffer.add(text);
  if (!released.empty()) _tokenizeLater(std::move(released));
  _smoothFlushTimer.start(kSmoothFlushMs, [this] {
    if (!_host.mounted()) return;
    std::string rest = _smoothBuffer.flush();
    if (!rest.empty()) _tokenizeLater(std::move(rest));
    _ensureStreaming();
  });
  _ensureStreaming();
}

void ConsoleStream::_tokenizeLater(std::string text) {
  // If texts are already waiting, a slice is scheduled and will reach this one in order. Starting
  // another here would break the one-slice-per-frame limit.
  bool idle = _untokenized.empty();
  _untokenized.push_back(std::move(text));
  if (idle) _tokenizeSlice();
}

void ConsoleStream::_tokenizeSlice() {
  if (_untokenized.empty()) return;
  std::string& next = _untokenized.front();
  // A text the formatter would cap (head and tail around an omission line)
  // goes whole; any other is cut after a line break, where the formatter
  // starts afresh anyway.
  std::size_t cut = next.size();
  if (next.size() > kTokenizeBytesPerFrame && next.size() <= kConsoleShownCharacters) {
    // The search ends at byte 8191. A break at index 8000 gives a cut of 8001, keeping the break
    // in this slice. With none in range, the first later break is used, and with none at all the
    // text goes whole.
    std::size_t brk = next.rfind('\n', kTokenizeBytesPerFrame - 1);
    if (brk == std::string::npos) brk = next.find('\n', kTokenizeBytesPerFrame);
    if (brk != std::string::npos) cut = brk + 1;
  }
  ConsoleLogSegments segments;
  if (cut == next.size()) {
    // next refers to the front element, so it must be read before pop_front destroys it.
    segments = tokenizeConsoleLog(next);
    _untokenized.pop_front();
  } else {
    segments = tokenizeConsoleLog(std::string_view(next).substr(0, cut));
    next.erase(0, cut);
  }
  if (!_untokenized.empty()) {
    _afterFrameOrWait(_sliceStep, _sliceWaitTimer, &ConsoleStream::_tokenizeSlice);
  } else {
    // Nothing is left to slice, so the frame callback or wait that lost the race is made void.
    ++_sliceStep;
    _sliceWaitTimer.cancel();
  }
  _enqueueStreamWords(std::move(segments));
  _ensureStreaming();
}

void ConsoleStream::_enqueueStreamWords(ConsoleLogSegments segments) {
  if (segments.empty()) return;
  // Taken before the words are pushed, since afterwards the queue would not look idle.
  bool wasIdle = _streamQueue.empty() && !_streamTimer.pending();
  for (auto& segment : segments) {
    _queuedUnits += wordUnits(segment);
    _streamQueue.push_back(std::move(segment));
  }
  if (wasIdle && _host.mounted()) _host.rebuild();  // the status turns to streaming
  _boundQueue();
}

// Drains to half the limits, not just below them, so that the next few words do not trigger it
// again. At 16001 segments it moves at least 8001 and leaves at most 8000; the unit total must
// fall to 200000 as well.
void ConsoleStream::_boundQueue() {
  if (_streamQueue.size() <= kQueueMaxSegments && _queuedUnits <= kQueueMaxUnits) return;
  ConsoleLogSegments batch;
  // The queue can be over its unit limit with few segments. The min keeps the unsigned subtraction
  // from wrapping: 5000 segments reserve 0.
  batch.reserve(_streamQueue.size() - std::min(_streamQueue.size(), kQueueDrainedSegments));
  while (!_streamQueue.empty() && (_streamQueue.size() > kQueueDrainedSegments || _queuedUnits > kQueueDrainedUnits)) {
    // Units are measured before the move, which may leave the segment without its text. The total
    // must mirror the queue exactly.
    _queuedUnits -= wordUnits(_streamQueue.front());
    batch.push_back(std::move(_streamQueue.front()));
    _streamQueue.pop_front();
  }
  // With the gate closed a tick would drop these words too.
  if (!gateOpen() || !_host.mounted()) return;
  _renderBuffer.appendSegments(batch);
  _host.rebuild();
  _scheduleScrollToTail();
}

void ConsoleStream::_ensureStreaming() {
  if (_streamQueue.empty() || _streamTimer.pending() || _disposed || !_host.mounted()) return;
  const ConsoleStreamPacing& pacing = tier();
  std::int64_t now = _streamClockMs();
  if (!_nextStreamAtMs) _nextStreamAtMs = now + pacing.intervalMs();
  // An overdue deadline gives no negative wait: at 1000 ms, a deadline of 1060 waits 60 and one of
  // 940 waits 0.
  std::int64_t wait = std::max<std::int64_t>(0, *_nextStreamAtMs - now);
  _streamTimer.start(static_cast<uint32_t>(wait), [this] { _streamTickHandler(); });
}

void ConsoleStream::_streamTickHandler() {
  // Words are discarded while the console is out of sight, so the queue does not pile up and play
  // back later.
  if (!_host.mounted() || !gateOpen()) {
    _streamQueue.clear();
    _queuedUnits = 0;
    _nextStreamAtMs.reset();
    return;
  }
  if (_streamQueue.empty()) {
    _nextStreamAtMs.reset();
    return;
  }
  std::size_t take = std::min<std::size_t>(_streamQueue.size(), static_cast<std::size_t>(tier().batchSize()));
  ConsoleLogSegments batch;
  batch.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    _queuedUnits -= wordUnits(_streamQueue.front());
    batch.push_back(std::move(_streamQueue.front()));
    _streamQueue.pop_front();
  }
  _renderBuffer.appendSegments(batch);
  _host.rebuild();
  _scheduleScrollToTail();
  // Counts from the planned time, not the actual one, so small delays do not add up: with an
  // interval of 40, a tick due at 1000 but run at 1012 sets the next for 1040. tier() is read
  // again because the queue is now shorter.
  std::int64_t base = _nextStreamAtMs.value_or(_streamClockMs());
  _nextStreamAtMs = base + tier().intervalMs();

  // The next tick is armed after the frame that shows this batch, or after
  // a short wait when no frame comes (a covered or unmapped window).
  _afterFrameOrWait(_frameStep, _frameWaitTimer, &ConsoleStream::_afterFrame);
}

// step must be a member of this object, as both callbacks keep a reference to it. The function
// passed as then has to bump step when it runs, or the slower of frame and timer would run it a
// second time.
void ConsoleStream::_afterFrameOrWait(std::uint64_t& step, Timer& wait, void (ConsoleStream::*then)()) {
  const std::uint64_t current = ++step;
  Lifetime life = _life.lifetime();
  _frames.afterNextFrame([this, life, &step, current, then] {
    if (life.alive() && current == step) (this->*then)();
  });
  // The timer is ours and ends with us; the frame callback may outlive us.
  wait.start(kFrameWaitMs, [this, &step, current, then] {
    if (current == step) (this->*then)();
  });
}

void ConsoleStream::_afterFrame() {
  ++_frameStep;
  _frameWaitTimer.cancel();
  if (_disposed || !_host.mounted()) return;
  if (_streamQueue.empty()) {
    _nextStreamAtMs.reset();
  } else if (_nextStreamAtMs) {
    std::int64_t now = _streamClockMs();
    // With an interval of 40 at 1000 ms, a deadline of 900 is moved to 1000, while 930 is kept and
    // made up for.
    if (*_nextStreamAtMs < now - 2 * tier().intervalMs()) _nextStreamAtMs = now;  // catch up, no burst
  }
  _ensureStreaming();
}

// Empties the stages before the render buffer and leaves the native tail, the shown text and the
// following flag alone. The two step bumps void frame callbacks that cancelling the timers cannot
// reach.
void ConsoleStream::_stopStreaming() {
  _streamTimer.cancel();
  _smoothFlushTimer.cancel();
  _frameWaitTimer.cancel();
  ++_frameStep;
  _nextStreamAtMs.reset();
  _smoothBuffer.clear();
  _untokenized.clear();
  _sliceWaitTimer.cancel();
  ++_sliceStep;
  _streamQueue.clear();
  _queuedUnits = 0;
}

// ---- following the tail ----

void ConsoleStream::_scheduleScrollToTail() {
  // Several requests before the next frame collapse into one jump.
  if (!_followTail || _disposed || !_host.mounted() || _scrollPending) return;
  _scrollPending = true;
  Lifetime life = _life.lifetime();
  _frames.afterNextFrame([this, life] {
    if (!life.alive()) return;
    // Cleared before the conditions are tested, so a skipped jump does not block later ones.
    // Following is tested again because the user may have scrolled away meanwhile.
    _scrollPending = false;
    if (_host.mounted() && _followTail) _host.jumpToEnd();
  });
}

void ConsoleStream::handleScroll(double value, double upper, double pageSize) {
  if (_disposed) return;
  // With upper 1000 and page 300 the end is 700: a value of 644 is 56 px away and still follows,
  // 643 does not. Content shorter than the page gives 0.
  double largest = std::max(0.0, upper - pageSize);
  bool following = largest - value <= kFollowDistancePx;
  if (following == _followTail) return;
  _followTail = following;
  // The profile console shows or hides its "Follow live" control.
  if (_variant == ConsoleVariant::profile && _host.mounted()) _host.rebuild();
}

}  // namespace harbright
