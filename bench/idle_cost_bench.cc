// The idle cost of the real bundle: started hidden with N projects on the
// fake tunnel client and Serena (each with its own folder, profile and
// ports), left to settle once everything runs, then measured over a window:
// the CPU of the program and of the children it reaped (from /proc), and the
// programs it started.  Run inside scripts/test-session:
//
//   build/bench/idle_cost_bench [--window=60] [--settle=60] [--bundle=DIR]
//                               [--only=5|50|profiles]
//
// Exits 1 when a goal is missed.

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Options {
  int windowSeconds = 60;
  int settleSeconds = 60;
  std::string bundle = HARBRIGHT_BUNDLE_DIR;
  std::string only;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Ticks {
  long long own = 0;       // utime + stime
  long long children = 0;  // cutime + cstime: the children it reaped
};

std::optional<Ticks> ticksOf(int pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // Fields from the state (3rd): utime is the 14th, so index 11 here.
  if (f.size() < 15) return std::nullopt;
  return Ticks{std::stoll(f[11]) + std::stoll(f[12]), std::stoll(f[13]) + std::stoll(f[14])};
}

int parentOf(int pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

std::string nameOf(int pid) {
  std::string comm = readText("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::vector<int> allPids() {
  std::vector<int> pids;
  GDir* dir = g_dir_open("/proc", 0, nullptr);
  if (!dir) return pids;
  while (const char* name = g_dir_read_name(dir)) {
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  g_dir_close(dir);
  return pids;
}

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/harbright-idle-cost-XXXXXX";
    _path = g_mkdtemp(pattern);
  }
  ~Scratch() {
    if (!std::getenv("IDLE_COST_KEEP")) {
      std::string command = "rm -rf '" + _path + "'";
      (void)std::system(command.c_str());
    }
  }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

struct Figures {
  double ownShare = 0;       // of one core
  double childrenShare = 0;  // of one core
  double total() const { return ownShare + childrenShare; }
  std::map<std::string, int> started;  // programs started in the window, by name
  double minutes = 1;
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
  Run(const Options& options, const Scenario& scenario) : _options(options), _scenario(scenario) {}

  ~Run() {
    if (_program) {
      g_subprocess_send_signal(_program, SIGTERM);
      for (int i = 0; i < 100 && running(); ++i) sleepMs(100);
      if (running()) g_subprocess_force_exit(_program);
      g_subprocess_wait(_program, nullptr, nullptr);
      g_object_unref(_program);
    }
    // The detached tunnels and their Serenas outlive the program by design.
    for (int pid : allPids()) {
      std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
      if (environ.find(_scratch.file("tunnel.json")) != std::string::npos) kill(pid, SIGKILL);
    }
  }

  std::optional<Figures> measure() {
    prepare();
    if (!start()) return std::nullopt;
    if (!waitUntilRunning()) return std::nullopt;
    if (_scenario.profilesPage && !showProfilesPage()) return std::nullopt;
    std::fprintf(stderr, "[%s] all running; settling %d s\n", _scenario.label.c_str(), _options.settleSeconds);
    wait(_options.settleSeconds);
    return window();
  }

 private:
  void prepare() {
    const std::string home = _scratch.file("home");
    const std::string fakes = HARBRIGHT_FAKES_BIN_DIR;
    g_mkdir_with_parents((home + "/.config/HarbrightDesktop").c_str(), 0700);
    g_mkdir_with_parents(_scratch.file("wrap").c_str(), 0700);
    // ps, lsof and pgrep, counted: each run leaves a line, then the real one runs.
    for (const char* tool : {"ps", "lsof", "pgrep"}) {
      const std::string wrapper = _scratch.file(std::string("wrap/") + tool);
      writeText(wrapper, std::string("#!/bin/sh\necho ") + tool + " >> '" + _scratch.file("started.log") +
                             "'\nexec /usr/bin/" + tool + " \"$@\"\n");
      chmod(wrapper.c_str(), 0755);
    }
    std::string listed;
    json projects = json::array();
    for (int i = 0; i < _scenario.projects; ++i) {
      // Tunnels are found by profile name machine-wide, so runs side by side
      // must not share names.
      const std::string name = "idle-" + std::to_string(getpid()) + "-" + std::to_string(i);
      const std::string folder = home + "/" + name;
      g_mkdir_with_parents(folder.c_str(), 0700);
      const int health = harbright::test::freeLoopbackPort();
      const int mcp = harbright::test::freeLoopbackPort();
      _ports.push_back(health);
      _ports.push_back(mcp);
      const std::string url = "http://127.0.0.1:" + std::to_string(mcp) + "/mcp";
      const std::string profileFile = home + "/" + name + ".yaml";
      writeText(profileFile, "tunnel_id: tun-" + std::to_string(i) + "\nhealth:\n  listen_addr: 127.0.0.1:" +
                                 std::to_string(health) + "\nmcp:\n  command: \"serena start-mcp-server --project \\\"" +
                                 folder + "\\\"\"\n  server_urls:\n    url: " + url + "\n");
      listed += name + "\t" + profileFile + "\n";
      projects.push_back({{"Id", "idle-" + std::to_string(i)},
                          {"Name", name},
                          {"ProjectPath", folder},
                          {"LaunchSerenaSeparately", true},
                          {"SerenaExecutable", fakes + "/serena"},
                          {"SerenaArguments", "start-mcp-server --transport streamable-http --host 127.0.0.1 --port " +
                                                  std::to_string(mcp) + " --context chatgpt --project \"" + folder +
                                                  "\" --open-web-dashboard false"},
                          {"SerenaMcpUrl", url},
                          {"TunnelExecutable", fakes + "/tunnel-client"},
                          {"TunnelProfile", name},
                          {"TunnelArguments", "run --profile {profile}"},
                          {"WorkingDirectory", folder},
                          {"StartupDelaySeconds", 0},
                          {"AutoStart", true},
                          {"AutoRestart", true}});
    }
    writeText(home + "/.config/HarbrightDesktop/projects.json", projects.dump());
    _listed = listed;
    freshenControlPlane();
    writeText(_scratch.file("serena.json"), "{}");
    writeText(_scratch.file("desktop.json"), "{}");
  }

  // The fake's health answer names the time of the last control-plane poll;
  // a healthy tunnel's is never more than a few seconds old.
  void freshenControlPlane() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    json tunnel = {{"profilesList", {{"stdout", _listed}}},
                   {"callLog", _scratch.file("calls.log")},
                   {"health", {{"json", {{"control_plane_poll", {{"ok", true}, {"value", now.count()}}}}}}},
                   {"endpoints",
                    {{"*",
                      {{"/api/status",
                        {{"status", 200},
                         {"body", R"({"client_instance_id": "ci-1", "channels": [{"name": "serena", "enabled": )"
                                  R"(true, "probe_status": "ok"}]})"}}}}}}}};
    // Renamed into place: the fake never reads half a file.
    writeText(_scratch.file("tunnel.json.new"), tunnel.dump());
    std::rename(_scratch.file("tunnel.json.new").c_str(), _scratch.file("tunnel.json").c_str());
    _freshenedAt = Clock::now();
  }
  void freshenWhenDue() {
    if (Clock::now() - _freshenedAt > std::chrono::seconds(5)) freshenControlPlane();
  }
  void wait(int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      freshenWhenDue();
      sleepMs(250);
    }
  }

  bool start() {
    const std::string home = _scratch.file("home");
    const std::string fakes = HARBRIGHT_FAKES_BIN_DIR;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
    g_subprocess_launcher_set_stdout_file_path(launcher, _scratch.file("output").c_str());
    auto set = [&](const char* name, const std::string& value) {
      g_subprocess_launcher_setenv(launcher, name, value.c_str(), TRUE);
    };
    set("HOME", home);
    set("XDG_CONFIG_HOME", home + "/.config");
    set("XDG_DATA_HOME", home + "/.local/share");
    set("XDG_CACHE_HOME", home + "/.cache");
    set("XDG_STATE_HOME", home + "/.local/state");
    for (const char* name : {"CONTROL_PLANE_API_KEY", "HARBRIGHT_UPDATE_URL", "ORLIMO_PLATFORM_API_URL",
                             "LD_LIBRARY_PATH", "G_MESSAGES_DEBUG"}) {
      g_subprocess_launcher_unsetenv(launcher, name);
    }
    set("PATH", _scratch.file("wrap") + ":" + fakes + ":" + fakes + "/desktop:/usr/bin:/bin");
    set("HARBRIGHT_TEST_LOCK_PORT", std::to_string(harbright::test::freeLoopbackPort()));
    set("NO_AT_BRIDGE", "1");
    set("FAKE_TUNNEL_CLIENT_SCENARIO", _scratch.file("tunnel.json"));
    set("FAKE_SERENA_SCENARIO", _scratch.file("serena.json"));
    set("FAKE_DESKTOP_COMMANDS_SCENARIO", _scratch.file("desktop.json"));
    const std::string program = _options.bundle + "/harbright-launcher";
    std::vector<const char*> argv{program.c_str()};
    if (!_scenario.profilesPage) argv.push_back("--background");
    argv.push_back(nullptr);
    GError* error = nullptr;
    _program = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!_program) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), error->message);
      g_error_free(error);
      return false;
    }
    _pid = std::atoi(g_subprocess_get_identifier(_program));
    _startedAt = Clock::now();
    return true;
  }

  // Not yet ended (a zombie has).
  bool running() {
    std::string stat = readText("/proc/" + std::to_string(_pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Every Serena and every tunnel answers on its port.
  bool waitUntilRunning() {
    const auto limit = std::chrono::seconds(60 + 30 * _scenario.projects);
    for (;;) {
      std::size_t up = 0;
      for (int port : _ports) up += harbright::test::acceptsConnections(port) ? 1 : 0;
      if (up == _ports.size()) break;
      if (Clock::now() - _startedAt > limit) {
        std::fprintf(stderr, "[%s] only %zu of %zu endpoints answer after %lld s\n%s\n", _scenario.label.c_str(), up,
                     _ports.size(), static_cast<long long>(limit.count()), readText(_scratch.file("output")).c_str());
        return false;
      }
      freshenWhenDue();
      sleepMs(250);
    }
    _runningAfter = std::chrono::duration<double>(Clock::now() - _startedAt).count();
    std::fprintf(stderr, "[%s] %d projects running after %.1f s\n", _scenario.label.c_str(), _scenario.projects,
                 _runningAfter);
    return true;
  }

  std::string command(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    g_spawn_sync(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                 &out, nullptr, nullptr, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
  }

  // The rail's Profiles entry is pressed where it lies in the window's
  // default layout; twice, as a first press on a dialog's scrim closes it.
  bool showProfilesPage() {
    std::string window;
    for (int i = 0; i < 200 && window.empty(); ++i) {
      auto found = linesOf(command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(_pid), "--name",
                                    "^Harbright$"}));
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

  Figures window() {
    Figures figures;
    const long perSecond = sysconf(_SC_CLK_TCK);
    const std::size_t startedBefore = linesOf(readText(_scratch.file("started.log"))).size();
    const std::size_t callsBefore = linesOf(readText(_scratch.file("calls.log"))).size();
    std::set<int> seen;
    for (int pid : allPids()) {
      if (parentOf(pid) == _pid) seen.insert(pid);
    }
    const auto begin = Clock::now();
    const std::optional<Ticks> first = ticksOf(_pid);
    std::map<std::string, int> others;
    const std::string ownName = nameOf(_pid);
    while (Clock::now() - begin < std::chrono::seconds(_options.windowSeconds)) {
      // What the wrappers and the fake's own log cannot see.
      for (int pid : allPids()) {
        if (seen.count(pid) || parentOf(pid) != _pid) continue;
        seen.insert(pid);
        const std::string name = nameOf(pid);
        // A child still named as the program has not exec'd yet: it is
        // counted once it has, by its own name.
        if (name == ownName) {
          seen.erase(pid);
          continue;
        }
        if (name != "ps" && name != "lsof" && name != "pgrep" && name != "tunnel-client" && name != "sh") ++others[name];
      }
      freshenWhenDue();
      sleepMs(50);
    }
    const std::optional<Ticks> last = ticksOf(_pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (first && last) {
      figures.ownShare = static_cast<double>(last->own - first->own) / perSecond / seconds;
      figures.childrenShare = static_cast<double>(last->children - first->children) / perSecond / seconds;
    }
    figures.minutes = seconds / 60.0;
    const auto started = linesOf(readText(_scratch.file("started.log")));
    for (std::size_t i = startedBefore; i < started.size(); ++i) ++figures.started[started[i]];
    const auto calls = linesOf(readText(_scratch.file("calls.log")));
    if (calls.size() > callsBefore) figures.started["tunnel-client"] = static_cast<int>(calls.size() - callsBefore);
    for (const auto& [name, count] : others) figures.started[name] += count;
    return figures;
  }

  static constexpr int kProfilesX = 80;
  static constexpr int kProfilesY = 174;

  const Options& _options;
  const Scenario _scenario;
  Scratch _scratch;
  std::vector<int> _ports;
  std::string _listed;
  Clock::time_point _freshenedAt;
  GSubprocess* _program = nullptr;
  int _pid = 0;
  Clock::time_point _startedAt;
  double _runningAfter = 0;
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
    auto value = [&](const char* prefix) -> std::optional<std::string> {
      if (arg.rfind(prefix, 0) == 0) return arg.substr(std::string(prefix).size());
      return std::nullopt;
    };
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
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display: run inside scripts/test-session\n");
    return 2;
  }
  const std::vector<Scenario> scenarios{{5, false, "5 projects, hidden"},
                                        {50, false, "50 projects, hidden"},
                                        {5, true, "5 projects, Profiles page"}};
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
    if (results.count("50") && five.total() > 0) {
      ok &= check("50 projects against 5 (ratio of shares)", results["50"].total() / five.total(), 10, "x");
    }
  }
  if (results.count("profiles")) {
    ok &= check("5 projects, Profiles page shown: share of one core", 100 * results["profiles"].total(), 2, " %");
  }
  return ok ? 0 : 1;
}
