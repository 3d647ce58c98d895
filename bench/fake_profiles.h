/*
 * Builds a scratch set of tunnel profiles, runs one fake client process for each, and times
 * discoveries against them. The FakeProfiles constructor does its work in a fixed order: profile
 * files, then the scenario and its environment variable, then the children, then a wait for their
 * ports. The destructor undoes it in the folder and the processes. pump() bridges asynchronous
 * tasks to the benchmarks' plain loops by running the default GLib main context.
 */
#pragma once

// Tunnel profiles served by the fake tunnel client for the benchmarks: N
// listed profiles, each run by its own fake on a loopback port whose
// endpoints answer after a fixed delay.

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/process/process.h"
#include "core/text/json.h"
#include "services/tunnel/tunnel_observer_service.h"
#include "support/ports.h"

namespace harbright::bench {

// Long enough to show whether probes overlap: 50 profiles asked one after another would take at
// least 50 x 50 = 2500 ms, side by side about 50 ms.
inline constexpr int kEndpointDelayMs = 50;
inline const std::string kFake = std::string(HARBRIGHT_FAKES_BIN_DIR) + "/tunnel-client";

// Blocks between events instead of spinning, so the task has to be finished by something that
// wakes the default main context.
template <typename T>
T pump(const Task<T>& task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  return task.result();
}

inline void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// A file that can't be opened reads as an empty string.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// N listed profiles, each served by its own fake `run` on a loopback port.
class FakeProfiles {
 public:
  explicit FakeProfiles(int count) {
    gchar* made = g_dir_make_tmp("harbright-bench-XXXXXX", nullptr);
    _dir = made;
    g_free(made);
    std::string listed;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
      std::string name = "profile-" + std::to_string(i);
      int port = test::freeLoopbackPort();
      ports.push_back(port);
      std::string path = _dir + "/" + name + ".yaml";
      _files.push_back(path);
      writeText(path, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
      // One tab-separated line per profile; the scenario gives the whole text as the stdout of the
      // profile listing.
      listed += name + "\t" + path + "\n";
    }
    Json routes = Json::object();
    routes["/readyz"] = Json{{"delayMs", kEndpointDelayMs}, {"status", 200}, {"body", "ready"}};
    routes["/metrics"] = Json{{"delayMs", kEndpointDelayMs},
                              {"status", 200},
                              {"body", "commands_poll_last_successful_timestamp_seconds 1\n"}};
    routes["/api/logs"] = Json{{"delayMs", kEndpointDelayMs}, {"status", 200}, {"body", "{\"events\":[]}"}};
    Json scenario = {{"profilesList", {{"stdout", listed}}}, {"endpoints", {{"*", routes}}}};
    _scenario = _dir + "/scenario.json";
    _files.push_back(_scenario);
    writeText(_scenario, json::dump(scenario));
    // Has to be set before the children start, so that they can inherit it. It is process-wide:
    // the newest FakeProfiles decides its value.
    setenv("FAKE_TUNNEL_CLIENT_SCENARIO", _scenario.c_str(), 1);
    for (int i = 0; i < count; ++i) {
      CommandSpec spec{kFake, {"run", "--profile", "profile-" + std::to_string(i)}, std::nullopt, {}, {}};
      _children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    }
    // Returns only once each port accepts connections, which keeps start-up out of the measured
    // loops.
    for (int port : ports) {
      while (!test::acceptsConnections(port)) g_usleep(2000);
    }
  }

  ~FakeProfiles() {
    // All are signalled before the first wait, so they exit side by side. The waits run the main
    // context so that exits can be noticed.
    for (auto& child : _children) child->sendSignal(SIGKILL);
    for (auto& child : _children) {
      while (child->running()) g_main_context_iteration(nullptr, FALSE);
    }
    for (const auto& file : _files) g_unlink(file.c_str());
    // Removes only an empty folder: whatever a user of dir() adds there must be gone before this
    // runs.
    g_rmdir(_dir.c_str());
  }

  // The scratch folder holding the profile files; profile i is named
  // name(i).
  const std::string& dir() const { return _dir; }
  static std::string name(int i) { return "profile-" + std::to_string(i); }

 private:
  std::string _dir;
  std::string _scenario;
  std::vector<std::string> _files;
  std::vector<std::unique_ptr<ChildProcess>> _children;
};

// Times one discovery over count fake profiles per iteration.
inline void timeDiscoveries(benchmark::State& state, int count) {
  FakeProfiles profiles(count);
  TunnelObserverService::Options options;
  options.locateTunnelClient = [] { return std::optional<std::string>(kFake); };
  TunnelObserverService observer(options);
  for (auto _ : state) {
    TunnelObserverResult result = pump(observer.discover());
    if (result.error || static_cast<int>(result.profiles.size()) != count) {
      // With no error reported, a wrong profile count is what failed.
      state.SkipWithError(result.error.value_or("profiles missing").c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace harbright::bench
