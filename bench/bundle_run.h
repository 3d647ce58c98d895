/*
 * Starts the bundle as a child process in a scratch home and gives callers the process readings
 * they need to measure it. A BundleRun is used in order: prepare() writes the projects, profiles,
 * tool wrappers and scenario files, start() spawns the launcher with an environment that points at
 * them, and waitUntilRunning() polls the ports prepare() chose. The tunnel scenario goes stale, so
 * waiting has to go through wait() or call freshenWhenDue(). The functions that read /proc see a
 * process that has ended as an empty file, not as an error. The destructor recognises leftover
 * processes by the scenario path in their environment.
 */
#pragma once

// The real bundle, started with N projects on the fake tunnel client and
// Serena (each with its own folder, profile and ports), for the benchmarks
// that watch it from outside: what it costs at rest, how fast it brings back
// what was killed.  Run inside scripts/test-session.

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/healthy_tunnel.h"
#include "support/ports.h"

namespace bundle_bench {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A file that cannot be opened gives an empty string. The /proc readers below rely on that when a
// process ends between being listed and being read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates in place and reports no failure, so a reader running at the same time may find the
// file empty or partial. A file that is replaced while the bundle runs goes through a rename
// instead.
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Empty lines are dropped and a last line without a newline still counts: "a\n\nb" gives "a" and
// "b".
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// cutime + cstime, in clock ticks: the CPU of the children a process reaped.
inline std::optional<long long> reapedTicksOf(int pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the numbered
  // fields are only reliable after the last one. In "42 (a) b) S 7" the rest starts at "S", two
  // characters past that parenthesis.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // Fields from the state (3rd): cutime is the 16th, so index 13 here.
  if (f.size() < 15) return std::nullopt;
  // cstime follows at index 14, hence the 15 fields required above. Divide by sysconf(_SC_CLK_TCK)
  // to get seconds.
  return std::stoll(f[13]) + std::stoll(f[14]);
}

// The CPU time of all of a process's threads, the live and the ended, in
// seconds to the nanosecond: what utime + stime count in clock ticks.
inline std::optional<double> cpuSecondsOf(int pid) {
  clockid_t clock{};
  // This call returns its error number directly, while clock_gettime returns -1. Either can fail
  // when the process has ended, and both cases come back as no value.
  if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The parent is the second field after the name, behind the state. A process that is gone gives 0.
inline int parentOf(int pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

// The kernel cuts this name to 15 characters, so an executable called harbright-launcher reads as
// "harbright-launc"; compare against the cut form.
inline std::string nameOf(int pid) {
  std::string comm = readText("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// A snapshot only: a pid in the list may have ended by the time the caller looks at it.
inline std::vector<int> allPids() {
  std::vector<int> pids;
  GDir* dir = g_dir_open("/proc", 0, nullptr);
  if (!dir) return pids;
  while (const char* name = g_dir_read_name(dir)) {
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    // Entries such as "self" stop the conversion before the end of the name and are skipped; only
    // all-digit names are processes.
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  g_dir_close(dir);
  return pids;
}

// The arguments of a process, one string each.
inline std::vector<std::string> argumentsOf(int pid) {
  const std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  // Each argument ends with a NUL, so empty arguments survive and the final NUL adds none:
  // "a\0\0b\0" gives "a", "" and "b". An empty cmdline gives an empty list.
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// The value of "--name=value" when arg is that option.
inline std::optional<std::string> optionValue(const std::string& arg, const char* prefix) {
  // The prefix must include the dashes and the equals sign. With "--port=", the argument
  // "--port=80" gives "80" and "--port=" gives an empty string, which is still a value.
  if (arg.rfind(prefix, 0) == 0) return arg.substr(std::string(prefix).size());
  return std::nullopt;
}

// The bundle needs the display and session bus that scripts/test-session gives.
inline bool haveDisplay() {
  if (std::getenv("DISPLAY")) return true;
  std::fprintf(stderr, "no display: run inside scripts/test-session\n");
  return false;
}

// Owns a directory under /tmp and removes it with its contents on destruction, unless
// BUNDLE_BENCH_KEEP is set, which leaves the logs for inspection. It cannot be copied, since two
// owners would remove the same directory.
class Scratch {
 public:
  explicit Scratch(const char* kind) {
    _path = std::string("/tmp/harbright-") + kind + "-XXXXXX";
    // The X's are replaced inside _path itself, so afterwards it holds the real directory name.
    g_mkdtemp(_path.data());
  }
  ~Scratch() {
    if (!std::getenv("BUNDLE_BENCH_KEEP")) {
      std::string command = "rm -rf '" + _path + "'";
      (void)std::system(command.c_str());
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

struct BundleProject {
  std::string name;  // also its tunnel profile
  // The tunnel's health listener uses healthPort and Serena listens on mcpPort; a project counts
  // as up only when both accept connections.
  int healthPort = 0;
  int mcpPort = 0;
};

// One start of the bundle; ended, with the tunnels and Serenas it left
// behind, when destroyed.
class BundleRun {
 public:
  BundleRun(const char* kind, std::string label, int projects, std::string bundle)
      : _scratch(kind), _label(std::move(label)), _count(projects), _bundle(std::move(bundle)) {}

  ~BundleRun() {
    if (_program) {
      // The program gets 100 waits of 100 ms, about 10 s, to end by itself before it is killed. It
      // has to be gone before the sweep below, because while alive it could restart the tunnels
      // being killed.
      g_subprocess_send_signal(_program, SIGTERM);
      for (int i = 0; i < 100 && running(); ++i) sleepMs(100);
      if (running()) g_subprocess_force_exit(_program);
      g_subprocess_wait(_program, nullptr, nullptr);
      g_object_unref(_program);
    }
    // The detached tunnels and their Serenas outlive the program by design.
    for (int pid : allPids()) {
      // start() puts this path into the child's environment only, and descendants inherit it, so
      // the benchmark itself never matches. The scratch name in the path keeps other runs out, and
      // a process whose environment cannot be read is left alone.
      std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
      if (environ.find(_scratch.file("tunnel.json")) != std::string::npos) kill(pid, SIGKILL);
    }
  }

  const std::string& label() const { return _label; }
  const Scratch& scratch() const { return _scratch; }
  const std::vector<BundleProject>& projects() const { return _projects; }
  int pid() const { return _pid; }

  // Call once, before start(). A second call would append another set of projects to _projects,
  // and waitUntilRunning() would then wait for all of their ports.
  void prepare() {
    const std::string home = _scratch.file("home");
    const std::string fakes = HARBRIGHT_FAKES_BIN_DIR;
    g_mkdir_with_parents((home + "/.config/HarbrightDesktop").c_str(), 0700);
    g_mkdir_with_parents(_scratch.file("wrap").c_str(), 0700);
    // ps, lsof and pgrep, counted: each run leaves a line, then the real one runs.
    for (const char* tool : {"ps", "lsof", "pgrep"}) {
      // start() puts this directory first in PATH, so these wrappers are found before the real
      // tools. The absolute path in the exec line keeps a wrapper from finding itself again, and
      // exec passes on the tool's own output and exit status.
      const std::string wrapper = _scratch.file(std::string("wrap/") + tool);
      writeText(wrapper, std::string("#!/bin/sh\necho ") + tool + " >> '" + _scratch.file("started.log") +
                             "'\nexec /usr/bin/" + tool + " \"$@\"\n");
      chmod(wrapper.c_str(), 0755);
    }
    std::string listed;
    json projects = json::array();
    for (int i = 0; i < _count; ++i) {
      // Tunnels are found by profile name machine-wide, so runs side by side
      // must not share names.
      BundleProject project{std::string("bundle-") + std::to_string(getpid()) + "-" + std::to_string(i),
                            harbright::test::freeLoopbackPort(), harbright::test::freeLoopbackPort()};
      _projects.push_back(project);
      const std::string folder = home + "/" + project.name;
      g_mkdir_with_parents(folder.c_str(), 0700);
      // The same port goes into this URL, the profile and Serena's --port argument; they must
      // agree, as waitUntilRunning() probes that port.
      const std::string url = "http://127.0.0.1:" + std::to_string(project.mcpPort) + "/mcp";
      const std::string profileFile = home + "/" + project.name + ".yaml";
      // The folder's quotes are written as \" because the command is itself a double-quoted YAML
      // string.
      writeText(profileFile, "tunnel_id: tun-" + std::to_string(i) +
                                 "\nhealth:\n  listen_addr: 127.0.0.1:" + std::to_string(project.healthPort) +
                                 "\nmcp:\n  command: \"serena start-mcp-server --project \\\"" + folder +
                                 "\\\"\"\n  server_urls:\n    url: " + url + "\n");
      // One line per profile, name and file separated by a tab; the whole list becomes the fake
      // client's scripted output.
      listed += project.name + "\t" + profileFile + "\n";
      // AutoStart matters here: start() only launches the program and names no project, so
      // waitUntilRunning() depends on the program bringing them all up by itself.
      projects.push_back({{"Id", "bundle-" + std::to_string(i)},
                          {"Name", project.name},
                          {"ProjectPath", folder},
                          {"LaunchSerenaSeparately", true},
                          {"SerenaExecutable", fakes + "/serena"},
                          {"SerenaArguments", "start-mcp-server --transport streamable-http --host 127.0.0.1 --port " +
                                                  std::to_string(project.mcpPort) + " --context chatgpt --project \"" +
                                                  folder + "\" --open-web-dashboard false"},
                          {"SerenaMcpUrl", url},
                          {"TunnelExecutable", fakes + "/tunnel-client"},
                          {"TunnelProfile", project.name},
                          {"TunnelArguments", "run --profile {profile}"},
                          {"WorkingDirectory", folder},
                          {"StartupDelaySeconds", 0},
                          {"AutoStart", true},
                          {"AutoRestart", true}});
    }
    writeText(home + "/.config/HarbrightDesktop/projects.json", projects.dump());
    // Must be set before the next call, which copies it into the tunnel scenario.
    _listed = listed;
    freshenControlPlane();
    writeText(_scratch.file("serena.json"), json{{"requestLog", _scratch.file("serena-requests.log")}}.dump());
    writeText(_scratch.file("desktop.json"), "{}");
  }

  // The fake's health answer names the time of the last control-plane poll;
  // a healthy tunnel's is never more than a few seconds old.
  void freshenControlPlane() {
    // The scenario needs wall-clock time, while the age of the file is kept on the steady clock,
    // so that a clock adjustment cannot upset the refresh interval.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The scenario is rebuilt from nothing at each refresh, so a key added to the file elsewhere
    // would be lost within seconds.
    json tunnel = {{"profilesList", {{"stdout", _listed}}},
                   {"callLog", _scratch.file("calls.log")},
                   {"requestLog", _scratch.file("requests.log")},
                   {"keepAlive", true}};
    harbright::test::answerAsHealthyTunnel(tunnel, now.count());
    // Renamed into place: the fake never reads half a file.
    writeText(_scratch.file("tunnel.json.new"), tunnel.dump());
    std::rename(_scratch.file("tunnel.json.new").c_str(), _scratch.file("tunnel.json").c_str());
    _freshenedAt = Clock::now();
  }
  void freshenWhenDue() {
    // The waiting loops come here about every 250 ms, so the poll time gets little older than 5.25
    // s.
    if (Clock::now() - _freshenedAt > std::chrono::seconds(5)) freshenControlPlane();
  }
  // Use this instead of a plain sleep while the bundle runs. It may return about 250 ms late, as
  // the last nap can begin just before the deadline.
  void wait(int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      freshenWhenDue();
      sleepMs(250);
    }
  }

  // Call at most once per object: _program holds a single child, and the destructor ends only that
  // one.
  bool start(bool hidden) {
    const std::string home = _scratch.file("home");
    const std::string fakes = HARBRIGHT_FAKES_BIN_DIR;
    // Standard error joins standard output in one file, which waitUntilRunning() prints when it
    // gives up.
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
    // The launcher starts from the benchmark's own environment, so variables that must not reach
    // the bundle have to be removed by name.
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
    const std::string program = _bundle + "/harbright-launcher";
    // These pointers borrow from program, which must outlive the spawn, and the list must end with
    // a null pointer.
    std::vector<const char*> argv{program.c_str()};
    if (hidden) argv.push_back("--background");
    argv.push_back(nullptr);
    GError* error = nullptr;
    _program = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!_program) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), error->message);
      g_error_free(error);
      return false;
    }
    // Kept as a number because GLib gives no identifier once the child has been reaped, while
    // running() still needs the pid.
    _pid = std::atoi(g_subprocess_get_identifier(_program));
    _startedAt = Clock::now();
    return true;
  }

  // Not yet ended (a zombie has).
  bool running() {
    std::string stat = readText("/proc/" + std::to_string(_pid) + "/stat");
    auto close = stat.rfind(')');
    // The state letter sits two characters past the parenthesis: "42 (x) Z 1" counts as ended.
    // After reaping, the file is gone and the empty text gives false too.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Every Serena and every tunnel answers on its port.
  bool waitUntilRunning() {
    // Counted from start(), not from this call: 90 s for one project, 360 s for ten.
    const auto limit = std::chrono::seconds(60 + 30 * _count);
    for (;;) {
      // Counted afresh each round, so all endpoints must answer in the same round; three projects
      // need six answers.
      std::size_t up = 0;
      for (const auto& project : _projects) {
        up += harbright::test::acceptsConnections(project.healthPort) ? 1 : 0;
        up += harbright::test::acceptsConnections(project.mcpPort) ? 1 : 0;
      }
      if (up == 2 * _projects.size()) break;
      if (Clock::now() - _startedAt > limit) {
        std::fprintf(stderr, "[%s] only %zu of %zu endpoints answer after %lld s\n%s\n", _label.c_str(), up,
                     2 * _projects.size(), static_cast<long long>(limit.count()),
                     readText(_scratch.file("output")).c_str());
        return false;
      }
      freshenWhenDue();
      sleepMs(250);
    }
    std::fprintf(stderr, "[%s] %d projects running after %.1f s\n", _label.c_str(), _count,
                 std::chrono::duration<double>(Clock::now() - _startedAt).count());
    return true;
  }

 private:
  // Declared first and so destroyed last, after the destructor body has killed the processes that
  // use the directory.
  Scratch _scratch;
  const std::string _label;
  const int _count;
  const std::string _bundle;
  std::vector<BundleProject> _projects;
  std::string _listed;
  Clock::time_point _freshenedAt;
  // Null until start() succeeds; the reference is released in the destructor.
  GSubprocess* _program = nullptr;
  int _pid = 0;
  Clock::time_point _startedAt;
};

}  // namespace bundle_bench
