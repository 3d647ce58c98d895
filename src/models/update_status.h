#pragma once

#include <optional>
#include <string>

namespace harbright {

// Why a ready update cannot be installed now.  One sentence for the
// controller's block reason, the top bar and the setup page alike.
inline constexpr const char kUpdateApplyBlockedText[] =
    "AI is active on at least one tunnel. Restart & Update will be available when AI activity becomes idle.";

enum class UpdatePhase { disabled, idle, checking, upToDate, available, downloading, ready, applying, error };

class UpdateStatus {
 public:
  struct Fields {
    UpdatePhase phase;
    std::string feedUrl;  // empty when no feed is configured
    std::optional<std::string> version;
    std::string message;

    bool operator==(const Fields&) const = default;
  };

  explicit UpdateStatus(Fields fields) : _f(std::move(fields)) {}

  UpdatePhase phase() const { return _f.phase; }
  const std::string& feedUrl() const { return _f.feedUrl; }
  const std::optional<std::string>& version() const { return _f.version; }
  const std::string& message() const { return _f.message; }

  bool enabled() const;
  // Same feed and version.
  UpdateStatus copyWith(std::string message, UpdatePhase phase) const;

  bool operator==(const UpdateStatus&) const = default;

 private:
  Fields _f;
};

}  // namespace harbright
