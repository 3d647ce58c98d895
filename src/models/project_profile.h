#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/text/json.h"

namespace harbright {

// What copyWith may change; an absent member keeps the field (an empty text
// is a value).
struct ProjectProfileChanges {
  std::optional<bool> launchSerenaSeparately{};
  std::optional<std::string> projectPath{};
  std::optional<std::string> runtimeCredentialId{};
  std::optional<std::string> serenaArguments{};
  std::optional<std::string> serenaExecutable{};
  std::optional<std::string> serenaMcpUrl{};
  std::optional<std::string> tunnelProfile{};
  std::optional<std::string> workingDirectory{};
};

// The stored configuration of one managed project (one entry of projects.json).
class ProjectProfile {
 public:
  // Every value; a builder starts from defaults() and sets what it chooses.
  struct Fields {
    std::string id;
    std::string name;
    std::string projectPath;
    bool launchSerenaSeparately;
    std::string serenaExecutable;
    std::string serenaArguments;
    std::string serenaMcpUrl;
    std::string tunnelExecutable;
    std::string tunnelProfile;
    std::string tunnelArguments;
    std::string workingDirectory;
    bool autoStart;
    bool autoRestart;
    std::int64_t startupDelaySeconds;
    std::string aiPlatform;
    std::string aiClient;
    std::string runtimeCredentialId;

    bool operator==(const Fields&) const = default;
  };

  explicit ProjectProfile(Fields fields) : _f(std::move(fields)) {}

  // The values of a record that names nothing else, and so of every new
  // one: Serena left to the tunnel profile, tunnel arguments "run --profile
  // {profile}", automatic start and restart, a 2 s startup delay, OpenAI
  // and ChatGPT.  fromJson reads them for an absent key.
  static const Fields& defaults();

  // Capitalised key, else the lower-camel one when the first is absent or
  // null; a value of the wrong type gives the default.  Unknown keys are
  // ignored; a value that is not an object reads as an empty one.
  static ProjectProfile fromJson(const Json& json);
  Json toJson() const;

  ProjectProfile copyWith(const ProjectProfileChanges& changes) const;

  // All values, for a caller that builds a changed profile itself.
  const Fields& fields() const { return _f; }

  const std::string& id() const { return _f.id; }
  const std::string& name() const { return _f.name; }
  const std::string& projectPath() const { return _f.projectPath; }
  bool launchSerenaSeparately() const { return _f.launchSerenaSeparately; }
  const std::string& serenaExecutable() const { return _f.serenaExecutable; }
  const std::string& serenaArguments() const { return _f.serenaArguments; }
  const std::string& serenaMcpUrl() const { return _f.serenaMcpUrl; }
  const std::string& tunnelExecutable() const { return _f.tunnelExecutable; }
  const std::string& tunnelProfile() const { return _f.tunnelProfile; }
  const std::string& tunnelArguments() const { return _f.tunnelArguments; }
  const std::string& workingDirectory() const { return _f.workingDirectory; }
  bool autoStart() const { return _f.autoStart; }
  bool autoRestart() const { return _f.autoRestart; }
  std::int64_t startupDelaySeconds() const { return _f.startupDelaySeconds; }
  const std::string& aiPlatform() const { return _f.aiPlatform; }
  const std::string& aiClient() const { return _f.aiClient; }
  const std::string& runtimeCredentialId() const { return _f.runtimeCredentialId; }

  bool operator==(const ProjectProfile&) const = default;

 private:
  Fields _f;
};

}  // namespace harbright
