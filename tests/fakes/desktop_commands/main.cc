// Stand-ins for notify-send and gdbus: one program built under both names.
// Each run appends one JSON line {"program": name, "args": [...], "pid": n} to the
// scenario's "log" file, then behaves as the scenario's entry for its name
// says:
//   {"log": "/path", "notify-send": {"stdout": "42\n", "exitCode": 0, "hang": false}, "gdbus": {...}}
// "hang": true never ends (until killed).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/scenario.h"

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  nlohmann::json scenario = fake::loadScenario("FAKE_DESKTOP_COMMANDS_SCENARIO");

  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::string logPath = fake::valueOr<std::string>(scenario, "log", "");
  if (!logPath.empty()) {
    std::string line = nlohmann::json{{"program", name}, {"args", args}, {"pid", getpid()}}.dump() + "\n";
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t written = ::write(fd, line.data(), line.size());
      (void)written;
      ::close(fd);
    }
  }

  nlohmann::json behaviour = fake::objectAt(scenario, name.c_str());
  if (fake::valueOr<bool>(behaviour, "hang", false)) {
    while (true) pause();
  }
  std::string out = fake::valueOr<std::string>(behaviour, "stdout", "");
  fwrite(out.data(), 1, out.size(), stdout);
  return fake::valueOr<int>(behaviour, "exitCode", 0);
}
