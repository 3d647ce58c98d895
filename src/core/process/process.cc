#include "core/process/process.h"

#include <glib.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/process/bounded_command.h"
#include "core/process/spawn.h"

namespace harbright {

Task<CommandResult> runCommand(CommandSpec spec, uint32_t timeoutMs, std::string timeoutMessage) {
  return process_detail::runWatched(std::move(spec), {timeoutMs, /*maxOutputBytes=*/0, /*ownGroup=*/false},
                                    std::move(timeoutMessage));
}

pid_t startDetached(const CommandSpec& spec) {
  auto child = process_detail::spawnWatched(spec, process_detail::ChildStreams::devNull, /*ownSession=*/true);
  // Never waited for by the caller; reaped here once it ends so that no
  // zombie stays behind.
  g_child_watch_add(
      child.pid, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  return child.pid;
}

bool processExists(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream content;
  content << stat.rdbuf();
  std::string text = content.str();
  // The state follows the command name, which may itself hold ") ".
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    // No readable /proc entry: trust the signal check, asked again.
    return kill(pid, 0) == 0 || errno == EPERM;
  }
  return text[close + 2] != 'Z';
}

}  // namespace harbright
