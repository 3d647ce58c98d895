#pragma once

// The platform API's side of the token-usage synchronisation, shared by the
// in-process fake of the tests and the standalone fake-platform-api:
//   POST /v1/apps/harbright/installations/{id}/token-usage/sync
//        {"p": [[profile key, total], ...], "b": [[date, bucket index, value], ...]}
//   GET  /v1/apps/harbright/installations/{id}/token-usage?days=N&compact=1
//        -> {"p": [[profile key, total], ...], "b": [[date, [8 values]], ...]}
// Pushes are merged by maximum, per installation.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace fake {

struct TokenUsageRecords {
  std::map<std::string, int64_t> totals;
  std::map<std::string, std::array<int64_t, 8>> rows;

  // Merges a push body by maximum; on a body of another shape merges
  // nothing and gives the reason.
  bool mergePush(const nlohmann::json& body, std::string& error);
  // The compact history, rows by date.
  nlohmann::json compactHistory() const;
};

struct TokenUsageAnswer {
  int status = 200;
  std::string body;
};

// The answer to one request, for its percent-decoded path without the
// query; records are kept per installation id.
TokenUsageAnswer answerTokenUsage(std::map<std::string, TokenUsageRecords>& records, const std::string& method,
                                  const std::string& path, const std::string& body);

}  // namespace fake
