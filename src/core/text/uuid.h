#pragma once

#include <string>

namespace harbright::text {

// A new random (version 4) UUID in its lower-case text form.
std::string randomUuid();

}  // namespace harbright::text
