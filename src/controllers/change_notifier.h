#pragma once

// The controller's listeners: called synchronously, once per notification,
// in the order they were added.  Each listener carries an alive flag that its
// subscription clears, so a view destroyed during a pass (by an earlier
// listener) is never called.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/async/event_stream.h"

namespace harbright {

class ChangeNotifier {
 public:
  ChangeNotifier() : _entries(std::make_shared<std::vector<std::shared_ptr<Entry>>>()) {}
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;
  ~ChangeNotifier() {
    for (auto& entry : *_entries) entry->alive = false;
  }

  [[nodiscard]] Subscription addListener(std::function<void()> listener) {
    auto entry = std::make_shared<Entry>(Entry{std::move(listener), true});
    _entries->push_back(entry);
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> weakEntries = _entries;
    std::weak_ptr<Entry> weakEntry = entry;
    return Subscription([weakEntries, weakEntry] {
      auto held = weakEntry.lock();
      if (!held) return;
      held->alive = false;
      if (auto entries = weakEntries.lock()) std::erase(*entries, held);
    });
  }

  void notifyListeners() {
    auto entries = *_entries;  // a listener may add or drop others
    for (auto& entry : entries) {
      if (entry->alive) entry->fn();
    }
  }

  std::size_t listenerCount() const { return _entries->size(); }

 private:
  struct Entry {
    std::function<void()> fn;
    bool alive;
  };
  std::shared_ptr<std::vector<std::shared_ptr<Entry>>> _entries;
};

}  // namespace harbright
