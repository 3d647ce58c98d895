/*
 * Feeds tables of probe outcomes to a TunnelFailureConfirmation and checks its counts, its
 * confirmation and its two logging flags after each row. A ready answer resets the object;
 * otherwise notReady() counts a readiness failure and says whether liveness must be asked, and
 * that answer goes to live() or notLive(). State carries over from row to row, so a row's expected
 * numbers hold only at its place in the table.
 */
#include "utils/tunnel_failure_confirmation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

enum class Probe { ready, degradedLive, dead };

struct Step {
  Probe probe;
  bool asksLiveness;
  bool confirmed;
  bool logsDegraded;
  bool logsStillDegraded;
  int readiness;
  int liveness;
};

// Walks probe outcomes one 5 s check at a time, as both monitors do.
void walk(const std::vector<Step>& steps) {
  TunnelFailureConfirmation confirmation;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("check " + std::to_string(i + 1));
    bool asked = false;
    bool confirmed = false;
    if (step.probe == Probe::ready) {
      confirmation.reset();
    } else {
      asked = confirmation.notReady();
      // live() and notLive() are called only once notReady() has asked for liveness; a dead probe
      // before that counts as a readiness failure alone.
      if (asked && step.probe == Probe::degradedLive) confirmation.live();
      if (asked && step.probe == Probe::dead) confirmed = confirmation.notLive();
    }
    EXPECT_EQ(asked, step.asksLiveness);
    EXPECT_EQ(confirmed, step.confirmed);
    EXPECT_EQ(confirmation.logsReadinessDegraded(), step.logsDegraded);
    EXPECT_EQ(confirmation.logsStillDegraded(), step.logsStillDegraded);
    EXPECT_EQ(confirmation.readinessFailures(), step.readiness);
    EXPECT_EQ(confirmation.livenessFailures(), step.liveness);
  }
}

TEST(TunnelFailureConfirmationTest, ADeadTunnelIsConfirmedAtTheEighthCheck) {
  walk({
      {Probe::dead, false, false, true, false, 1, 0},
      {Probe::dead, false, false, false, false, 2, 0},
      {Probe::dead, false, false, false, false, 3, 0},
      {Probe::dead, false, false, true, false, 4, 0},
      {Probe::dead, false, false, false, false, 5, 0},
      {Probe::dead, true, false, false, true, 6, 1},
      {Probe::dead, true, false, false, false, 7, 2},
      {Probe::dead, true, true, false, false, 8, 3},
  });
}

TEST(TunnelFailureConfirmationTest, ALiveDaemonOrAReadyAnswerStartsTheCountAfresh) {
  std::vector<Step> steps;
  for (int r = 1; r <= 5; ++r) steps.push_back({Probe::dead, false, false, r == 1 || r == 4, false, r, 0});
  steps.push_back({Probe::dead, true, false, false, true, 6, 1});
  steps.push_back({Probe::dead, true, false, false, false, 7, 2});
  // Live: the failed liveness probes no longer count.
  steps.push_back({Probe::degradedLive, true, false, false, false, 8, 0});
  steps.push_back({Probe::dead, true, false, false, false, 9, 1});
  // A live answer clears the liveness count but not the readiness count, which runs on to 24. The
  // still-degraded message comes at 6, 12 and 24, not at 18.
  for (int r = 10; r <= 24; ++r) {
    steps.push_back({Probe::degradedLive, true, false, false, r == 12 || r == 24, r, 0});
  }
  steps.push_back({Probe::ready, false, false, false, false, 0, 0});
  steps.push_back({Probe::dead, false, false, true, false, 1, 0});
  walk(steps);
}

TEST(TunnelFailureConfirmationTest, ClearingReadinessKeepsTheFailedLivenessProbes) {
  TunnelFailureConfirmation confirmation;
  // Liveness is asked from the sixth failure on, so seven rounds give two notLive() calls, at 6
  // and 7, one short of the three that confirm.
  for (int i = 0; i < 7; ++i) {
    if (confirmation.notReady()) confirmation.notLive();
  }
  ASSERT_EQ(confirmation.livenessFailures(), 2);
  confirmation.clearReadiness();
  EXPECT_EQ(confirmation.readinessFailures(), 0);
  EXPECT_EQ(confirmation.livenessFailures(), 2);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
