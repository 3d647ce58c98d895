/*
 * Launches a program detached from the application and identifies it by pid plus kernel start
 * time. start() fills a CommandSpec, hands it to startDetached and then reads the new pid's start
 * time from /proc. That pair lets a later check tell the launched process from another one that
 * has taken over its pid.
 */
#include "services/processes/detached_process_launcher.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/process/process.h"

namespace harbright {

std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::stringstream content;
  content << file.rdbuf();
  std::string stat = content.str();
  // The command name in parentheses may hold blanks and ")"; fields count
  // from the last ")": state is field 3, the start time field 22.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first token read is field 3, so twenty reads leave field 22 in field; a shorter line
  // yields nothing.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects a
  // value such as "12x".
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

LaunchedProcess DetachedProcessLauncher::start(const std::string& executable, const std::vector<std::string>& arguments,
                                               const std::optional<std::map<std::string, std::string>>& environment,
                                               const std::string& workingDirectory) {
  CommandSpec spec;
  spec.program = executable;
  spec.args = arguments;
  if (!workingDirectory.empty()) spec.workingDirectory = workingDirectory;
  if (environment) spec.extraEnvironment = *environment;
  pid_t pid = startDetached(spec);
  return LaunchedProcess{static_cast<int>(pid), processStartTime(pid)};
}

}  // namespace harbright
