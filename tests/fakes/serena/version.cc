// serena --version: prints a version line.
//
// Scenario key "version": {"stdout": "...", "stderr": "...", "exitCode": 0,
// "hang": false}; without it "serena 0.1.4" and exit code 0.

#include <unistd.h>

#include <cstdio>

#include "common/scenario.h"
#include "common/subcommands.h"

namespace {

int version(const std::vector<std::string>&) {
  nlohmann::json scenario = fake::loadScenario("FAKE_SERENA_SCENARIO");
  if (!scenario.contains("version")) {
    std::puts("serena 0.1.4");
    return 0;
  }
  const auto& entry = scenario["version"];
  if (fake::valueOr<bool>(entry, "hang", false)) {
    while (true) pause();
  }
  std::fputs(fake::valueOr<std::string>(entry, "stdout", "").c_str(), stdout);
  std::fputs(fake::valueOr<std::string>(entry, "stderr", "").c_str(), stderr);
  return fake::valueOr<int>(entry, "exitCode", 0);
}

const fake::Subcommand registered("--version", &version);

}  // namespace
