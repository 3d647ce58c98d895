#pragma once

// Whether the monitor recovers a project, and how: a pure rule over the
// session's facts, asked again as each check or wait brings new ones.

#include <optional>

namespace harbright {

struct RecoveryFacts {
  bool superseded = false;      // the user started, stopped or restarted it since the pass began
  bool busy = false;            // another operation or recovery runs for it
  bool stopped = false;         // stopped by the user, or never started in this run
  bool autoRestart = true;      // the project allows automatic restart
  bool socketPressure = false;  // the machine-wide pause of all recoveries
  bool backingOff = false;      // the backoff after a failed recovery has not passed
  bool serenaIsOurs = false;    // the supervisor runs Serena (not the tunnel profile)
  // Unknown until checked.
  std::optional<bool> serenaDown{};
  std::optional<bool> tunnelDown{};
};

enum class RecoveryDecision {
  leave,           // not now: nothing to do in this pass
  check,           // allowed so far: go on checking
  healthy,         // both up: the backoff is forgotten
  restartTunnel,   // the tunnel alone; Serena is fine and ours
  restartProject,  // Serena and tunnel, through the pipeline
};

RecoveryDecision decideRecovery(const RecoveryFacts& facts);

}  // namespace harbright
