/*
 * Runs a child process to its end on the GLib main loop and turns its output and exit status into
 * one task result, within an optional time limit. runWatched spawns the child, then attaches both
 * pipes, a child watch and a timer to the loop, each holding its own reference to one shared
 * BoundedRun. Their callbacks record what happened in that state and call finishIfDone, which
 * settles the task once enough is known. The pipe ends and the exit may therefore come in any
 * order.
 */
#include "core/process/bounded_command.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "core/async/completion.h"
#include "core/errors.h"
#include "core/process/spawn.h"
#include "core/text/text.h"

namespace harbright {

namespace {

struct Stream {
  int fd = -1;
  guint source = 0;
  std::string bytes;
  bool eof = false;
};

struct BoundedRun {
  pid_t pid = 0;
  std::string program;
  process_detail::WatchedRunOptions limits;
  std::string timeoutMessage;
  Completion<CommandResult> completion;
  Stream out, err;
  guint watch = 0;
  guint timer = 0;
  bool exited = false;
  int exitCode = -1;
  bool timedOut = false;

  // The child watch is not removed here: it holds a reference itself, so this cannot run while the
  // watch is pending.
  ~BoundedRun() {
    if (timer) g_source_remove(timer);
    stop(out);
    stop(err);
  }

  // The source goes before the descriptor is closed, so the loop does not poll a number that is
  // closed or already reused. A second call does nothing.
  static void stop(Stream& stream) {
    if (stream.source) g_source_remove(stream.source);
    stream.source = 0;
    if (stream.fd >= 0) ::close(stream.fd);
    stream.fd = -1;
    stream.eof = true;
  }

  void finishIfDone() {
    if (completion.done() || !exited) return;
    if (timedOut) {
      stop(out);
      stop(err);
      std::string text = timeoutMessage.empty()
                             ? program + " did not finish within " + std::to_string(limits.timeoutMs) + " ms."
                             : timeoutMessage;
      completion.fail(std::make_exception_ptr(TimeoutError(text)));
      return;
    }
    // A helper that inherited a pipe delays the result until it closes its end or the time limit
    // passes.
    if (!out.eof || !err.eof) return;
    if (timer) g_source_remove(timer);
    timer = 0;
    CommandResult result;
    result.exitCode = exitCode;
    // Decoded once at the end, so a character split between two reads is whole again.
    result.stdoutText = text::decodeLenient(out.bytes);
    result.stderrText = text::decodeLenient(err.bytes);
    completion.complete(std::move(result));
  }
};

using RunRef = std::shared_ptr<BoundedRun>;

void dropRef(gpointer data) { delete static_cast<RunRef*>(data); }

gboolean onReadable(int fd, GIOCondition, gpointer data) {
  RunRef state = *static_cast<RunRef*>(data);
  Stream& stream = fd == state->out.fd ? state->out : state->err;
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // Returning G_SOURCE_REMOVE ends this source; with the id left set, stop would try to remove
    // it a second time.
    stream.source = 0;
    ::close(stream.fd);
    stream.fd = -1;
    stream.eof = true;
    state->finishIfDone();
    return G_SOURCE_REMOVE;
  }
  // With a cap of 100, 80 bytes held and 50 read, room is 20: 20 are kept and 30 dropped. Reading
  // goes on at room 0, or the child would block on a full pipe.
  std::size_t room = state->limits.maxOutputBytes == 0
                         ? static_cast<std::size_t>(n)
                         : state->limits.maxOutputBytes - std::min(state->limits.maxOutputBytes, stream.bytes.size());
  stream.bytes.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  return G_SOURCE_CONTINUE;
}

void onExited(GPid pid, gint status, gpointer data) {
  RunRef state = *static_cast<RunRef*>(data);
  g_spawn_close_pid(pid);
  state->watch = 0;
  state->exited = true;
  state->exitCode = process_detail::exitCodeOfWaitStatus(status);
  state->finishIfDone();
}

// With ownGroup and a limit of 5000 ms, a child that exited with 0 after 2 s but left a helper on
// stdout still gives exit code 0 at 5 s.
gboolean onTimeout(gpointer data) {
  RunRef state = *static_cast<RunRef*>(data);
  state->timer = 0;
  // The child leads its own process group: end everything it started.
  if (state->limits.ownGroup) ::kill(-state->pid, SIGKILL);
  if (state->exited && state->limits.ownGroup) {
    // Only helpers holding our pipes were left; keep what was read.
    BoundedRun::stop(state->out);
    BoundedRun::stop(state->err);
    state->finishIfDone();
  } else {
    state->timedOut = true;
    // Until our child watch has reaped it the pid is still ours.
    if (!state->exited) ::kill(state->pid, SIGKILL);
    // While the child is not yet reaped this returns without effect; onExited calls it again after
    // the kill, and the task fails then.
    state->finishIfDone();
  }
  return G_SOURCE_REMOVE;
}

void follow(const RunRef& state, Stream& stream) {
  g_unix_set_fd_nonblocking(stream.fd, TRUE, nullptr);
  stream.source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, stream.fd,
                                     static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &onReadable,
                                     new RunRef(state), &dropRef);
}

}  // namespace

Task<CommandResult> runBoundedCommand(CommandSpec spec, BoundedCommandLimits limits, std::string timeoutMessage) {
  return process_detail::runWatched(std::move(spec), {limits.timeoutMs, limits.maxOutputBytes, /*ownGroup=*/true},
                                    std::move(timeoutMessage));
}

namespace process_detail {

Task<CommandResult> runWatched(CommandSpec spec, WatchedRunOptions limits, std::string timeoutMessage) {
  auto state = std::make_shared<BoundedRun>();
  process_detail::WatchedChild child;
  try {
    child = process_detail::spawnWatched(spec, process_detail::ChildStreams::pipes, limits.ownGroup);
  } catch (...) {
    // A failed start reaches the caller through the task, not as an exception.
    return Task<CommandResult>::fromError(std::current_exception());
  }
  state->pid = child.pid;
  state->program = spec.program;
  state->limits = limits;
  state->timeoutMessage = std::move(timeoutMessage);
  state->out.fd = child.stdoutFd;
  state->err.fd = child.stderrFd;
  Task<CommandResult> task = state->completion.task();
  follow(state, state->out);
  follow(state, state->err);
  state->watch = g_child_watch_add_full(G_PRIORITY_DEFAULT, child.pid, &onExited, new RunRef(state), &dropRef);
  if (limits.timeoutMs > 0) {
    state->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, limits.timeoutMs, &onTimeout, new RunRef(state), &dropRef);
  }
  return task;
}

}  // namespace process_detail

}  // namespace harbright
