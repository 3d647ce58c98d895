#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbright {

// Key order is part of every file format this program writes.
using Json = nlohmann::ordered_json;

namespace json {

// Deepest nesting of arrays and objects that parse accepts.  The library
// copies, compares and dumps values recursively, so deeper input from
// outside would overflow the stack.
inline constexpr int kMaxDepth = 256;

// Compact when indent is negative.  Text that is not UTF-8 is written with
// U+FFFD instead of failing the dump; non-ASCII is written as it is.
std::string dump(const Json& value, int indent = -1);

// A field read as text: a string as it is, null as "", anything else dumped
// compactly.
std::string asText(const Json& value);

// Every JSON that comes from outside (files, HTTP bodies, command output) is
// parsed here.  Throws AppError "Invalid JSON: " + reason for text that is
// not JSON, a number out of range, or nesting deeper than kMaxDepth.
Json parse(std::string_view text);

// Whether parse would accept the text.
bool accept(std::string_view text);

// The AppError that parse throws, for a library error met while reading a
// parsed value (a type or range error), so that callers report every JSON
// failure the same way.
AppError invalid(const nlohmann::json::exception& error);

// A JSON integer that fits in 64 bits; numbers written with a fraction or an
// exponent (2.0, 1e3) are not integers.
std::optional<std::int64_t> asInteger(const Json& value);

}  // namespace json
}  // namespace harbright
