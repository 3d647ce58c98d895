#include "core/text/json.h"

#include <limits>

#include "core/errors.h"

namespace harbright::json {

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string reason = e.what();
    if (auto end = reason.find("] "); reason.starts_with("[json.exception.") && end != std::string::npos) {
      reason.erase(0, end + 2);
    }
    throw AppError("Invalid JSON: " + reason);
  }
}

std::optional<std::int64_t> asInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace harbright::json
