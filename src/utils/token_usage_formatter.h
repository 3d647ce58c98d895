#pragma once

// The short approximate text of a token count: "≈999", "≈1.234K",
// "≈1.000B".  Written without the locale, so a decimal-comma locale still
// reads "≈1.234K".

#include <cstdint>
#include <string>

namespace harbright {

std::string formatEstimatedTokens(std::int64_t n);

}  // namespace harbright
