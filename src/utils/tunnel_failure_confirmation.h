#pragma once

// The confirmations a ready tunnel's failures need before anyone restarts
// it, shared by the supervisor's monitor and the standalone-profile monitor.

namespace harbright {

// A count of failures in a row, one more, held at a billion so that a
// tunnel failing for years never wraps it.
inline int bumpedFailureCount(int count) { return count < 1000000000 ? count + 1 : count; }

// A hard local failure: a tunnel that stops answering ready is asked for
// liveness only after 6 not-ready probes in a row, and counts as gone after
// 3 failed liveness probes in a row.  A ready probe starts both counts
// afresh.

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
    _readiness = bumpedFailureCount(_readiness);
    return _readiness >= kReadinessThreshold;
  }
  // The daemon answered live: readiness stays degraded, nothing is confirmed.
  void live() { _liveness = 0; }
  // One more failed liveness probe; true when the failure is confirmed.
  bool notLive() {
    _liveness = bumpedFailureCount(_liveness);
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
  int _readiness = 0;
  int _liveness = 0;
};

// The control plane of a tunnel that is ready locally: a probe that says
// the session is gone is confirmed once, and the second in a row restarts
// the tunnel; any other failed probe never restarts it and is logged at the
// first and every sixth in a row.  A healthy probe starts both counts
// afresh.
class ControlPlaneConfirmation {
 public:
  static constexpr int kDegradedLogEvery = 6;

  enum class Verdict {
    degraded,          // no restart follows
    sessionSuspected,  // the first "session gone": confirmed once more
    sessionGone,       // confirmed: the tunnel is restarted
  };

  // The failed probes in a row, and those among them that said the session
  // is gone.
  int failures() const { return _failures; }
  int invalidations() const { return _invalidations; }

  void reset() {
    _failures = 0;
    _invalidations = 0;
  }
  // Forgets the failed probes only; a suspected session stays counted.
  void clearFailures() { _failures = 0; }

  // One more failed probe; sessionGone is what the probe said.
  Verdict failed(bool sessionGone) {
    _failures = bumpedFailureCount(_failures);
    if (!sessionGone) {
      _invalidations = 0;
      return Verdict::degraded;
    }
    _invalidations = bumpedFailureCount(_invalidations);
    return _invalidations == 1 ? Verdict::sessionSuspected : Verdict::sessionGone;
  }
  // Whether a degraded probe gets its line.
  bool logsDegraded() const { return _failures == 1 || _failures % kDegradedLogEvery == 0; }

 private:
  int _failures = 0;
  int _invalidations = 0;
};

}  // namespace harbright
