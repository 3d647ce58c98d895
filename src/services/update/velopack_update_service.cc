/*
 * Loads the native update library on demand and calls it through typed function pointers. A check
 * or download first passes _earlyResult, then _runWorker hands copies of its inputs to a worker
 * thread, where _worker makes a manager, asks for an update and folds failures into the result.
 * Back in the coroutine, _shown masks the feed in any error text before the caller gets it.
 * prepareApplyAndRestart goes through the same load and manager steps on the calling thread, but
 * throws when the library refuses. bootstrap is static and needs neither a service nor a feed.
 */
#include "services/update/velopack_update_service.h"

#include <dlfcn.h>
#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "core/async/worker_thread.h"
#include "core/errors.h"
#include "core/http/http_client.h"
#include "core/text/text.h"
#include "services/update/velopack_native.h"

#ifndef HARBRIGHT_UPDATE_URL
#error "HARBRIGHT_UPDATE_URL is set by the build"
#endif

namespace harbright {

namespace {

constexpr const char kLogDomain[] = "Harbright";
constexpr const char kSilentFailure[] = "The update library reported a failure without saying why.";

// stat follows symbolic links, so a link to a regular file counts. An empty path gives false,
// which is how an unknown executable path from libraryPathBeside ends up as "library missing".
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// The library's functions, every one looked up before any is called.  The
// library is never unloaded: a worker abandoned at exit may still be in it.
class VelopackUpdateService::VelopackApi {
 public:
  // Throws StateError when the file cannot be loaded or lacks a function.
  explicit VelopackApi(const std::string& path) {
    // RTLD_NOW resolves the library's own undefined symbols here, so a missing dependency fails
    // the load and not a later call. Loading a file that is already loaded returns the same
    // handle, so making one VelopackApi per operation does not map the library again.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      throw StateError("The update library could not be loaded: " + text::decodeLenient(why ? why : "unknown error"));
    }
    std::array<void*, std::size(velopack::kFunctionNames)> found{};
    for (std::size_t i = 0; i < found.size(); ++i) {
      dlerror();
      found[i] = dlsym(handle, velopack::kFunctionNames[i]);
      if (!found[i]) {
        throw StateError(std::string("The update library has no function ") + velopack::kFunctionNames[i] + ".");
      }
    }
    // The indexes follow the order of kFunctionNames, so a name added or moved there must be
    // matched here. The casts hide a wrong signature from the compiler.
    newUpdateManager = reinterpret_cast<VpkNewUpdateManagerFn>(found[0]);
    checkForUpdates = reinterpret_cast<VpkCheckForUpdatesFn>(found[1]);
    downloadUpdates = reinterpret_cast<VpkDownloadUpdatesFn>(found[2]);
    updatePendingRestart = reinterpret_cast<VpkUpdatePendingRestartFn>(found[3]);
    waitExitThenApplyUpdates = reinterpret_cast<VpkWaitExitThenApplyUpdatesFn>(found[4]);
    freeUpdateManager = reinterpret_cast<VpkFreeUpdateManagerFn>(found[5]);
    freeUpdateInfo = reinterpret_cast<VpkFreeUpdateInfoFn>(found[6]);
    freeAsset = reinterpret_cast<VpkFreeAssetFn>(found[7]);
    appRun = reinterpret_cast<VpkAppRunFn>(found[8]);
    appSetAutoApplyOnStartup = reinterpret_cast<VpkAppSetAutoApplyOnStartupFn>(found[9]);
    getLastError = reinterpret_cast<VpkGetLastErrorFn>(found[10]);
  }

  // The last error message: the buffer up to its first NUL (or whole),
  // decoded leniently.  A blank one still says that something failed.
  std::string lastError() const {
    // The buffer starts zeroed, so if the library writes nothing the text is blank and the fixed
    // failure sentence is returned.
    std::vector<char> buffer(velopack::kLastErrorBufferSize, 0);
    getLastError(buffer.data(), buffer.size());
    std::string message = text::decodeLenient(std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size())));
    return text::isBlank(message) ? std::string(kSilentFailure) : message;
  }

  // A manager for the feed, released when this goes.
  class Manager {
   public:
    // The default values of created and handle are in place before this body runs, so handle is
    // null unless the library sets it. Callers check both members: created tells whether the call
    // succeeded, handle whether there is anything to use. The api is held by reference and must
    // outlive the manager, so it is declared first.
    Manager(const VelopackApi& api, const std::string& feedUrl) : _api(api) {
      std::string feed = feedUrl;  // our own NUL-terminated copy
      created = _api.newUpdateManager(feed.c_str(), nullptr, nullptr, &handle);
    }
    ~Manager() {
      if (handle) _api.freeUpdateManager(handle);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    bool created = false;
    VpkUpdateManagerHandle handle = nullptr;

   private:
    const VelopackApi& _api;
  };

  VpkNewUpdateManagerFn newUpdateManager = nullptr;
  VpkCheckForUpdatesFn checkForUpdates = nullptr;
  VpkDownloadUpdatesFn downloadUpdates = nullptr;
  VpkUpdatePendingRestartFn updatePendingRestart = nullptr;
  VpkWaitExitThenApplyUpdatesFn waitExitThenApplyUpdates = nullptr;
  VpkFreeUpdateManagerFn freeUpdateManager = nullptr;
  VpkFreeUpdateInfoFn freeUpdateInfo = nullptr;
  VpkFreeAssetFn freeAsset = nullptr;
  VpkAppRunFn appRun = nullptr;
  VpkAppSetAutoApplyOnStartupFn appSetAutoApplyOnStartup = nullptr;
  VpkGetLastErrorFn getLastError = nullptr;
};

namespace {

// Releases what the library handed out, on every way out of a scope.
class AtExit {
 public:
  // The callback runs in a destructor, where an exception would end the program, so it must not
  // throw. What it captures by reference must be declared before this object.
  explicit AtExit(std::function<void()> release) : _release(std::move(release)) {}
  ~AtExit() { _release(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> _release;
};

// Returns a copy that outlives the record. A missing asset and a missing version text both give
// nothing.
std::optional<std::string> assetVersion(const VpkAsset* asset) {
  if (!asset || !asset->version) return std::nullopt;
  return text::decodeLenient(asset->version);
}

}  // namespace

VelopackUpdateService::VelopackUpdateService(std::string feedUrl) : VelopackUpdateService(std::move(feedUrl), {}) {}

VelopackUpdateService::VelopackUpdateService(std::string feedUrl, Options options)
    : _feedUrl(text::trim(feedUrl)),
      _libraryPath(options.libraryPath ? *options.libraryPath : libraryPathBeside(options.executablePath)) {
  // Read once here, so a later change of the variable has no effect on this service. After
  // trimming, "1" turns it on; "true" or "yes" does not.
  auto allow = options.environment ? options.environment(kAllowLoopbackFeedVariable) : std::nullopt;
  _allowLoopbackHttp = allow && text::trim(*allow) == "1";
}

// Ends the lifetime that a waiting _runWorker checks, so it throws CancelledError and does not go
// on to use this object.
VelopackUpdateService::~VelopackUpdateService() { _life.dispose(); }

std::string VelopackUpdateService::libraryPathBeside(const ExecutablePathSource& executable) {
  std::optional<ExecutablePath> running = executable ? executable() : std::nullopt;
  if (!running) return "";
  return running->directory() + "/" + velopack::kLibraryFileName;
}

std::string VelopackUpdateService::configuredFeedUrl(std::string_view buildValue,
                                                     const EnvironmentLookup& environment) {
  std::string build = text::trim(buildValue);
  if (!build.empty()) return build;
  if (environment) {
    if (auto value = environment("HARBRIGHT_UPDATE_URL")) return text::trim(*value);
  }
  return "";
}

std::string VelopackUpdateService::configuredFeedUrl() {
  return configuredFeedUrl(HARBRIGHT_UPDATE_URL, &processEnvironment);
}

// Hides the query first, then the user-info, working on a copy. For a tail of /f?k=1#z the query
// mark is at 2 and the fragment at 6, so three characters from index 3 are replaced and the
// fragment stays. An empty query also gains the mark.
std::string VelopackUpdateService::displayedFeedUrl(const std::string& url) {
  std::string shown = url;
  std::size_t fragment = shown.find('#');
  std::size_t query = shown.find('?');
  // A question mark after the # belongs to the fragment. With no fragment, npos is the largest
  // value, so the comparison holds.
  if (query != std::string::npos && query < fragment) {
    std::size_t end = fragment == std::string::npos ? shown.size() : fragment;
    shown.replace(query + 1, end - query - 1, kHiddenPart);
  }
  std::size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = shown.find_first_of("/?#", start);
    if (end == std::string::npos) end = shown.size();
    // The last @ before the end of the host part is taken, so a password that itself contains @ is
    // hidden whole. An @ in the path lies beyond end and is left alone.
    std::size_t at = shown.rfind('@', end - 1);
    if (at != std::string::npos && at >= start && at < end) shown.replace(start, at - start, kHiddenPart);
  }
  return shown;
}

// Emptiness is tested first, so an unset feed is reported as not configured and not as lacking
// HTTPS.
std::optional<std::string> VelopackUpdateService::feedProblem() const {
  if (_feedUrl.empty()) return std::string(kFeedNotConfigured);
  if (!isHttpsOrLoopbackUrl(_feedUrl, _allowLoopbackHttp)) return std::string(kFeedNotHttps);
  return std::nullopt;
}

bool VelopackUpdateService::nativeLibraryAvailable() const { return isRegularFile(_libraryPath); }

bool VelopackUpdateService::bootstrap() { return bootstrap(libraryPathBeside(&runningExecutable)); }

bool VelopackUpdateService::bootstrap(const std::string& libraryPath) {
  if (!isRegularFile(libraryPath)) return false;
  try {
    VelopackApi api(libraryPath);
    // Must come before appRun, so that the hook runs with automatic apply already off.
    api.appSetAutoApplyOnStartup(false);
    api.appRun(nullptr);
    return true;
  } catch (const std::exception& error) {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "The update library's start-up hook did not run: %s", error.what());
    return false;
  }
}

// Gives the answers that need no library call and so no thread. When the feed is unusable and the
// library is missing too, the feed is what gets reported.
std::optional<VelopackCheckResult> VelopackUpdateService::_earlyResult() const {
  if (auto problem = feedProblem()) return VelopackCheckResult{false, std::nullopt, *problem};
  if (!nativeLibraryAvailable()) return VelopackCheckResult{false, std::nullopt, std::string(kLibraryMissing)};
  return std::nullopt;
}

Task<VelopackCheckResult> VelopackUpdateService::checkForUpdates() { return _runWorker(false); }

Task<VelopackCheckResult> VelopackUpdateService::downloadAvailableUpdate() { return _runWorker(true); }

Task<VelopackCheckResult> VelopackUpdateService::_runWorker(bool download) {
  if (auto early = _earlyResult()) co_return *early;
  // Taken before the wait, because afterwards this object may be gone and only the local handle
  // can tell. No member may be touched between the co_await and the check.
  Lifetime life = _life.lifetime();
  std::function<VelopackCheckResult()> work = [feed = _feedUrl, path = _libraryPath, download] {
    return _worker(feed, path, download);
  };
  Task<VelopackCheckResult> running = runOnWorkerThread<VelopackCheckResult>(std::move(work));
  VelopackCheckResult reply = co_await running;
  // The owner went while the worker ran: nobody is left to take the reply.
  if (!life.alive()) throw CancelledError();
  co_return _shown(std::move(reply));
}

// Reports failures as a result's error, including a failed load. Locals go in reverse order: the
// update record, then the manager, then the api whose functions released them.
VelopackCheckResult VelopackUpdateService::_worker(const std::string& feedUrl, const std::string& libraryPath,
                                                   bool download) {
  try {
    VelopackApi api(libraryPath);
    VelopackApi::Manager manager(api, feedUrl);
    if (!manager.created) return {false, std::nullopt, api.lastError()};
    if (!manager.handle) return {false, std::nullopt, std::string(kManagerUnavailable)};

    VpkUpdateInfo* update = nullptr;
    std::uint8_t code = api.checkForUpdates(manager.handle, &update);
    // Set up before the code is looked at, so a record handed out along with an error code is
    // freed as well. The returned values are built before this runs, so lastError is read ahead of
    // the release calls.
    AtExit release([&] {
      if (update) api.freeUpdateInfo(update);
    });

    if (code == velopack::kUpdateAvailable) {
      // Copied before the record is released.
      std::optional<std::string> version = update ? assetVersion(update->targetAsset) : std::nullopt;
      if (!download) return {true, version, std::nullopt};
      if (!update) return {false, std::nullopt, std::string(kMetadataEmpty)};
      if (api.downloadUpdates(manager.handle, update, nullptr, nullptr)) return {true, version, std::nullopt};
      // A failed download still says available, with the version, and carries the error beside it.
      // A caller must look at error before taking the update as downloaded.
      return {true, version, api.lastError()};
    }
    if (velopack::isNoUpdateCode(code)) return {false, std::nullopt, std::nullopt};
    return {false, std::nullopt, api.lastError()};
  } catch (const StateError& error) {
    return {false, std::nullopt, error.message()};
  } catch (const std::exception& error) {
    return {false, std::nullopt, text::decodeLenient(error.what())};
  }
}

// False means there is nothing to hand over: an unusable feed, no library, no manager or no
// pending update. A failed load or a refusal by the library throws StateError.
bool VelopackUpdateService::prepareApplyAndRestart() {
  if (feedProblem() || !nativeLibraryAvailable()) return false;
  VelopackApi api(_libraryPath);
  VelopackApi::Manager manager(api, _feedUrl);
  if (!manager.created) throw StateError(_shownText(api.lastError()));
  if (!manager.handle) return false;
  VpkAsset* asset = nullptr;
  bool pending = api.updatePendingRestart(manager.handle, &asset);
  // The asset is released on every path below, including the one where the library reports an
  // asset but nothing pending.
  AtExit release([&] {
    if (asset) api.freeAsset(asset);
  });
  if (!pending || !asset) return false;
  if (api.waitExitThenApplyUpdates(manager.handle, asset, true, true, nullptr, 0)) return true;
  throw StateError(_shownText(api.lastError()));
}

// Replaces each exact occurrence of the feed with its displayed form. When the feed has nothing to
// hide, the text is returned as it came. The search resumes after the inserted text, so a
// replacement is not scanned again.
std::string VelopackUpdateService::_shownText(const std::string& text) const {
  std::string shown = displayedFeedUrl(_feedUrl);
  if (_feedUrl.empty() || shown == _feedUrl) return text;
  std::string out = text;
  for (std::size_t at = out.find(_feedUrl); at != std::string::npos; at = out.find(_feedUrl, at + shown.size())) {
    out.replace(at, _feedUrl.size(), shown);
  }
  return out;
}

VelopackCheckResult VelopackUpdateService::_shown(VelopackCheckResult result) const {
  if (result.error) result.error = _shownText(*result.error);
  return result;
}

}  // namespace harbright
