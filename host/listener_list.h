#pragma once

// Listeners of a plug-in's events.  Events are delivered in a later loop
// turn over a copy of the list; a listener removed meanwhile is skipped.

#include <algorithm>
#include <memory>
#include <vector>

#include "host/later.h"

namespace harbright::host {

template <typename Listener>
class ListenerList {
 public:
  void add(Listener* listener) {
    if (std::find(_list->begin(), _list->end(), listener) == _list->end()) _list->push_back(listener);
  }
  void remove(Listener* listener) { std::erase(*_list, listener); }

  template <typename Fn>
  void notify(Fn fn) {
    later([list = _list, fn = std::move(fn)] {
      auto copy = *list;
      for (auto* listener : copy) {
        if (std::find(list->begin(), list->end(), listener) != list->end()) fn(*listener);
      }
    });
  }

 private:
  std::shared_ptr<std::vector<Listener*>> _list = std::make_shared<std::vector<Listener*>>();
};

}  // namespace harbright::host
