#pragma once

// Existence, identity, listening sockets and ending of processes.  The facts
// are read from /proc with the answers ps, lsof and pgrep would give, so the
// watch over running projects starts no program.  Discovery never throws:
// what cannot be read reads as "not found".
//
// Every signal goes to a process whose identity was confirmed: the pid is
// held through a pidfd taken before the check, so the SIGTERM and the later
// SIGKILL reach that process and never one that reuses its pid.  Where
// pidfds are unavailable, the identity is confirmed again before SIGKILL.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/async/task.h"
#include "services/processes/detached_process_launcher.h"

namespace harbright {

class ProcessDiscoveryService {
 public:
  // The clock times the wait between SIGTERM and SIGKILL.
  explicit ProcessDiscoveryService(Clock& clock = systemClock()) : _clock(clock) {}

  Task<bool> pidExists(int pid) const;
  Task<bool> isTunnelClientPid(int pid) const;
  Task<bool> isTunnelClientPidForProfile(int pid, std::string profileName) const;
  Task<bool> isSerenaPidForProject(int pid, std::string projectPath) const;

  Task<std::optional<int>> findListeningPidByAddress(std::string address) const;
  Task<std::optional<int>> findSerenaPidForProject(std::string url, std::string projectPath) const;
  Task<std::optional<int>> findTunnelPidByAddress(std::string address) const;
  Task<std::optional<int>> findTunnelPidForProfile(std::string address, std::string profileName) const;
  Task<std::optional<int>> findTunnelPidByProfileName(std::string profileName) const;

  // Ends a process this application launched (SIGTERM, 700 ms, SIGKILL while
  // it exists), only while its pid still belongs to that launch.
  Task<void> terminateOwnedTree(LaunchedProcess process) const;
  // Fail with StateError when the pid is not the expected process.
  Task<void> terminateTreeForProfile(int pid, std::string profileName) const;
  Task<void> terminateSerenaTreeForProject(int pid, std::string projectPath) const;

  // Building blocks, public so that they are tested directly.
  Task<std::optional<std::string>> _commandLine(int pid) const;
  Task<std::vector<int>> _findUnixListeningPids(int port) const;
  Task<std::optional<int>> _findUnix(int port, std::optional<std::string> profileName) const;
  static std::optional<std::string> _profileFromCommandLine(std::string_view commandLine);
  // Whether the command line's --profile names this profile: both names
  // trimmed and lower-cased (text::profileKey); a blank name names none.
  static bool _commandLineNamesProfile(std::string_view commandLine, std::string_view profileName);
  // The Serena server markers, and the project path ending at a boundary.
  // An empty project path confirms nothing.
  static bool _serenaCommandLineMatches(const std::optional<std::string>& commandLine, std::string_view projectPath);
  // The explicit port, else 80 for http, 443 for https, 0 for other schemes;
  // nothing when the text does not parse as a URI.
  static std::optional<int> _uriPort(std::string_view uriText);
  // _uriPort with "http://" put in front when the address has no "://".
  static std::optional<int> _portFromAddress(std::string_view address);

 private:
  struct Expected;
  Task<bool> _confirm(int pid, Expected expected) const;
  Task<void> _terminateConfirmed(int pid, Expected expected) const;

  Clock& _clock;
};

}  // namespace harbright
