#include "core/process/spawn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "core/errors.h"

namespace harbright::process_detail {

namespace {

void startOwnSession(gpointer) { setsid(); }

// Removals first, so that a variable both removed and given keeps its value.
gchar** environmentFor(const CommandSpec& spec) {
  gchar** envp = g_get_environ();
  for (const auto& name : spec.removedEnvironment) envp = g_environ_unsetenv(envp, name.c_str());
  for (const auto& [name, value] : spec.extraEnvironment) envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
  return envp;
}

std::vector<const gchar*> argvFor(const CommandSpec& spec) {
  std::vector<const gchar*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(spec.program.c_str());
  for (const auto& arg : spec.args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return argv;
}

[[noreturn]] void throwStartError(const CommandSpec& spec, const GErrorPtr& error) {
  std::string text = "Could not start " + spec.program + ": " + error.message();
  if (text.back() != '.') text += ".";
  throw AppError(text);
}

}  // namespace

GObjectPtr<GSubprocess> spawn(const CommandSpec& spec, GSubprocessFlags flags) {
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  if (spec.workingDirectory) g_subprocess_launcher_set_cwd(launcher.get(), spec.workingDirectory->c_str());
  gchar** envp = environmentFor(spec);
  g_subprocess_launcher_set_environ(launcher.get(), envp);
  g_strfreev(envp);
  auto argv = argvFor(spec);
  GErrorPtr error;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error.out());
  if (!process) throwStartError(spec, error);
  return GObjectPtr<GSubprocess>(process);
}

WatchedChild spawnWatched(const CommandSpec& spec, ChildStreams streams, bool ownSession,
                          std::pair<int, int> outputFds) {
  // Descriptors other than 0-2 are closed in the child; stdin is /dev/null.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD |
                                        G_SPAWN_CLOEXEC_PIPES);
  if (streams == ChildStreams::devNull) {
    flags = static_cast<GSpawnFlags>(flags | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  }
  bool pipes = streams == ChildStreams::pipes;
  const bool files = streams == ChildStreams::files;
  gchar** envp = environmentFor(spec);
  auto argv = argvFor(spec);
  WatchedChild child;
  GPid pid = 0;
  GErrorPtr error;
  gboolean ok = g_spawn_async_with_pipes_and_fds(
      spec.workingDirectory ? spec.workingDirectory->c_str() : nullptr, argv.data(), envp, flags,
      ownSession ? &startOwnSession : nullptr, nullptr, -1, files ? outputFds.first : -1,
      files ? outputFds.second : -1, nullptr, nullptr, 0, &pid, nullptr,
      pipes ? &child.stdoutFd : nullptr, pipes ? &child.stderrFd : nullptr, error.out());
  g_strfreev(envp);
  if (!ok) throwStartError(spec, error);
  child.pid = pid;
  return child;
}

int exitCodeOf(GSubprocess* process) {
  return g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
}

int exitCodeOfWaitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace harbright::process_detail
