// Installing, updating and removing uv, Serena Agent and the tunnel client.

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/async/delay.h"
#include "core/errors.h"
#include "core/storage/file_system.h"
#include "core/storage/file_tree.h"
#include "core/text/json.h"
#include "core/text/text.h"
#include "services/environment/environment_setup_service.h"

namespace harbright {

namespace {

constexpr const char* kUvNotVisible =
    "uv installation completed but the executable is not visible yet. Re-scan after reopening the app.";
constexpr const char* kUvInstallerAsset = "uv-installer.sh";

// An empty callback is allowed; uninstallSerena relies on this when it passes quiet.
void step(const EnvironmentSetupService::StepCallback& onStep, const std::string& line) {
  if (onStep) onStep(line);
}

// "sha256:<64 hex digits>" as published with a release asset; lower-cased.
std::optional<std::string> publishedSha256(const Json& asset) {
  auto digest = asset.find("digest");
  if (digest == asset.end() || !digest->is_string()) return std::nullopt;
  std::string value = text::trim(digest->get<std::string>());
  if (!text::startsWith(text::toLower(value), "sha256:")) return std::nullopt;
  std::string hex = text::toLower(value.substr(7));
  // The prefix takes 7 characters and exactly 64 must follow. Anything else gives no digest at
  // all, which the install paths treat as a reason to stop. The digits are lower-cased because
  // they are later compared with the download's digest by plain string equality.
  if (hex.size() != 64) return std::nullopt;
  for (char c : hex) {
    if (!g_ascii_isxdigit(c)) return std::nullopt;
  }
  return hex;
}

// The error number is an argument rather than read from errno here, so a caller that closes or
// unlinks something first has to save it beforehand.
[[noreturn]] void failWithErrno(const std::string& what, const std::string& path, int error) {
  throw AppError("Could not " + what + " " + path + ": " + g_strerror(error) + ".");
}

}  // namespace

// ---- shared pieces ------------------------------------------------------

Task<EnvironmentSetupService::PackageState> EnvironmentSetupService::_uvToolPackageInstalled(std::string uvPath) {
  Task<CommandResult> list = _run(uvPath, std::vector<std::string>{"tool", "list"}, _options.commandLimits.uvToolList);
  auto run = co_await settle(list);
  // A listing that could not be run or that failed says nothing about the package, so it is
  // unknown and not notInstalled. The uninstall methods treat the two differently.
  if (!run.ok() || run.value->exitCode != 0) co_return PackageState::unknown;
  const std::string& output = run.value->stdoutText;
  std::size_t start = 0;
  // The bound is inclusive so that text after the last newline is still looked at. For "a\n" (size
  // 2) start goes 0, 2, 3: the piece at 2 is empty, and 3 ends the loop.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = text::toLower(text::trim(output.substr(start, end - start)));
    // The name is 12 characters long, so line[12] is the character right after it. "serena-agent
    // v1.0" matches, while "serena-agent-extra v1.0" does not, because a '-' stands there.
    if (line == "serena-agent" ||
        (line.size() > 12 && text::startsWith(line, "serena-agent") && g_ascii_isspace(line[12]))) {
      co_return PackageState::installed;
    }
    start = end + 1;
  }
  co_return PackageState::notInstalled;
}

Task<bool> EnvironmentSetupService::_removeStaleSerenaLauncherIfSafe(std::optional<std::string> serenaPath,
                                                                     StepCallback onStep) {
  // Three conditions must hold before anything is deleted: the file exists,
  // _isSafeUvToolLauncherPath accepts its location, and the probe reports it as stale. False means
  // that nothing was deleted; a deletion that keeps failing throws instead, so callers can tell
  // the two apart.
  if (!serenaPath || text::isBlank(*serenaPath) || !existsAsFile(*serenaPath)) co_return false;
  const std::string path = *serenaPath;
  if (!_isSafeUvToolLauncherPath(path)) co_return false;
  Probe probe = co_await _probeDetailed("Serena", path);
  // Only a launcher that failed to run (not one that was merely slow) goes.
  if (!probe.stale) co_return false;
  co_await _deleteFileWithRetries(_normalizedPath(path));
  step(onStep, "Removed stale Serena launcher: " + path);
  co_return true;
}

Task<void> EnvironmentSetupService::_deleteFileWithRetries(std::string path) {
  Lifetime life = _life.lifetime();
  // The waits grow with the attempt: 200, 400, 600, then 800. A file that is already gone counts
  // as deleted, so something else removing it in between is no error.
  for (uint32_t attempt = 1; attempt <= 4; ++attempt) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) co_return;
    co_await delay(attempt * 200, life, _clock());
  }
  throw AppError("Could not remove executable after stopping related processes. Path: " + path);
}

Task<std::string> EnvironmentSetupService::_releaseArchitecture() {
  if (_options.architecture) co_return *_options.architecture;
  Task<CommandResult> uname = _run("uname", std::vector<std::string>{"-m"}, _options.commandLimits.uname);
  auto run = co_await settle(uname);
  // Failure to run uname is not fatal: amd64 is assumed. The result becomes part of a release
  // asset's name, which is why aarch64, the kernel's word, is turned into arm64 below, and x86_64
  // falls through to amd64.
  if (!run.ok()) co_return std::string("amd64");
  std::string machine = text::toLower(text::trim(run.value->stdoutText));
  if (machine.find("arm64") != std::string::npos || machine.find("aarch64") != std::string::npos) {
    co_return std::string("arm64");
  }
  co_return std::string("amd64");
}

Task<std::string> EnvironmentSetupService::_downloadFile(std::string url, std::string target, std::string description) {
  DownloadRequest request;
  request.url = std::move(url);
  request.targetPath = std::move(target);
  request.headers = {{"user-agent", "Harbright"}};
  request.limits = _options.httpTimeouts.download;
  request.description = std::move(description);
  DownloadResult result = co_await downloadToFile(std::move(request));
  // The digest goes back to the caller, which has to compare it with the published one before it
  // runs or unpacks the file.
  co_return result.sha256;
}

// Writes a copy of source next to target, makes it executable, flushes it
// and renames it over target: a running program keeps its old file, a link
// at target is replaced rather than written through, and a failure leaves
// target as it was.
std::string EnvironmentSetupService::_replaceExecutable(const std::string& source, const std::string& target) const {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) failWithErrno("read", source, errno);
  // The copy lies in the target's own directory because rename works just within one file system;
  // a copy in the temporary directory could fail at the last step.
  std::string temp = target + ".tmp-XXXXXX";
  // g_mkstemp_full replaces the X's in place, so from here on temp holds the real name that the
  // cleanup unlinks. The file is private to the user until its content is complete.
  int out = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0700);
  if (out < 0) {
    // Saved before close, which may set errno itself.
    int error = errno;
    ::close(in);
    failWithErrno("create a temporary file beside", target, error);
  }
  // Ends the copy on any failure while both descriptors are open. The error number is passed by
  // value, so it is taken before the cleanup calls can change errno. failWithErrno throws, so
  // control does not come back to the line that called this.
  auto abandon = [&](const std::string& what, const std::string& path, int error) {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    failWithErrno(what, path, error);
  };
  char buffer[256 * 1024];
  while (true) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    // A signal arriving before any data was read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon("read", source, errno);
    if (n == 0) break;
    ssize_t done = 0;
    // write may take fewer bytes than offered. If 262144 bytes were read and 100000 written, the
    // next round starts at buffer + 100000 and offers the remaining 162144.
    while (done < n) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) abandon("write", temp, errno);
      done += w;
    }
  }
  // fchmod is not narrowed by the umask, so the program ends up with exactly 0755 whatever the
  // process's umask is.
  if (::fchmod(out, 0755) != 0) abandon("make executable", target, errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(out) != 0) abandon("flush", temp, errno);
  ::close(in);
  // close can still report a write error, so its result counts. abandon cannot be used from here
  // on: both descriptors are already closed, and closing their numbers again could hit a file
  // opened elsewhere in the process.
  if (::close(out) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    failWithErrno("write", temp, error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    failWithErrno("replace", target, error);
  }
  return target;
}

// ---- uv -----------------------------------------------------------------

Task<void> EnvironmentSetupService::_installUv() {
  std::string directory = makeTemporaryDirectory(_temporaryDirectory(), "harbright-uv-installer-");
  // settle holds back an exception so that the temporary directory is removed on success and
  // failure alike; the original error is rethrown afterwards.
  auto installed = co_await settle(_installUvFrom(directory));
  removeTreeNoFollow(directory);
  if (!installed.ok()) std::rethrow_exception(installed.error);
}

Task<void> EnvironmentSetupService::_installUvFrom(std::string directory) {
  // The installer script is a release asset of uv, published with its digest.
  Json release = co_await _getJson(_options.releasesApiBase + "/repos/astral-sh/uv/releases/latest");
  // Points into release, so release must stay alive and unchanged for as long as installer is
  // used.
  const Json* installer = nullptr;
  auto assets = release.find("assets");
  if (assets != release.end() && assets->is_array()) {
    for (const auto& asset : *assets) {
      if (asset.is_object() && asset.contains("name") && json::asText(asset["name"]) == kUvInstallerAsset) {
        installer = &asset;
        break;
      }
    }
  }
  if (!installer) throw AppError("The latest uv release does not contain its installer script.");
  std::string url = installer->contains("browser_download_url")
                        ? text::trim(json::asText((*installer)["browser_download_url"]))
                        : std::string();
  if (url.empty()) throw AppError("The uv installer script has no download URL.");
  auto expected = publishedSha256(*installer);
  // Checked before the download: without a digest there is nothing to compare the script with, and
  // it is not even fetched.
  if (!expected) throw AppError("The uv release publishes no SHA-256 digest for its installer script; it was not run.");

  std::string script = directory + "/" + kUvInstallerAsset;
  std::string actual = co_await _downloadFile(url, script, "the uv installer");
  // This comparison has to stay ahead of the run below, since the script is executed with the
  // user's own rights.
  if (actual != *expected) {
    throw AppError("The downloaded uv installer does not match its published SHA-256 digest; it was not run.");
  }
  // The script is passed to sh as an argument, so the downloaded file needs no execute permission.
  Task<CommandResult> scriptRun = _run("sh", std::vector<std::string>{script}, _options.commandLimits.installerScript);
  CommandResult result = co_await scriptRun;
  if (result.exitCode != 0) throw AppError(_useful(result.stderrText, result.stdoutText, "uv installation failed."));
}

Task<std::string> EnvironmentSetupService::installOrUpdateUv() {
  auto uv = _resolver.resolveUv();
  if (!uv) {
    co_await _installUv();
    // A successful installer run does not prove that the resolver can find uv, so it is asked
    // again, and a miss is reported with its own message.
    auto installed = _resolver.resolveUv();
    if (!installed) throw AppError(kUvNotVisible);
    co_return "Installed uv: " + *installed;
  }
  Task<CommandResult> selfUpdate = _run(*uv, std::vector<std::string>{"self", "update", "--color", "never"},
                                        _options.commandLimits.uvSelfUpdate);
  CommandResult update = co_await selfUpdate;
  // A non-zero exit is not yet an error. uv refuses to update itself when it came from a package
  // manager, for example, and the installer script below is the fallback. An exception from the
  // run itself does leave this method.
  if (update.exitCode == 0) co_return _useful(update.stdoutText, update.stderrText, "uv is already up to date.");
  co_await _installUv();
  auto installed = _resolver.resolveUv();
  if (!installed) {
    // The output quoted here is that of the failed self update, not of the installer, which had
    // succeeded by this point.
    throw AppError(
        _useful(update.stderrText, update.stdoutText, "uv update fallback completed but uv could not be resolved."));
  }
  co_return "uv installation/update completed: " + *installed;
}

Task<std::vector<std::string>> EnvironmentSetupService::_removeOfficialUvInstallerBinaries() {
  std::vector<std::string> removed;
  auto home = homeDirectory();
  if (!home || text::isBlank(*home)) co_return removed;
  // Two folders times two names give four candidates, such as ~/.local/bin/uvx. A path is listed
  // as removed after its deletion succeeded; a deletion that fails for good throws and leaves the
  // later candidates untouched.
  for (const char* folder : {"/.local/bin", "/.cargo/bin"}) {
    for (const char* name : {"uv", "uvx"}) {
      std::string path = *home + folder + "/" + name;
      if (!existsAsFile(path)) continue;
      co_await _deleteFileWithRetries(path);
      removed.push_back(path);
    }
  }
  co_return removed;
}

Task<std::string> EnvironmentSetupService::uninstallUv(StepCallback onStep) {
  // Both tools are resolved before anything changes. The first half of this method decides whether
  // Serena Agent still depends on uv and throws if so; no uv binary is deleted until that has
  // passed.
  auto uv = _resolver.resolveUv();
  auto serena = _resolver.resolveSerena();
  if (!uv) {
    if (!serena) {
      step(onStep, "Serena dependency check passed; Serena Agent is not installed.");
    } else {
      // Without uv there is no tool list to ask, so running the launcher is the evidence left. One
      // that works blocks the removal; one that does not may be a stale leftover and is cleaned up
      // if the helper's conditions hold.
      ToolStatus probe = co_await _probe("Serena", serena);
      if (probe.installed()) {
        throw AppError("Serena Agent is still available. Uninstall Serena Agent before removing uv.");
      }
      co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
    }
  } else {
    PackageState state = co_await _uvToolPackageInstalled(*uv);
    if (state == PackageState::installed) {
      throw AppError("Serena Agent is still installed as a uv tool. Uninstall Serena Agent before removing uv.");
    }
    // uv's own answer is enough here: a Serena that uv does not manage does not stop uv from being
    // removed. The helper still clears a launcher that qualifies as stale.
    if (state == PackageState::notInstalled) {
      step(onStep, "uv tool list confirms that serena-agent is not installed.");
      co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
    } else if (!serena) {
      step(onStep, "Serena dependency check passed; Serena Agent is not installed.");
    } else {
      // The list could not be read, so a launcher that still runs is taken as a sign that the
      // package may be there, and the removal is refused.
      ToolStatus probe = co_await _probe("Serena", serena);
      if (probe.installed()) {
        throw AppError(
            "Serena Agent is still available and uv could not verify its managed tool state. Uninstall Serena Agent "
            "before removing uv.");
      }
      step(onStep, "Serena launcher exists but is not runnable; uv tool state could not be read.");
      co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
    }
  }

  std::vector<std::string> removed = co_await _removeOfficialUvInstallerBinaries();
  if (removed.empty()) {
    step(onStep, "No standalone uv binaries remained in the official installer locations.");
  } else {
    for (const auto& path : removed) step(onStep, "Removed standalone binary: " + path);
  }

  // Just the four installer locations were cleared, so a copy from a package manager can still be
  // found. That ends in an error even though files were removed, because uv is still available.
  auto remaining = _resolver.resolveUv();
  if (remaining) {
    throw AppError(
        "The standalone uv installation was removed where possible, but another uv executable is still available at " +
        *remaining + ". Remove that external installation with its original package manager.");
  }
  step(onStep, "Verified that uv is no longer available to the manager.");
  // With two files removed the text reads "Uninstalled uv (/home/a/.local/bin/uv,
  // /home/a/.local/bin/uvx)."
  co_return removed.empty() ? std::string("uv is no longer installed.")
                            : "Uninstalled uv (" + text::join(removed, ", ") + ").";
}

// ---- Serena Agent -------------------------------------------------------

Task<std::string> EnvironmentSetupService::installOrUpdateSerena() {
  auto uv = _resolver.resolveUv();
  if (!uv) {
    // Serena Agent is installed through uv, so a missing uv is installed first and then looked up
    // again, since the path is needed for the commands below.
    co_await _installUv();
    uv = _resolver.resolveUv();
    if (!uv) throw AppError(kUvNotVisible);
  }
  PackageState state = co_await _uvToolPackageInstalled(*uv);
  // A leftover launcher has to go before the install, because uv tool install will not overwrite
  // an executable it does not manage unless it is forced.
  if (state == PackageState::notInstalled) co_await _removeStaleSerenaLauncherIfSafe(_resolver.resolveSerena());
  // An upgrade needs a package that is known to be there; notInstalled and unknown both take the
  // install command.
  std::vector<std::string> args = state == PackageState::installed
                                      ? std::vector<std::string>{"tool", "upgrade", "serena-agent"}
                                      : std::vector<std::string>{"tool", "install", "-p", "3.13", "serena-agent"};
  CommandResult result = co_await _run(*uv, args, _options.commandLimits.serenaInstall);
  std::string output = _useful(result.stdoutText, result.stderrText, "Serena installation/update completed.");
  if (result.exitCode != 0) throw AppError(output);
  // The hook is optional and runs after a successful install or upgrade; its text is added on a
  // new line. If it throws, the caller sees an error although the package itself is in place.
  if (!_options.ensureSerenaLifecycleTools) co_return output;
  std::string lifecycle = co_await _options.ensureSerenaLifecycleTools();
  co_return output + "\n" + lifecycle;
}

Task<std::string> EnvironmentSetupService::uninstallSerena(StepCallback onStep) {
  auto serena = _resolver.resolveSerena();
  auto uv = _resolver.resolveUv();
  if (!uv) {
    if (!serena) {
      step(onStep, "Serena Agent was already uninstalled.");
      co_return std::string("Serena Agent is already uninstalled.");
    }
    // Without uv the package cannot be uninstalled, but a stale launcher can still be cleared. A
    // launcher that does not qualify leads to the error below, not to a deletion.
    bool removed = co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
    if (removed) co_return std::string("Serena Agent was already uninstalled. Removed a stale Serena launcher.");
    throw AppError("uv is required to uninstall this Serena Agent installation safely. Install uv, then try again.");
  }

  // notInstalled is settled in the block below. installed and unknown both go on to the uninstall
  // command, so an unreadable list does not block the removal and uv's exit code decides.
  PackageState state = co_await _uvToolPackageInstalled(*uv);
  if (state == PackageState::notInstalled) {
    if (!serena) {
      step(onStep, "uv confirms serena-agent is already uninstalled.");
      co_return std::string("Serena Agent is already uninstalled.");
    }
    bool removed = co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
    if (removed) {
      step(onStep, "uv confirms serena-agent is not installed.");
      co_return std::string("Serena Agent is already uninstalled. Removed a stale Serena launcher.");
    }
    // uv does not know the package and the helper declined to delete the file, so it is left where
    // it is and the user is told its path.
    throw AppError("Serena executable is available at " + *serena +
                   ", but uv does not manage a serena-agent tool package there. Remove that external Serena "
                   "installation with its original package manager.");
  }

  if (serena) step(onStep, "Resolved Serena Agent at " + *serena + ".");
  step(onStep, "Using uv at " + *uv + " to remove the serena-agent tool package.");
  Task<CommandResult> uninstall = _run(*uv, std::vector<std::string>{"tool", "uninstall", "serena-agent"},
                                       _options.commandLimits.serenaUninstall);
  CommandResult result = co_await uninstall;
  if (result.exitCode != 0) {
    throw AppError(_useful(result.stderrText, result.stdoutText, "Serena Agent uninstall failed."));
  }
  step(onStep, "uv tool uninstall serena-agent completed successfully.");
  std::string done = _useful(result.stdoutText, result.stderrText,
                             "Uninstalled Serena Agent with uv tool uninstall serena-agent.");
  // The exit code covers uv's own package alone. Resolving again shows whether a launcher remains,
  // be it a leftover from uv or a separate installation.
  auto remaining = _resolver.resolveSerena();
  if (remaining) {
    // Deleted by the helper only when it is a launcher left broken by uv.
    StepCallback quiet;
    bool removed = co_await _removeStaleSerenaLauncherIfSafe(remaining, quiet);
    if (!removed) {
      throw AppError("uv removed serena-agent, but another Serena executable is still available at " + *remaining +
                     ". Remove that external installation with its original package manager.");
    }
    step(onStep, "Removed the stale Serena launcher left after uninstall.");
  }
  step(onStep, "Verified that Serena Agent is no longer available to the manager.");
  step(onStep, "Project folders, .serena configuration, memories, and runtime keys were kept.");
  co_return done;
}

// ---- tunnel client ------------------------------------------------------

Task<std::string> EnvironmentSetupService::installOrUpdateTunnelClient(BeforeReplace beforeReplace) {
  Json release = co_await _getJson(_options.releasesApiBase + "/repos/openai/tunnel-client/releases/latest");
  // The version is used in the final message alone; a release without a tag still installs and is
  // then called the latest.
  std::string version = release.contains("tag_name") ? _extractVersion(json::asText(release["tag_name"]))
                                                     : std::string();
  // Gives linux-amd64 or linux-arm64 unless the architecture option names another.
  std::string platform = "linux-" + co_await _releaseArchitecture();

  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) {
    throw AppError("The tunnel-client release does not contain downloadable assets.");
  }
  const Json* chosen = nullptr;
  for (const auto& asset : *assets) {
    if (!asset.is_object()) continue;
    std::string name = text::toLower(asset.contains("name") ? json::asText(asset["name"]) : std::string());
    // With platform linux-amd64, "tunnel-client-v1.2.3-linux-amd64.zip" is chosen, while the same
    // name ending in "-linux-arm64.zip" is passed over. The first match wins.
    if (text::startsWith(name, "tunnel-client-v") && !text::startsWith(name, "tunnel-client-runtime-") &&
        text::endsWith(name, "-" + platform + ".zip")) {
      chosen = &asset;
      break;
    }
  }
  if (!chosen) {
    throw AppError("No tunnel-client release asset matches the primary " + platform +
                   " bundle. Use Install / Replace to select a binary manually.");
  }
  std::string url = chosen->contains("browser_download_url")
                        ? text::trim(json::asText((*chosen)["browser_download_url"]))
                        : std::string();
  if (url.empty()) throw AppError("The tunnel-client release asset has no download URL.");
  auto digest = publishedSha256(*chosen);
  if (!digest) {
    throw AppError("The tunnel-client release publishes no SHA-256 digest for its archive; nothing was installed.");
  }

  // Looked up before the download and handed on, because it decides whether an existing copy is
  // replaced or the managed one is written.
  auto current = _resolver.resolveTunnelClient();
  std::string directory = makeTemporaryDirectory(_temporaryDirectory(), "mcp-tunnel-client-");
  // The outcome is held until the temporary directory is gone, as in _installUv. The URL and
  // digest are passed as strings of their own, so the task does not depend on pointers into
  // release.
  auto installed = co_await settle(
      _installTunnelClientIn(directory, url, *digest, version, current, std::move(beforeReplace)));
  removeTreeNoFollow(directory);
  if (!installed.ok()) std::rethrow_exception(installed.error);
  co_return *installed.value;
}

Task<std::string> EnvironmentSetupService::_installTunnelClientIn(std::string directory, std::string url,
                                                                  std::string digest, std::string version,
                                                                  std::optional<std::string> current,
                                                                  BeforeReplace beforeReplace) {
  std::string extracted = directory + "/extracted";
  // The archive is unpacked into a directory of its own, so that the search for the binary sees
  // nothing but the archive's content.
  if (::mkdir(extracted.c_str(), 0700) != 0) failWithErrno("create", extracted, errno);
  std::string archive = directory + "/tunnel-client.zip";
  std::string actual = co_await _downloadFile(url, archive, "tunnel-client");
  // Comes before extraction, so that an archive with the wrong digest is not even opened.
  if (actual != digest) {
    throw AppError(
        "The downloaded tunnel-client archive does not match its published SHA-256 digest; nothing was "
        "installed.");
  }
  try {
    extractArchiveSafely(archive, extracted, _options.extractLimits);
  } catch (const std::exception&) {
    throw AppError("Could not extract tunnel-client release.");
  }
  auto binary = _findTunnelClientBinary(extracted);
  if (!binary) throw AppError("Downloaded tunnel-client archive did not contain the expected executable.");
  // Called once a verified binary is ready and right before the installed one is replaced. A
  // failed download, digest check or extraction therefore ends without this callback having run,
  // and an exception from it leaves the installed copy as it was.
  if (beforeReplace) co_await beforeReplace();

  std::string path;
  // A copy in an accepted location is updated where it is. With none found, or one outside those
  // locations, the managed path is written instead and the outside copy is left alone.
  if (current && !text::isBlank(*current) && _isSafeTunnelClientRemovalPath(*current)) {
    _replaceExecutable(*binary, _normalizedPath(*current));
    path = *current;
  } else {
    path = co_await installManagedTunnelClientFrom(*binary);
  }
  co_return version.empty() ? "Installed latest tunnel-client: " + path
                            : "Installed tunnel-client " + version + ": " + path;
}

std::optional<std::string> EnvironmentSetupService::_findTunnelClientBinary(const std::string& directory) const {
  namespace fs = std::filesystem;
  std::error_code error;
  // Without follow_directory_symlink the walk does not enter linked directories, so it stays
  // inside the extracted tree.
  fs::recursive_directory_iterator it(directory, fs::directory_options::none, error);
  if (error) return std::nullopt;
  for (fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::nullopt;
    // symlink_status looks at the entry itself, so a link called tunnel-client is passed over even
    // if it points to a regular file. The name is compared without regard to case, and the first
    // match ends the search.
    if (it->symlink_status(error).type() == fs::file_type::regular &&
        text::toLower(it->path().filename().string()) == "tunnel-client") {
      return it->path().string();
    }
  }
  return std::nullopt;
}

Task<std::string> EnvironmentSetupService::installManagedTunnelClientFrom(std::string path) {
  struct stat info {};
  // stat follows links, so a link to a regular file is accepted, while a directory, a device or a
  // missing path is refused. The source is copied, not moved, and needs no execute permission,
  // because the copy gets its own mode.
  if (text::isBlank(path) || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw AppError("Select a valid tunnel-client executable first.");
  }
  co_await _paths.ensureCreated();
  std::string bin = _paths.file("bin");
  // The bin directory has to exist before the copy, as _replaceExecutable creates its temporary
  // file there.
  if (g_mkdir_with_parents(bin.c_str(), 0755) != 0) failWithErrno("create", bin, errno);
  co_return _replaceExecutable(path, managedTunnelClientPath());
}

Task<std::string> EnvironmentSetupService::uninstallTunnelClient(StepCallback onStep) {
  auto path = _resolver.resolveTunnelClient();
  if (!path) {
    step(onStep, "tunnel-client was already uninstalled.");
    co_return std::string("tunnel-client is already uninstalled.");
  }
  // Refused before the plugin step, so an installation outside the accepted locations loses
  // neither its binary nor its plugin.
  if (!_isSafeTunnelClientRemovalPath(*path)) {
    throw AppError("tunnel-client was detected at " + *path +
                   ", which is outside the app/user-managed locations. It was not deleted automatically. Remove that "
                   "binary using the method that originally installed it.");
  }
  step(onStep, "Resolved app/user-managed tunnel-client at " + *path + ".");

  std::string note;
  if (!_isCodexPluginInstalled()) {
    step(onStep, "No Codex tunnel plugin was installed.");
  } else {
    step(onStep, "Detected Codex tunnel plugin; removing it before the binary.");
    // The plugin is removed by the tunnel-client binary itself, which is why this has to come
    // before the binary is deleted.
    Task<CommandResult> plugin = _run(*path, std::vector<std::string>{"codex", "plugin", "uninstall"},
                                      _options.commandLimits.codexPluginUninstall, /*keepRuntimeKey=*/true);
    // Neither an exception nor a non-zero exit stops the uninstall. The outcome goes into note,
    // which is added to the final message whether that is a success or an error.
    auto run = co_await settle(plugin);
    if (!run.ok()) {
      step(onStep, "Codex tunnel plugin uninstall could not complete; continuing with the managed binary removal.");
      note = " Codex tunnel plugin uninstall could not be completed; the tunnel-client binary was still removed.";
    } else if (run.value->exitCode == 0) {
      step(onStep, "Codex tunnel plugin removed successfully.");
      note = " Codex tunnel plugin was removed first.";
    } else {
      step(onStep, "Codex tunnel plugin uninstall reported an error; continuing with the managed binary removal.");
      note = " Codex tunnel plugin uninstall reported an error; the tunnel-client binary was still removed.";
    }
  }

  auto resolved = _resolver.resolveTunnelClient();
  // Removing one copy can uncover another further along the resolver's search, so it is asked
  // again after each deletion. Every path found is checked anew before it is deleted. The limit of
  // five passes keeps the loop finite should a copy keep coming back.
  for (int pass = 0; pass < 5 && resolved && _isSafeTunnelClientRemovalPath(*resolved); ++pass) {
    co_await _deleteFileWithRetries(_normalizedPath(*resolved));
    step(onStep, "Removed managed tunnel-client binary: " + *resolved);
    resolved = _resolver.resolveTunnelClient();
  }

  // Something can remain if the loop met a copy outside the accepted locations or used up its
  // passes. Either way the uninstall ends in an error that names the path, with the plugin's
  // outcome added.
  auto remaining = _resolver.resolveTunnelClient();
  if (remaining) {
    throw AppError(
        "Removed the app/user-managed tunnel-client binary, but another installation is still available at " +
        *remaining + ". Remove that external copy with its original installation method." + note);
  }
  step(onStep, "Verified that tunnel-client is no longer available to the manager.");
  step(onStep, "Profiles, runtime state, and API keys were kept.");
  co_return "Uninstalled tunnel-client." + note + " Profiles, runtime state, and API keys were kept.";
}

}  // namespace harbright
