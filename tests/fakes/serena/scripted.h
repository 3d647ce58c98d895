#pragma once

// Scripted runs of the fake Serena's provisioning subcommands.  A scenario
// entry may hold "exitCode", "stdout", "stderr", "delayMs", "hang" and
// "files" ({path: content}, written before the output); "skipDefault" true
// leaves out what the subcommand writes by itself.  Each run appends one
// JSON line {"args", "env": {PYTHONUTF8, PYTHONIOENCODING}} to the scenario's
// "commandLog".

#include <functional>
#include <string>
#include <vector>

namespace fake {

int runScripted(const char* entryKey, const std::vector<std::string>& argv, const std::function<void()>& defaultAction,
                const std::string& defaultStdout);

void writeFileWithParents(const std::string& path, const std::string& content);

}  // namespace fake
