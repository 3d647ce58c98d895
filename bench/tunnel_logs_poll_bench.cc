// One presence probe of a ready profile whose /api/logs serves a 5 MB event
// line that the probe before already read, against one whose /api/logs serves
// a small line that is new at every probe.  Work follows what is new, so the
// first may cost at most twice the second (CPU time of the program; the fake
// tunnel client serving the endpoints runs in a process of its own).

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_checks.h"
#include "fake_profiles.h"

namespace harbright {
namespace {

constexpr int kProbes = 30;

Json logEvent(int seq, const std::string& message) {
  return {{"time", "2026-12-16T10:00:00Z"},
          {"seq", seq},
          {"level", "INFO"},
          {"message", message},
          {"attrs", {{"component", "relay"}}}};
}

// One profile run by the fake tunnel client, with the given /api/logs route.
class LogsProfile {
 public:
  explicit LogsProfile(const Json& logsRoute) {
    gchar* made = g_dir_make_tmp("harbright-bench-XXXXXX", nullptr);
    _dir = made;
    g_free(made);
    int port = test::freeLoopbackPort();
    _address = "127.0.0.1:" + std::to_string(port);
    _file = _dir + "/logs.yaml";
    bench::writeText(_file, "health:\n  listen_addr: " + _address + "\n");
    Json routes = Json::object();
    routes["/readyz"] = Json{{"status", 200}, {"body", "ready"}};
    routes["/metrics"] = Json{{"status", 200}, {"body", "commands_poll_last_successful_timestamp_seconds 1\n"}};
    routes["/api/logs"] = logsRoute;
    _scenario = _dir + "/scenario.json";
    // `run` finds its listen address through the listed profile file.
    bench::writeText(_scenario, json::dump(Json{{"profilesList", {{"stdout", "logs\t" + _file + "\n"}}},
                                                {"endpoints", {{"*", routes}}}}));
    setenv("FAKE_TUNNEL_CLIENT_SCENARIO", _scenario.c_str(), 1);
    CommandSpec spec{bench::kFake, {"run", "--profile", "logs"}, std::nullopt, {}, {}};
    _child = ChildProcess::start(spec, nullptr, nullptr, nullptr);
    while (!test::acceptsConnections(port)) g_usleep(2000);
  }
  ~LogsProfile() {
    _child->sendSignal(SIGKILL);
    while (_child->running()) g_main_context_iteration(nullptr, FALSE);
    for (const auto& file : {_file, _scenario}) g_unlink(file.c_str());
    g_rmdir(_dir.c_str());
  }
  TunnelProfile profile() const { return TunnelProfile::fromFile("logs", _file, "", _address, "", "", "", ""); }

 private:
  std::string _dir;
  std::string _file;
  std::string _scenario;
  std::string _address;
  std::unique_ptr<ChildProcess> _child;
};

// range(0): 1 for the 5 MB line read again, 0 for a small new line.
void BM_LogsPoll(benchmark::State& state) {
  const bool huge = state.range(0) == 1;
  Json route;
  if (huge) {
    Json events = Json::array({logEvent(1, "huge " + std::string(5 * 1024 * 1024, 'x')), logEvent(2, "small")});
    route = Json{{"status", 200}, {"body", json::dump(Json{{"events", events}})}};
  } else {
    Json sequence = Json::array();
    for (int i = 0; i <= kProbes; ++i) {
      Json events = Json::array({logEvent(i, "new line " + std::to_string(i))});
      sequence.push_back(Json{{"status", 200}, {"body", json::dump(Json{{"events", events}})}});
    }
    route = Json{{"sequence", sequence}};
  }
  LogsProfile served(route);
  TunnelObserverService::Options options;
  options.serena = std::make_shared<NoSerenaPresenceSource>();
  TunnelObserverService observer(options);
  const TunnelProfile profile = served.profile();
  // The first read meets the line; the timed ones read it again.
  TunnelProfile first = bench::pump(observer.probeDisplayHealth(profile));
  if (first.state() != TunnelProfileState::ready || first.consoleText().empty()) {
    state.SkipWithError("the profile did not answer");
    return;
  }
  std::size_t consoleBytes = 0;
  for (auto _ : state) {
    TunnelProfile probed = bench::pump(observer.probeDisplayHealth(profile));
    consoleBytes = probed.consoleText().size();
    benchmark::DoNotOptimize(probed);
  }
  state.counters["consoleBytes"] = static_cast<double>(consoleBytes);
}

BENCHMARK(BM_LogsPoll)->Arg(1)->Arg(0)->Iterations(kProbes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  return harbright::bench::runWithChecks(argc, argv,
                                         {{"5 MB line read again / small new line",
                                           harbright::bench::cpuRatio("BM_LogsPoll/1", "BM_LogsPoll/0"), 2.0, true}});
}
