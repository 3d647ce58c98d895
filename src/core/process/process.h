#pragma once

// Running outside programs on the main loop.  Programs are always started
// with an argument list, never through a shell; every descriptor of ours is
// close-on-exec, so children inherit only their standard streams.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"

namespace harbright {

struct CommandSpec {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::optional<std::string> workingDirectory;
  // Added to (or replacing in) the inherited environment.
  std::map<std::string, std::string> extraEnvironment;
  // Removed from the inherited environment.
  std::vector<std::string> removedEnvironment;
};

struct CommandResult {
  int exitCode = -1;       // -1 when ended by a signal
  std::string stdoutText;  // decoded leniently as UTF-8
  std::string stderrText;  // decoded leniently as UTF-8
};

// Runs a command to completion.  timeoutMs 0 means no limit.  On time-out the
// child is killed and reaped and the task fails with TimeoutError whose text
// is timeoutMessage (or a generic sentence naming the program).  A program
// that cannot be started fails with AppError.
Task<CommandResult> runCommand(CommandSpec spec, uint32_t timeoutMs, std::string timeoutMessage = {});

// A child started with pipes whose output is followed line by line (LF, CR
// and CRLF end a line; invalid UTF-8 is decoded leniently).  Destroying the
// handle stops the callbacks but does not end the child.
class ChildProcess {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using ExitHandler = std::function<void(int exitCode)>;  // -1 when signalled

  // Throws AppError when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const CommandSpec& spec, LineHandler onStdout, LineHandler onStderr,
                                             ExitHandler onExit);
  // A child that outlives us however we end: its own session, and its output
  // appended to files of its own (OutputFileFollower), followed while the
  // handle lives.  Still our child: its exit is seen, after its last lines.
  struct OutputFiles {
    std::string stdoutPath;
    std::string stderrPath;
  };
  static std::unique_ptr<ChildProcess> startWithOutputFiles(const CommandSpec& spec, const OutputFiles& files,
                                                            LineHandler onStdout, LineHandler onStderr,
                                                            ExitHandler onExit);
  virtual ~ChildProcess() = default;

  virtual pid_t pid() const = 0;
  virtual bool running() const = 0;
  virtual void sendSignal(int signal) = 0;  // no-op once it has exited
  // The signal that ended the child, 0 while it runs or when it exited.
  virtual int terminatingSignal() const { return 0; }
  // Completes with the exit code once the child has exited and its output
  // has been read to the end.
  virtual Task<int> exited() = 0;
};

// Starts a detached program: its own session, /dev/null on descriptors 0-2,
// none of our descriptors, never waited for by the caller (reaped in the
// background so no zombie stays).  Returns its pid; throws AppError.
pid_t startDetached(const CommandSpec& spec);

// Whether a process with this pid exists (and is not a zombie).
bool processExists(pid_t pid);

}  // namespace harbright
