#pragma once

#include <cstdint>

namespace harbright::test {

// A loopback TCP port that nothing listens on right now.
uint16_t freeLoopbackPort();

}  // namespace harbright::test
