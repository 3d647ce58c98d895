/*
 * Builds a scratch .serena/logs tree on disk and fills it with log files whose names, contents and
 * modification times the caller picks. The constructor makes the directories, and writeLog goes
 * through folder() to place a file and may then hand it to setModified. The static helpers for
 * single events pass their text to line(), which adds the time from stamp(). The object holds just
 * the home path, so the disk is the state, and a failed mkdir or utimensat throws
 * std::runtime_error.
 */
#include "support/serena_log_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace harbright::test {

namespace {

void makeDir(const std::string& path) {
  // An existing path counts as success, because the constructor and folder() ask for the same
  // directories again. mkdir makes one level, so callers go from parent to child.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir failed: " + path);
}

}  // namespace

SerenaLogFixture::SerenaLogFixture(std::string home) : _home(std::move(home)) {
  makeDir(_home);
  makeDir(_home + "/.serena");
  makeDir(logsDir());
}

std::string SerenaLogFixture::folder(const std::string& name) const {
  makeDir(_home + "/.serena");
  makeDir(logsDir());
  std::string path = logsDir() + "/" + name;
  makeDir(path);
  return path;
}

std::string SerenaLogFixture::writeLog(const std::string& folderName, const std::string& stamp, std::optional<int> pid,
                                       const std::string& text, std::optional<LogTime> modified) const {
  std::string path = folder(folderName) + "/mcp_" + stamp + (pid ? "_" + std::to_string(*pid) : "") + ".txt";
  // The unnamed stream closes at the end of this statement. The bytes must be out before
  // setModified runs, or the later write would move the time again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (modified) setModified(path, *modified);
  return path;
}

void SerenaLogFixture::append(const std::string& path, const std::string& text) const {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

void SerenaLogFixture::setModified(const std::string& path, LogTime time) const {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(nanos / 1000000000);
  times[0].tv_nsec = static_cast<long>(nanos % 1000000000);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed: " + path);
}

std::string SerenaLogFixture::stamp(LogTime time) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // 1714564800123 ms splits into 1714564800 s for the calendar fields and 123 for the digits after
  // the comma.
  time_t seconds = static_cast<time_t>(millis / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  return out;
}

std::string SerenaLogFixture::line(LogTime time, const std::string& logger, const std::string& message,
                                   const std::string& level) {
  std::string padded = level;
  // "INFO" becomes "INFO ", so two blanks precede the time; "ERROR" gets one.
  if (padded.size() < 5) padded.append(5 - padded.size(), ' ');
  return padded + " " + stamp(time) + " [MainThread] " + logger + " - " + message + "\n";
}

std::string SerenaLogFixture::activation(LogTime time, const std::string& project) {
  // Without a separator npos + 1 wraps to 0 and the whole string is the name; "/work/app" gives
  // "app".
  std::string name = project.substr(project.find_last_of("/\\") + 1);
  return line(time, "serena.agent:_activate_project:312", "Activating " + name + " at " + project);
}

std::string SerenaLogFixture::toolCall(LogTime time, const std::string& call) {
  return line(time, "serena.tools.tools_base:_log_tool_application:201", call);
}

std::string SerenaLogFixture::toolResult(LogTime time, const std::string& payload) {
  return line(time, "serena.tools.tools_base:_log_tool_application:215", "Result: " + payload);
}

std::string SerenaLogFixture::taskCompleted(LogTime time, int task, const std::string& tool) {
  return line(time, "serena.task_executor:_run:88",
              "task-" + std::to_string(task) + ":" + tool + " completed in 0.120 seconds");
}

}  // namespace harbright::test
