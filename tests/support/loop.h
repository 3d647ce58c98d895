#pragma once

// Test helpers that pump the GLib main context.

#include <chrono>
#include <functional>
#include <string>

#include "core/async/task.h"

namespace harbright::test {

// Iterates the default main context until pred() holds or timeoutMs passes.
// Returns pred().
bool runUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

// Iterates the main context for ms milliseconds of real time.
void runFor(int ms);

// Waits for a task (pumping the loop) and returns its value or rethrows.
template <typename T>
T await(const Task<T>& task, int timeoutMs = 30000) {
  if (!runUntil([&] { return task.done(); }, timeoutMs)) throw TimeoutError("Task did not finish in time.");
  if constexpr (std::is_void_v<T>) {
    task.result();
  } else {
    return task.result();
  }
}

// A fresh private directory, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// Sets an environment variable for the scope; restores the previous state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  bool _had;
  std::string _old;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace harbright::test
