#include "core/process/bounded_command.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "core/async/completion.h"
#include "core/errors.h"
#include "core/process/spawn.h"
#include "core/text/text.h"

namespace harbright {

namespace {

constexpr gsize kReadChunk = 16 * 1024;

struct BoundedRun {
  struct Stream {
    GInputStream* input = nullptr;  // owned by the subprocess
    std::string bytes;
    bool ended = false;
  };

  GObjectPtr<GSubprocess> process;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  Completion<CommandResult> completion;
  std::string program;
  std::string timeoutMessage;
  uint32_t timeoutMs = 0;
  std::size_t cap = 0;
  guint timer = 0;
  bool timedOut = false;
  bool reaped = false;
  Stream out;
  Stream err;

  ~BoundedRun() {
    if (timer) g_source_remove(timer);
  }
};

using RunRef = std::shared_ptr<BoundedRun>;

struct ReadCall {
  RunRef run;
  BoundedRun::Stream* stream;
};

void finishIfDone(const RunRef& run) {
  if (!run->reaped || !run->out.ended || !run->err.ended) return;
  if (run->timer) {
    g_source_remove(run->timer);
    run->timer = 0;
  }
  if (run->timedOut) {
    std::string text = run->timeoutMessage;
    if (text.empty()) text = run->program + " did not finish within " + std::to_string(run->timeoutMs) + " ms.";
    run->completion.fail(std::make_exception_ptr(TimeoutError(text)));
    return;
  }
  CommandResult result;
  result.exitCode = process_detail::exitCodeOf(run->process.get());
  result.stdoutText = text::decodeLenient(run->out.bytes);
  result.stderrText = text::decodeLenient(run->err.bytes);
  run->completion.complete(std::move(result));
}

void readNext(RunRef run, BoundedRun::Stream* stream);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
  BoundedRun::Stream* stream = call->stream;
  GErrorPtr error;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
  gsize size = 0;
  const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (!bytes || size == 0) {
    // End of stream; a read error or the time-out's cancel ends it too.
    if (bytes) g_bytes_unref(bytes);
    stream->ended = true;
    finishIfDone(call->run);
    return;
  }
  std::size_t room = call->run->cap - std::min(call->run->cap, stream->bytes.size());
  stream->bytes.append(chunk, std::min<std::size_t>(room, size));
  g_bytes_unref(bytes);
  readNext(std::move(call->run), stream);
}

void readNext(RunRef run, BoundedRun::Stream* stream) {
  GCancellable* cancellable = run->cancellable.get();
  g_input_stream_read_bytes_async(stream->input, kReadChunk, G_PRIORITY_DEFAULT, cancellable, &onRead,
                                  new ReadCall{std::move(run), stream});
}

void onWaited(GObject* source, GAsyncResult* result, gpointer data) {
  RunRef run = std::move(*static_cast<RunRef*>(data));
  delete static_cast<RunRef*>(data);
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
  run->reaped = true;
  finishIfDone(run);
}

gboolean onTimeout(gpointer data) {
  auto* run = static_cast<BoundedRun*>(data);
  run->timer = 0;
  run->timedOut = true;
  g_subprocess_force_exit(run->process.get());
  // Grandchildren may keep the pipes open: stop reading them as well.
  g_cancellable_cancel(run->cancellable.get());
  return G_SOURCE_REMOVE;
}

}  // namespace

Task<CommandResult> runCommandBounded(CommandSpec spec, uint32_t timeoutMs, std::string timeoutMessage,
                                      std::size_t maxOutputBytes) {
  auto run = std::make_shared<BoundedRun>();
  try {
    run->process = process_detail::spawn(
        spec, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  } catch (...) {
    return Task<CommandResult>::fromError(std::current_exception());
  }
  run->program = spec.program;
  run->timeoutMs = timeoutMs;
  run->timeoutMessage = std::move(timeoutMessage);
  run->cap = maxOutputBytes;
  run->out.input = g_subprocess_get_stdout_pipe(run->process.get());
  run->err.input = g_subprocess_get_stderr_pipe(run->process.get());
  if (timeoutMs > 0) run->timer = g_timeout_add(timeoutMs, &onTimeout, run.get());
  Task<CommandResult> task = run->completion.task();
  readNext(run, &run->out);
  readNext(run, &run->err);
  g_subprocess_wait_async(run->process.get(), nullptr, &onWaited, new RunRef(run));
  return task;
}

}  // namespace harbright
