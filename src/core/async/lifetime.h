#pragma once

// Owner lifetime tokens.  An object that owns coroutines, timers or callbacks
// holds a LifeToken; it hands out Lifetime handles.  When the owner disposes
// the token (or is destroyed), every handle reads as ended and every wait
// registered on it is abandoned.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace harbright {

namespace detail {
struct LifeState {
  bool ended = false;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> onEnd;
};
}  // namespace detail

// Removes its end callback when destroyed.
class LifeRegistration {
 public:
  LifeRegistration() = default;
  LifeRegistration(std::weak_ptr<detail::LifeState> state, uint64_t id) : _state(std::move(state)), _id(id) {}
  LifeRegistration(LifeRegistration&& other) noexcept { *this = std::move(other); }
  LifeRegistration& operator=(LifeRegistration&& other) noexcept;
  LifeRegistration(const LifeRegistration&) = delete;
  LifeRegistration& operator=(const LifeRegistration&) = delete;
  ~LifeRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::LifeState> _state;
  uint64_t _id = 0;
};

// A handle on an owner's life.  A default Lifetime never ends.
class Lifetime {
 public:
  Lifetime() = default;
  explicit Lifetime(std::shared_ptr<detail::LifeState> state) : _state(std::move(state)) {}

  bool alive() const { return !_state || !_state->ended; }
  explicit operator bool() const { return alive(); }

  // Calls fn when the owner ends (at once when it has ended).  The callback is
  // dropped with the returned registration.
  [[nodiscard]] LifeRegistration onEnd(std::function<void()> fn) const;

 private:
  std::shared_ptr<detail::LifeState> _state;
};

// Throws CancelledError once the owner has ended: a coroutine's way out
// after a wait.
void ensureAlive(const Lifetime& life);

class LifeToken {
 public:
  LifeToken() : _state(std::make_shared<detail::LifeState>()) {}
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;
  ~LifeToken() { dispose(); }

  Lifetime lifetime() const { return Lifetime(_state); }
  bool alive() const { return !_state->ended; }

  // Ends the life once; the end callbacks run in registration order.
  void dispose();

 private:
  std::shared_ptr<detail::LifeState> _state;
};

}  // namespace harbright
