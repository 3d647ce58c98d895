/*
 * Implements real time over GLib timeouts and hand-driven time over an ordered map of due timers.
 * In both, a callback's return value decides whether it repeats, and a callback may cancel its own
 * timer while running. The virtual clock moves its monotonic and wall times by equal steps and
 * drains the main context around each firing.
 */
#include "core/async/clock.h"

#include <glib.h>

#include <unordered_set>

namespace harbright {

namespace {

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }

  TimerId schedule(uint32_t ms, std::function<bool()> fn) override {
    auto* data = new Data{this, 0, std::move(fn)};
    guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &SystemClock::fire, data, &SystemClock::release);
    data->id = id;
    _active.insert(id);
    return id;
  }

  void cancel(TimerId id) override {
    // Only ids still live here are removed: GLib warns on a stale one.
    if (id != 0 && _active.count(static_cast<guint>(id))) g_source_remove(static_cast<guint>(id));
  }

 private:
  struct Data {
    SystemClock* clock;
    guint id;
    std::function<bool()> fn;
  };
  static gboolean fire(gpointer data) {
    // GLib holds the callback data for the whole dispatch, so fn may cancel
    // its own timer.
    return static_cast<Data*>(data)->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  // GLib calls this when the source goes, whether through cancel or a callback returning false, so
  // _active always loses the id and the data is freed once.
  static void release(gpointer data) {
    auto* d = static_cast<Data*>(data);
    d->clock->_active.erase(d->id);
    delete d;
  }

  std::unordered_set<guint> _active;
};

}  // namespace

Clock& systemClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: timers may outlive statics
  return *clock;
}

VirtualClock::VirtualClock()
    : _monotonic(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      _wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1767261600)) {}

Clock::TimerId VirtualClock::schedule(uint32_t ms, std::function<bool()> fn) {
  TimerId id = _nextId++;
  _entries.emplace(std::make_pair(_monotonic + std::chrono::milliseconds(ms), id),
                   Entry{id, ms, std::make_shared<std::function<bool()>>(std::move(fn))});
  return id;
}

void VirtualClock::cancel(TimerId id) {
  if (id == 0) return;
  // A firing entry has already left the map, so the search below cannot find it; the flag stops
  // advance from putting it back.
  if (id == _firing) _firingCancelled = true;
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (it->second.id == id) {
      _entries.erase(it);
      return;
    }
  }
}

// Steps from one due time to the next instead of jumping. With a repeating 10 ms timer,
// advance(25) fires it at 10 and 20, leaves it due at 30 and ends at 25.
void VirtualClock::advance(Duration by) {
  auto target = _monotonic + by;
  drainMainContext();
  while (!_entries.empty()) {
    auto it = _entries.begin();
    auto due = it->first.first;
    if (due > target) break;
    // Copied and removed before the call, so the callback can schedule or cancel timers without
    // invalidating anything in use here.
    Entry entry = it->second;
    _entries.erase(it);
    _wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(due - _monotonic);
    _monotonic = due;
    _firing = entry.id;
    _firingCancelled = false;
    auto fn = entry.fn;
    bool again = (*fn)();
    if (again && !_firingCancelled) {
      // The next due time counts from this one, not from the target, so a long advance fires each
      // interval in turn.
      _entries.emplace(std::make_pair(due + std::chrono::milliseconds(entry.interval), entry.id), entry);
    }
    _firing = 0;
    drainMainContext();
  }
  _wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(target - _monotonic);
  _monotonic = target;
  drainMainContext();
}

void drainMainContext() {
  // The cap ends the loop even if sources keep adding new ones.
  for (int i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace harbright
