/*
 * Keeps the list of end callbacks shared by a token, its handles and their registrations.
 */
#include "core/async/lifetime.h"

#include <algorithm>

#include "core/errors.h"

namespace harbright {

LifeRegistration& LifeRegistration::operator=(LifeRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    _state = std::move(other._state);
    _id = other._id;
    other._id = 0;
  }
  return *this;
}

void LifeRegistration::reset() {
  // An id of 0 marks an empty registration; real ids start at 1.
  if (auto state = _state.lock(); state && _id) {
    std::erase_if(state->onEnd, [this](const auto& entry) { return entry.first == _id; });
  }
  _state.reset();
  _id = 0;
}

LifeRegistration Lifetime::onEnd(std::function<void()> fn) const {
  if (!_state) return {};
  if (_state->ended) {
    fn();
    return {};
  }
  uint64_t id = _state->nextId++;
  _state->onEnd.emplace_back(id, std::move(fn));
  return LifeRegistration(_state, id);
}

void LifeToken::dispose() {
  if (_state->ended) return;
  // Set before the callbacks run, so an onEnd made by one of them calls its function at once
  // instead of joining the emptied list.
  _state->ended = true;
  auto callbacks = std::move(_state->onEnd);
  _state->onEnd.clear();
  for (auto& [id, fn] : callbacks) fn();
}

void ensureAlive(const Lifetime& life) {
  if (!life) throw CancelledError();
}

}  // namespace harbright
