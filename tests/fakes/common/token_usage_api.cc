/*
 * Plays the server side of token-usage synchronisation on an in-memory map. answerTokenUsage
 * splits the path into installation id and endpoint; a POST goes through mergePush into that
 * installation's records, and a GET returns them through compactHistory. Since merging keeps the
 * larger value, repeated or late pushes never lower a count.
 */
#include "common/token_usage_api.h"

#include <algorithm>

namespace fake {

namespace {

constexpr const char kPrefix[] = "/v1/apps/harbright/installations/";

bool isCount(const nlohmann::json& value) { return value.is_number_integer() && value.get<int64_t>() >= 0; }

std::string message(const std::string& text) { return nlohmann::json{{"message", text}}.dump(); }

}  // namespace

// Checks the whole body before it writes anything, so a bad last entry cannot leave the earlier
// ones merged.
bool TokenUsageRecords::mergePush(const nlohmann::json& body, std::string& error) {
  if (!body.is_object() || !body.contains("p") || !body.contains("b") || !body["p"].is_array() ||
      !body["b"].is_array()) {
    error = "A push needs the arrays p and b.";
    return false;
  }
  for (const auto& entry : body["p"]) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !isCount(entry[1])) {
      error = "Every p entry is [profile key, total].";
      return false;
    }
  }
  for (const auto& entry : body["b"]) {
    // The index later addresses an array of 8, so it has to lie within 0 to 7.
    if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() || !entry[1].is_number_integer() ||
        entry[1].get<int64_t>() < 0 || entry[1].get<int64_t>() > 7 || !isCount(entry[2])) {
      error = "Every b entry is [date, bucket index, value].";
      return false;
    }
  }
  for (const auto& entry : body["p"]) {
    // A new key starts at 0, so its first total is taken as it is. Pushing 5, then 3, then 9
    // leaves 5, 5 and 9.
    int64_t& total = totals[entry[0].get<std::string>()];
    total = std::max(total, entry[1].get<int64_t>());
  }
  for (const auto& entry : body["b"]) {
    int64_t& value = rows[entry[0].get<std::string>()][static_cast<std::size_t>(entry[1].get<int64_t>())];
    value = std::max(value, entry[2].get<int64_t>());
  }
  return true;
}

nlohmann::json TokenUsageRecords::compactHistory() const {
  // Made an array explicitly, so that no records give [] rather than null.
  nlohmann::json p = nlohmann::json::array();
  for (const auto& [key, total] : totals) p.push_back({key, total});
  nlohmann::json b = nlohmann::json::array();
  for (const auto& [date, row] : rows) b.push_back({date, row});
  return {{"p", p}, {"b", b}};
}

TokenUsageAnswer answerTokenUsage(std::map<std::string, TokenUsageRecords>& records, const std::string& method,
                                  const std::string& path, const std::string& body) {
  const std::string prefix = kPrefix;
  if (path.rfind(prefix, 0) != 0) return {404, message("Not found.")};
  std::string rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  // A slash at position 0 means the installation id is empty.
  if (slash == std::string::npos || slash == 0) return {404, message("Not found.")};
  std::string id = rest.substr(0, slash);
  std::string tail = rest.substr(slash);
  if (tail == "/token-usage/sync") {
    if (method != "POST") return {405, message("Use POST.")};
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    std::string error;
    if (parsed.is_discarded()) return {400, message("The body is not JSON.")};
    // Indexing creates the installation even if the push is then refused; a GET for it still shows
    // an empty history, just as for an unknown id.
    if (!records[id].mergePush(parsed, error)) return {400, message(error)};
    return {200, nlohmann::json{{"ok", true}}.dump()};
  }
  if (tail == "/token-usage") {
    if (method != "GET") return {405, message("Use GET.")};
    auto it = records.find(id);
    return {200, (it == records.end() ? TokenUsageRecords{} : it->second).compactHistory().dump()};
  }
  return {404, message("Not found.")};
}

}  // namespace fake
