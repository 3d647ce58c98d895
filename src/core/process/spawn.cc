#include "core/process/spawn.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace harbright::process_detail {

namespace {

// Removals first, so that a variable both removed and given keeps its value.
gchar** environmentFor(const CommandSpec& spec) {
  gchar** envp = g_get_environ();
  for (const auto& name : spec.removedEnvironment) envp = g_environ_unsetenv(envp, name.c_str());
  for (const auto& [name, value] : spec.extraEnvironment)
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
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

// Where the program is, as the child's own PATH finds it: a name without a
// slash is looked for in each PATH entry, and taken from the first that
// holds an executable file of that name.
std::optional<std::string> locate(const std::string& program, gchar** envp) {
  if (program.find('/') != std::string::npos) return program;
  const gchar* path = g_environ_getenv(envp, "PATH");
  const std::string entries = path ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    std::string folder = entries.substr(start, end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

[[noreturn]] void throwStartError(const CommandSpec& spec, const std::string& reason) {
  std::string text = "Could not start " + spec.program + ": " + reason;
  if (text.back() != '.') text += ".";
  throw AppError(text);
}

std::string executeFailure(const CommandSpec& spec, int error) {
  return "Failed to execute child process “" + spec.program + "” (" + g_strerror(error) + ")";
}

// Owns a pipe's ends until they are handed on.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    for (int fd : {read, write}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw AppError(std::string("Could not create a pipe: ") + g_strerror(errno) + ".");
    }
    read = fds[0];
    write = fds[1];
  }
  int takeRead() { return std::exchange(read, -1); }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

WatchedChild spawnWatched(const CommandSpec& spec, ChildStreams streams, bool ownSession,
                          std::pair<int, int> outputFds) {
  // posix_spawn, not fork: the child shares our memory until it executes,
  // so starting it never copies the page tables of a large program.
  gchar** envp = environmentFor(spec);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> environment(envp, &g_strfreev);
  const std::optional<std::string> executable = locate(spec.program, envp);
  if (!executable) throwStartError(spec, executeFailure(spec, ENOENT));
  auto argv = argvFor(spec);

  Pipe out;
  Pipe err;
  SpawnActions spawn;
  posix_spawn_file_actions_t* actions = &spawn.actions;
  // stdin is /dev/null.
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  switch (streams) {
    case ChildStreams::pipes:
      out.open();
      err.open();
      posix_spawn_file_actions_adddup2(actions, out.write, 1);
      posix_spawn_file_actions_adddup2(actions, err.write, 2);
      break;
    case ChildStreams::devNull:
      posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case ChildStreams::files:
      posix_spawn_file_actions_adddup2(actions, outputFds.first, 1);
      posix_spawn_file_actions_adddup2(actions, outputFds.second, 2);
      break;
  }
  // Descriptors other than 0-2 are closed in the child.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (spec.workingDirectory) posix_spawn_file_actions_addchdir_np(actions, spec.workingDirectory->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&spawn.attributes, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  // The signals a GLib program may have handlers or dispositions for.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);

  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, executable->c_str(), actions, &spawn.attributes,
                                   const_cast<char* const*>(argv.data()), envp);
  if (failed != 0) {
    // The child reports one error number: tell a folder it could not enter
    // from a program it could not run.
    if (spec.workingDirectory) {
      const char* folder = spec.workingDirectory->c_str();
      int folderError = 0;
      struct stat info {};
      if (::stat(folder, &info) != 0) {
        folderError = errno;
      } else if (!S_ISDIR(info.st_mode)) {
        folderError = ENOTDIR;
      } else if (::access(folder, X_OK) != 0) {
        folderError = errno;
      }
      if (folderError != 0) {
        throwStartError(
            spec, "Failed to change to directory “" + *spec.workingDirectory + "” (" + g_strerror(folderError) + ")");
      }
    }
    throwStartError(spec, executeFailure(spec, failed));
  }
  WatchedChild child;
  child.pid = pid;
  if (streams == ChildStreams::pipes) {
    child.stdoutFd = out.takeRead();
    child.stderrFd = err.takeRead();
  }
  return child;
}

int exitCodeOfWaitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace harbright::process_detail
