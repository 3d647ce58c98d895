/*
 * Turns one scenario entry into a complete subcommand run. The call is logged first, so even a run
 * that then hangs leaves its line. After the optional hang and delay, the subcommand's own action
 * runs, then the entry's files are written, then the output is printed. The exit code is returned
 * to the caller.
 */
#include "serena/scripted.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/scenario.h"

namespace fake {

namespace {

nlohmann::json envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

void writeFileWithParents(const std::string& path, const std::string& content) {
  std::error_code error;
  // The error_code overload keeps a failure from throwing; the stream below then fails to open and
  // nothing is written.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  std::ofstream(path, std::ios::binary) << content;
}

int runScripted(const char* entryKey, const std::vector<std::string>& argv, const std::function<void()>& defaultAction,
                const std::string& defaultStdout) {
  nlohmann::json scenario = loadScenario("FAKE_SERENA_SCENARIO");
  std::string log = valueOr<std::string>(scenario, "commandLog", "");
  if (!log.empty()) {
    nlohmann::json line{
        {"args", argv},
        {"env", {{"PYTHONUTF8", envValue("PYTHONUTF8")}, {"PYTHONIOENCODING", envValue("PYTHONIOENCODING")}}}};
    std::ofstream(log, std::ios::app) << line.dump() << "\n";
  }
  nlohmann::json entry = objectAt(scenario, entryKey);
  if (valueOr<bool>(entry, "hang", false)) {
    while (true) pause();
  }
  int delay = valueOr<int>(entry, "delayMs", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  int exitCode = valueOr<int>(entry, "exitCode", 0);
  // A nonzero exitCode also suppresses the default action, so a scripted failure leaves no default
  // configuration behind.
  if (exitCode == 0 && !valueOr<bool>(entry, "skipDefault", false)) defaultAction();
  // Written even when the exit code is nonzero, and after the default action, so an entry can
  // replace a file that action made.
  const nlohmann::json files = objectAt(entry, "files");
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it.value().is_string()) writeFileWithParents(it.key(), it.value().get<std::string>());
  }
  std::string fallback = exitCode == 0 ? defaultStdout : std::string();
  std::fputs(valueOr<std::string>(entry, "stdout", fallback).c_str(), stdout);
  std::fputs(valueOr<std::string>(entry, "stderr", "").c_str(), stderr);
  return exitCode;
}

}  // namespace fake
