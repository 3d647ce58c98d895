/*
 * Finds tunnel-client and Serena processes by listening port, name or command line, and ends them
 * only after confirming what they are. Lookups turn an address into a port, the port into pids,
 * and then test each pid's name or command line. The three terminate methods describe the process
 * they expect and share _terminateConfirmed, which checks identity, sends SIGTERM, waits, and
 * sends SIGKILL if the process remains. The identity tests used for finding a process by profile
 * or project are the same ones used before ending it.
 */
#include "services/processes/process_discovery_service.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/async/completion.h"
#include "core/async/delay.h"
#include "core/errors.h"
#include "core/process/process_table.h"
#include "core/text/regex.h"
#include "core/text/text.h"

namespace harbright {

// What a pid must prove to be before it is signalled. The tunnelClient and serena kinds are
// checked against value, the launched kind against startTime alone.
struct ProcessDiscoveryService::Expected {
  enum class Kind { tunnelClient, serena, launched };
  Kind kind;
  std::string value;  // the profile name or the project path
  std::optional<uint64_t> startTime;
};

namespace {

constexpr uint32_t kTermToKillMs = 700;
constexpr uint32_t kKilledEndLimitMs = 1000;

// A process held by a pidfd: signals through it reach that process or none,
// even after its pid has been reused.
class HeldProcess {
 public:
  // _fd stays -1 when the pid is not positive, the process is gone or the system call is
  // unavailable; held() then tells the caller to signal by pid instead.
  explicit HeldProcess(int pid) {
#ifdef SYS_pidfd_open
    if (pid > 0) _fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // O_CLOEXEC by the kernel
#else
    (void)pid;
#endif
  }
  ~HeldProcess() {
    if (_fd >= 0) close(_fd);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to something else.
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  bool held() const { return _fd >= 0; }
  int fd() const { return _fd; }
  void signal(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (_fd >= 0) (void)syscall(SYS_pidfd_send_signal, _fd, sig, nullptr, 0);
#else
    (void)sig;
#endif
  }

 private:
  int _fd = -1;
};

// Waits, in real time, until the process behind a pidfd has ended (the
// pidfd reads as ready) or the limit has passed.
struct EndWait {
  Completion<void> done;
  guint fdSource = 0;
  guint timer = 0;
};

void finishEndWait(EndWait* wait, bool ended) {
  // The source that fired removes itself by returning G_SOURCE_REMOVE, so only the other is
  // removed here. Left in place, it would later run with a deleted wait.
  g_source_remove(ended ? wait->timer : wait->fdSource);
  // Copied out first, because the struct holding it is freed before the waiter is told.
  Completion<void> done = wait->done;
  delete wait;
  done.complete();
}

// Needs a held process whose descriptor stays open until the task completes. The task completes in
// the same way on exit and on timeout, so the caller cannot tell which one happened.
Task<void> untilEnded(const HeldProcess& held, uint32_t limitMs) {
  auto* wait = new EndWait();
  Task<void> task = wait->done.task();
  wait->fdSource = g_unix_fd_add(
      held.fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        finishEndWait(static_cast<EndWait*>(data), true);
        return G_SOURCE_REMOVE;
      },
      wait);
  wait->timer = g_timeout_add(
      limitMs,
      [](gpointer data) -> gboolean {
        finishEndWait(static_cast<EndWait*>(data), false);
        return G_SOURCE_REMOVE;
      },
      wait);
  return task;
}

std::string slashed(std::string_view value) {
  std::string out(value);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// end is the index just past a match. In "/w/app2" a match of "/w/app" ends at "2" and is refused,
// while a following blank, quote, slash or the end of the text is accepted.
bool endsAtBoundary(const std::string& haystack, std::size_t end) {
  if (end >= haystack.size()) return true;
  char next = haystack[end];
  return std::isspace(static_cast<unsigned char>(next)) || next == '"' || next == '\'' || next == '/';
}

}  // namespace

// Takes the first flag that fits, in any letter case: --profile="my work" gives my work, and
// --PROFILE dev gives dev.
std::optional<std::string> ProcessDiscoveryService::_profileFromCommandLine(std::string_view commandLine) {
  static const text::Regex profileFlag(R"re(--profile(?:\s*=\s*|\s+)(?:"([^"]+)"|'([^']+)'|(\S+)))re",
                                       {.caseless = true});
  std::optional<text::RegexMatch> match = profileFlag.firstMatch(commandLine);
  if (!match) return std::nullopt;
  // Only one of the three alternatives can take part in a match, so the first non-empty group is
  // the value.
  for (std::size_t group = 1; group <= 3; ++group) {
    if (!match->group(group).empty()) return match->group(group);
  }
  return std::nullopt;
}

bool ProcessDiscoveryService::_commandLineNamesProfile(std::string_view commandLine, std::string_view profileName) {
  const std::string key = text::profileKey(profileName);
  // An empty key must match nothing; otherwise a blank profile name could select a process.
  if (key.empty()) return false;
  std::optional<std::string> named = _profileFromCommandLine(commandLine);
  return named && text::profileKey(*named) == key;
}

// All three markers must occur, in any order, and the project path as well. Letter case is ignored
// and backslashes count as slashes; a missing command line is treated as empty and fails at the
// first marker.
bool ProcessDiscoveryService::_serenaCommandLineMatches(const std::optional<std::string>& commandLine,
                                                        std::string_view projectPath) {
  std::string lower = text::toLower(commandLine.value_or(""));
  for (const char* marker : {"serena", "start-mcp-server", "streamable-http"}) {
    if (lower.find(marker) == std::string::npos) return false;
  }
  std::string needle = text::toLower(slashed(text::trim(projectPath)));
  if (needle.empty()) return false;
  std::string haystack = slashed(lower);
  // One hit at a bad boundary does not settle it: in "/w/app2 /w/app" the first hit is followed by
  // "2", and the search goes on to the second, which ends the text.
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) {
    // "/w/app" names /w/app and what lies under it, never /w/app2.
    if (needle.back() == '/' || endsAtBoundary(haystack, pos + needle.size())) return true;
  }
  return false;
}

std::optional<int> ProcessDiscoveryService::_uriPort(std::string_view uriText) {
  std::string text(uriText);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  int port = g_uri_get_port(uri);  // -1 when none is written
  std::string scheme = text::toLower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  g_uri_unref(uri);
  if (port >= 0) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::optional<int> ProcessDiscoveryService::_portFromAddress(std::string_view address) {
  std::string text(address);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  return _uriPort(text);
}

Task<bool> ProcessDiscoveryService::pidExists(int pid) const {
  if (pid <= 0) co_return false;
  co_return proc::listed(pid);
}

// A command line that cannot be read and one that is blank both give nothing, so callers have one
// case to handle.
Task<std::optional<std::string>> ProcessDiscoveryService::_commandLine(int pid) const {
  if (pid <= 0) co_return std::nullopt;
  std::optional<std::string> args = proc::commandArgs(pid);
  if (!args) co_return std::nullopt;
  std::string line = text::trim(text::decodeLenient(*args));
  if (line.empty()) co_return std::nullopt;
  co_return line;
}

Task<bool> ProcessDiscoveryService::isTunnelClientPid(int pid) const {
  if (pid <= 0) co_return false;
  std::optional<std::string> name = proc::commandName(pid);
  co_return name&& text::toLower(*name).find("tunnel-client") != std::string::npos;
}

Task<bool> ProcessDiscoveryService::isTunnelClientPidForProfile(int pid, std::string profileName) const {
  std::string key = text::profileKey(profileName);
  if (key.empty()) co_return false;
  bool tunnelClient = co_await isTunnelClientPid(pid);
  if (!tunnelClient) co_return false;
  auto line = co_await _commandLine(pid);
  if (!line || text::isBlank(*line)) co_return false;
  // The key is normalised again inside the call, so profileKey must leave its own output unchanged
  // for a match to succeed.
  co_return _commandLineNamesProfile(*line, key);
}

Task<bool> ProcessDiscoveryService::isSerenaPidForProject(int pid, std::string projectPath) const {
  if (pid <= 0) co_return false;
  bool exists = co_await pidExists(pid);
  if (!exists) co_return false;
  auto line = co_await _commandLine(pid);
  co_return _serenaCommandLineMatches(line, projectPath);
}

Task<std::vector<int>> ProcessDiscoveryService::_findUnixListeningPids(int port) const {
  if (port <= 0) co_return std::vector<int>{};
  co_return proc::listeningPids(port);
}

Task<std::optional<int>> ProcessDiscoveryService::findListeningPidByAddress(std::string address) const {
  auto port = _portFromAddress(address);
  if (!port || *port <= 0) co_return std::nullopt;
  auto pids = co_await _findUnixListeningPids(*port);
  if (pids.empty()) co_return std::nullopt;
  // When several processes listen on the port, the first one listed is taken without looking at
  // what it is.
  co_return pids.front();
}

Task<std::optional<int>> ProcessDiscoveryService::findSerenaPidForProject(std::string url,
                                                                          std::string projectPath) const {
  std::string trimmed = text::trim(url);
  // The URL as written: no scheme is assumed for it.
  auto port = _uriPort(trimmed);
  if (!port || *port <= 0) co_return std::nullopt;
  auto pid = co_await findListeningPidByAddress(trimmed);
  if (!pid) co_return std::nullopt;
  auto line = co_await _commandLine(*pid);
  if (!_serenaCommandLineMatches(line, projectPath)) co_return std::nullopt;
  co_return pid;
}

// Several processes can share a port, so each listener is tested until one fits. Without a profile
// name, being a tunnel client is enough.
Task<std::optional<int>> ProcessDiscoveryService::_findUnix(int port, std::optional<std::string> profileName) const {
  auto pids = co_await _findUnixListeningPids(port);
  for (int pid : pids) {
    bool matches = false;
    if (profileName) {
      matches = co_await isTunnelClientPidForProfile(pid, *profileName);
    } else {
      matches = co_await isTunnelClientPid(pid);
    }
    if (matches) co_return pid;
  }
  co_return std::nullopt;
}

Task<std::optional<int>> ProcessDiscoveryService::findTunnelPidByAddress(std::string address) const {
  auto port = _portFromAddress(address);
  if (!port || *port <= 0) co_return std::nullopt;
  auto pid = co_await _findUnix(*port, std::nullopt);
  co_return pid;
}

Task<std::optional<int>> ProcessDiscoveryService::findTunnelPidForProfile(std::string address,
                                                                          std::string profileName) const {
  auto port = _portFromAddress(address);
  if (!port || *port <= 0 || text::isBlank(profileName)) co_return std::nullopt;
  auto pid = co_await _findUnix(*port, profileName);
  co_return pid;
}

Task<std::optional<int>> ProcessDiscoveryService::findTunnelPidByProfileName(std::string profileName) const {
  std::string name = text::trim(profileName);
  if (name.empty()) co_return std::nullopt;
  // Needs no address, so it can find a client whose port is unknown; the command line decides
  // between clients of different profiles.
  for (int pid : proc::pidsNamed("tunnel-client")) {
    bool matches = co_await isTunnelClientPidForProfile(pid, name);
    if (matches) co_return pid;
  }
  co_return std::nullopt;
}

Task<bool> ProcessDiscoveryService::_confirm(int pid, Expected expected) const {
  switch (expected.kind) {
    case Expected::Kind::tunnelClient: {
      bool confirmed = co_await isTunnelClientPidForProfile(pid, expected.value);
      co_return confirmed;
    }
    case Expected::Kind::serena: {
      bool confirmed = co_await isSerenaPidForProject(pid, expected.value);
      co_return confirmed;
    }
    case Expected::Kind::launched:
      // The first test matters: an unrecorded start time would otherwise equal the empty result
      // for a pid that no longer exists, and count as confirmed.
      co_return expected.startTime&& processStartTime(pid) == expected.startTime;
  }
  co_return false;
}

Task<void> ProcessDiscoveryService::_terminateConfirmed(int pid, Expected expected) const {
  // Taken before the check, so the checked process is the one signalled.
  HeldProcess held(pid);
  bool confirmed = co_await _confirm(pid, expected);
  if (!confirmed) {
    // A failed check is an error when the caller named a profile or project, but the normal
    // outcome for a launched process that ended by itself.
    switch (expected.kind) {
      case Expected::Kind::tunnelClient:
        throw StateError("PID " + std::to_string(pid) + " is not the tunnel-client process for profile " +
                         expected.value + ".");
      case Expected::Kind::serena:
        throw StateError("PID " + std::to_string(pid) + " is not the Serena process for " + expected.value + ".");
      case Expected::Kind::launched:
        co_return;  // the launched process has ended; its pid may be someone else's now
    }
  }
  if (held.held()) {
    held.signal(SIGTERM);
  } else {
    (void)kill(pid, SIGTERM);
  }
  // The full pause is always waited out, even if the process ends sooner, and it runs on _clock,
  // unlike the real-time wait after SIGKILL.
  co_await delay(kTermToKillMs, {}, _clock);
  bool exists = co_await pidExists(pid);
  if (!exists) co_return;
  // The pid may have been reused during the pause, making the existence check true for a stranger;
  // the signal through the pidfd still cannot reach that stranger.
  if (held.held()) {
    held.signal(SIGKILL);
    // Gone, and its sockets with it, before the caller goes on (a port it
    // held is free again).
    co_await untilEnded(held, kKilledEndLimitMs);
    co_return;
  }
  // Without a pidfd nothing ties the number to the checked process, so its identity is tested
  // again before SIGKILL.
  bool stillConfirmed = co_await _confirm(pid, expected);
  if (stillConfirmed) (void)kill(pid, SIGKILL);
}

Task<void> ProcessDiscoveryService::terminateOwnedTree(LaunchedProcess process) const {
  // A default LaunchedProcess has pid 0, which means there is nothing to end.
  if (process.pid <= 0) co_return;
  auto ending = _terminateConfirmed(process.pid, Expected{Expected::Kind::launched, {}, process.startTime});
  co_await ending;
}

Task<void> ProcessDiscoveryService::terminateTreeForProfile(int pid, std::string profileName) const {
  // A pid that is zero or negative fails confirmation, so here it ends in a StateError rather than
  // a quiet return.
  auto ending = _terminateConfirmed(pid, Expected{Expected::Kind::tunnelClient, std::move(profileName), {}});
  co_await ending;
}

Task<void> ProcessDiscoveryService::terminateSerenaTreeForProject(int pid, std::string projectPath) const {
  auto ending = _terminateConfirmed(pid, Expected{Expected::Kind::serena, std::move(projectPath), {}});
  co_await ending;
}

}  // namespace harbright
