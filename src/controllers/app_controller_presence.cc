// Presence notices: each refresh compares every observed profile's presence
// with the last one seen for its file and announces a change, at most once
// per profile in kPresenceNoticeGap.  Notices go through one queue, shown one
// after the other, so a slow notification service never holds a refresh for
// long.

#include <glib.h>

#include "controllers/app_controller.h"
#include "core/async/timeout.h"
#include "core/text/text.h"

namespace harbright {

namespace {

constexpr const char kPresenceLogDomain[] = "Harbright";

// Decodes one UTF-8 sequence at i (the text is valid UTF-8) and gives its
// length; cp receives the code point.
std::size_t sequenceAt(const std::string& text, std::size_t i, uint32_t& cp) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - i);
  cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return length;
}

bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

PresenceNotice presenceNotice(TunnelPresenceState previous, TunnelPresenceState next, const std::string& name) {
  const std::string separator = " \xC2\xB7 ";
  if (next == TunnelPresenceState::connected && previous == TunnelPresenceState::aiActive) {
    return {name + separator + "Stand by", NotificationKind::standby};
  }
  NotificationKind kind = NotificationKind::info;
  switch (next) {
    case TunnelPresenceState::checking:
      kind = NotificationKind::info;
      break;
    case TunnelPresenceState::ready:
      kind = NotificationKind::ready;
      break;
    case TunnelPresenceState::connected:
      kind = NotificationKind::connected;
      break;
    case TunnelPresenceState::aiActive:
      kind = NotificationKind::aiActive;
      break;
    case TunnelPresenceState::starting:
    case TunnelPresenceState::reconnecting:
    case TunnelPresenceState::attention:
      kind = NotificationKind::warning;
      break;
    case TunnelPresenceState::offline:
      kind = NotificationKind::error;
      break;
  }
  return {name + separator + tunnelPresenceLabel(next), kind};
}

std::string presenceNoticeBody(const TunnelProfile& profile) {
  std::string detail = text::decodeLenient(profile.presenceDetail());
  std::string body;
  body.reserve(detail.size());
  for (std::size_t i = 0; i < detail.size();) {
    uint32_t cp = 0;
    std::size_t length = sequenceAt(detail, i, cp);
    if (cp != '\n' && cp != '\r' && isControl(cp)) {
      body.push_back(' ');
    } else {
      body.append(detail, i, length);
    }
    i += length;
  }
  if (text::utf16Length(body) <= kPresenceBodyUnits) return body;
  return text::utf16Prefix(body, kPresenceBodyUnits) + "\xE2\x80\xA6";
}

Task<void> AppController::_handlePresenceTransitions(std::vector<TunnelProfile> profiles) {
  std::vector<Task<void>> shown;
  for (const auto& profile : profiles) {
    TunnelPresenceState next = profile.presenceState();
    const std::string& key = profile.fileKey();
    auto [last, firstSighting] = _lastPresence.try_emplace(key, next);
    if (firstSighting) continue;
    TunnelPresenceState previous = last->second;
    last->second = next;
    if (next == previous) continue;
    // Monotonic, so a wall clock set back never silences a profile.
    auto now = _clock.monotonicNow();
    auto noticed = _lastPresenceNoticeAt.find(key);
    if (noticed != _lastPresenceNoticeAt.end() && now - noticed->second < kPresenceNoticeGap) continue;
    _lastPresenceNoticeAt.insert_or_assign(key, now);
    PresenceNotice notice = presenceNotice(previous, next, profile.name());
    Completion<void> done;
    shown.push_back(done.task());
    _noticeQueue.push_back(QueuedNotice{std::move(notice.title), presenceNoticeBody(profile), notice.kind, done});
  }
  if (shown.empty()) co_return;
  if (!_showingNotices) spawn(_showQueuedNotices());
  // Whatever is still queued after the wait is shown later, in order.
  Task<void> all = whenAll(std::move(shown));
  co_await settle(withTimeout(all, kPresenceWaitMs, _clock));
}

Task<void> AppController::_showQueuedNotices() {
  _showingNotices = true;
  Lifetime life = _life.lifetime();
  // The notice shown stays at the front until it is done, so that shutdown
  // releases its waiter as well.
  while (!_noticeQueue.empty() && !_shutDown) {
    const QueuedNotice& next = _noticeQueue.front();
    auto result = co_await settle(
        _guarded([&] { return _lifecycle.showNotification(next.title, next.body, next.kind); }));
    if (!life.alive()) co_return;
    if (_shutDown) break;
    Completion<void> shown = _noticeQueue.front().shown;
    _noticeQueue.pop_front();
    if (!result.ok() && !isCancellation(result.error)) {
      g_log(kPresenceLogDomain, G_LOG_LEVEL_DEBUG, "A presence notice could not be shown: %s",
            result.errorText().c_str());
    }
    shown.complete();
  }
  _showingNotices = false;
}

void AppController::_dropQueuedNotices() {
  auto dropped = std::move(_noticeQueue);
  _noticeQueue.clear();
  for (auto& notice : dropped) notice.shown.complete();
}

}  // namespace harbright
