/*
 * Checks the runtime record of a managed project, which holds two process states plus pids, a
 * restart count, a message and a start time. The tests build records from the shared initial value
 * through copyWith, then compare the flags and status text derived from the two states. The last
 * test covers copyWith itself: what an unset field keeps and what a clear flag removes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/project_runtime.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using S = ManagedProcessState;

// Starts from the initial record, so pids, message and start time keep their defaults and only the
// two states can influence the derived values.
ProjectRuntime withStates(S serena, S tunnel) {
  return ProjectRuntime::initial().copyWith({.serenaState = serena, .tunnelState = tunnel});
}

TEST(ProjectRuntimeTest, InitialConstant) {
  const ProjectRuntime& r = ProjectRuntime::initial();
  EXPECT_EQ(r.serenaState(), S::stopped);
  EXPECT_EQ(r.tunnelState(), S::stopped);
  EXPECT_EQ(r.serenaPid(), std::nullopt);
  EXPECT_EQ(r.tunnelPid(), std::nullopt);
  EXPECT_EQ(r.restartCount(), 0);
  EXPECT_EQ(r.lastMessage(), "Not started");
  EXPECT_EQ(r.startedAt(), std::nullopt);
  // A second call has to return the same object, not just an equal one.
  EXPECT_EQ(&ProjectRuntime::initial(), &r);
}

TEST(ProjectRuntimeTest, DerivedFlagsAndStatusText) {
  struct Case {
    S serena;
    S tunnel;
    const char* status;
    bool active;
    bool canRestart;
  };
  // In these rows "Running" needs both processes running, one restarting process is enough for
  // "Restarting", and "Stopped" needs both stopped; the other mixes give "Attention". Restart is
  // allowed where a process runs and neither is restarting.
  const std::vector<Case> cases = {
      {S::running, S::running, "Running", true, true},        {S::running, S::stopped, "Attention", true, true},
      {S::failed, S::failed, "Attention", false, false},      {S::restarting, S::stopped, "Restarting", true, false},
      {S::running, S::restarting, "Restarting", true, false}, {S::starting, S::starting, "Attention", true, false},
      {S::stopped, S::stopped, "Stopped", false, false},      {S::failed, S::running, "Attention", true, true},
      {S::stopped, S::starting, "Attention", true, false},
  };
  for (const auto& c : cases) {
    ProjectRuntime r = withStates(c.serena, c.tunnel);
    SCOPED_TRACE(static_cast<int>(c.serena) * 10 + static_cast<int>(c.tunnel));
    EXPECT_EQ(r.statusText(), c.status);
    EXPECT_EQ(r.hasActiveProcess(), c.active);
    EXPECT_EQ(r.canStopProcess(), c.active);
    EXPECT_EQ(r.canStartProcess(), !c.active);
    EXPECT_EQ(r.canEditConfiguration(), !c.active);
    EXPECT_EQ(r.canRestartProcess(), c.canRestart);
  }
}

TEST(ProjectRuntimeTest, CopyWithKeepsUnsetFieldsAndClearFlagsWin) {
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  ProjectRuntime r = ProjectRuntime::initial().copyWith(
      {.serenaPid = 7, .tunnelPid = 8, .restartCount = 2, .lastMessage = "Up", .startedAt = started});
  EXPECT_EQ(r.serenaPid(), 7);
  EXPECT_EQ(r.tunnelPid(), 8);
  EXPECT_EQ(r.restartCount(), 2);
  EXPECT_EQ(r.lastMessage(), "Up");
  EXPECT_EQ(r.startedAt(), started);
  EXPECT_EQ(r.copyWith({}), r);

  // The value and the clear flag are given together on purpose: the flag wins, so 42 is dropped.
  ProjectRuntime cleared = r.copyWith({.tunnelPid = 42, .clearTunnelPid = true});
  EXPECT_EQ(cleared.tunnelPid(), std::nullopt);
  EXPECT_EQ(cleared.serenaPid(), 7);

  ProjectRuntime all = r.copyWith({.clearSerenaPid = true, .clearTunnelPid = true, .clearStartedAt = true});
  EXPECT_EQ(all.serenaPid(), std::nullopt);
  EXPECT_EQ(all.startedAt(), std::nullopt);
  EXPECT_EQ(all.lastMessage(), "Up");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
