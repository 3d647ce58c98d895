#pragma once

// Driving the fake native update library from a test: where its variants
// are, its scenario file and its call log.

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbright::test {

inline std::string fakeVelopackLibrary(const std::string& variant = "full") {
  return std::string(HARBRIGHT_FAKES_BIN_DIR) + "/velopack/" + variant + "/velopack_libc_linux_x64_gnu.so";
}

// Points the fake (in this process and its children) at a scenario and a
// log in dir; restores the environment when it goes.
class FakeVelopack {
 public:
  explicit FakeVelopack(std::string dir)
      : _scenario(dir + "/velopack-scenario.json"), _log(dir + "/velopack-log.jsonl") {
    remember("FAKE_VELOPACK_SCENARIO", _scenario);
    remember("FAKE_VELOPACK_LOG", _log);
    setScenario(nlohmann::json::object());
  }
  ~FakeVelopack() {
    for (const auto& [name, old] : _previous) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  FakeVelopack(const FakeVelopack&) = delete;
  FakeVelopack& operator=(const FakeVelopack&) = delete;

  void setScenario(const nlohmann::json& scenario) const {
    std::ofstream out(_scenario, std::ios::trunc);
    out << scenario.dump();
  }
  const std::string& scenarioPath() const { return _scenario; }
  const std::string& logPath() const { return _log; }

  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(_log);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  std::vector<std::string> functions() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.value("fn", ""));
    return out;
  }
  void clearLog() const { std::ofstream(_log, std::ios::trunc); }

  // Every record and handle handed out, with how often each was freed.
  std::map<std::string, int> releases() const {
    std::map<std::string, int> out;
    for (const auto& call : calls()) {
      if (call.contains("handed")) out.emplace(call["handed"].get<std::string>(), 0);
    }
    for (const auto& call : calls()) {
      if (call.contains("freed")) ++out[call["freed"].get<std::string>()];
    }
    return out;
  }
  // True when everything handed out was freed exactly once and nothing else.
  bool allReleasedOnce() const {
    for (const auto& [name, count] : releases()) {
      if (count != 1 || name == "null" || name == "unknown") return false;
    }
    return true;
  }

 private:
  void remember(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    _previous[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::string _scenario;
  std::string _log;
  std::map<std::string, std::optional<std::string>> _previous;
};

}  // namespace harbright::test
