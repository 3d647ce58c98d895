#pragma once

// The gateway to the tunnel client for operations on one tunnel profile at a
// time: creating it through `init`, validating it with `doctor`, waiting for
// its first control-plane poll, and editing its profile file.  It owns an
// observer of its own, so its probes never share caches with the process
// supervisor's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/async/event_stream.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/async/timer.h"
#include "core/process/process.h"
#include "models/tunnel_profile.h"
#include "services/processes/executable_resolver.h"
#include "services/processes/ownership_guard_service.h"
#include "services/processes/process_discovery_service.h"
#include "services/processes/shell_service.h"
#include "services/store/credential_service.h"
#include "services/tunnel/tunnel_observer_service.h"
#include "utils/tunnel_failure_confirmation.h"

namespace harbright {

class TunnelAdminPortRepairService;

// One console line of one tunnel profile.
struct ProfileConsoleEvent {
  std::string profileName;  // as the profile record carries it
  std::string line;         // begins with a bracketed tag
  bool isError = false;     // only for a failed automatic restart
  bool operator==(const ProfileConsoleEvent&) const = default;
};

class TunnelProfileService {
 public:
  struct Options {
    Clock* clock = nullptr;  // systemClock() when null
    // Handed to the service's own observer (its own log reader when null).
    std::shared_ptr<SerenaPresenceSource> serena;
    // Seams for the port search; the real loopback checks and a secure
    // random start when empty.
    std::function<bool(int port)> portBindable;
    std::function<int()> systemAssignedPort;
    std::function<uint32_t()> portSearchStart;  // 0 to 30000
    // Seams for the auto-restart monitor's timeline; the service's observer
    // and its own restart when empty.
    std::function<Task<TunnelProfile>(TunnelProfile)> monitorProbeHealth;
    std::function<Task<TunnelControlPlaneProbeResult>(TunnelProfile)> monitorProbeControlPlane;
    std::function<Task<bool>(TunnelProfile)> monitorProbeLocalLiveness;
    std::function<Task<TunnelProfile>(TunnelProfile, std::optional<std::string>)> monitorRestart;
  };

  // The linked managed project's runtime credential id for a profile, if any.
  using CredentialIdResolver = std::function<std::optional<std::string>(const TunnelProfile&)>;

  struct EnsureProfileRequest {
    bool force = false;
    std::optional<int> healthPort{};
    std::string profileName{};
    std::string projectPath{};
    std::string tunnelId{};
  };

  struct ConfigurationUpdate {
    std::string healthListenAddress;
    std::string mcpCommand;
    std::string mcpServerUrl;
    std::string name;
    TunnelProfile profile;
    std::string projectPath;
  };

  // Both must outlive the service.
  TunnelProfileService(CredentialService& credentials, OwnershipGuardService& guard);
  TunnelProfileService(CredentialService& credentials, OwnershipGuardService& guard, Options options);
  ~TunnelProfileService();
  TunnelProfileService(const TunnelProfileService&) = delete;
  TunnelProfileService& operator=(const TunnelProfileService&) = delete;

  // Exactly what the service's own observer discovers.
  Task<TunnelObserverResult> discover();

  // Creates (or with force re-creates) a profile through `init`; the result
  // is the profile as discovered, with its project folder and MCP URL.
  Task<TunnelProfile> ensureProfile(EnsureProfileRequest request);

  bool isLoopbackPortBindable(int port) const;
  // 18000 to 48000 from a random start, else a port the system assigns.
  int _getFreeLoopbackPort(const std::set<int>& excludedPorts = {}) const;

  // `doctor --json` with the credential's key; fails on a non-zero exit.
  Task<std::string> validateForProvisioning(TunnelProfile profile, std::optional<std::string> credentialId);
  // `doctor --explain`; the text is returned whatever the exit code.
  Task<std::string> doctor(TunnelProfile profile);
  // Waits until a locally ready tunnel has polled the control plane.
  Task<std::string> verifyReadyContract(TunnelProfile profile);

  // Profile file edits, each with a ".bak" copy of the file first.
  Task<TunnelProfile> saveYaml(TunnelProfile profile, std::string yaml);
  Task<TunnelProfile> updateConfiguration(ConfigurationUpdate update);
  static std::string _escapeYaml(std::string_view value);

  // Starts the profile's tunnel client detached and waits briefly until it
  // is ready; a ready tunnel is left as it is.
  Task<TunnelProfile> start(TunnelProfile profile, std::optional<std::string> credentialId = std::nullopt);
  // Ends the profile's verified process, if any.  A ready tunnel whose
  // process cannot be identified is left running: the result stays ready
  // with kUnidentifiedOwnerMessage.
  Task<TunnelProfile> stop(TunnelProfile profile);
  // After a stop that left the tunnel running (above), that stop's result,
  // without a start.
  Task<TunnelProfile> restart(TunnelProfile profile, std::optional<std::string> credentialId = std::nullopt);
  static constexpr const char kUnidentifiedOwnerMessage[] =
      "Ready tunnel found, but its owning process could not be safely identified";
  // The result of a stop that ended nothing because the tunnel's owner is
  // unknown.
  static bool stoppedWithUnknownOwner(const TunnelProfile& stopped) {
    return stopped.isReady() && stopped.lastMessage() == kUnidentifiedOwnerMessage;
  }
  Task<void> openUi(TunnelProfile profile);
  Task<void> openProfileFile(TunnelProfile profile);

  // Forwards to the service's own observer.
  Task<std::map<std::string, int64_t>> estimateSessionTokensByProfile(std::vector<TunnelProfile> profiles);
  Task<bool> primeSerenaLiveTail(TunnelProfile profile);
  Task<std::string> readSerenaLiveDelta(TunnelProfile profile);

  EventStream<ProfileConsoleEvent>& consoleEvents() { return _consoleController; }
  void _emitConsole(ProfileConsoleEvent event);

  // Auto-restart of standalone profiles.
  void startMonitoring(CredentialIdResolver credentialIdResolver);
  void synchronizeAutoRestartProfiles(
      std::vector<TunnelProfile> profiles, std::optional<CredentialIdResolver> credentialIdResolver = std::nullopt,
      std::optional<std::set<std::string>> externallyManagedProfileNames = std::nullopt);
  void _armAutoRestart(const TunnelProfile& profile, const std::optional<std::string>& credentialId);
  void _disarmAutoRestart(const TunnelProfile& profile);
  Task<void> _monitorAutoRestart();
  // Whether the monitor currently watches the profile's file path.
  bool isAutoRestartRegistered(const std::string& path) const;

  // Ends every wait of the service and disposes its observer; running tunnel
  // clients are left alone.
  Task<void> dispose();

  static constexpr uint32_t kMonitorIntervalMs = 5000;

  static constexpr uint32_t kInitTimeoutMs = 45000;
  static constexpr uint32_t kDoctorTimeoutMs = 45000;
  static constexpr uint32_t kDoctorJsonTimeoutMs = 60000;
  static constexpr uint32_t kHealthRunTimeoutMs = 8000;
  static constexpr uint32_t kHealthRetryPauseMs = 1000;
  static constexpr std::chrono::seconds kReadyContractDeadline{75};

 private:
  struct AutoRestartRegistration {
    TunnelProfile profile;
    std::optional<std::string> credentialId{};
    int restartFailures = 0;
    TunnelFailureConfirmation localFailures{};  // readiness and liveness failures
    ControlPlaneConfirmation controlPlane{};    // failed control-plane probes
    // Monotonic: only intervals are taken from them.
    std::optional<std::chrono::steady_clock::time_point> lastControlPlaneProbeAt{};
    std::optional<std::chrono::steady_clock::time_point> retryNotBefore{};
    bool restartInProgress = false;
    bool removed = false;  // no longer in the table
  };
  using RegistrationPtr = std::shared_ptr<AutoRestartRegistration>;

  // The monitor's own restart keeps the profile's registration: its stop
  // does not disarm and its start does not arm.
  enum class ActedBy { user, monitor };
  Task<TunnelProfile> _start(TunnelProfile profile, std::optional<std::string> credentialId, ActedBy by);
  Task<TunnelProfile> _stop(TunnelProfile profile, ActedBy by);
  Task<TunnelProfile> _restart(TunnelProfile profile, std::optional<std::string> credentialId, ActedBy by);
  Task<std::optional<int>> _findProfileProcess(TunnelProfile profile);

  Task<void> _checkAutoRestart(RegistrationPtr reg);
  Task<void> _restartFromMonitor(RegistrationPtr reg, TunnelProfile probed, std::string logLine);
  void _registerAutoRestartFailure(AutoRestartRegistration& reg, const std::string& failure);
  Task<void> _bootstrapAutoRestart();
  RegistrationPtr _registration(const std::string& path) const;
  void _removeRegistration(const std::string& path);
  bool _isExternallyManaged(const TunnelProfile& profile) const;
  void _emitAutoRestart(const AutoRestartRegistration& reg, std::string line, bool isError = false);

  std::string _requireTunnelExecutable() const;
  // The whole environment with CONTROL_PLANE_API_KEY set, or none (inherit).
  Task<std::optional<std::map<std::string, std::string>>> _runtimeEnvironment(std::optional<std::string> credentialId);
  static std::string _combined(const CommandResult& result);
  static std::string _normalizeBaseUrl(const std::string& address);

  // The secrets a run's output must not show: the credential in use and
  // the application's own CONTROL_PLANE_API_KEY.
  static std::string _masked(std::string text, const std::optional<std::string>& secretInUse);
  Task<std::optional<std::string>> _listedProfilePath(std::string executable, std::string name);
  void _ensureAlive(const Lifetime& life) const;

  OwnershipGuardService& _guard;
  Options _options;
  Clock& _clock;
  std::unique_ptr<TunnelObserverService> _observer;
  std::shared_ptr<const TunnelAdminPortRepairService> _portRepair;
  ExecutableResolver _resolver;
  ProcessDiscoveryService _processDiscovery;
  CredentialService& _credentials;
  ShellService _shell;
  EventStream<ProfileConsoleEvent> _consoleController;
  bool _disposed = false;
  bool _consoleClosed = false;

  // Insertion order matters: a pass checks profiles in it.
  std::vector<std::pair<std::string, RegistrationPtr>> _autoRestartRegistrations;
  std::set<std::string> _disarmedProfilePaths;
  std::set<std::string> _externallyManagedProfileNames;
  std::unique_ptr<Timer> _monitorTimer;
  bool _autoRestartCheckRunning = false;
  bool _autoRestartSynchronized = false;
  CredentialIdResolver _credentialIdResolver;
  LifeToken _life;
};

}  // namespace harbright
