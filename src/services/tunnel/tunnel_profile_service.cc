/*
 * Sets up and tears down the profile service and supplies helpers for running the tunnel client:
 * finding its executable, building its environment and preparing its output for display. A
 * credential is resolved into an environment for the child process, and _masked later hides that
 * secret in text. Work that waits takes a Lifetime beforehand and calls _ensureAlive afterwards,
 * so the destructor's disposal turns into a cancellation.
 */
#include "services/tunnel/tunnel_profile_service.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "core/errors.h"
#include "core/text/text.h"
#include "services/tunnel/tunnel_admin_port_repair_service.h"

namespace harbright {

namespace {

constexpr const char* kApiKeyVariable = "CONTROL_PLANE_API_KEY";

}  // namespace

TunnelProfileService::TunnelProfileService(CredentialService& credentials, OwnershipGuardService& guard)
    : TunnelProfileService(credentials, guard, Options{}) {}

// The observer is built from _options and _clock, and members are initialized in the order the
// class declares them, so both must stay declared before _observer.
TunnelProfileService::TunnelProfileService(CredentialService& credentials, OwnershipGuardService& guard,
                                           Options options)
    : _guard(guard),
      _options(std::move(options)),
      _clock(_options.clock ? *_options.clock : systemClock()),
      _observer([this] {
        TunnelObserverService::Options observerOptions;
        observerOptions.clock = &_clock;
        observerOptions.serena = _options.serena;
        return std::make_unique<TunnelObserverService>(observerOptions);
      }()),
      _portRepair(std::make_shared<const TunnelAdminPortRepairService>()),
      _resolver(AppPaths::current()),
      _processDiscovery(_clock),
      _credentials(credentials) {}

TunnelProfileService::~TunnelProfileService() {
  _disposed = true;
  _life.dispose();
}

Task<TunnelObserverResult> TunnelProfileService::discover() { return _observer->discover(); }

// Meant to follow each co_await before members are used again. The lifetime is tested first, so
// _disposed is read only while it holds.
void TunnelProfileService::_ensureAlive(const Lifetime& life) const {
  if (!life || _disposed) throw CancelledError();
}

// ---- shared helpers ----

std::string TunnelProfileService::_requireTunnelExecutable() const {
  std::optional<std::string> executable = _resolver.resolveTunnelClient();
  if (!executable) throw AppError("tunnel-client executable was not found.");
  return *executable;
}

// Standard output comes first, with a line break only when both streams have text: "ok" and ""
// give just "ok".
std::string TunnelProfileService::_combined(const CommandResult& result) {
  std::string out = text::trim(result.stdoutText);
  std::string err = text::trim(result.stderrText);
  if (out.empty()) return err;
  if (err.empty()) return out;
  return out + "\n" + err;
}

std::string TunnelProfileService::_normalizeBaseUrl(const std::string& address) { return tunnelBaseUrl(address); }

Task<std::optional<std::map<std::string, std::string>>> TunnelProfileService::_runtimeEnvironment(
    std::optional<std::string> credentialId) {
  using Environment = std::map<std::string, std::string>;
  // No result means that no special environment was asked for, which differs from an empty one.
  if (!credentialId || text::isBlank(*credentialId)) co_return std::optional<Environment>{};
  Lifetime life = _life.lifetime();
  Task<std::optional<std::string>> resolving = _credentials.resolveSecret(*credentialId);
  std::optional<std::string> secret = co_await resolving;
  _ensureAlive(life);
  // An unreadable secret is an error here, so that the client is not started without the key the
  // user selected.
  if (!secret || secret->empty()) throw AppError("The selected runtime credential could not be read.");

  Environment environment;
  gchar** variables = g_get_environ();
  for (gchar** entry = variables; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c"; entries without a name
    // are skipped.
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
  }
  g_strfreev(variables);
  // Set after the copy, so the chosen credential wins over a key inherited from this process.
  environment[kApiKeyVariable] = *secret;
  co_return environment;
}

// Replaces the secret in use, and any key in this process's own environment, with a preview. Every
// text that may echo a key needs this before it is shown.
std::string TunnelProfileService::_masked(std::string text, const std::optional<std::string>& secretInUse) {
  std::vector<std::string> secrets;
  if (secretInUse) secrets.push_back(text::trim(*secretInUse));
  if (const char* own = g_getenv(kApiKeyVariable)) {
    // Both the raw value and its trimmed form may have been echoed.
    secrets.push_back(own);
    secrets.push_back(text::trim(own));
  }
  // Longest first, so no shorter secret splits a longer one.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    // An empty or blank secret would match ordinary gaps in the text and spoil it.
    if (text::isBlank(secret)) continue;
    text = text::replaceAll(text, secret, CredentialService::previewSecret(secret));
  }
  return text;
}

}  // namespace harbright
