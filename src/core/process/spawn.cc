#include "core/process/spawn.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/errors.h"

namespace harbright::process_detail {

namespace {

void startOwnSession(gpointer) { setsid(); }

}  // namespace

GObjectPtr<GSubprocess> spawn(const CommandSpec& spec, GSubprocessFlags flags, bool ownSession) {
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  if (spec.workingDirectory) g_subprocess_launcher_set_cwd(launcher.get(), spec.workingDirectory->c_str());
  for (const auto& name : spec.removedEnvironment) g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
  for (const auto& [name, value] : spec.extraEnvironment) {
    g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
  }
  // Runs in the child between fork and exec: only async-signal-safe calls.
  if (ownSession) g_subprocess_launcher_set_child_setup(launcher.get(), &startOwnSession, nullptr, nullptr);

  std::vector<const gchar*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(spec.program.c_str());
  for (const auto& arg : spec.args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  GErrorPtr error;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error.out());
  if (!process) {
    std::string text = "Could not start " + spec.program + ": " + error.message();
    if (text.empty() || text.back() != '.') text += ".";
    throw AppError(text);
  }
  return GObjectPtr<GSubprocess>(process);
}

pid_t pidOf(GSubprocess* process) {
  const gchar* identifier = g_subprocess_get_identifier(process);
  return identifier ? static_cast<pid_t>(std::atol(identifier)) : 0;
}

int exitCodeOf(GSubprocess* process) {
  return g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
}

}  // namespace harbright::process_detail
