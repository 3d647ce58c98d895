// Creating profiles through `init`, the port search, `doctor` and the wait
// for the first control-plane poll.

#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "core/async/delay.h"
#include "core/errors.h"
#include "core/http/loopback_port.h"
#include "core/storage/file_system.h"
#include "core/storage/path_text.h"
#include "core/text/text.h"
#include "services/tunnel/tunnel_profile_file_writes.h"
#include "services/tunnel/tunnel_profile_service.h"

namespace harbright {

namespace {

// Creates a tunnel profile by running the tunnel client's `init`, checks one with `doctor`, and
// waits until a running tunnel has reached the control plane. Creation first validates its input,
// then picks two different loopback ports, runs `init`, and finds the new profile again through
// discovery. Commands run as child processes with a timeout, and their output is masked before it
// is returned or thrown. The methods are coroutines that take a lifetime token at the start and
// check it after a co_await before going on, because the service may have been disposed in the
// meantime.
constexpr int kPortRangeStart = 18000;
constexpr int kPortRangeSize = 30001;  // 18000 to 48000 inclusive
constexpr uint32_t kProfilesListTimeoutMs = 12000;
// How often a system-assigned MCP port may come back equal to the health
// port before the search gives up.
constexpr int kMcpPortAttempts = 8;

const char* const kInvalidProfileName = "Profile name must be a valid file name without .yaml or path separators.";

// Catches blanks inside the text as well as at its ends: spaces, tabs and the no-break space,
// which is matched as its two UTF-8 bytes. For a value that is already trimmed, such as the tunnel
// ID below, only the inner ones are left to find.
bool hasBlank(std::string_view value) {
  return text::trim(value).size() != value.size() || value.find_first_of(" \t") != std::string_view::npos ||
         value.find("\xC2\xA0") != std::string_view::npos;
}

// stat follows symbolic links, so a link to a regular file counts, while a directory, a missing
// path or a failed call gives false.
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Returns an offset from 0 to 30000. UINT32_MAX % 30001 is 24135, so limit is 4294943160, an exact
// multiple of 30001; a draw at or above it is thrown away and repeated.
uint32_t secureSearchStart() {
  uint32_t value = 0;
  // getrandom draws from the kernel's CSPRNG; reject the top sliver so
  // every start is equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % kPortRangeSize);
  do {
    // A failed or short read must not leave a partly filled value in use, so the whole number is
    // then drawn from std::random_device instead.
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
      std::random_device device;
      value = device();
    }
  } while (value >= limit);
  return value % kPortRangeSize;
}

// Separates "not polled yet", which verifyReadyContract retries, from other health failures, which
// end its wait. The text is lowercased first, and both the hyphenated and the spaced wording
// count.
bool mentionsMissingPoll(const std::string& output) {
  std::string lower = text::toLower(output);
  return lower.find("no successful control-plane poll observed") != std::string::npos ||
         lower.find("no successful control plane poll observed") != std::string::npos;
}

}  // namespace

// ---- ports ----

bool TunnelProfileService::isLoopbackPortBindable(int port) const {
  // The range check comes before the seam, so an injected portBindable never sees a port outside 1
  // to 65535.
  if (port < 1 || port > 65535) return false;
  if (_options.portBindable) return _options.portBindable(port);
  return harbright::isLoopbackPortBindable(port);
}

// Tries each port of the range at most once, going up from the start and wrapping at the end: with
// start 30000 the first candidate is 48000 and the next is 18000. The port found is only tested,
// not reserved, so another process can still take it before the tunnel client binds it.
int TunnelProfileService::_getFreeLoopbackPort(const std::set<int>& excludedPorts) const {
  uint32_t start = _options.portSearchStart ? _options.portSearchStart() % kPortRangeSize : secureSearchStart();
  for (int i = 0; i < kPortRangeSize; ++i) {
    int candidate = kPortRangeStart + static_cast<int>((start + static_cast<uint32_t>(i)) % kPortRangeSize);
    if (excludedPorts.count(candidate)) continue;
    if (isLoopbackPortBindable(candidate)) return candidate;
  }
  // The fallback does not consult excludedPorts, so a caller that needs a different port must
  // compare the result itself, as ensureProfile does.
  return _options.systemAssignedPort ? _options.systemAssignedPort() : freeLoopbackPort();
}

// ---- init ----

Task<std::optional<std::string>> TunnelProfileService::_listedProfilePath(std::string executable, std::string name) {
  // Looks up a profile's file in the output of `profiles list`, where a usable line is a name, a
  // tab and a path. An empty result covers a failed or timed-out run, a non-zero exit and a name
  // that is not listed; nothing is thrown for these, since settle turns a failure into a value.
  CommandSpec spec;
  spec.program = executable;
  spec.args = {"profiles", "list"};
  Task<Settled<CommandResult>> listing = settle(runCommand(spec, kProfilesListTimeoutMs));
  Settled<CommandResult> listed = co_await listing;
  if (!listed.ok() || listed.value->exitCode != 0) co_return std::optional<std::string>{};
  std::string wanted = text::profileKey(name);
  std::string output = listed.value->stdoutText;
  std::size_t begin = 0;
  while (begin <= output.size()) {
    // Either line-end character ends a line, so "\r\n" yields an extra empty line, which is
    // skipped for lack of a tab. When no end is left, begin moves to size + 1 and the loop stops
    // after this last line.
    std::size_t end = output.find_first_of("\r\n", begin);
    std::string line = text::trim(
        std::string_view(output).substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    begin = end == std::string::npos ? output.size() + 1 : end + 1;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::string listedName = text::trim(line.substr(0, tab));
    std::string path = text::trim(line.substr(tab + 1));
    if (listedName.empty() || path.empty() || text::profileKey(listedName) != wanted) continue;
    // A matching entry whose file is gone does not end the search; a later line with the same key
    // may still supply the path.
    if (isRegularFile(path)) co_return std::optional<std::string>(path);
  }
  co_return std::optional<std::string>{};
}

Task<TunnelProfile> TunnelProfileService::ensureProfile(EnsureProfileRequest request) {
  // Taken before the first suspension, so that _ensureAlive can compare against it after each
  // co_await, before members are used again.
  Lifetime life = _life.lifetime();
  Task<void> guardCheck = _guard.ensureExclusiveOwnership();
  co_await guardCheck;
  _ensureAlive(life);

  std::string name = text::trim(request.profileName);
  if (name.empty()) throw AppError("Tunnel profile name is required.");
  // The name becomes a file name and one argument of the tunnel client.
  if (name.find_first_of("/\\") != std::string::npos || text::hasControlCharacter(name) || name.front() == '-') {
    throw AppError(kInvalidProfileName);
  }
  std::string tunnelId = text::trim(request.tunnelId);
  if (tunnelId.empty()) throw AppError("Tunnel ID is required.");
  // A leading "-" could be read by the tunnel client as an option instead of the value of
  // --tunnel-id.
  if (tunnelId.front() == '-' || hasBlank(tunnelId) || text::hasControlCharacter(tunnelId)) {
    throw AppError("Tunnel ID must not start with \"-\" or contain blanks or control characters.");
  }
  if (!isDirectory(request.projectPath)) throw AppError("Project folder was not found: " + request.projectPath);
  if (!_resolver.resolveSerena()) throw AppError("Serena executable was not found.");
  std::string executable = _requireTunnelExecutable();

  // A port given by the caller is used as it is, without a bind test; only its range is checked
  // below. It is settled first because the MCP port has to avoid it.
  int healthPort = request.healthPort ? *request.healthPort : _getFreeLoopbackPort();
  int mcpPort = _getFreeLoopbackPort({healthPort});
  // Only the system-assigned fallback can repeat the health port.
  for (int attempt = 1; mcpPort == healthPort && attempt < kMcpPortAttempts; ++attempt) {
    mcpPort = _getFreeLoopbackPort({healthPort});
  }
  if (healthPort < 1 || healthPort > 65535 || mcpPort < 1 || mcpPort > 65535) {
    throw AppError("Local port must be between 1 and 65535.");
  }
  if (mcpPort == healthPort) {
    throw AppError("No free local port other than the Admin/Health port " + std::to_string(healthPort) +
                   " was found for the MCP server.");
  }

  std::string projectFolder = absoluteForwardSlashes(request.projectPath);
  std::string mcpServerUrl = "http://127.0.0.1:" + std::to_string(mcpPort) + "/mcp";

  if (request.force) {
    // init --force overwrites the file; keep what the user may have edited.
    Task<std::optional<std::string>> finding = _listedProfilePath(executable, name);
    std::optional<std::string> existing = co_await finding;
    _ensureAlive(life);
    if (existing) profile_files::backUp(*existing, *existing + ".bak-init-", _clock);
  }

  CommandSpec spec;
  spec.program = executable;
  spec.args = {"init",
               "--profile",
               name,
               "--tunnel-id",
               tunnelId,
               "--mcp-server-url",
               mcpServerUrl,
               "--health-listen-addr",
               "127.0.0.1:" + std::to_string(healthPort)};
  if (request.force) spec.args.push_back("--force");
  // The arguments are passed as a list, so a name with inner spaces stays one argument.
  Task<CommandResult> running = runCommand(spec, kInitTimeoutMs, "tunnel-client init timed out.");
  CommandResult result = co_await running;
  _ensureAlive(life);
  if (result.exitCode != 0) {
    // No credential takes part in `init`, so there is no secret in use to pass; the application's
    // own key is still masked.
    std::string output = _masked(_combined(result), std::nullopt);
    if (output.empty()) output = "tunnel-client init exited with code " + std::to_string(result.exitCode) + ".";
    throw AppError(output);
  }

  Task<TunnelObserverResult> discovering = discover();
  TunnelObserverResult discovered = co_await discovering;
  _ensureAlive(life);
  // Names are compared by key, the same form _listedProfilePath uses, and the first match is
  // returned.
  std::string wanted = text::profileKey(name);
  for (const TunnelProfile& profile : discovered.profiles) {
    if (profile.nameKey() != wanted) continue;
    // `init` is not told the project folder, so it is added to the returned record here, together
    // with the MCP URL built above.
    co_return profile.copyWith({
        .lastMessage = request.force ? "Profile migrated to Serena Streamable HTTP"
                                     : "Profile initialized with Serena Streamable HTTP",
        .mcpServerUrl = mcpServerUrl,
        .projectPath = projectFolder,
    });
  }
  throw AppError("tunnel-client init completed but the new profile could not be discovered.");
}

// ---- doctor ----

Task<std::string> TunnelProfileService::validateForProvisioning(TunnelProfile profile,
                                                                std::optional<std::string> credentialId) {
  Lifetime life = _life.lifetime();
  std::string executable = _requireTunnelExecutable();
  Task<std::optional<std::map<std::string, std::string>>> resolving = _runtimeEnvironment(credentialId);
  std::optional<std::map<std::string, std::string>> environment = co_await resolving;
  _ensureAlive(life);

  CommandSpec spec;
  spec.program = executable;
  // Port 0 asks the system for any free port, so this check does not need the profile's own health
  // port, which a running tunnel may hold.
  spec.args = {"doctor", "--profile", profile.name(), "--explain", "--json", "--health.listen-addr", "127.0.0.1:0"};
  std::optional<std::string> secret;
  if (environment) {
    spec.extraEnvironment = *environment;
    // The key is kept aside so that _masked can remove it from the output. Without an environment
    // the child inherits the service's own, and secret stays empty.
    secret = (*environment)["CONTROL_PLANE_API_KEY"];
  }
  Task<CommandResult> running = runCommand(spec, kDoctorJsonTimeoutMs, "tunnel-client doctor timed out.");
  CommandResult result = co_await running;
  _ensureAlive(life);
  std::string output = _masked(_combined(result), secret);
  if (result.exitCode == 0) co_return output.empty() ? std::string("Profile doctor passed.") : output;
  throw AppError(output.empty() ? std::string("tunnel-client doctor failed.") : output);
}

// Unlike validateForProvisioning, this resolves no credential and does not turn a non-zero exit
// into an error: the explanation is the result, so the caller cannot tell pass from fail by an
// exception.
Task<std::string> TunnelProfileService::doctor(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  std::string executable = _requireTunnelExecutable();
  CommandSpec spec;
  spec.program = executable;
  spec.args = {"doctor", "--profile", profile.name(), "--explain"};
  Task<CommandResult> running = runCommand(spec, kDoctorTimeoutMs, "tunnel-client doctor timed out.");
  CommandResult result = co_await running;
  _ensureAlive(life);
  std::string output = _masked(_combined(result), std::nullopt);
  if (output.empty()) output = "doctor exited with code " + std::to_string(result.exitCode);
  co_return output;
}

// ---- the ready contract ----

Task<std::string> TunnelProfileService::verifyReadyContract(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  Task<TunnelProfile> probing = _observer->probeHealth(profile);
  TunnelProfile probed = co_await probing;
  _ensureAlive(life);
  // A tunnel that is not ready locally fails at once with the probe's own message, and the
  // 75-second wait does not begin.
  if (!probed.isReady()) throw AppError(probed.lastMessage());

  std::string executable = _requireTunnelExecutable();
  std::string base = _normalizeBaseUrl(profile.healthAddress());
  // Monotonic, so a change of the wall clock neither ends nor stretches it.
  auto deadline = _clock.monotonicNow() + kReadyContractDeadline;
  // Each round runs `health` once. Success returns, a missing poll pauses for a second and tries
  // again, and another failure throws immediately.
  for (;;) {
    CommandSpec spec;
    spec.program = executable;
    spec.args = {"health", "--url", base, "--require-control-plane-poll", "--json"};
    Task<CommandResult> running = runCommand(spec, kHealthRunTimeoutMs, "tunnel-client health timed out.");
    CommandResult result = co_await running;
    _ensureAlive(life);
    std::string output = _masked(_combined(result), std::nullopt);
    if (result.exitCode == 0) {
      co_return output.empty() ? std::string("Tunnel is ready and has reached the control plane.") : output;
    }
    if (!mentionsMissingPoll(output)) {
      throw AppError(output.empty() ? std::string("Tunnel health contract failed.") : output);
    }
    // The deadline is tested only after a run, so there is at least one attempt, and the wait can
    // outlast 75 seconds: a check at 74 seconds passes, the pause ends at 75, and one more run of
    // up to 8 seconds follows.
    if (_clock.monotonicNow() >= deadline) {
      throw AppError(
          "Tunnel is locally Ready, but no successful OpenAI control-plane poll was observed within 75 seconds.");
    }
    Task<void> pause = delay(kHealthRetryPauseMs, life, _clock);
    co_await pause;
    _ensureAlive(life);
  }
}

}  // namespace harbright
