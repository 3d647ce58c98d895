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
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "fake_profiles.h"

namespace harbright {
namespace {

constexpr int kRounds = 151;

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

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One profile of each kind, its own fake and observer; its first probe
// (untimed) meets the line.
class LogsCase {
 public:
  explicit LogsCase(int kind) : _kind(kind), _served(logsBody(kind, 0)) {
    TunnelObserverService::Options options;
    options.serena = std::make_shared<NoSerenaPresenceSource>();
    _observer = std::make_unique<TunnelObserverService>(options);
    // A new 5 MB line differs from the one before only in its time stamp,
    // and only that is written again: making a whole body (megabytes built,
    // encoded and written) would leave the probe after it to run on caches
    // the small line's probes never lose.  The served bytes are those made,
    // as the first one shows.
    if (kind == 2) {
      _timeAt = logsBody(kind, 0).find(hugeLineTime(0));
      next();
      if (_served.served() != logsBody(kind, _probe)) _error = "the new line's body is not the one made";
    }
    TunnelProfile first = bench::pump(_observer->probeDisplayHealth(_served.profile()));
    if (first.state() != TunnelProfileState::ready || first.consoleText().empty())
      _error = "the profile did not answer";
  }
  const std::optional<std::string>& error() const { return _error; }

  // What the next probe serves (untimed): a new small line, the same 5 MB
  // line, or the 5 MB line with a new time stamp.
  void next() {
    ++_probe;
    if (_kind == 2) {
      _served.patch(_timeAt, hugeLineTime(_probe));
    } else if (_kind == 0) {
      _served.serve(logsBody(_kind, _probe));
    }
  }
  // The program's CPU for one probe.
  double probe() {
    const double begin = cpuSeconds();
    TunnelProfile probed = bench::pump(_observer->probeDisplayHealth(_served.profile()));
    const double spent = cpuSeconds() - begin;
    _consoleBytes = probed.consoleText().size();
    benchmark::DoNotOptimize(probed);
    return spent;
  }
  std::size_t consoleBytes() const { return _consoleBytes; }

 private:
  const int _kind;
  int _probe = 0;
  LogsProfile _served;
  std::size_t _timeAt = std::string::npos;
  std::unique_ptr<TunnelObserverService> _observer;
  std::optional<std::string> _error;
  std::size_t _consoleBytes = 0;
};

// Every round probes each kind once, in a shuffled order, so the small
// line is measured beside the 5 MB ones under the same load; a ratio is the
// median over the rounds of each round's own ratio, so a disturbed round
// (or a stretch of them while the machine is busy) does not decide it.
void BM_LogsPollRounds(benchmark::State& state) {
  std::vector<std::unique_ptr<LogsCase>> cases;
  for (int kind = 0; kind < 3; ++kind) {
    cases.push_back(std::make_unique<LogsCase>(kind));
    if (cases.back()->error()) {
      state.SkipWithError(cases.back()->error()->c_str());
      return;
    }
  }
  std::mt19937 shuffling(20261216);
  std::array<int, 3> order{0, 1, 2};
  std::array<std::vector<double>, 3> costs;
  std::vector<double> againRatios, newRatios;
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffling);
    std::array<double, 3> round{};
    for (int kind : order) {
      cases[kind]->next();
      round[kind] = cases[kind]->probe();
      costs[kind].push_back(round[kind]);
    }
    againRatios.push_back(round[1] / round[0]);
    newRatios.push_back(round[2] / round[0]);
  }
  state.counters["small_ms"] = 1e3 * median(costs[0]);
  state.counters["again_ms"] = 1e3 * median(costs[1]);
  state.counters["new_ms"] = 1e3 * median(costs[2]);
  state.counters["again_ratio"] = median(againRatios);
  state.counters["new_ratio"] = median(newRatios);
  state.counters["consoleBytes"] = static_cast<double>(cases[1]->consoleBytes());
}

BENCHMARK(BM_LogsPollRounds)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using harbright::bench::counter;
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"5 MB line read again / small new line", counter("BM_LogsPollRounds", "again_ratio"), 3.0, true},
       {"new 5 MB line / small new line", counter("BM_LogsPollRounds", "new_ratio"), 3.0, true}});
}
