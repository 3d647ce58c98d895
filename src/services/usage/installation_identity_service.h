#pragma once

// A stable, anonymous id for this installation, derived from the machine so
// that it survives reinstalls.  It is computed from the machine at the first
// request of each run; installation-identity.json only records it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/environment.h"
#include "core/storage/app_paths.h"

namespace harbright {

class InstallationIdentityService {
 public:
  static constexpr const char kFileName[] = "installation-identity.json";
  static constexpr const char kAlgorithm[] = "machine-fingerprint-sha256-v1";
  // Machine ids are short; anything larger is not one.
  static constexpr std::size_t kMaxMachineFileBytes = 4096;

  struct Options {
    std::vector<std::string> machineFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id",
                                             "/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/board_serial"};
    std::function<std::string()> hostName;  // the machine's host name when not given
    EnvironmentLookup environment = &processEnvironment;
  };

  explicit InstallationIdentityService(AppPaths paths);
  InstallationIdentityService(AppPaths paths, Options options);

  // The installation id; computed at the first call, remembered afterwards.
  // Fails when the record cannot be written (the id is then not remembered).
  Task<std::string> getOrCreate();

  // Building blocks, public so that they are tested directly.
  std::string _machineFingerprint() const;
  static std::string _installationIdFor(const std::string& fingerprint);
  std::optional<std::string> _recordedId() const;

 private:
  AppPaths _paths;
  Options _options;
  std::optional<std::string> _cachedId;
};

}  // namespace harbright
