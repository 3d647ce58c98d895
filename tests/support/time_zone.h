#pragma once

#include <ctime>
#include <optional>

#include "support/loop.h"

namespace harbright::test {

// Sets TZ for the scope and makes the C library see it, before and after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    _env.emplace("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    _env.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> _env;
};

}  // namespace harbright::test
