#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/async/completion.h"
#include "core/async/delay.h"
#include "core/gio/gobject_ptr.h"
#include "core/process/line_splitter.h"
#include "core/process/output_file.h"
#include "core/process/process.h"
#include "core/process/spawn.h"

namespace harbright {

namespace {

constexpr gsize kReadChunk = 16 * 1024;

// Everything the pending GIO calls need; it outlives the handle until both
// pipes are drained and the child is reaped, so a child that keeps writing
// after the handle is gone never meets a closed pipe.
struct ChildState {
  struct Stream {
    GObjectPtr<GInputStream> input;
    LineSplitter splitter;
    ChildProcess::LineHandler handler;
    std::unique_ptr<OutputFileFollower> follower;  // instead of input, for output kept in a file
    bool ended = false;
  };

  // Only our child watch reaps the pid, so until reaped it cannot be reused
  // and signalling it is safe.
  pid_t pid = 0;
  Lifetime life;
  Stream out;
  Stream err;
  ChildProcess::ExitHandler onExit;
  bool reaped = false;
  int exitCode = -1;
  int signal = 0;
  Completion<int> exited;

  void deliver(Stream& stream, const std::string& line) {
    if (!life.alive() || !stream.handler) return;
    try {
      stream.handler(line);
    } catch (...) {
      reportSpawnError(std::current_exception());
    }
  }

  void finishIfDone() {
    if (!out.ended || !err.ended || !reaped) return;
    if (!life.alive()) return;
    // Output kept in files: what the child wrote last comes before its exit.
    for (Stream* stream : {&out, &err}) {
      if (!stream->follower) continue;
      auto follower = std::move(stream->follower);
      follower->drain(/*final=*/true);
      if (!life.alive()) return;
    }
    if (onExit) {
      try {
        onExit(exitCode);
      } catch (...) {
        reportSpawnError(std::current_exception());
      }
    }
    if (life.alive()) exited.complete(exitCode);
  }
};

using ChildRef = std::shared_ptr<ChildState>;

struct ReadCall {
  ChildRef state;
  ChildState::Stream* stream;
};

void readNext(ChildRef state, ChildState::Stream* stream);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
  ChildRef state = call->state;
  ChildState::Stream* stream = call->stream;
  GErrorPtr error;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
  gsize size = 0;
  const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (!bytes || size == 0) {
    // End of stream (a read error ends it as well).
    if (bytes) g_bytes_unref(bytes);
    if (auto last = stream->splitter.finish()) state->deliver(*stream, *last);
    stream->ended = true;
    stream->input.reset();
    state->finishIfDone();
    return;
  }
  auto lines = stream->splitter.feed(std::string_view(chunk, size));
  g_bytes_unref(bytes);
  for (const auto& line : lines) state->deliver(*stream, line);
  readNext(std::move(state), stream);
}

void readNext(ChildRef state, ChildState::Stream* stream) {
  GInputStream* input = stream->input.get();
  g_input_stream_read_bytes_async(input, kReadChunk, G_PRIORITY_DEFAULT, nullptr, &onRead,
                                  new ReadCall{std::move(state), stream});
}

void onReaped(GPid pid, gint status, gpointer data) {
  ChildRef state = *static_cast<ChildRef*>(data);
  g_spawn_close_pid(pid);
  state->reaped = true;
  state->exitCode = process_detail::exitCodeOfWaitStatus(status);
  state->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  state->finishIfDone();
}

class ChildProcessImpl : public ChildProcess {
 public:
  explicit ChildProcessImpl(ChildRef state) : _state(std::move(state)) { _state->life = _token.lifetime(); }

  ~ChildProcessImpl() override {
    _token.dispose();
    _state->out.follower.reset();
    _state->err.follower.reset();
    if (!_state->exited.done()) {
      // Not inline: awaiters must not resume inside their owner's teardown.
      ChildRef state = _state;
      post([state] { state->exited.fail(std::make_exception_ptr(CancelledError())); });
    }
  }

  pid_t pid() const override { return _state->pid; }
  bool running() const override { return !_state->reaped; }
  void sendSignal(int signal) override {
    if (!_state->reaped) kill(_state->pid, signal);
  }
  Task<int> exited() override { return _state->exited.task(); }
  int terminatingSignal() const override { return _state->signal; }

 private:
  ChildRef _state;
  LifeToken _token;
};

// Closes a descriptor at the end of the scope.
struct ClosingFd {
  int fd;
  ~ClosingFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::startWithOutputFiles(const CommandSpec& spec, const OutputFiles& files,
                                                                 LineHandler onStdout, LineHandler onStderr,
                                                                 ExitHandler onExit) {
  ClosingFd outFd{openAppendFile(files.stdoutPath)};
  ClosingFd errFd{openAppendFile(files.stderrPath)};
  auto state = std::make_shared<ChildState>();
  // Followed from the end before the child starts: none of its lines is
  // missed, none of an earlier writer's is taken for its.
  ChildState* raw = state.get();
  state->out.follower = std::make_unique<OutputFileFollower>(
      files.stdoutPath, [raw](const std::string& line) { raw->deliver(raw->out, line); });
  state->err.follower = std::make_unique<OutputFileFollower>(
      files.stderrPath, [raw](const std::string& line) { raw->deliver(raw->err, line); });
  auto child = process_detail::spawnWatched(spec, process_detail::ChildStreams::files, /*ownSession=*/true,
                                            {outFd.fd, errFd.fd});
  state->pid = child.pid;
  state->out.ended = true;
  state->err.ended = true;
  state->out.handler = std::move(onStdout);
  state->err.handler = std::move(onStderr);
  state->onExit = std::move(onExit);
  auto handle = std::make_unique<ChildProcessImpl>(state);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, child.pid, &onReaped, new ChildRef(state),
                         [](gpointer data) { delete static_cast<ChildRef*>(data); });
  return handle;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const CommandSpec& spec, LineHandler onStdout, LineHandler onStderr,
                                                  ExitHandler onExit) {
  auto child = process_detail::spawnWatched(spec, process_detail::ChildStreams::pipes, /*ownSession=*/false);
  auto state = std::make_shared<ChildState>();
  state->pid = child.pid;
  state->out.input = GObjectPtr<GInputStream>(g_unix_input_stream_new(child.stdoutFd, TRUE));
  state->err.input = GObjectPtr<GInputStream>(g_unix_input_stream_new(child.stderrFd, TRUE));
  state->out.handler = std::move(onStdout);
  state->err.handler = std::move(onStderr);
  state->onExit = std::move(onExit);
  auto handle = std::make_unique<ChildProcessImpl>(state);
  readNext(state, &state->out);
  readNext(state, &state->err);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, child.pid, &onReaped, new ChildRef(state),
                         [](gpointer data) { delete static_cast<ChildRef*>(data); });
  return handle;
}

}  // namespace harbright
