/*
 * Runs a table of session facts through decideRecovery and compares the decision each row yields.
 * The rows show an order of precedence: conditions that forbid acting win over everything else,
 * then missing checks ask for a check, and completed checks lead to healthy or to a restart.
 */
#include "services/supervisor/recovery_decision.h"

#include <gtest/gtest.h>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using D = RecoveryDecision;

// A started project of ours with both checks done and everything up.
RecoveryFacts checked(bool serenaDown, bool tunnelDown, bool serenaIsOurs = true) {
  // Fields not named here keep their defaults. A row can leave a check undone in the same way:
  // without a value for serenaDown or tunnelDown the decision is check.
  return RecoveryFacts{.serenaIsOurs = serenaIsOurs, .serenaDown = serenaDown, .tunnelDown = tunnelDown};
}

TEST(RecoveryDecisionTest, DecidesFromTheSessionsFacts) {
  struct Case {
    const char* what;
    RecoveryFacts facts;
    RecoveryDecision decision;
  };
  auto with = [](RecoveryFacts facts, auto change) {
    change(facts);
    return facts;
  };
  // The leave rows start from facts that by themselves give restartProject, so the one changed
  // flag must explain the result. The helper takes its facts by value, which keeps bothDown
  // unchanged for the next row.
  const RecoveryFacts bothDown = checked(true, true);
  const Case cases[] = {
      {"stopped by the user, whatever its state", with(bothDown, [](auto& f) { f.stopped = true; }), D::leave},
      {"automatic restart off", with(bothDown, [](auto& f) { f.autoRestart = false; }), D::leave},
      {"busy with an operation", with(bothDown, [](auto& f) { f.busy = true; }), D::leave},
      {"all recoveries paused", with(bothDown, [](auto& f) { f.socketPressure = true; }), D::leave},
      {"backing off after a failure", with(bothDown, [](auto& f) { f.backingOff = true; }), D::leave},
      {"the user acted since the pass began", with(bothDown, [](auto& f) { f.superseded = true; }), D::leave},
      {"nothing checked yet", RecoveryFacts{.serenaIsOurs = true}, D::check},
      {"Serena checked, tunnel not yet", RecoveryFacts{.serenaIsOurs = true, .serenaDown = false}, D::check},
      {"both up", checked(false, false), D::healthy},
      {"tunnel down, our Serena fine", checked(false, true), D::restartTunnel},
      {"tunnel down, Serena left to the profile", checked(false, true, false), D::restartProject},
      {"Serena down, tunnel up", checked(true, false), D::restartProject},
      {"both down", bothDown, D::restartProject},
  };
  for (const Case& c : cases) EXPECT_EQ(decideRecovery(c.facts), c.decision) << c.what;
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
