/*
 * Holds the rules that turn the states of a project's two processes into one status and into what
 * may be done with it. Runtimes are not modified in place; copyWith produces the next one from a
 * set of changes.
 */
#include "models/project_runtime.h"

namespace harbright {
namespace {

// Starting and restarting count as active, so a project cannot be started a second time while a
// launch is under way.
bool isActive(ManagedProcessState state) {
  return state == ManagedProcessState::starting || state == ManagedProcessState::running ||
         state == ManagedProcessState::restarting;
}

bool isTransitional(ManagedProcessState state) {
  return state == ManagedProcessState::starting || state == ManagedProcessState::restarting;
}

}  // namespace

const ProjectRuntime& ProjectRuntime::initial() {
  static const ProjectRuntime value(Fields{
      .serenaState = ManagedProcessState::stopped,
      .tunnelState = ManagedProcessState::stopped,
      .serenaPid = std::nullopt,
      .tunnelPid = std::nullopt,
      .restartCount = 0,
      .lastMessage = "Not started",
      .startedAt = std::nullopt,
  });
  return value;
}

ProjectRuntime ProjectRuntime::copyWith(const ProjectRuntimeChanges& c) const {
  Fields f = _f;
  if (c.serenaState) f.serenaState = *c.serenaState;
  if (c.tunnelState) f.tunnelState = *c.tunnelState;
  // Pids and the start time are assigned as optionals; an unset change means keep, which is why
  // removing one needs a clear flag.
  if (c.serenaPid) f.serenaPid = c.serenaPid;
  if (c.tunnelPid) f.tunnelPid = c.tunnelPid;
  if (c.restartCount) f.restartCount = *c.restartCount;
  if (c.lastMessage) f.lastMessage = *c.lastMessage;
  if (c.startedAt) f.startedAt = c.startedAt;
  // The clear flags are applied after the values so that they win when both are given.
  if (c.clearSerenaPid) f.serenaPid.reset();
  if (c.clearTunnelPid) f.tunnelPid.reset();
  if (c.clearStartedAt) f.startedAt.reset();
  return ProjectRuntime(std::move(f));
}

bool ProjectRuntime::hasActiveProcess() const { return isActive(_f.serenaState) || isActive(_f.tunnelState); }

// One running side is enough, even if the other has failed, but a side still starting or
// restarting blocks it.
bool ProjectRuntime::canRestartProcess() const {
  return hasActiveProcess() && !isTransitional(_f.serenaState) && !isTransitional(_f.tunnelState);
}

ProjectRuntimeStatus ProjectRuntime::status() const {
  using S = ManagedProcessState;
  // The order matters: restarting is tested before the rest, so failed with restarting reports
  // restarting.
  if (_f.serenaState == S::running && _f.tunnelState == S::running) return ProjectRuntimeStatus::running;
  if (_f.serenaState == S::restarting || _f.tunnelState == S::restarting) return ProjectRuntimeStatus::restarting;
  if (_f.serenaState == S::stopped && _f.tunnelState == S::stopped) return ProjectRuntimeStatus::stopped;
  // Takes the remaining mixes, such as running with stopped, any failed side without a restart,
  // and both sides starting.
  return ProjectRuntimeStatus::attention;
}

std::string ProjectRuntime::statusText() const {
  switch (status()) {
    case ProjectRuntimeStatus::running:
      return "Running";
    case ProjectRuntimeStatus::restarting:
      return "Restarting";
    case ProjectRuntimeStatus::stopped:
      return "Stopped";
    case ProjectRuntimeStatus::attention:
      break;
  }
  return "Attention";
}

}  // namespace harbright
