// A stand-in for the native update library: the eleven C functions that
// Harbright calls, scripted by the JSON file named in FAKE_VELOPACK_SCENARIO
// (read again at every call) and logged, one JSON line a call, to the file
// named in FAKE_VELOPACK_LOG.
//
// Scenario keys (all optional):
//   "manager": "ok" | "false" | "null"    vpkc_new_update_manager's answer
//   "checkCode": 0..255 (default 1)        vpkc_check_for_updates's code
//   "record": true | false | "always"      hand out an update record with
//                                          code 0 (true), never, or with
//                                          any code
//   "version": "1.2.3" | null              the asset's version (null: a null
//                                          pointer)
//   "download": bool (default true)        vpkc_download_updates's answer
//   "pending": "asset" | "none" | "null"   vpkc_update_pending_restart: an
//                                          asset, false, or true without one
//   "apply": bool (default true)           vpkc_wait_exit_then_apply_updates
//   "lastError": text                      what vpkc_get_last_error writes
//   "fillErrorBuffer": bool                write the whole buffer, no NUL
//   "checkDelayMs", "downloadDelayMs"      sleep inside those calls
//   "restartCommand": [argv...]            on a scheduled apply, a detached
//                                          child waits for the calling
//                                          process to end, then runs it
//
// Every log line has "fn", "thread" (kernel thread id) and "pid"; records
// and handles are named "manager#N", "update#N", "asset#N" under "handed"
// when given out and "freed" when released.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/update/velopack_native.h"

namespace {

using nlohmann::json;

json scenario() {
  const char* path = std::getenv("FAKE_VELOPACK_SCENARIO");
  if (!path || !*path) return json::object();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  json parsed = json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

template <typename T>
T valueOr(const json& s, const char* key, T fallback) {
  auto it = s.find(key);
  if (it == s.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void writeLog(const char* fn, json entry) {
  entry["fn"] = fn;
  entry["thread"] = static_cast<long>(syscall(SYS_gettid));
  entry["pid"] = static_cast<long>(getpid());
  const char* path = std::getenv("FAKE_VELOPACK_LOG");
  if (!path || !*path) return;
  std::lock_guard<std::mutex> lock(logMutex());
  std::ofstream out(path, std::ios::app);
  out << entry.dump() << "\n";
}

// Names for what is handed out, so the log shows every release.
std::atomic<int> nextId{1};
std::mutex& namesMutex() {
  static std::mutex m;
  return m;
}
std::map<const void*, std::string>& names() {
  static auto* map = new std::map<const void*, std::string>();
  return *map;
}
std::string nameFor(const void* p, const char* kind) {
  std::lock_guard<std::mutex> lock(namesMutex());
  std::string name = std::string(kind) + "#" + std::to_string(nextId++);
  names()[p] = name;
  return name;
}
std::string known(const void* p) {
  if (!p) return "null";
  std::lock_guard<std::mutex> lock(namesMutex());
  auto it = names().find(p);
  return it == names().end() ? "unknown" : it->second;
}
std::string forget(const void* p) {
  std::lock_guard<std::mutex> lock(namesMutex());
  auto it = names().find(p);
  if (it == names().end()) return "unknown";
  std::string name = it->second;
  names().erase(it);
  return name;
}

struct Manager {
  std::string url;
};

// An asset with its own copy of the version.
struct OwnedAsset {
  VpkAsset asset{};
  std::string version;
  bool hasVersion = false;
};

VpkAsset* newAsset(const json& s) {
  auto* owned = new OwnedAsset();
  auto it = s.find("version");
  if (it == s.end()) {
    owned->version = "1.2.3";
    owned->hasVersion = true;
  } else if (it->is_string()) {
    owned->version = it->get<std::string>();
    owned->hasVersion = true;
  }
  owned->asset.version = owned->hasVersion ? owned->version.c_str() : nullptr;
  return &owned->asset;
}
void deleteAsset(VpkAsset* asset) { delete reinterpret_cast<OwnedAsset*>(asset); }

void sleepMs(const json& s, const char* key) {
  int ms = valueOr<int>(s, key, 0);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits, in a grandchild that nobody has to reap, for `caller` to end and
// then runs the command; it keeps none of the caller's descriptors.
void runAfterExit(pid_t caller, const std::vector<std::string>& command) {
  if (command.empty()) return;
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return;
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return;
  }
  if (fork() != 0) _exit(0);
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  syscall(SYS_close_range, 3U, ~0U, 0U);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, caller, 0));
  if (pidfd >= 0) {
    pollfd waiting{pidfd, POLLIN, 0};
    while (poll(&waiting, 1, -1) < 0) {
    }
    close(pidfd);
  } else {
    while (kill(caller, 0) == 0) usleep(20000);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool vpkc_new_update_manager(const char* urlOrPath, void* options, void* locator,
                                                                    VpkUpdateManagerHandle* manager) {
  json s = scenario();
  std::string mode = valueOr<std::string>(s, "manager", "ok");
  json entry = {{"url", urlOrPath ? urlOrPath : ""},
                {"options", options == nullptr ? "null" : "set"},
                {"locator", locator == nullptr ? "null" : "set"},
                {"cellWasZero", manager && *manager == nullptr}};
  if (mode == "ok") {
    auto* made = new Manager{urlOrPath ? urlOrPath : ""};
    *manager = made;
    entry["handed"] = nameFor(made, "manager");
  }
  writeLog("vpkc_new_update_manager", entry);
  return mode != "false";
}

__attribute__((visibility("default"))) std::uint8_t vpkc_check_for_updates(VpkUpdateManagerHandle manager,
                                                                           VpkUpdateInfo** update) {
  json s = scenario();
  sleepMs(s, "checkDelayMs");
  int code = valueOr<int>(s, "checkCode", 1);
  json entry = {{"manager", known(manager)}, {"code", code}, {"cellWasZero", update && *update == nullptr}};
  bool always = s.contains("record") && s["record"] == "always";
  bool withRecord = always || (code == 0 && valueOr<bool>(s, "record", true));
  if (withRecord) {
    auto* info = new VpkUpdateInfo{newAsset(s)};
    *update = info;
    entry["handed"] = nameFor(info, "update");
  }
  writeLog("vpkc_check_for_updates", entry);
  return static_cast<std::uint8_t>(code);
}

__attribute__((visibility("default"))) bool vpkc_download_updates(VpkUpdateManagerHandle manager, VpkUpdateInfo* update,
                                                                  VpkProgressCallback progress, void* userData) {
  json s = scenario();
  sleepMs(s, "downloadDelayMs");
  bool ok = valueOr<bool>(s, "download", true);
  writeLog("vpkc_download_updates", {{"manager", known(manager)},
                                     {"update", known(update)},
                                     {"progress", progress == nullptr ? "null" : "set"},
                                     {"userData", userData == nullptr ? "null" : "set"},
                                     {"result", ok}});
  return ok;
}

__attribute__((visibility("default"))) bool vpkc_update_pending_restart(VpkUpdateManagerHandle manager,
                                                                        VpkAsset** asset) {
  json s = scenario();
  std::string mode = valueOr<std::string>(s, "pending", "asset");
  json entry = {{"manager", known(manager)}, {"mode", mode}};
  if (mode == "asset") {
    VpkAsset* made = newAsset(s);
    *asset = made;
    entry["handed"] = nameFor(made, "asset");
  }
  writeLog("vpkc_update_pending_restart", entry);
  return mode != "none";
}

__attribute__((visibility("default"))) bool vpkc_wait_exit_then_apply_updates(VpkUpdateManagerHandle manager,
                                                                              VpkAsset* asset, bool silent,
                                                                              bool restart, char** restartArgs,
                                                                              std::size_t restartArgsCount) {
  json s = scenario();
  bool ok = valueOr<bool>(s, "apply", true);
  writeLog("vpkc_wait_exit_then_apply_updates", {{"manager", known(manager)},
                                                 {"asset", known(asset)},
                                                 {"silent", silent},
                                                 {"restart", restart},
                                                 {"restartArgs", restartArgs == nullptr ? "null" : "set"},
                                                 {"restartArgsCount", restartArgsCount},
                                                 {"result", ok}});
  if (ok) runAfterExit(getpid(), valueOr<std::vector<std::string>>(s, "restartCommand", {}));
  return ok;
}

__attribute__((visibility("default"))) void vpkc_free_update_manager(VpkUpdateManagerHandle manager) {
  writeLog("vpkc_free_update_manager", {{"freed", forget(manager)}});
  delete static_cast<Manager*>(manager);
}

__attribute__((visibility("default"))) void vpkc_free_update_info(VpkUpdateInfo* update) {
  writeLog("vpkc_free_update_info", {{"freed", forget(update)}});
  if (!update) return;
  deleteAsset(update->targetAsset);
  delete update;
}

__attribute__((visibility("default"))) void vpkc_free_asset(VpkAsset* asset) {
  writeLog("vpkc_free_asset", {{"freed", forget(asset)}});
  if (asset) deleteAsset(asset);
}

__attribute__((visibility("default"))) void vpkc_app_run(void* userData) {
  writeLog("vpkc_app_run", {{"userData", userData == nullptr ? "null" : "set"}});
}

__attribute__((visibility("default"))) void vpkc_app_set_auto_apply_on_startup(bool autoApply) {
  writeLog("vpkc_app_set_auto_apply_on_startup", {{"autoApply", autoApply}});
}

#ifndef FAKE_VELOPACK_WITHOUT_LAST_ERROR
__attribute__((visibility("default"))) std::size_t vpkc_get_last_error(char* buffer, std::size_t length) {
  json s = scenario();
  std::string message = valueOr<std::string>(s, "lastError", "");
  bool fill = valueOr<bool>(s, "fillErrorBuffer", false);
  bool wasZero = buffer && length > 0 && std::all_of(buffer, buffer + length, [](char c) { return c == 0; });
  writeLog("vpkc_get_last_error", {{"length", length}, {"bufferWasZero", wasZero}});
  if (!buffer || length == 0) return 0;
  if (fill) {
    std::string pattern = message.empty() ? "x" : message;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = pattern[i % pattern.size()];
    return length;
  }
  std::size_t n = std::min(message.size(), length - 1);
  std::memcpy(buffer, message.data(), n);
  buffer[n] = 0;
  return n;
}
#endif

}  // extern "C"
