// How soon the real bundle brings back what was killed.  Started hidden with
// 5 and with 50 projects on the fake tunnel client and Serena; once all run,
// the tunnels of five projects are killed with SIGKILL one after another,
// then the Serenas of the same five, each time waiting until a new process
// answers on the killed one's port.  Run inside scripts/test-session:
//
//   build/bench/recovery_time_bench [--bundle=DIR] [--only=5|50] [--kills=5]
//
// Exits 1 when a goal is missed: every Serena back within 6 s, every tunnel
// within 25 s.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bundle_run.h"

namespace {

using namespace bundle_bench;

constexpr double kSerenaGoalSeconds = 6;
constexpr double kTunnelGoalSeconds = 25;
constexpr auto kGiveUp = std::chrono::seconds(90);

struct Options {
  std::string bundle = HARBRIGHT_BUNDLE_DIR;
  std::string only;
  int kills = 5;
};

bool has(const std::vector<std::string>& args, const std::string& option, const std::string& value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option && args[i + 1] == value) return true;
  }
  return false;
}

// The Serena our program runs for the project, and the project's tunnel.
std::optional<int> serenaOf(const BundleProject& project) {
  for (int pid : allPids()) {
    if (nameOf(pid) == "serena" && has(argumentsOf(pid), "--port", std::to_string(project.mcpPort))) return pid;
  }
  return std::nullopt;
}

std::optional<int> tunnelOf(const BundleProject& project) {
  for (int pid : allPids()) {
    if (nameOf(pid) == "tunnel-client" && has(argumentsOf(pid), "--profile", project.name)) return pid;
  }
  return std::nullopt;
}

struct Times {
  std::vector<double> serena;
  std::vector<double> tunnel;
};

// Kills what `find` names and returns the seconds until another process
// found the same way answers on the port.
std::optional<double> killAndTime(BundleRun& run, const BundleProject& project, int port,
                                  std::optional<int> (*find)(const BundleProject&), const char* what) {
  const std::optional<int> old = find(project);
  if (!old) {
    std::fprintf(stderr, "[%s] no %s found for %s\n", run.label().c_str(), what, project.name.c_str());
    return std::nullopt;
  }
  kill(*old, SIGKILL);
  const auto killed = Clock::now();
  for (;;) {
    const std::optional<int> now = find(project);
    if (now && *now != *old && harbright::test::acceptsConnections(port)) break;
    if (Clock::now() - killed > kGiveUp) {
      std::fprintf(stderr, "[%s] the %s of %s was not back after %lld s\n", run.label().c_str(), what,
                   project.name.c_str(), static_cast<long long>(kGiveUp.count()));
      return std::nullopt;
    }
    run.freshenWhenDue();
    sleepMs(20);
  }
  return std::chrono::duration<double>(Clock::now() - killed).count();
}

// Both of the project's endpoints answer again, then a few seconds go by,
// a different part of the 5 s monitor period for each kill.
void settle(BundleRun& run, const BundleProject& project, int kill) {
  for (int i = 0; i < 3000; ++i) {
    if (harbright::test::acceptsConnections(project.healthPort) &&
        harbright::test::acceptsConnections(project.mcpPort)) {
      break;
    }
    sleepMs(20);
  }
  run.wait(3);
  sleepMs(1100 * (kill % 5));
}

std::optional<Times> measure(const Options& options, int projects) {
  BundleRun run("recovery-time", std::to_string(projects) + " projects", projects, options.bundle);
  run.prepare();
  if (!run.start(true) || !run.waitUntilRunning()) return std::nullopt;
  // Past the new tunnels' start-up grace, as a user's would be.
  run.wait(35);
  Times times;
  const int kills = std::min<int>(options.kills, static_cast<int>(run.projects().size()));
  struct Target {
    const char* what;
    int BundleProject::*port;
    std::optional<int> (*find)(const BundleProject&);
    std::vector<double> Times::*seconds;
  };
  // The tunnels first: a Serena's recovery restarts its project's tunnel too.
  for (const Target& target : {Target{"tunnel", &BundleProject::healthPort, &tunnelOf, &Times::tunnel},
                               Target{"Serena", &BundleProject::mcpPort, &serenaOf, &Times::serena}}) {
    for (int i = 0; i < kills; ++i) {
      const BundleProject& project = run.projects()[static_cast<std::size_t>(i)];
      auto seconds = killAndTime(run, project, project.*target.port, target.find, target.what);
      if (!seconds) return std::nullopt;
      std::fprintf(stderr, "[%s] %s of %s back after %.1f s\n", run.label().c_str(), target.what, project.name.c_str(),
                   *seconds);
      (times.*target.seconds).push_back(*seconds);
      settle(run, project, i + 1);
    }
  }
  return times;
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double value : values) {
    char part[32];
    std::snprintf(part, sizeof part, "%s%.1f", text.empty() ? "" : ", ", value);
    text += part;
  }
  return text;
}

bool check(const std::string& label, const std::vector<double>& values, double limit) {
  const double worst = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  const bool ok = !values.empty() && worst <= limit;
  std::printf("%-40s %s s; slowest %.1f s (at most %g s) %s\n", label.c_str(), listed(values).c_str(), worst, limit,
              ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* prefix) { return optionValue(arg, prefix); };
    if (auto v = value("--bundle=")) {
      options.bundle = *v;
    } else if (auto v = value("--only=")) {
      options.only = *v;
    } else if (auto v = value("--kills=")) {
      options.kills = std::max(1, std::atoi(v->c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--bundle=DIR] [--only=5|50] [--kills=N]\n", argv[0]);
      return 2;
    }
  }
  if (!haveDisplay()) return 2;
  bool ok = true;
  for (int projects : {5, 50}) {
    if (!options.only.empty() && options.only != std::to_string(projects)) continue;
    std::optional<Times> times = measure(options, projects);
    if (!times) return 1;
    const std::string size = std::to_string(projects) + " projects";
    ok &= check(size + ", tunnel killed", times->tunnel, kTunnelGoalSeconds);
    ok &= check(size + ", Serena killed", times->serena, kSerenaGoalSeconds);
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
