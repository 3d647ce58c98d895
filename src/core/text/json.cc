/*
 * Wraps the JSON library so that callers get a nesting limit, AppErrors in place of library
 * exceptions, and output that does not fail on bad text. Both parse and accept first scan the raw
 * text for depth, then hand it to the library.
 */
#include "core/text/json.h"

#include <limits>

#include "core/errors.h"

namespace harbright::json {
namespace {

// Counts brackets outside strings; malformed text is left to the parser.
bool withinDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so the quote in "a\"[" does not end the string
      // and its bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return false;
        break;
      case ']':
      case '}':
        // Surplus closing brackets take depth below zero; the parser rejects such text afterwards.
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string dump(const Json& value, int indent) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string asText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return dump(value);
}

AppError invalid(const nlohmann::json::exception& error) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  std::string reason = error.what();
  // The search is for the first "] ", so brackets later in the message survive.
  if (auto end = reason.find("] "); reason.starts_with("[json.exception.") && end != std::string::npos) {
    reason.erase(0, end + 2);
  }
  return AppError("Invalid JSON: " + reason);
}

Json parse(std::string_view text) {
  if (!withinDepth(text)) {
    throw AppError("Invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels.");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Parse errors, and numbers out of range ("1e999").
    throw invalid(e);
  }
}

bool accept(std::string_view text) { return withinDepth(text) && Json::accept(text.begin(), text.end()); }

std::optional<std::int64_t> asInteger(const Json& value) {
  // Tested first because is_number_integer is also true for unsigned values: 9223372036854775808
  // would otherwise wrap to a negative number instead of giving nullopt. Floating-point values
  // such as 1.0 give nullopt too.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace harbright::json
