#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace harbright {

// Key order is part of every file format this program writes.
using Json = nlohmann::ordered_json;

namespace json {

// Compact when indent is negative.  Text that is not UTF-8 is written with
// U+FFFD instead of failing the dump; non-ASCII is written as it is.
std::string dump(const Json& value, int indent = -1);

// Throws AppError with the parser's reason.
Json parse(std::string_view text);

// A JSON integer that fits in 64 bits; numbers written with a fraction or an
// exponent (2.0, 1e3) are not integers.
std::optional<std::int64_t> asInteger(const Json& value);

}  // namespace json
}  // namespace harbright
