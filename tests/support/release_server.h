/*
 * Starts the fake server program as a child process, steers it through a JSON scenario file and
 * reads its requests back from a log file. Both files live in the scratch directory the caller
 * gives, which must outlast this object. The constructor writes an empty scenario, starts the
 * child and waits for its port.
 */
#pragma once

// Runs the fake release server on a free loopback port for one test.

#include <signal.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/process/process.h"
#include "fakes/fake_programs.h"

namespace harbright::test {

class ReleaseServer {
 public:
  explicit ReleaseServer(const std::string& scratch)
      : _scenario(scratch + "/release-scenario.json"), _log(scratch + "/requests.log") {
    // Written before the child starts, as the child is given this path in its environment.
    setScenario(nlohmann::json::object());
    _port = freeLoopbackPort();
    CommandSpec spec;
    spec.program = fakeProgram("fake-release-server");
    spec.args = {"--port", std::to_string(_port)};
    spec.extraEnvironment["FAKE_RELEASE_SERVER_SCENARIO"] = _scenario;
    _child = ChildProcess::start(spec, {}, {}, {});
    waitForListener(_port);
  }
  ~ReleaseServer() {
    if (_child) _child->sendSignal(SIGKILL);
    // Pumps the loop for up to five seconds so that the child's exit can be noticed before the
    // object goes away.
    if (_child) runUntil([this] { return !_child->running(); }, 5000);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(_port); }
  int port() const { return _port; }

  // routes: path -> route (see the fake's main.cc); the request log is added.
  void setRoutes(const nlohmann::json& routes) { setScenario({{"routes", routes}}); }
  void setScenario(nlohmann::json scenario) {
    // Replaces any log path in the given scenario, so the scenario names the file that requests()
    // reads.
    scenario["requestLog"] = _log;
    writeScenario(_scenario, scenario);
  }
  // One JSON object per request, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::string text = readFile(_log);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      // The last line may lack its newline. For "{}\n{}" the second object runs from 3 to 5, then
      // start becomes 6 and the loop ends.
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

 private:
  std::string _scenario;
  std::string _log;
  int _port = 0;
  std::unique_ptr<ChildProcess> _child;
};

}  // namespace harbright::test
