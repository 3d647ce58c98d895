/*
 * Carries values from emit to registered listeners by way of a queue and one GLib idle source on
 * the default main context. Queue, listener list and source id live in a shared Core; the source
 * and the Subscriptions hold it weakly, so either may outlive the stream. Nothing is locked, so
 * all calls belong on the main loop's thread.
 */
#pragma once

// In-process event streams with several listeners.  Events are delivered in a
// later loop turn, in the order they were emitted; the listener list is copied
// before calling, and a listener dropped meanwhile is not called.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <glib.h>

namespace harbright {

// Drops its listener when destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
  // A moved-from std::function has an unspecified value, so it is emptied by hand; otherwise both
  // objects might cancel.
  Subscription(Subscription&& other) noexcept : _cancel(std::move(other._cancel)) { other._cancel = nullptr; }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      _cancel = std::move(other._cancel);
      other._cancel = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (_cancel) {
      // Emptied before the call, so a nested or second cancel() does nothing.
      auto fn = std::move(_cancel);
      _cancel = nullptr;
      fn();
    }
  }
  bool active() const { return static_cast<bool>(_cancel); }

 private:
  std::function<void()> _cancel;
};

template <typename T>
class EventStream {
 public:
  using Listener = std::function<void(const T&)>;

  EventStream() : _core(std::make_shared<Core>()) {}
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    // Removing the source also runs its destroy notify, which frees the holder made in emit.
    if (_core->idleId) g_source_remove(_core->idleId);
    _core->idleId = 0;
    _core->queue.clear();
    _core->listeners.clear();
  }

  [[nodiscard]] Subscription listen(Listener listener) {
    auto entry = std::make_shared<Entry>(Entry{std::move(listener), true});
    _core->listeners.push_back(entry);
    std::weak_ptr<Core> weakCore = _core;
    std::weak_ptr<Entry> weakEntry = entry;
    return Subscription([weakCore, weakEntry] {
      auto entry = weakEntry.lock();
      // A delivery under way walks a copy of the list, so erasing alone would not stop it; the
      // flag does.
      if (entry) entry->active = false;
      auto core = weakCore.lock();
      if (!core || !entry) return;
      std::erase(core->listeners, entry);
    });
  }

  void emit(T event) {
    _core->queue.push_back(std::move(event));
    // Three emits in one turn queue three events but arm one source.
    if (_core->idleId == 0) {
      auto* holder = new std::weak_ptr<Core>(_core);
      _core->idleId = g_idle_add_full(G_PRIORITY_DEFAULT, &EventStream::deliver, holder,
                                      [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    }
  }

  std::size_t listenerCount() const { return _core->listeners.size(); }

 private:
  struct Entry {
    Listener fn;
    bool active;
  };
  struct Core {
    std::vector<std::shared_ptr<Entry>> listeners;
    std::deque<T> queue;
    guint idleId = 0;
  };

  static gboolean deliver(gpointer data) {
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    if (!core) return G_SOURCE_REMOVE;
    // Cleared before any listener runs, so that an emit from a listener arms a new source for its
    // event.
    core->idleId = 0;
    auto events = std::move(core->queue);
    core->queue.clear();
    for (auto& event : events) {
      // Copied afresh for each event: a listener added during the first event gets the second.
      auto listeners = core->listeners;
      for (auto& entry : listeners) {
        if (entry->active) entry->fn(event);
      }
    }
    return G_SOURCE_REMOVE;
  }

  std::shared_ptr<Core> _core;
};

}  // namespace harbright
