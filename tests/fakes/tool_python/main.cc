// A stand-in for the Python of Serena's uv environment, for the outcomes a
// real interpreter gives only with effort.  Reads FAKE_TOOL_PYTHON_SCENARIO:
//
//   {
//     "argLog": "/tmp/x/python.log",   // one JSON line per run: args
//     "compile":  {"exitCode": 0, "stdout": "", "stderr": "", "hang": false},  // -m py_compile
//     "registry": {... , default stdout "OK"},                                  // -c "from serena.tools ..."
//     "check":    {...}                                                        // any other -c program
//   }

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/scenario.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json scenario = fake::loadScenario("FAKE_TOOL_PYTHON_SCENARIO");
  std::string log = fake::valueOr<std::string>(scenario, "argLog", "");
  if (!log.empty()) std::ofstream(log, std::ios::app) << nlohmann::json{{"args", args}}.dump() << "\n";

  std::string kind = "check";
  std::string defaultStdout;
  if (args.size() >= 2 && args[0] == "-m" && args[1] == "py_compile") {
    kind = "compile";
  } else if (args.size() >= 2 && args[0] == "-c" && args[1].find("ToolRegistry") != std::string::npos) {
    kind = "registry";
    defaultStdout = "OK\n";
  }
  nlohmann::json entry = fake::objectAt(scenario, kind.c_str());
  if (fake::valueOr<bool>(entry, "hang", false)) {
    while (true) pause();
  }
  std::fputs(fake::valueOr<std::string>(entry, "stdout", defaultStdout).c_str(), stdout);
  std::fputs(fake::valueOr<std::string>(entry, "stderr", "").c_str(), stderr);
  return fake::valueOr<int>(entry, "exitCode", 0);
}
