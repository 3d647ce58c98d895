#pragma once

// The thin layer over the native update library, which is loaded at run time
// from beside the running executable; the program runs without it.  Checks
// and downloads run on worker threads of their own, each loading the library
// and making its own update manager, so the main thread never waits on the
// library.  The start-up hook and the hand-over of a downloaded update run on
// the calling thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/environment.h"
#include "core/storage/executable_path.h"

namespace harbright {

struct VelopackCheckResult {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> error;

  bool operator==(const VelopackCheckResult&) const = default;
};

class VelopackUpdateService {
 public:
  static constexpr const char kFeedNotConfigured[] = "Update feed is not configured.";
  static constexpr const char kFeedNotHttps[] = "Update feed must use HTTPS.";
  static constexpr const char kLibraryMissing[] = "Velopack native library is not bundled in this build.";
  static constexpr const char kManagerUnavailable[] = "Velopack manager unavailable.";
  static constexpr const char kMetadataEmpty[] = "Update metadata is empty.";
  // Plain http to a loopback host is taken as a feed only with this set to 1.
  static constexpr const char kAllowLoopbackFeedVariable[] = "HARBRIGHT_TEST_ALLOW_LOOPBACK_UPDATE_FEED";
  // The feed's secret parts (user-info, query) as shown.
  static constexpr const char kHiddenPart[] = "\u2022\u2022\u2022\u2022";

  struct Options {
    // The library is looked for beside this executable.
    ExecutablePathSource executablePath = &runningExecutable;
    // Names the library file directly (tests); wins over executablePath.
    std::optional<std::string> libraryPath;
    EnvironmentLookup environment = &processEnvironment;
  };

  explicit VelopackUpdateService(std::string feedUrl);
  VelopackUpdateService(std::string feedUrl, Options options);
  ~VelopackUpdateService();
  VelopackUpdateService(const VelopackUpdateService&) = delete;
  VelopackUpdateService& operator=(const VelopackUpdateService&) = delete;

  // The configured feed, trimmed; empty: updates are disabled.
  const std::string& feedUrl() const { return _feedUrl; }
  // The feed as it may be shown: user-info and query hidden.
  std::string displayFeedUrl() const { return displayedFeedUrl(_feedUrl); }
  // Why the feed cannot be used (not configured, not https), or nothing.
  std::optional<std::string> feedProblem() const;

  // The build's value when it is set and not blank, else the environment's
  // HARBRIGHT_UPDATE_URL, each trimmed; else empty.
  static std::string configuredFeedUrl();
  static std::string configuredFeedUrl(std::string_view buildValue, const EnvironmentLookup& environment);
  static std::string displayedFeedUrl(const std::string& url);

  // The library file beside the executable (a regular file).
  bool nativeLibraryAvailable() const;
  const std::string& libraryPath() const { return _libraryPath; }

  // The library's start-up hook, with automatic apply on start-up off.
  // False when the library is missing or anything about it fails.
  static bool bootstrap();
  static bool bootstrap(const std::string& libraryPath);

  Task<VelopackCheckResult> checkForUpdates();
  Task<VelopackCheckResult> downloadAvailableUpdate();
  // Hands a downloaded update over to be applied once this process has
  // exited, then started again.  Throws StateError with the library's last
  // error when it refuses.
  bool prepareApplyAndRestart();

  // The library's path beside an executable.
  static std::string libraryPathBeside(const ExecutablePathSource& executable);

 private:
  class VelopackApi;

  std::optional<VelopackCheckResult> _earlyResult() const;
  Task<VelopackCheckResult> _runWorker(bool download);
  // The check (and with download, the download) on a worker thread; they
  // get copies of the feed and the library path and nothing else.
  static VelopackCheckResult _worker(const std::string& feedUrl, const std::string& libraryPath, bool download);
  // The library's texts show the feed as displayed.
  VelopackCheckResult _shown(VelopackCheckResult result) const;
  std::string _shownText(const std::string& text) const;

  std::string _feedUrl;
  std::string _libraryPath;
  bool _allowLoopbackHttp = false;
  LifeToken _life;
};

}  // namespace harbright
