/*
 * Reports whether three outside command-line tools can be run, which version each gives and
 * whether a newer release is out, and keeps the latest answer in a JSON cache file. A scan
 * resolves the tool paths, probes them side by side with "--version", then either asks the release
 * feeds or carries over the cached update information, and last writes the cache. Overlapping
 * scans share three counters that decide which one may write what. Probe and lookup failures
 * mostly end up as text in a tool's status. The path helpers settle links and ".." before a path
 * is compared with the managed folders.
 */
#include "services/environment/environment_setup_service.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/errors.h"
#include "core/http/http_client.h"
#include "core/process/bounded_command.h"
#include "core/storage/atomic_file.h"
#include "core/storage/bounded_reader.h"
#include "core/storage/file_system.h"
#include "core/text/json.h"
#include "core/text/regex.h"
#include "core/text/text.h"
#include "models/runtime_credential.h"

namespace harbright {

namespace {

constexpr const char* kNotFound = "Not installed or not found on PATH.";
constexpr const char* kNotDetected = "Not detected";
constexpr const char* kStaleLauncher =
    "Stale Serena launcher detected. The Serena Agent package is not runnable and can be cleaned up safely.";
// Messages built from outside output stay readable in the window and the cache.
constexpr std::size_t kMaxMessageUnits = 4000;

// The limit counts UTF-16 units, not bytes. Text of exactly 4000 units is returned unchanged;
// longer text is cut and gets an ellipsis, so a result can be one unit over the limit.
std::string capMessage(const std::string& text) {
  if (text::utf16Length(text) <= kMaxMessageUnits) return text;
  return text::utf16Prefix(text, kMaxMessageUnits) + "\xE2\x80\xA6";
}

// With a null buffer realpath allocates the result, so it has to be freed here. It fails when some
// part of the path does not exist, and callers then need a fallback.
std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// Works on the text alone and never touches the disk, so it also handles paths that do not exist.
// Links are not followed: a ".." simply drops the segment before it.
std::string lexicalCanonical(const std::string& path) {
  gchar* canonical = g_canonicalize_filename(path.c_str(), nullptr);
  std::string out(canonical);
  g_free(canonical);
  return out;
}

// A place (a directory) as it really is: every link resolved when it exists.
std::string normalizedDirectory(const std::string& directory) {
  // _normalizedPath leaves a link in the last segment alone, so a second resolution is needed for
  // a folder that is itself a link.
  std::string absolute = EnvironmentSetupService::_normalizedPath(directory);
  if (auto real = realPath(absolute)) return *real;
  return absolute;
}

// Compares plain text, so both paths must already be normalized. The added slash keeps "/opt/app2"
// from counting as lying under "/opt/app"; the root has its own case because adding a slash would
// give "//".
bool isUnder(const std::string& path, const std::string& directory, bool allowEqual) {
  if (allowEqual && path == directory) return true;
  if (directory == "/") return path.size() > 1 && path.front() == '/';
  return text::startsWith(path, directory + "/");
}

// The first three dot-separated numbers of a version, saturating.
std::array<uint64_t, 3> versionCore(const std::string& version) {
  // The build part after "+" goes first because it may itself hold a hyphen. "1.10.2-rc1+a-b"
  // becomes "1.10.2-rc1", then "1.10.2", and the result is {1, 10, 2}.
  std::string core = version.substr(0, version.find('+'));
  core = core.substr(0, core.find('-'));
  std::array<uint64_t, 3> out{0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= core.size(); ++i) {
    auto end = core.find('.', start);
    if (end == std::string::npos) end = core.size();
    std::string piece = core.substr(start, end - start);
    uint64_t value = 0;
    // A piece that is empty or holds a non-digit counts as 0 as a whole, so "1.2x.3" gives {1, 0,
    // 3}. Missing pieces also stay 0.
    bool number = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // The test runs before the multiplication, so the value never wraps around. Once it is at
      // the maximum, further digits keep it there.
      value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    out[i] = number ? value : 0;
    if (end == core.size()) break;
    start = end + 1;
  }
  return out;
}

// Only a hyphen before any "+" marks a prerelease: "1.2.3-rc1" is one, "1.2.3+build-7" is not.
bool isPrerelease(const std::string& version) {
  return version.substr(0, version.find('+')).find('-') != std::string::npos;
}

// The path stays empty when there was no file to run, and is filled in when a file exists but
// could not be run.
ToolStatus notFoundStatus(const std::string& name, const std::string& path, const std::string& message) {
  return ToolStatus({name, false, path, kNotDetected, "", false, "", message});
}

std::string trimTrailingSlashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// A test override of a release feed: only a loopback http(s) address.
std::optional<std::string> loopbackOverride(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || text::isBlank(value)) return std::nullopt;
  // Slashes at the end are dropped because the lookups append paths that begin with one.
  std::string trimmed = trimTrailingSlashes(text::trim(value));
  GUri* uri = g_uri_parse(trimmed.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  // Both strings belong to the parsed address, so they may be used only until it is released
  // below.
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = scheme && host && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
            isLoopbackHost(host);
  g_uri_unref(uri);
  return ok ? std::optional<std::string>(trimmed) : std::nullopt;
}

}  // namespace

// An override that is blank, malformed or not loopback is ignored without an error, and the
// default address stays in force.
EnvironmentSetupService::Options EnvironmentSetupService::optionsFromEnvironment() {
  Options options;
  if (auto releases = loopbackOverride("HARBRIGHT_TEST_RELEASES_API")) options.releasesApiBase = *releases;
  if (auto index = loopbackOverride("HARBRIGHT_TEST_PACKAGE_INDEX")) options.packageIndexBase = *index;
  return options;
}

// Members are built in the order the class declares them, not in the order of this list. The
// resolver must come first, since it reads the paths and options before they are moved away, and
// the two Serena services must come after the members they are given.
EnvironmentSetupService::EnvironmentSetupService(CredentialService& credentials, AppPaths paths, Options options)
    : _resolver(paths, options.applicationDirectory),
      _credentials(credentials),
      _paths(std::move(paths)),
      _options(std::move(options)),
      _serenaLifecycle(_resolver, _paths, _options.serenaLifecycle),
      _serenaProject(_resolver, _serenaLifecycle, _options.serenaProject) {
  _options.releasesApiBase = trimTrailingSlashes(_options.releasesApiBase);
  _options.packageIndexBase = trimTrailingSlashes(_options.packageIndexBase);
}

Clock& EnvironmentSetupService::_clock() const { return _options.clock ? *_options.clock : systemClock(); }

std::string EnvironmentSetupService::_applicationDirectory() const {
  if (_options.applicationDirectory) return *_options.applicationDirectory;
  std::error_code error;
  // The kernel's link to the running program gives its folder. On failure the result is empty,
  // which callers must treat as unknown.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path().string();
}

std::string EnvironmentSetupService::_temporaryDirectory() const {
  if (_options.temporaryDirectory) return *_options.temporaryDirectory;
  return g_get_tmp_dir();
}

std::string EnvironmentSetupService::managedTunnelClientPath() const { return _paths.file("bin/tunnel-client"); }

// Program and arguments are passed separately, and both running time and output size are bounded.
// The runtime key is removed from the child's environment unless the caller asks to keep it.
Task<CommandResult> EnvironmentSetupService::_run(std::string program, std::vector<std::string> args,
                                                  uint32_t timeoutMs, bool keepRuntimeKey) {
  CommandSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  // The runtime key is for the tunnel client alone.
  if (!keepRuntimeKey) spec.removedEnvironment.push_back(RuntimeCredential::environmentVariable);
  return runBoundedCommand(std::move(spec), BoundedCommandLimits{timeoutMs, _options.maxOutputBytes});
}

// ---- scan ---------------------------------------------------------------

Task<EnvironmentStatus> EnvironmentSetupService::scan(bool checkUpdates) {
  // The number is taken before the first wait, so it orders scans by when they began and not by
  // when they ended.
  const uint64_t number = ++_scansBegun;
  auto uvPath = _resolver.resolveUv();
  auto serenaPath = _resolver.resolveSerena();
  auto tunnelPath = _resolver.resolveTunnelClient();

  Task<ToolStatus> uvProbe = _probe("uv", uvPath);
  Task<ToolStatus> serenaProbe = _probe("Serena", serenaPath);
  Task<ToolStatus> tunnelProbe = _probe("tunnel-client", tunnelPath);
  Task<std::vector<RuntimeCredential>> credentialList = _credentials.list();
  // All four run side by side; the first failure in this order fails the scan.
  co_await settle(uvProbe);
  co_await settle(serenaProbe);
  co_await settle(tunnelProbe);
  co_await settle(credentialList);
  // Results are read only after all four tasks have ended, so a failure raised here does not leave
  // the others running behind it.
  ToolStatus uv = uvProbe.result();
  ToolStatus serena = serenaProbe.result();
  ToolStatus tunnel = tunnelProbe.result();
  auto credentialCount = static_cast<std::int64_t>(credentialList.result().size());

  if (checkUpdates) {
    // Each call gets its own copy of the status, and a failed lookup comes back as a message in
    // it, so an unreachable feed does not fail the scan.
    Task<ToolStatus> uvUpdate = _withUpdateInfo("uv", uv);
    Task<ToolStatus> serenaUpdate = _withUpdateInfo("serena", serena);
    Task<ToolStatus> tunnelUpdate = _withUpdateInfo("tunnel-client", tunnel);
    uv = co_await uvUpdate;
    serena = co_await serenaUpdate;
    tunnel = co_await tunnelUpdate;
  } else if (auto cached = loadCachedStatusSync()) {
    // The cache is read after the probes have ended, so update information written by another scan
    // in the meantime is picked up too.
    uv = _preserveUpdateInfo(uv, cached->uv());
    serena = _preserveUpdateInfo(serena, cached->serena());
    tunnel = _preserveUpdateInfo(tunnel, cached->tunnelClient());
  }

  EnvironmentStatus status({uv, serena, tunnel, _isCodexPluginInstalled(), credentialCount, ""});
  // A slow scan that ends after a newer one leaves the newer one's tools
  // cached; when it checked for updates and no newer check was written, its
  // update information still goes in.
  const bool newestCheck = checkUpdates && number > _lastCheckWritten;
  // Say scan 1 checks for updates and scan 2 does not, and scan 2 ends first. It sets the last
  // written scan to 2. When scan 1 ends, 1 > 2 is false but 1 > 0 still makes it the newest check,
  // so the second branch merges its update information into scan 2's tools.
  if (number > _lastScanWritten) {
    _lastScanWritten = number;
    // This moves only for scans that checked; otherwise a plain scan would shut out the result of
    // an older check still under way.
    if (newestCheck) _lastCheckWritten = number;
    _saveCachedStatus(status);
  } else if (newestCheck) {
    _lastCheckWritten = number;
    // If the cache cannot be read there is nothing to merge into, so this scan's whole status is
    // stored instead.
    auto cached = loadCachedStatusSync();
    _saveCachedStatus(cached ? cached->withUpdateInfoOf(status) : status);
  }
  // The caller gets what this scan itself found, even when the cache kept the tools of a newer
  // one.
  co_return status;
}

Task<ToolStatus> EnvironmentSetupService::_probe(std::string name, std::optional<std::string> path) {
  Probe probe = co_await _probeDetailed(std::move(name), std::move(path));
  co_return probe.status;
}

Task<EnvironmentSetupService::Probe> EnvironmentSetupService::_probeDetailed(std::string name,
                                                                             std::optional<std::string> path) {
  // With nothing to run, the status carries an empty path, even if a path was given.
  if (!path || text::isBlank(*path) || !existsAsFile(*path)) co_return Probe{notFoundStatus(name, "", kNotFound)};
  const std::string file = *path;
  // Only Serena in one of uv's launcher folders can be called stale. A failing Serena elsewhere is
  // reported like any other broken tool.
  bool launcher = name == "Serena" && _isSafeUvToolLauncherPath(file);
  Probe stale{ToolStatus({name, false, file, kNotDetected, "", false, "", kStaleLauncher}), true};

  Task<CommandResult> versionRun = _run(file, std::vector<std::string>{"--version"},
                                        _options.commandLimits.versionProbe, name == "tunnel-client");
  // A failed start or a timeout arrives here as a value instead of an exception, so it can be
  // turned into a status.
  auto run = co_await settle(versionRun);
  if (!run.ok()) {
    // A slow launcher is not proof of a broken one: only a start failure is.
    if (launcher && !isTimeout(run.error)) co_return stale;
    co_return Probe{notFoundStatus(name, file, capMessage(run.errorText()))};
  }
  const CommandResult& result = *run.value;
  std::string output = text::trim(result.stdoutText);
  // Standard error is used only when standard output is blank, for tools that print their version
  // there.
  if (output.empty()) output = text::trim(result.stderrText);
  if (result.exitCode != 0 && launcher) co_return stale;
  bool ok = result.exitCode == 0;
  // A silent run with exit code 0 gives "Detected" and "Ready"; a silent one with exit code 1
  // gives "Detected" and "Probe failed". With output and a non-zero code, the first line becomes
  // the version and the whole output the message.
  std::string version = output.empty() ? "Detected" : _firstLine(output);
  std::string message = ok ? "Ready" : (output.empty() ? "Probe failed" : output);
  co_return Probe{ToolStatus({name, ok, file, capMessage(version), "", false, "", capMessage(message)})};
}

// Text without a line break is taken whole. Text that starts with a line break gives an empty
// result, so the probe trims its output first.
std::string EnvironmentSetupService::_firstLine(const std::string& value) {
  auto end = value.find_first_of("\r\n");
  return text::trim(value.substr(0, end));
}

// Picks the first text that is not blank, trimmed and capped; the fallback is returned as it is.
std::string EnvironmentSetupService::_useful(const std::string& first, const std::string& second,
                                             const std::string& fallback) {
  if (!text::isBlank(first)) return capMessage(text::trim(first));
  if (!text::isBlank(second)) return capMessage(text::trim(second));
  return fallback;
}

std::string EnvironmentSetupService::_normalizedPath(const std::string& path) {
  // A relative path is taken from the current directory, and an empty one becomes the current
  // directory itself.
  std::string absolute = !path.empty() && path.front() == '/' ? path : currentDirectory() + "/" + path;
  while (absolute.size() > 1 && (absolute.back() == '/' || absolute.back() == '\\')) absolute.pop_back();
  // The folder part is resolved, so ".." or a linked folder cannot make a
  // path look as if it lay inside a managed place; the last segment stays,
  // so a link there is itself the thing tested and removed.
  auto slash = absolute.rfind('/');
  std::string directory = slash == 0 ? "/" : absolute.substr(0, slash);
  std::string base = absolute.substr(slash + 1);
  // These are not names that can be kept as a last segment, so the whole path is resolved, by text
  // alone if it does not exist.
  if (base == "." || base == "..") {
    if (auto real = realPath(absolute)) return *real;
    return lexicalCanonical(absolute);
  }
  // If "/home/a/bin" links to "/opt/bin", then "/home/a/bin/serena" becomes "/opt/bin/serena",
  // even when "serena" is itself a link. The root is replaced by an empty string so that no "//"
  // appears.
  if (auto real = realPath(directory)) return (*real == "/" ? "" : *real) + "/" + base;
  return lexicalCanonical(absolute);
}

bool EnvironmentSetupService::_isSafeUvToolLauncherPath(const std::string& path) {
  std::string normalized = _normalizedPath(path);
  const char* binDir = std::getenv("UV_TOOL_BIN_DIR");
  // The folder named by the variable counts in addition to "~/.local/bin", not in its place. The
  // folder itself does not match, only paths below it.
  if (binDir && !text::isBlank(binDir) && isUnder(normalized, normalizedDirectory(binDir), false)) return true;
  auto home = homeDirectory();
  if (home && !text::isBlank(*home) && isUnder(normalized, normalizedDirectory(*home + "/.local/bin"), false)) {
    return true;
  }
  return false;
}

bool EnvironmentSetupService::_isSafeTunnelClientRemovalPath(const std::string& path) const {
  std::string normalized = _normalizedPath(path);
  std::vector<std::string> places;
  std::string appDir = _applicationDirectory();
  // An unknown application folder must be left out: an empty path would be normalized to the
  // current directory and make that a permitted place.
  if (!text::isBlank(appDir)) places.push_back(appDir);
  places.push_back(_paths.directory());
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && !text::isBlank(local)) places.push_back(std::string(local) + "/Harbright");
  for (const auto& place : places) {
    if (isUnder(normalized, normalizedDirectory(place), true)) return true;
  }
  return false;
}

bool EnvironmentSetupService::_isCodexPluginInstalled() {
  auto home = homeDirectory();
  if (!home || home->empty()) return false;
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path root = fs::path(*home) / ".codex" / "plugins";
  if (!fs::is_directory(root, error)) return false;
  // Links to folders are not followed, so the walk cannot run in circles. A read error ends the
  // search with "not installed".
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return false;
  for (fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    // The type is asked of the entry itself, so a link with this name does not count. The leading
    // slash demands the full folder name: "Tunnel-MCP" matches, "my-tunnel-mcp" does not.
    if (it->symlink_status(error).type() == fs::file_type::directory &&
        text::endsWith(text::toLower(it->path().string()), "/tunnel-mcp")) {
      return true;
    }
  }
  return false;
}

ToolStatus EnvironmentSetupService::_preserveUpdateInfo(const ToolStatus& fresh,
                                                        const std::optional<ToolStatus>& cached) {
  return cached ? fresh.withUpdateInfoOf(*cached) : fresh;
}

// ---- release lookups ----------------------------------------------------

Task<ToolStatus> EnvironmentSetupService::_withUpdateInfo(std::string key, ToolStatus status) {
  // An unknown key gets a finished task with empty text, which ends below as "Latest version
  // unavailable."
  Task<std::string> lookup = key == "uv"              ? _latestGithubRelease("astral-sh", "uv")
                             : key == "serena"        ? _latestPypiVersion()
                             : key == "tunnel-client" ? _latestGithubRelease("openai", "tunnel-client")
                                                      : Task<std::string>::fromValue("");
  auto latestText = co_await settle(lookup);
  auto fields = status.fields();
  if (!latestText.ok()) {
    // A failed lookup changes only the update fields; what the probe found about the tool stays as
    // it was.
    fields.updateAvailable = false;
    fields.updateMessage = capMessage("Update check unavailable: " + latestText.errorText());
    co_return ToolStatus(fields);
  }
  std::string latest = _extractVersion(*latestText.value);
  // A tool that did not probe as working is never offered an update, though the latest version is
  // still recorded for it.
  bool update = status.installed() && !latest.empty() && _isVersionOlder(status.version(), latest);
  fields.latestVersion = latest;
  fields.updateAvailable = update;
  fields.updateMessage = update            ? "Update available: " + latest
                         : !latest.empty() ? "Latest stable: " + latest
                                           : "Latest version unavailable.";
  co_return ToolStatus(fields);
}

Task<Json> EnvironmentSetupService::_getJson(std::string url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  // The host is copied because the parsed address is released on the next line, while the error
  // message further down still needs it.
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  if (uri) g_uri_unref(uri);
  // The address is refused before any request is sent.
  if (!isAcceptedDownloadUrl(url)) throw AppError("Refused to check for updates at an address that is not HTTPS.");
  HttpRequest request;
  request.url = url;
  request.headers = {{"user-agent", "Harbright"}, {"accept", "application/json"}};
  request.limits.connectMs = _options.httpTimeouts.metadataConnect;
  request.limits.responseMs = _options.httpTimeouts.metadataResponse;
  request.limits.bodyMs = _options.httpTimeouts.metadataBody;
  request.limits.maxBodyBytes = 8 * 1024 * 1024;
  HttpResponse response = co_await httpRequest(std::move(request));
  if (response.status < 200 || response.status > 299) {
    throw AppError("HTTP " + std::to_string(response.status) + " while checking " + host);
  }
  if (!g_utf8_validate(response.body.data(), static_cast<gssize>(response.body.size()), nullptr)) {
    throw AppError("The update metadata response is not valid UTF-8.");
  }
  Json decoded = json::parse(response.body);
  // Callers look up members by name, so a list or a bare value is turned away here.
  if (!decoded.is_object()) throw AppError("Unexpected update metadata response.");
  co_return decoded;
}

Task<std::string> EnvironmentSetupService::_latestGithubRelease(std::string owner, std::string repository) {
  Json release = co_await _getJson(_options.releasesApiBase + "/repos/" + owner + "/" + repository +
                                   "/releases/latest");
  auto tag = release.find("tag_name");
  // A release without a tag gives empty text instead of an error, and the status then says that
  // the latest version is unavailable.
  co_return tag == release.end() ? std::string() : text::trim(json::asText(*tag));
}

Task<std::string> EnvironmentSetupService::_latestPypiVersion() {
  Json package = co_await _getJson(_options.packageIndexBase + "/pypi/serena-agent/json");
  auto info = package.find("info");
  // Both levels are checked because the version sits inside the "info" object; without either the
  // result is empty.
  if (info == package.end() || !info->is_object()) co_return std::string();
  auto version = info->find("version");
  co_return version == info->end() ? std::string() : text::trim(json::asText(*version));
}

std::string EnvironmentSetupService::_extractVersion(const std::string& value) {
  // Three numbers are required, with an optional suffix, and text around them is ignored:
  // "v1.2.3-rc.1 (abc)" gives "1.2.3-rc.1". The pattern is compiled once and reused.
  static const text::Regex version(R"(([0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?))");
  return text::trim(version.firstGroup(value));
}

bool EnvironmentSetupService::_isVersionOlder(const std::string& current, const std::string& latest) {
  std::string a = _extractVersion(current);
  std::string b = _extractVersion(latest);
  // Without a readable version on both sides no update is claimed.
  if (a.empty() || b.empty()) return false;
  auto ca = versionCore(a);
  auto cb = versionCore(b);
  // Parts are compared as numbers from the left, so 0.4.9 is older than 0.4.10, which a text
  // comparison would get wrong.
  for (int i = 0; i < 3; ++i) {
    if (ca[i] < cb[i]) return true;
    if (ca[i] > cb[i]) return false;
  }
  // With equal numbers, only a prerelease against a full release counts as older: 1.2.0-rc1 is
  // older than 1.2.0, but not than 1.2.0-rc2.
  return isPrerelease(a) && !isPrerelease(b);
}

// ---- status cache -------------------------------------------------------

std::optional<EnvironmentStatus> EnvironmentSetupService::loadCachedStatusSync() const {
  // A cache that is absent, damaged or not a JSON object is treated as no cache, so callers see an
  // empty result and no exception.
  try {
    auto content = readBoundedUtf8File(_statusCacheFile(), 4 * 1024 * 1024);
    if (!content) return std::nullopt;
    Json decoded = json::parse(*content);
    if (!decoded.is_object()) return std::nullopt;
    return EnvironmentStatus::fromJson(decoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void EnvironmentSetupService::_saveCachedStatus(const EnvironmentStatus& status) const {
  try {
    Task<void> created = _paths.ensureCreated();
    // This function is not a coroutine, so it asks the task for its failure directly instead of
    // awaiting it, and gives up on the cache without raising an error.
    if (created.failed()) return;
    writeFileAtomically(_statusCacheFile(), json::dump(status.toJson()));
  } catch (const std::exception&) {
    // The scan's result stands without a cache.
  }
}

}  // namespace harbright
