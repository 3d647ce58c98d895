#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "services/store/project_store.h"

namespace harbright {

// Tags of the per-project log.
namespace LogTag {
inline constexpr std::string_view manager = "MANAGER";
inline constexpr std::string_view serena = "SERENA";
inline constexpr std::string_view serenaErr = "SERENA-ERR";
inline constexpr std::string_view tunnel = "TUNNEL";
inline constexpr std::string_view error = "ERROR";
inline constexpr std::string_view health = "HEALTH";
inline constexpr std::string_view recovery = "RECOVERY";
}  // namespace LogTag

// Appends lines to a project's log file.  Logging never fails its caller.
class ProjectLog {
 public:
  ProjectLog(ProjectStore store, Clock& clock) : _store(std::move(store)), _clock(clock) {}

  // Creates the logs directory when needed; any failure is swallowed.
  void append(const ProjectProfile& profile, std::string_view tag, std::string_view message) const;

  // Local time, " [", tag, "] ", the message unchanged, a line feed.
  static std::string formatLine(std::chrono::system_clock::time_point time, std::string_view tag,
                                std::string_view message);

 private:
  ProjectStore _store;
  Clock& _clock;
};

}  // namespace harbright
