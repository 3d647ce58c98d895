// One presence probe of a ready profile whose /api/logs serves a 5 MB event
// line, against one whose /api/logs serves a small line that is new at every
// probe.  Work follows what a console keeps, not the body's size: a 5 MB
// line, the one the probe before read or one new at every probe (its time
// stamp changes), may cost at most three times the small new line (CPU time
// of the program; the fake tunnel client serving the endpoints runs in a
// process of its own).  Both still come whole over the socket, which alone
// costs about as much as the small probe: a body cannot be known unchanged
// without reading it.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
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

// One profile run by the fake tunnel client, serving the given /api/logs body.
class LogsProfile {
 public:
  explicit LogsProfile(const std::string& logsBody) {
    gchar* made = g_dir_make_tmp("harbright-bench-XXXXXX", nullptr);
    _dir = made;
    g_free(made);
    int port = test::freeLoopbackPort();
    _address = "127.0.0.1:" + std::to_string(port);
    _file = _dir + "/logs.yaml";
    bench::writeText(_file, "health:\n  listen_addr: " + _address + "\n");
    _logs = _dir + "/logs.json";
    serve(logsBody);
    Json routes = Json::object();
    routes["/readyz"] = Json{{"status", 200}, {"body", "ready"}};
    routes["/metrics"] = Json{{"status", 200}, {"body", "commands_poll_last_successful_timestamp_seconds 1\n"}};
    routes["/api/logs"] = Json{{"status", 200}, {"bodyFile", _logs}};
    // `run` finds its listen address through the listed profile file.
    _scenario = _dir + "/scenario.json";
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
    for (const auto& file : {_file, _scenario, _logs}) g_unlink(file.c_str());
    g_rmdir(_dir.c_str());
  }
  TunnelProfile profile() const { return TunnelProfile::fromFile("logs", _file, "", _address, "", "", "", ""); }
  // The fake reads the body from its file at every request, as it is: the
  // scenario it parses stays small.
  void serve(const std::string& logsBody) { bench::writeText(_logs, logsBody); }
  // Writes `bytes` over the body from `at`, the rest staying as it is.
  void patch(std::size_t at, const std::string& bytes) {
    std::fstream file(_logs, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The body as the fake reads it.
  std::string served() const { return bench::readText(_logs); }

 private:
  std::string _dir;
  std::string _file;
  std::string _scenario;
  std::string _logs;
  std::string _address;
  std::unique_ptr<ChildProcess> _child;
};

// The time stamp of the 5 MB line that is new at every probe.
std::string hugeLineTime(int probe) { return "2026-12-16T10:00:" + std::to_string(10 + probe % 50) + "Z"; }

// The /api/logs body of the given probe: range(0) 0 for a small new line, 1
// for the same 5 MB line at every probe, 2 for a 5 MB line whose time stamp
// changes at every probe.
std::string logsBody(int kind, int probe) {
  if (kind == 0)
    return json::dump(Json{{"events", Json::array({logEvent(probe, "new line " + std::to_string(probe))})}});
  const std::string huge = "huge " + std::string(5 * 1024 * 1024, 'x');
  Json first = logEvent(1, huge);
  if (kind == 2) first["time"] = hugeLineTime(probe);
  return json::dump(Json{{"events", Json::array({first, logEvent(2, "small")})}});
}

void BM_LogsPoll(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  int probe = 0;
  std::string body = logsBody(kind, probe);
  LogsProfile served(body);
  // A new 5 MB line differs from the one before only in its time stamp, and
  // only that is written again: making a whole body (megabytes built,
  // encoded and written) would leave the probe after it to run on caches
  // the small line's probes never lose.  The served bytes are those made,
  // as the first one shows.
  const std::size_t timeAt = kind == 2 ? body.find(hugeLineTime(probe)) : std::string::npos;
  body = std::string();
  if (kind == 2) {
    served.patch(timeAt, hugeLineTime(++probe));
    if (served.served() != logsBody(kind, probe)) {
      state.SkipWithError("the new line's body is not the one made");
      return;
    }
  }
  TunnelObserverService::Options options;
  options.serena = std::make_shared<NoSerenaPresenceSource>();
  TunnelObserverService observer(options);
  const TunnelProfile profile = served.profile();
  // The first read meets the line; the timed ones read what each serves.
  TunnelProfile first = bench::pump(observer.probeDisplayHealth(profile));
  if (first.state() != TunnelProfileState::ready || first.consoleText().empty()) {
    state.SkipWithError("the profile did not answer");
    return;
  }
  std::size_t consoleBytes = 0;
  for (auto _ : state) {
    if (kind != 1) {
      state.PauseTiming();
      ++probe;
      if (kind == 2) {
        served.patch(timeAt, hugeLineTime(probe));
      } else {
        served.serve(logsBody(kind, probe));
      }
      state.ResumeTiming();
    }
    TunnelProfile probed = bench::pump(observer.probeDisplayHealth(profile));
    consoleBytes = probed.consoleText().size();
    benchmark::DoNotOptimize(probed);
  }
  state.counters["consoleBytes"] = static_cast<double>(consoleBytes);
}

BENCHMARK(BM_LogsPoll)->Arg(1)->Arg(2)->Arg(0)->Iterations(kProbes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using harbright::bench::cpuRatio;
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"5 MB line read again / small new line", cpuRatio("BM_LogsPoll/1", "BM_LogsPoll/0"), 3.0, true},
       {"new 5 MB line / small new line", cpuRatio("BM_LogsPoll/2", "BM_LogsPoll/0"), 3.0, true}});
}
