#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace harbright {

enum class ManagedProcessState { stopped, starting, running, restarting, failed };

// A project's status as one word: running when both sides run, restarting
// while either restarts, stopped when both are stopped, else attention.
enum class ProjectRuntimeStatus { running, restarting, stopped, attention };

// What copyWith changes; a clear flag removes its field and wins over a value
// given for it in the same call.
struct ProjectRuntimeChanges {
  std::optional<ManagedProcessState> serenaState{};
  std::optional<ManagedProcessState> tunnelState{};
  std::optional<int> serenaPid{};
  std::optional<int> tunnelPid{};
  std::optional<int> restartCount{};
  std::optional<std::string> lastMessage{};
  std::optional<std::chrono::system_clock::time_point> startedAt{};
  bool clearSerenaPid = false;
  bool clearTunnelPid = false;
  bool clearStartedAt = false;
};

// The observed runtime state of one project; made only by the supervisor.
class ProjectRuntime {
 public:
  struct Fields {
    ManagedProcessState serenaState;
    ManagedProcessState tunnelState;
    std::optional<int> serenaPid;
    std::optional<int> tunnelPid;
    int restartCount;
    std::string lastMessage;
    std::optional<std::chrono::system_clock::time_point> startedAt;

    bool operator==(const Fields&) const = default;
  };

  explicit ProjectRuntime(Fields fields) : _f(std::move(fields)) {}

  // Both sides stopped, no pids, no recoveries, "Not started".
  static const ProjectRuntime& initial();

  ProjectRuntime copyWith(const ProjectRuntimeChanges& changes) const;

  ManagedProcessState serenaState() const { return _f.serenaState; }
  ManagedProcessState tunnelState() const { return _f.tunnelState; }
  const std::optional<int>& serenaPid() const { return _f.serenaPid; }
  const std::optional<int>& tunnelPid() const { return _f.tunnelPid; }
  int restartCount() const { return _f.restartCount; }
  const std::string& lastMessage() const { return _f.lastMessage; }
  const std::optional<std::chrono::system_clock::time_point>& startedAt() const { return _f.startedAt; }

  bool hasActiveProcess() const;
  bool canStartProcess() const { return !hasActiveProcess(); }
  // A project is edited only while nothing runs.
  bool canEditConfiguration() const { return canStartProcess(); }
  bool canStopProcess() const { return hasActiveProcess(); }
  bool canRestartProcess() const;
  ProjectRuntimeStatus status() const;
  // The English word of status(): "Running", "Restarting", "Stopped" or
  // "Attention"; in lower case, the key of its localized text.
  std::string statusText() const;

  bool operator==(const ProjectRuntime&) const = default;

 private:
  Fields _f;
};

// Carries a project's new runtime from the supervisor to the controller.
class ProjectRuntimeEvent {
 public:
  ProjectRuntimeEvent(std::string projectId, ProjectRuntime runtime)
      : _projectId(std::move(projectId)), _runtime(std::move(runtime)) {}

  const std::string& projectId() const { return _projectId; }
  const ProjectRuntime& runtime() const { return _runtime; }

 private:
  std::string _projectId;
  ProjectRuntime _runtime;
};

}  // namespace harbright
