#include "core/process/process.h"

#include <glib.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/async/completion.h"
#include "core/errors.h"
#include "core/process/line_splitter.h"
#include "core/text/text.h"
#include "core/process/spawn.h"

namespace harbright {

namespace {


std::string bytesText(GBytes* bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return text::decodeLenient(std::string_view(data ? data : "", size));
}

struct CommandRun {
  GObjectPtr<GSubprocess> process;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  Completion<CommandResult> completion;
  std::string program;
  uint32_t timeoutMs = 0;
  std::string timeoutMessage;
  guint timer = 0;
  bool timedOut = false;

  ~CommandRun() {
    if (timer) g_source_remove(timer);
  }
};

// The pending GIO call owns one reference to the state.
using CommandRunRef = std::shared_ptr<CommandRun>;

void failWithTimeout(const CommandRunRef& state) {
  std::string text = state->timeoutMessage;
  if (text.empty()) {
    text = state->program + " did not finish within " + std::to_string(state->timeoutMs) + " ms.";
  }
  state->completion.fail(std::make_exception_ptr(TimeoutError(text)));
}

void onKilledCommandReaped(GObject*, GAsyncResult*, gpointer data) {
  CommandRunRef state = std::move(*static_cast<CommandRunRef*>(data));
  delete static_cast<CommandRunRef*>(data);
  failWithTimeout(state);
}

void onCommunicated(GObject* source, GAsyncResult* result, gpointer data) {
  CommandRunRef state = std::move(*static_cast<CommandRunRef*>(data));
  delete static_cast<CommandRunRef*>(data);
  if (state->timer) {
    g_source_remove(state->timer);
    state->timer = 0;
  }
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  GErrorPtr error;
  gboolean ok = g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, &err, error.out());
  CommandResult commandResult;
  if (ok) {
    commandResult.exitCode = process_detail::exitCodeOf(state->process.get());
    commandResult.stdoutText = bytesText(out);
    commandResult.stderrText = bytesText(err);
  }
  if (out) g_bytes_unref(out);
  if (err) g_bytes_unref(err);

  if (state->timedOut) {
    // The child was killed; fail only once it has been reaped.
    g_subprocess_wait_async(state->process.get(), nullptr, &onKilledCommandReaped, new CommandRunRef(state));
    return;
  }
  if (!ok) {
    // Not expected without a time-out; make sure nothing is left running.
    g_subprocess_force_exit(state->process.get());
    state->completion.fail(std::make_exception_ptr(
        AppError("Could not read the output of " + state->program + ": " + error.message() + ".")));
    return;
  }
  state->completion.complete(std::move(commandResult));
}

gboolean onCommandTimeout(gpointer data) {
  auto* state = static_cast<CommandRun*>(data);
  state->timer = 0;
  state->timedOut = true;
  g_subprocess_force_exit(state->process.get());
  // Output pipes may stay open in grandchildren: stop reading them as well.
  g_cancellable_cancel(state->cancellable.get());
  return G_SOURCE_REMOVE;
}

}  // namespace

Task<CommandResult> runCommand(CommandSpec spec, uint32_t timeoutMs, std::string timeoutMessage) {
  auto state = std::make_shared<CommandRun>();
  try {
    state->process = process_detail::spawn(
        spec, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  } catch (...) {
    return Task<CommandResult>::fromError(std::current_exception());
  }
  state->program = spec.program;
  state->timeoutMs = timeoutMs;
  state->timeoutMessage = std::move(timeoutMessage);
  if (timeoutMs > 0) state->timer = g_timeout_add(timeoutMs, &onCommandTimeout, state.get());
  g_subprocess_communicate_async(state->process.get(), nullptr, state->cancellable.get(), &onCommunicated,
                                 new CommandRunRef(state));
  return state->completion.task();
}

pid_t startDetached(const CommandSpec& spec) {
  auto child = process_detail::spawnWatched(spec, process_detail::ChildStreams::devNull, /*ownSession=*/true);
  // Never waited for by the caller; reaped here once it ends so that no
  // zombie stays behind.
  g_child_watch_add(child.pid, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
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
