#pragma once

// Serena's log folder under a scratch home, built by hand: dated folders of
// mcp_<stamp>_<pid>.txt files with modification times set explicitly (never
// by waiting), and log lines in Serena's own layout.

#include <chrono>
#include <optional>
#include <string>

namespace harbright::test {

using LogTime = std::chrono::system_clock::time_point;

class SerenaLogFixture {
 public:
  // Creates home/.serena/logs.
  explicit SerenaLogFixture(std::string home);

  const std::string& home() const { return _home; }
  std::string logsDir() const { return _home + "/.serena/logs"; }
  // home/.serena/logs/<name>, created when missing.
  std::string folder(const std::string& name) const;

  // Writes <folder>/mcp_<stamp>_<pid>.txt (no "_<pid>" part when pid is
  // none) with the given text and modification time; returns its path.
  std::string writeLog(const std::string& folderName, const std::string& stamp, std::optional<int> pid,
                       const std::string& text, std::optional<LogTime> modified = std::nullopt) const;
  void append(const std::string& path, const std::string& text) const;
  void setModified(const std::string& path, LogTime time) const;

  // "2024-05-01 12:00:00,000" in local time.
  static std::string stamp(LogTime time);
  // One log line as Serena writes it, ending in "\n".
  static std::string line(LogTime time, const std::string& logger, const std::string& message,
                          const std::string& level = "INFO");
  static std::string activation(LogTime time, const std::string& project);
  static std::string toolCall(LogTime time, const std::string& call);
  static std::string toolResult(LogTime time, const std::string& payload);
  static std::string taskCompleted(LogTime time, int task, const std::string& tool);

 private:
  std::string _home;
};

}  // namespace harbright::test
