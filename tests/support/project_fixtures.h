/*
 * Fills the models' field structs with fixed defaults, so that a test names just the values it
 * cares about. The functions share no state and each returns a new object. Tunnel profiles can be
 * built from either side: tunnelRecord takes the profile state itself, while observedProfile
 * starts from a presence and picks the state and the AI flags for it.
 */
#pragma once

// Records the project view suites build: a stored project, a runtime in
// given states and an observed tunnel profile.

#include <string>

#include "models/project_profile.h"
#include "models/project_runtime.h"
#include "models/tunnel_profile.h"

namespace harbright::test {

inline ProjectProfile projectRecord(std::string id, std::string name, std::string path = "/work/app",
                                    std::string tunnelProfile = "serena-local") {
  // The working directory stays "/work/app" even when another path is passed. The "{profile}" in
  // the tunnel arguments is stored as written, not replaced by tunnelProfile here.
  return ProjectProfile(ProjectProfile::Fields{
      .id = std::move(id),
      .name = std::move(name),
      .projectPath = std::move(path),
      .launchSerenaSeparately = false,
      .serenaExecutable = "serena",
      .serenaArguments = "",
      .serenaMcpUrl = "",
      .tunnelExecutable = "tunnel-client",
      .tunnelProfile = std::move(tunnelProfile),
      .tunnelArguments = "run --profile {profile}",
      .workingDirectory = "/work/app",
      .autoStart = true,
      .autoRestart = false,
      .startupDelaySeconds = 2,
      .aiPlatform = "OpenAI",
      .aiClient = "ChatGPT",
      .runtimeCredentialId = "",
  });
}

inline ProjectRuntime runtimeIn(ManagedProcessState serena, ManagedProcessState tunnel,
                                std::string message = "Not started") {
  // These values are matched by position, so they must follow the order of the struct's fields.
  // The two process states have the same type: swapping them would still compile.
  return ProjectRuntime(
      ProjectRuntime::Fields{serena, tunnel, std::nullopt, std::nullopt, 0, std::move(message), std::nullopt});
}

// An observed profile filed under its own profile file, with the health
// address the controller suites use.
inline TunnelProfile tunnelRecord(std::string name, TunnelProfileState state = TunnelProfileState::stopped,
                                  std::string message = "", std::string url = "") {
  TunnelProfile::Fields fields;
  // Must come before the name is moved from in the next step. The name "alpha" gives
  // "/profiles/alpha.yaml".
  fields.path = "/profiles/" + name + ".yaml";
  fields.name = std::move(name);
  fields.state = state;
  fields.lastMessage = std::move(message);
  fields.healthAddress = "127.0.0.1:18080";
  fields.mcpServerUrl = std::move(url);
  return TunnelProfile(fields);
}

// A profile whose presence is the given one (reconnecting: starting with a
// message that names a restart).
inline TunnelProfile observedProfile(std::string name, TunnelPresenceState presence, std::string message = "",
                                     std::string file = "") {
  TunnelProfile::Fields f;
  f.name = std::move(name);
  // Unlike tunnelRecord, no path is derived from the name: without a file argument it stays empty.
  f.path = std::move(file);
  f.lastMessage = std::move(message);
  // The presence itself is not stored. Ready, connected and aiActive all give the state ready and
  // differ in the flags alone: none, connected, or connected and active.
  switch (presence) {
    case TunnelPresenceState::ready:
      f.state = TunnelProfileState::ready;
      break;
    case TunnelPresenceState::connected:
      f.state = TunnelProfileState::ready;
      f.isAiConnected = true;
      break;
    case TunnelPresenceState::aiActive:
      f.state = TunnelProfileState::ready;
      f.isAiConnected = true;
      f.isAiActive = true;
      break;
    case TunnelPresenceState::starting:
      f.state = TunnelProfileState::starting;
      break;
    case TunnelPresenceState::attention:
      f.state = TunnelProfileState::attention;
      break;
    case TunnelPresenceState::offline:
      f.state = TunnelProfileState::stopped;
      break;
    // A presence without a case of its own ends up as unknown.
    default:
      f.state = TunnelProfileState::unknown;
      break;
  }
  return TunnelProfile(std::move(f));
}

}  // namespace harbright::test
