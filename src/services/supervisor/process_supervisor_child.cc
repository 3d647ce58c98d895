// Argument rules, the Serena child with its output and exit, the wait for
// Serena's endpoint and the end of the child.

#include <gio/gio.h>
#include <signal.h>

#include "core/async/completion.h"
#include "core/async/delay.h"
#include "core/async/timer.h"
#include "core/errors.h"
#include "core/http/http_client.h"
#include "core/text/text.h"
#include "services/processes/process_working_directory_policy.h"
#include "services/supervisor/process_supervisor.h"

namespace harbright {

namespace {

// GLib's test does not cover U+0085 (next line) or U+FEFF (byte order mark), so both are added to
// make them separate arguments like other blanks.
bool isTrimmedSpace(gunichar c) { return g_unichar_isspace(c) || c == 0x85 || c == 0xFEFF; }

void appendUtf8(std::string& out, gunichar c) {
  char buffer[6];
  // GLib writes no terminating null, so the returned length decides how many bytes are appended.
  int length = g_unichar_to_utf8(c, buffer);
  out.append(buffer, static_cast<std::size_t>(length));
}

void replacePlaceholder(std::string& value, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = value.find(from, at)) != std::string::npos) {
    value.replace(at, from.size(), to);
    // Continuing after the inserted text keeps a replacement that itself contains the placeholder
    // from being expanded again. The placeholder must not be empty, since an empty search text
    // matches at every position.
    at += to.size();
  }
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string hostPort;  // as a URI authority: IPv6 hosts in brackets
};

// An empty result means GLib could not parse the text. A parsed URL can still have an empty host
// or port 0, so callers check both before using it.
std::optional<ParsedUrl> parseUrl(const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  ParsedUrl parsed;
  // The GUri getters may return null, which must not reach a std::string, so a missing scheme or
  // host becomes an empty string.
  parsed.scheme = text::toLower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  parsed.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  parsed.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (parsed.port < 0) parsed.port = parsed.scheme == "http" ? 80 : parsed.scheme == "https" ? 443 : 0;
  const bool ipv6 = parsed.host.find(':') != std::string::npos;
  parsed.hostPort = (ipv6 ? "[" + parsed.host + "]" : parsed.host) + ":" + std::to_string(parsed.port);
  return parsed;
}

}  // namespace

// ------------------------------------------------------------------ arguments

std::vector<std::string> ProcessSupervisor::_splitArguments(const std::string& input) {
  // The loop steps with g_utf8_next_char, which needs well-formed UTF-8, so the input is decoded
  // before the walk starts.
  const std::string textValue = text::decodeLenient(input);
  std::vector<std::string> arguments;
  std::string buffer;
  bool escaped = false;
  bool quoted = false;
  for (const char* p = textValue.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (escaped) {
      appendUtf8(buffer, c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      // Quotes only switch blank handling and are not stored, so they may stand in the middle of
      // an argument: --name="My App" becomes --name=My App. An unclosed quote runs to the end of
      // the input.
      quoted = !quoted;
    } else if (isTrimmedSpace(c) && !quoted) {
      // Runs of blanks add nothing, and neither does a pair of quotes with nothing between them.
      if (!buffer.empty()) {
        arguments.push_back(buffer);
        buffer.clear();
      }
    } else {
      appendUtf8(buffer, c);
    }
  }
  // A backslash at the very end has nothing to escape and is kept as a plain character.
  if (escaped) buffer += '\\';
  if (!buffer.empty()) arguments.push_back(buffer);
  return arguments;
}

std::vector<std::string> ProcessSupervisor::_expandArguments(const std::string& templateText,
                                                             const std::string& profileName) {
  // Split first: a profile name with blanks or quotes stays one argument.
  std::vector<std::string> arguments = _splitArguments(templateText);
  // For the template "run --profile {profile}" and the name "My App" this gives three arguments,
  // the last being "My App".
  for (auto& argument : arguments) replacePlaceholder(argument, "{profile}", profileName);
  return arguments;
}

// -------------------------------------------------------------- Serena child

std::shared_ptr<ProcessSupervisor::ManagedChild> ProcessSupervisor::_startManaged(
    SessionRef session, const std::string& executable, const std::vector<std::string>& arguments) {
  const ProjectProfile profile = session->profile;
  CommandSpec spec;
  spec.program = executable;
  spec.args = arguments;
  spec.workingDirectory = ProcessWorkingDirectoryPolicy::forLongRunningChild(profile.workingDirectory(),
                                                                             profile.projectPath());

  auto child = std::make_shared<ManagedChild>();
  // The child owns the process that receives these handlers, so a strong reference to the child in
  // them would form a cycle and keep it from being freed.
  std::weak_ptr<ProjectSession> weakSession = session;
  std::weak_ptr<ManagedChild> weakChild = child;
  Lifetime life = _life.lifetime();
  auto onExit = [this, life, weakSession, weakChild](int code) {
    // The exit can be reported after the supervisor is gone, so this check must come before any
    // use of this.
    if (!life.alive()) return;
    _onSerenaExit(weakSession, weakChild, code);
  };
  // Our child now follows the files itself.
  session->adoptedSerenaOutput.reset();
  child->process = ChildProcess::startWithOutputFiles(
      spec, _serenaOutputFiles(profile), _serenaLineHandler(session, false), _serenaLineHandler(session, true), onExit);
  child->pid = child->process->pid();
  // Throwing here means the caller is never handed a child without a usable pid.
  if (child->pid <= 0) throw StateError("stdio is not connected");
  // The arguments are joined with blanks for the log only. An argument that contains blanks is not
  // marked, so the line does not show where arguments begin and end.
  _writeLog(
      *session, LogTag::serena, "> " + executable + " " + [&] {
        std::string out;
        for (const auto& argument : arguments) {
          if (!out.empty()) out += ' ';
          out += argument;
        }
        return out;
      }());
  return child;
}

// The launch and the adoption of a running Serena both take their paths from here, so followers
// read the same files that a launched child writes to.
ChildProcess::OutputFiles ProcessSupervisor::_serenaOutputFiles(const ProjectProfile& profile) const {
  g_mkdir_with_parents(_store.paths().logsDirectory().c_str(), 0777);
  return {_store.getSerenaOutputFile(profile, "stdout"), _store.getSerenaOutputFile(profile, "stderr")};
}

// Serves both a launched child and the followed files of an adopted one. The session is held
// weakly, so a late line is dropped once the session is gone.
ChildProcess::LineHandler ProcessSupervisor::_serenaLineHandler(const SessionRef& session, bool errors) {
  Lifetime life = _life.lifetime();
  std::weak_ptr<ProjectSession> weakSession = session;
  return [this, life, weakSession, errors](const std::string& line) {
    if (!life.alive()) return;
    auto s = weakSession.lock();
    if (!s) return;
    if (!errors) {
      _writeLog(*s, LogTag::serena, line);
      return;
    }
    // Only error output is searched for socket shortage. The pause is armed before the line itself
    // is logged.
    if (_isSystemSocketPressure(line)) _armSystemSocketPressure(*s, line);
    _writeLog(*s, LogTag::serenaErr, line);
  };
}

void ProcessSupervisor::_followAdoptedSerenaOutput(const SessionRef& session) {
  // Adopted means that a Serena is known by its pid but was not started as this session's child.
  // When one of these conditions ends, for example when the session is stopped, the followers are
  // dropped.
  const bool adopted = !session->serenaProcess && session->discoveredSerenaPid && !session->stopped &&
                       !session->forgotten && session->profile.launchSerenaSeparately();
  if (!adopted) {
    session->adoptedSerenaOutput.reset();
    return;
  }
  // This runs after each Serena check, so followers that already exist are kept instead of being
  // replaced every time.
  if (session->adoptedSerenaOutput) return;
  try {
    const ChildProcess::OutputFiles files = _serenaOutputFiles(session->profile);
    auto followers = std::make_unique<SerenaOutputFollowers>();
    followers->out = std::make_unique<OutputFileFollower>(files.stdoutPath, _serenaLineHandler(session, false));
    followers->err = std::make_unique<OutputFileFollower>(files.stderrPath, _serenaLineHandler(session, true));
    // Stored only after both followers were created, so a failure on the second leaves the session
    // with none rather than half a pair, and a later check tries again.
    session->adoptedSerenaOutput = std::move(followers);
  } catch (const std::exception&) {
    // Its lines only miss the project log; Serena itself is unaffected.
  }
}

void ProcessSupervisor::_onSerenaExit(std::weak_ptr<ProjectSession> weakSession, std::weak_ptr<ManagedChild> weakChild,
                                      int exitCode) {
  auto session = weakSession.lock();
  auto child = weakChild.lock();
  if (!session) return;
  int code = exitCode;
  // Death by signal is turned into a negative code: SIGKILL is logged as -9. It therefore differs
  // from 0 and is published as failed, not stopped.
  if (child && child->process && child->process->terminatingSignal() > 0) code = -child->process->terminatingSignal();
  _writeLog(*session, LogTag::serena, "[process exited with code " + std::to_string(code) + "]");
  // A child that was replaced meanwhile publishes nothing and queues nothing.
  if (!child || session->serenaProcess != child) return;
  // What its endpoint answered before says nothing about it now; a pid
  // discovered on its endpoint is checked again by the monitor.
  _forgetSerena(*session, {.child = true, .endpointAnswer = true});
  ProjectRuntimeChanges changes = _serenaWithoutPid(code == 0 ? ManagedProcessState::stopped
                                                              : ManagedProcessState::failed);
  changes.lastMessage = "Serena exited (" + std::to_string(code) + ")";
  _publish(*session, changes);
  // Recovery is queued after a clean exit with code 0 too, and only once the new state has been
  // published.
  _queueRecovery(session);
}

bool ProcessSupervisor::_isAlive(const std::shared_ptr<ManagedChild>& child) const {
  if (!child || child->pid < 1) return false;
  for (const auto& session : _sessionOrder) {
    // No system call is made here. The child must be a session's current one and its pid must be
    // the published one, so the answer depends on _onSerenaExit clearing that state.
    if (session->serenaProcess == child && session->runtime.serenaPid() == child->pid) return true;
  }
  return false;
}

// ----------------------------------------------------------------- endpoint

Task<void> ProcessSupervisor::_waitForSerenaEndpoint(SessionRef session, std::string url) {
  auto life = _life.lifetime();
  const std::string trimmed = text::trim(url);
  auto parsed = parseUrl(trimmed);
  // Checked before the loop, so an unusable URL fails at once instead of using up the probes.
  if (!parsed || parsed->host.empty() || parsed->port <= 0) throw StateError("Invalid Serena MCP URL: " + url);
  std::string lastError;
  for (int attempt = 0; attempt < kSerenaEndpointProbes; ++attempt) {
    // settle turns a thrown probe error into a result, so a refused connection leads to the next
    // attempt instead of ending the wait.
    auto probe = co_await settle(_probeSerenaHttp(trimmed));
    _ensureAlive(life);
    if (probe.ok()) {
      session->serenaEndpointOkAt = _now();
      co_return;
    }
    lastError = probe.errorText();
    if (_isSystemSocketPressure(lastError)) {
      _armSystemSocketPressure(*session, lastError);
      // Further probes would need more of the sockets that are short, so the wait ends early and
      // reports this error.
      break;
    }
    co_await delay(kSerenaEndpointProbeGapMs, life, _clock);
  }
  throw StateError("Serena Streamable HTTP did not become reachable at " + url + ": " + lastError);
}

Task<void> ProcessSupervisor::_probeSerenaHttp(std::string uri) {
  auto parsed = parseUrl(text::trim(uri));
  if (!parsed || parsed->host.empty() || parsed->port <= 0) throw AppError("Invalid URI: " + uri);
  HttpRequest request;
  request.url = parsed->scheme + "://" + parsed->hostPort + "/";
  request.headers = {{"connection", "close"}};
  request.limits.connectMs = kSerenaProbeTimeoutMs;
  request.limits.responseMs = kSerenaProbeTimeoutMs;
  // The body is not needed; any status is an answer.
  request.limits.bodyMs = kSerenaProbeTimeoutMs;
  request.limits.maxBodyBytes = 1024 * 1024;
  HttpResponse response = co_await httpRequest(request);
  (void)response;
}

Task<void> ProcessSupervisor::_stopProcess(std::shared_ptr<ManagedChild> child) {
  if (!child || !child->process) co_return;
  auto life = _life.lifetime();
  // Taken before the signal is sent, so the same task serves the grace period and the final wait
  // below.
  Task<int> exited = child->process->exited();
  if (child->process->running()) {
    child->process->sendSignal(SIGTERM);
    // The exit or the end of the grace period, whichever comes first.
    Completion<void> gate;
    exited.onDone([gate]() mutable { gate.complete(); });
    Timer grace(_clock);
    grace.start(kSerenaStopGraceMs, [gate]() mutable { gate.complete(); });
    co_await gate.task();
    _ensureAlive(life);
    // An unfinished exit here means that the grace period ended first. After SIGKILL the wait for
    // the exit has no time limit.
    if (!exited.done()) child->process->sendSignal(SIGKILL);
  }
  // The exit handler has run once this completes; other errors are ignored.
  auto outcome = co_await settle(exited);
  (void)outcome;
}

}  // namespace harbright
