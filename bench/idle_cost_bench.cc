// The idle cost of the real bundle: started hidden with N projects on the
// fake tunnel client and Serena (each with its own folder, profile and
// ports), left to settle once everything runs, then measured over a window:
// the CPU of the program (its CPU-time clock) and of the children it reaped
// (from /proc), the programs it started and the HTTP requests the tunnels
// and the Serenas answered.  The program's CPU per request is held against what the same
// requests, made again at the same times by a plain kept-alive libsoup
// client, cost this bench in the same run.  A floor with a request that got
// no answer gives no figure: a failed request costs a fraction of an
// answered one.
// Run inside scripts/test-session:
//
//   build/bench/idle_cost_bench [--window=60] [--settle=60] [--bundle=DIR]
//                               [--only=5|50|profiles]
//
// Exits 1 when a goal is missed or cannot be measured.

#include <libsoup/soup.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bundle_run.h"
#include "plain_soup_get.h"

namespace {

using namespace bundle_bench;

struct Options {
  int windowSeconds = 60;
  int settleSeconds = 60;
  std::string bundle = HARBRIGHT_BUNDLE_DIR;
  std::string only;
};

struct Figures {
  double ownShare = 0;       // of one core
  double childrenShare = 0;  // of one core
  double total() const { return ownShare + childrenShare; }
  std::map<std::string, int> started;  // programs started in the window, by name
  double minutes = 1;
  long requests = 0;            // answered by the tunnels and Serenas in the window
  long serenaRequests = 0;      // of them, by the Serenas
  double ownCpuSeconds = 0;     // the program's own, over the window
  long wakeUps = 0;             // of the program's main thread, over the window
  double replayCpuSeconds = 0;  // of the same requests by a plain client, at the same times
  long replayed = 0;
  double plainGetCpuSeconds = 0;  // of one plain kept-alive GET, back to back, in this bench
  std::string oneOff;             // a slice of the window far dearer than the others, told
  std::string floorFault;         // why the floor is no floor: requests of it that got no answer
  // Why no CPU-per-request figure can be given; empty when it can.
  std::string unmeasured() const {
    if (!oneOff.empty()) return "every window held a one-off (" + oneOff + ")";
    return floorFault;
  }
  int startedCount() const {
    int n = 0;
    for (const auto& [name, count] : started) n += count;
    return n;
  }
};

struct Scenario {
  int projects = 5;
  bool profilesPage = false;
  std::string label;
};

class Run {
 public:
  Run(const Options& options, const Scenario& scenario)
      : _options(options),
        _scenario(scenario),
        _bundle("idle-cost", scenario.label, scenario.projects, options.bundle) {}

  std::optional<Figures> measure() {
    _bundle.prepare();
    if (!_bundle.start(!_scenario.profilesPage)) return std::nullopt;
    if (!_bundle.waitUntilRunning()) return std::nullopt;
    if (_scenario.profilesPage && !showProfilesPage()) return std::nullopt;
    std::fprintf(stderr, "[%s] all running; settling %d s\n", _scenario.label.c_str(), _options.settleSeconds);
    _bundle.wait(_options.settleSeconds);
    // A window that held a one-off (a slice far dearer than the rest) says
    // what it was and gives way to another, up to three in all.
    Figures figures;
    for (int attempt = 0; attempt < 3; ++attempt) {
      _stamped.clear();
      figures = window();
      if (figures.oneOff.empty()) break;
      std::fprintf(stderr, "[%s] the window held a one-off: %s\n", _scenario.label.c_str(), figures.oneOff.c_str());
    }
    long unanswered = 0;
    figures.replayCpuSeconds = replay(figures.replayed, unanswered);
    if (unanswered > 0) {
      figures.floorFault = std::to_string(unanswered) + " of the " + std::to_string(figures.replayed) +
                           " requests made again got no answer";
    }
    long failedGets = 0;
    figures.plainGetCpuSeconds = plainGetCost(_bundle.projects().front().healthPort, failedGets);
    if (failedGets > 0) {
      if (!figures.floorFault.empty()) figures.floorFault += "; ";
      figures.floorFault += std::to_string(failedGets) + " plain GETs back to back got no answer";
    }
    return figures;
  }

 private:
  std::string command(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    g_spawn_sync(nullptr, argv.data(), nullptr,
                 static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                 nullptr, nullptr, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
  }

  // The rail's Profiles entry is pressed where it lies in the window's
  // default layout; twice, as a first press on a dialog's scrim closes it.
  bool showProfilesPage() {
    std::string window;
    for (int i = 0; i < 200 && window.empty(); ++i) {
      auto found = linesOf(command(
          {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(_bundle.pid()), "--name", "^Harbright$"}));
      if (!found.empty()) window = found.front();
      if (window.empty()) sleepMs(100);
    }
    if (window.empty()) {
      std::fprintf(stderr, "[%s] the window never showed\n", _scenario.label.c_str());
      return false;
    }
    sleepMs(1000);
    for (int press = 0; press < 2; ++press) {
      command({"xdotool", "mousemove", "--window", window, std::to_string(kProfilesX), std::to_string(kProfilesY),
               "click", "1"});
      sleepMs(1000);
    }
    if (const char* shot = std::getenv("IDLE_COST_SCREENSHOT")) command({"import", "-window", window, shot});
    return true;
  }

  static double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  // This process's CPU for one GET of a tunnel's /readyz on one kept-alive
  // connection, on a GLib main loop as the program runs its own: the floor
  // of what a request can cost.  The median of a few batches, so that one
  // disturbed batch does not decide it.  Counts the GETs that got no answer.
  static double plainGetCost(int port, long& failed) {
    constexpr int kWarm = 20;
    constexpr int kBatches = 5;
    constexpr int kPerBatch = 200;
    SoupSession* session = soup_session_new_with_options("idle-timeout", 20, nullptr);
    soup_session_set_proxy_resolver(session, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/readyz";
    auto get = [&] { failed += harbright::bench::plainSoupGet(session, url) ? 0 : 1; };
    for (int i = 0; i < kWarm; ++i) get();
    std::vector<double> costs;
    for (int batch = 0; batch < kBatches; ++batch) {
      const double begin = processCpuSeconds();
      for (int i = 0; i < kPerBatch; ++i) get();
      costs.push_back((processCpuSeconds() - begin) / kPerBatch);
    }
    g_object_unref(session);
    std::sort(costs.begin(), costs.end());
    return costs[kBatches / 2];
  }

  // A request a tunnel or a Serena answered, when the window saw it in
  // their logs.
  struct Stamped {
    double at;  // seconds into the window
    int port;
    std::string path;
    bool serena;  // the program asks a Serena to close the connection after
  };

  // The lines a request log gained since the last call.
  std::vector<std::string> newLines(const std::string& file, std::size_t& read) {
    std::ifstream in(_bundle.scratch().file(file), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read));
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return {};
    read += end + 1;
    return linesOf(text.substr(0, end + 1));
  }

  // The tunnels log "<profile> <path>", the Serenas "<port> <path>".
  void stamp(double at) {
    for (const std::string& line : newLines("requests.log", _tunnelLogRead)) {
      const std::size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      const std::string name = line.substr(0, blank);
      for (const auto& project : _bundle.projects()) {
        if (project.name == name) _stamped.push_back({at, project.healthPort, line.substr(blank + 1), false});
      }
    }
    for (const std::string& line : newLines("serena-requests.log", _serenaLogRead)) {
      const std::size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      _stamped.push_back({at, std::atoi(line.c_str()), line.substr(blank + 1), true});
    }
  }

  // The window's requests made again by a plain libsoup client, one kept-
  // alive session a tunnel, each sent when the window saw it (to 50 ms) and
  // after the one before it to the same tunnel was answered, as a probe's
  // requests follow each other: the floor of the program's probing at its
  // own times, cold caches and all.  Gives this process's CPU for them, and
  // counts those that got no answer.
  double replay(long& replayed, long& unanswered) {
    Replay state;
    for (const Stamped& request : _stamped) state.ports[request.port].queue.push_back(&request);
    state.pending = static_cast<long>(_stamped.size());
    replayed = state.pending;
    for (auto& [number, port] : state.ports) {
      port.session = soup_session_new_with_options("idle-timeout", 20, nullptr);
      soup_session_set_proxy_resolver(port.session, nullptr);
    }
    const double begin = processCpuSeconds();
    state.start = g_get_monotonic_time();
    for (auto& [number, port] : state.ports) Replay::sendNext(&state, &port);
    while (state.pending > 0) g_main_context_iteration(nullptr, TRUE);
    const double spent = processCpuSeconds() - begin;
    for (auto& [number, port] : state.ports) g_object_unref(port.session);
    unanswered = state.unanswered;
    return spent;
  }

  struct Replay {
    struct Port {
      SoupSession* session = nullptr;
      std::deque<const Stamped*> queue;
    };
    struct Next {
      Replay* state;
      Port* port;
    };
    std::map<int, Port> ports;
    gint64 start = 0;
    long pending = 0;
    long unanswered = 0;

    static void sendNext(Replay* state, Port* port) {
      if (port->queue.empty()) return;
      const double due = port->queue.front()->at;
      const double now = static_cast<double>(g_get_monotonic_time() - state->start) / 1e6;
      const guint ms = due > now ? static_cast<guint>((due - now) * 1000) : 0;
      g_timeout_add(ms, &Replay::send, new Next{state, port});
    }
    static gboolean send(gpointer data) {
      auto* next = static_cast<Next*>(data);
      const Stamped* request = next->port->queue.front();
      next->port->queue.pop_front();
      const std::string url = "http://127.0.0.1:" + std::to_string(request->port) + request->path;
      SoupMessage* message = soup_message_new("GET", url.c_str());
      if (request->serena)
        soup_message_headers_append(soup_message_get_request_headers(message), "connection", "close");
      soup_session_send_and_read_async(next->port->session, message, G_PRIORITY_DEFAULT, nullptr, &Replay::answered,
                                       next);
      g_object_unref(message);
      return G_SOURCE_REMOVE;
    }
    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
      std::unique_ptr<Next> next(static_cast<Next*>(data));
      GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
      if (bytes) {
        g_bytes_unref(bytes);
      } else {
        ++next->state->unanswered;
      }
      --next->state->pending;
      sendNext(next->state, next->port);
    }
  };

  static long wakeUpsOf(int pid) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\nvoluntary_ctxt_switches:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 26);
  }

  Figures window() {
    Figures figures;
    const long perSecond = sysconf(_SC_CLK_TCK);
    const std::size_t startedBefore = linesOf(readText(_bundle.scratch().file("started.log"))).size();
    const std::size_t callsBefore = linesOf(readText(_bundle.scratch().file("calls.log"))).size();
    std::set<int> seen;
    for (int pid : allPids()) {
      if (parentOf(pid) == _bundle.pid()) seen.insert(pid);
    }
    stamp(0);
    _stamped.clear();
    const auto begin = Clock::now();
    const std::optional<double> firstCpu = cpuSecondsOf(_bundle.pid());
    const std::optional<long long> first = reapedTicksOf(_bundle.pid());
    const long firstWakeUps = wakeUpsOf(_bundle.pid());
    std::map<std::string, int> others;
    const std::string ownName = nameOf(_bundle.pid());
    // The window in slices of 10 s: the program's CPU, the requests and the
    // programs started in each.
    struct Slice {
      double cpu = 0;
      std::size_t requests = 0;
      std::size_t started = 0;
      std::size_t calls = 0;
    };
    std::vector<Slice> slices;
    Slice mark{firstCpu.value_or(0), 0, startedBefore, callsBefore};
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
    auto closeSlice = [&] {
      Slice now{cpuSecondsOf(_bundle.pid()).value_or(mark.cpu), _stamped.size(),
                linesOf(readText(_bundle.scratch().file("started.log"))).size(),
                linesOf(readText(_bundle.scratch().file("calls.log"))).size()};
      slices.push_back(
          {now.cpu - mark.cpu, now.requests - mark.requests, now.started - mark.started, now.calls - mark.calls});
      mark = now;
    };
    while (Clock::now() - begin < std::chrono::seconds(_options.windowSeconds)) {
      stamp(elapsed());
      if (elapsed() >= 10.0 * static_cast<double>(slices.size() + 1)) closeSlice();
      // What the wrappers and the fake's own log cannot see.
      for (int pid : allPids()) {
        if (seen.count(pid) || parentOf(pid) != _bundle.pid()) continue;
        seen.insert(pid);
        const std::string name = nameOf(pid);
        // A child still named as the program has not exec'd yet: it is
        // counted once it has, by its own name.
        if (name == ownName) {
          seen.erase(pid);
          continue;
        }
        if (name != "ps" && name != "lsof" && name != "pgrep" && name != "tunnel-client" && name != "sh")
          ++others[name];
      }
      _bundle.freshenWhenDue();
      sleepMs(50);
    }
    stamp(elapsed());
    closeSlice();
    const std::optional<long long> last = reapedTicksOf(_bundle.pid());
    const std::optional<double> lastCpu = cpuSecondsOf(_bundle.pid());
    figures.wakeUps = wakeUpsOf(_bundle.pid()) - firstWakeUps;
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // A slice dearer than four times the median slice holds work beside the
    // probing (a restart, a sweep, a stall of this bench): told, not averaged in.
    std::vector<double> costs;
    for (const Slice& slice : slices) costs.push_back(slice.cpu);
    std::sort(costs.begin(), costs.end());
    const double typical = costs.empty() ? 0 : costs[costs.size() / 2];
    for (std::size_t i = 0; i < slices.size() && slices.size() >= 3; ++i) {
      if (slices[i].cpu <= 4 * typical || slices[i].cpu < 0.005) continue;
      char text[256];
      std::snprintf(text, sizeof text,
                    "%zu-%zu s cost %.1f ms of the program's CPU against a median slice of %.1f ms, with %zu "
                    "requests, %zu tunnel-client runs and %zu ps, lsof or pgrep",
                    10 * i, 10 * (i + 1), 1e3 * slices[i].cpu, 1e3 * typical, slices[i].requests, slices[i].calls,
                    slices[i].started);
      figures.oneOff = text;
      break;
    }
    // The program's own CPU from its CPU-time clock: a fraction of a
    // percent of a core is only a few clock ticks over the window.
    if (firstCpu && lastCpu) {
      figures.ownCpuSeconds = *lastCpu - *firstCpu;
      figures.ownShare = figures.ownCpuSeconds / seconds;
    }
    // The children's only from /proc, once reaped.
    if (first && last) {
      figures.childrenShare = static_cast<double>(*last - *first) / perSecond / seconds;
    }
    figures.requests = static_cast<long>(_stamped.size());
    figures.serenaRequests = std::count_if(_stamped.begin(), _stamped.end(),
                                           [](const Stamped& request) { return request.serena; });
    figures.minutes = seconds / 60.0;
    const auto started = linesOf(readText(_bundle.scratch().file("started.log")));
    for (std::size_t i = startedBefore; i < started.size(); ++i) ++figures.started[started[i]];
    const auto calls = linesOf(readText(_bundle.scratch().file("calls.log")));
    if (calls.size() > callsBefore) figures.started["tunnel-client"] = static_cast<int>(calls.size() - callsBefore);
    for (const auto& [name, count] : others) figures.started[name] += count;
    return figures;
  }

  static constexpr int kProfilesX = 80;
  static constexpr int kProfilesY = 174;

  const Options& _options;
  const Scenario _scenario;
  BundleRun _bundle;
  std::size_t _tunnelLogRead = 0;  // bytes of the request logs read
  std::size_t _serenaLogRead = 0;
  std::vector<Stamped> _stamped;  // the window's requests
};

std::string startedText(const Figures& figures) {
  std::string text;
  for (const auto& [name, count] : figures.started) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.0f", text.empty() ? "" : ", ", name.c_str(), count / figures.minutes);
    text += part;
  }
  return text.empty() ? "none" : text;
}

void print(const Scenario& scenario, const Figures& figures) {
  std::printf("%-26s program %6.2f %%  children %6.2f %%  total %6.2f %% of one core  started/min %.1f (%s)\n",
              scenario.label.c_str(), 100 * figures.ownShare, 100 * figures.childrenShare, 100 * figures.total(),
              figures.startedCount() / figures.minutes, startedText(figures).c_str());
  std::printf(
      "%-26s requests/min %.0f (Serena %.0f)  program CPU per request %.3f ms  the same by a plain client %.3f ms  "
      "plain GET back to back %.3f ms  main-thread sleeps per request %.2f\n",
      "", figures.requests / figures.minutes, figures.serenaRequests / figures.minutes,
      figures.requests ? 1e3 * figures.ownCpuSeconds / figures.requests : 0,
      figures.replayed ? 1e3 * figures.replayCpuSeconds / figures.replayed : 0, 1e3 * figures.plainGetCpuSeconds,
      figures.requests ? static_cast<double>(figures.wakeUps) / figures.requests : 0);
  if (!figures.unmeasured().empty()) std::printf("%-26s not measured: %s\n", "", figures.unmeasured().c_str());
}

bool check(const std::string& label, double value, double limit, const char* unit) {
  const bool ok = value <= limit;
  std::printf("%-52s %8.3f%s (at most %g%s) %s\n", label.c_str(), value, unit, limit, unit, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* prefix) { return optionValue(arg, prefix); };
    if (auto v = value("--window=")) {
      options.windowSeconds = std::max(1, std::atoi(v->c_str()));
    } else if (auto v = value("--settle=")) {
      options.settleSeconds = std::max(0, std::atoi(v->c_str()));
    } else if (auto v = value("--bundle=")) {
      options.bundle = *v;
    } else if (auto v = value("--only=")) {
      options.only = *v;
    } else {
      std::fprintf(stderr, "usage: %s [--window=S] [--settle=S] [--bundle=DIR] [--only=5|50|profiles]\n", argv[0]);
      return 2;
    }
  }
  if (!haveDisplay()) return 2;
  const std::vector<Scenario> scenarios{
      {5, false, "5 projects, hidden"}, {50, false, "50 projects, hidden"}, {5, true, "5 projects, Profiles page"}};
  std::map<std::string, Figures> results;
  const char* keys[] = {"5", "50", "profiles"};
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    if (!options.only.empty() && options.only != keys[i]) continue;
    Run run(options, scenarios[i]);
    std::optional<Figures> figures = run.measure();
    if (!figures) return 1;
    print(scenarios[i], *figures);
    std::fflush(stdout);
    results[keys[i]] = *figures;
  }
  bool ok = true;
  if (results.count("5")) {
    const Figures& five = results["5"];
    ok &= check("5 projects hidden: share of one core", 100 * five.total(), 0.5, " %");
    int tools = 0;
    for (const char* tool : {"ps", "lsof", "pgrep"}) tools += five.started.count(tool) ? five.started.at(tool) : 0;
    ok &= check("5 projects hidden: ps, lsof and pgrep started per minute", tools / five.minutes, 0, "");
    if (!five.unmeasured().empty()) {
      std::printf("5 projects hidden: program CPU per request: not measured, %s\n", five.unmeasured().c_str());
      ok = false;
    } else if (five.requests > 0 && five.replayed > 0 && five.replayCpuSeconds > 0) {
      ok &= check("5 projects hidden: program CPU per request against the same requests by a plain client",
                  (five.ownCpuSeconds / five.requests) / (five.replayCpuSeconds / five.replayed), 1.5, "x");
    }
    if (results.count("50") && five.total() > 0) {
      ok &= check("50 projects against 5 (ratio of shares)", results["50"].total() / five.total(), 10, "x");
    }
  }
  if (results.count("profiles")) {
    ok &= check("5 projects, Profiles page shown: share of one core", 100 * results["profiles"].total(), 2, " %");
  }
  return ok ? 0 : 1;
}
