#pragma once

// The confirmation a tunnel's hard local failure needs before anyone
// restarts it, shared by the supervisor's monitor and the standalone-profile
// monitor: a tunnel that stops answering ready is asked for liveness only
// after 6 not-ready probes in a row, and counts as gone after 3 failed
// liveness probes in a row.  A ready probe starts both counts afresh.

namespace harbright {

class TunnelFailureConfirmation {
 public:
  static constexpr int kReadinessThreshold = 6;
  static constexpr int kLivenessThreshold = 3;
  // The "still degraded but live" line repeats every this many probes.
  static constexpr int kStillDegradedLogEvery = 12;

  int readinessFailures() const { return _readiness; }
  int livenessFailures() const { return _liveness; }

  // A ready probe, or a fresh start: nothing is pending.
  void reset() {
    _readiness = 0;
    _liveness = 0;
  }
  // Forgets the not-ready probes only; failed liveness probes stay counted.
  void clearReadiness() { _readiness = 0; }

  // One more not-ready probe; true when liveness is to be asked now.
  bool notReady() {
    _readiness = bumped(_readiness);
    return _readiness >= kReadinessThreshold;
  }
  // The daemon answered live: readiness stays degraded, nothing is confirmed.
  void live() { _liveness = 0; }
  // One more failed liveness probe; true when the failure is confirmed.
  bool notLive() {
    _liveness = bumped(_liveness);
    return _liveness >= kLivenessThreshold;
  }

  // Whether the current not-ready count gets its "degraded" line (the first
  // and the fourth) and its "still degraded but live" line (the threshold and
  // every twelfth).
  bool logsReadinessDegraded() const { return _readiness == 1 || _readiness == 4; }
  bool logsStillDegraded() const {
    return _readiness == kReadinessThreshold || (_readiness > 0 && _readiness % kStillDegradedLogEvery == 0);
  }

 private:
  static int bumped(int count) { return count < 1000000000 ? count + 1 : count; }

  int _readiness = 0;
  int _liveness = 0;
};

}  // namespace harbright
