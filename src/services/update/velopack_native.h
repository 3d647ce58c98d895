#pragma once

// The native update library's C interface, as far as Harbright uses it,
// declared here from what the program passes and reads.  Records are
// declared only up to the fields read: the library allocates and frees them.

#include <cstddef>
#include <cstdint>

extern "C" {

// The update found by a check; its first field is the target release asset.
struct VpkUpdateInfo {
  struct VpkAsset* targetAsset;
};

// A release asset; its second field is the version text (NUL-terminated
// UTF-8, may be null).
struct VpkAsset {
  const void* notRead;
  const char* version;
};

using VpkUpdateManagerHandle = void*;
using VpkProgressCallback = void (*)(void* userData, std::size_t progress);

using VpkNewUpdateManagerFn = bool (*)(const char* urlOrPath, void* options, void* locator,
                                       VpkUpdateManagerHandle* manager);
using VpkCheckForUpdatesFn = std::uint8_t (*)(VpkUpdateManagerHandle manager, VpkUpdateInfo** update);
using VpkDownloadUpdatesFn = bool (*)(VpkUpdateManagerHandle manager, VpkUpdateInfo* update,
                                      VpkProgressCallback progress, void* userData);
using VpkUpdatePendingRestartFn = bool (*)(VpkUpdateManagerHandle manager, VpkAsset** asset);
using VpkWaitExitThenApplyUpdatesFn = bool (*)(VpkUpdateManagerHandle manager, VpkAsset* asset, bool silent,
                                               bool restart, char** restartArgs, std::size_t restartArgsCount);
using VpkFreeUpdateManagerFn = void (*)(VpkUpdateManagerHandle manager);
using VpkFreeUpdateInfoFn = void (*)(VpkUpdateInfo* update);
using VpkFreeAssetFn = void (*)(VpkAsset* asset);
using VpkAppRunFn = void (*)(void* userData);
using VpkAppSetAutoApplyOnStartupFn = void (*)(bool autoApply);
using VpkGetLastErrorFn = std::size_t (*)(char* buffer, std::size_t length);

}  // extern "C"

namespace harbright::velopack {

// Check codes: 0 an update is available, 1 or 2 none, anything else an error.
inline constexpr std::uint8_t kUpdateAvailable = 0;
inline constexpr bool isNoUpdateCode(std::uint8_t code) { return code == 1 || code == 2; }

inline constexpr std::size_t kLastErrorBufferSize = 4096;
inline constexpr const char kLibraryFileName[] = "velopack_libc_linux_x64_gnu.so";

// The functions, in the order they are looked up.
inline constexpr const char* kFunctionNames[] = {
    "vpkc_new_update_manager",
    "vpkc_check_for_updates",
    "vpkc_download_updates",
    "vpkc_update_pending_restart",
    "vpkc_wait_exit_then_apply_updates",
    "vpkc_free_update_manager",
    "vpkc_free_update_info",
    "vpkc_free_asset",
    "vpkc_app_run",
    "vpkc_app_set_auto_apply_on_startup",
    "vpkc_get_last_error",
};

}  // namespace harbright::velopack
