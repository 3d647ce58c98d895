#pragma once

// Every callback that GTK, a timer or a listener calls goes through
// guardedSlot: an exception stops at the wrapper and is logged as a view
// error, never escaping into GTK's C frames.

#include <exception>
#include <type_traits>
#include <utility>

namespace harbright {

// Logs a failure of a view callback.
void reportViewError(std::exception_ptr error) noexcept;

namespace guarded_detail {

// The wrapper takes the callback's own parameter and result types, so that
// sigc++ (which cannot see through a generic lambda) knows them.
template <typename Member>
struct Signature;
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using type = R(A...);
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> {
  using type = R(A...);
};

template <typename S>
struct Wrap;
template <typename R, typename... Args>
struct Wrap<R(Args...)> {
  template <typename Fn, typename Fallback>
  static auto make(Fn fn, Fallback fallback) {
    return [fn = std::move(fn), fallback](Args... args) mutable -> R {
      try {
        return fn(std::forward<Args>(args)...);
      } catch (...) {
        reportViewError(std::current_exception());
      }
      if constexpr (std::is_void_v<R>) {
        return;
      } else if constexpr (std::is_same_v<Fallback, std::nullptr_t>) {
        return R{};
      } else {
        return static_cast<R>(fallback);
      }
    };
  }
};

}  // namespace guarded_detail

// Wraps a callback (a lambda or another object with one call operator); a
// failure answers `fallback`, or a default value when the callback gives one
// and no fallback is named.
template <typename Fn, typename Fallback = std::nullptr_t>
auto guardedSlot(Fn fn, Fallback fallback = nullptr) {
  using Signature = typename guarded_detail::Signature<decltype(&Fn::operator())>::type;
  return guarded_detail::Wrap<Signature>::make(std::move(fn), fallback);
}

// Runs a callback now, under the same guard.
template <typename Fn>
void guarded(Fn&& fn) {
  guardedSlot(std::decay_t<Fn>(std::forward<Fn>(fn)))();
}

}  // namespace harbright
