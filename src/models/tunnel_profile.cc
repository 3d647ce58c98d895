/*
 * Derives what is shown of a tunnel profile, and the keys it is filed under, from its immutable
 * fields. A profile starts at fromFile, and later observations go through copyWith, which builds a
 * new value and leaves the old one untouched. presenceState turns state, message and AI flags into
 * one presence; the label and detail texts both start from that result, so they agree for a given
 * value. Keys are normalised on each call and not stored.
 */
#include "models/tunnel_profile.h"

#include "core/text/local_time.h"
#include "core/text/text.h"

namespace harbright {

namespace {

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string tunnelPresenceLabel(TunnelPresenceState presence) {
  switch (presence) {
    case TunnelPresenceState::checking:
      return "Checking";
    case TunnelPresenceState::ready:
      return "Ready";
    case TunnelPresenceState::connected:
      return "Connected";
    case TunnelPresenceState::aiActive:
      return "AI Active";
    case TunnelPresenceState::starting:
      return "Starting";
    case TunnelPresenceState::reconnecting:
      return "Reconnecting";
    case TunnelPresenceState::attention:
      return "Attention";
    case TunnelPresenceState::offline:
      return "Offline";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one lacks a label.
  return "Checking";
}

// Separators are unified before trimming and lower-casing. For example C:\\Work\/App/ becomes
// c:/work/app/: the doubled backslash gives one slash, the backslash before the slash collapses
// with it, and the trailing slash stays.
std::string normalizeProjectKey(std::string_view projectPath) {
  std::string slashed;
  slashed.reserve(projectPath.size());
  for (std::size_t i = 0; i < projectPath.size(); ++i) {
    char c = projectPath[i];
    if (c == '\\') {
      // Steps over the second backslash of a pair, so an escaped separator counts as one.
      if (i + 1 < projectPath.size() && projectPath[i + 1] == '\\') ++i;
      c = '/';
    }
    if (c == '/' && !slashed.empty() && slashed.back() == '/') continue;
    slashed.push_back(c);
  }
  return text::toLower(text::trim(slashed));
}

TunnelProfile TunnelProfile::fromFile(std::string name, std::string path, std::string rawYaml,
                                      std::string healthAddress, std::string command, std::string mcpServerUrl,
                                      std::string projectPath, std::string tunnelId) {
  return TunnelProfile(Fields{
      .name = std::move(name),
      .path = std::move(path),
      .rawYaml = std::move(rawYaml),
      .healthAddress = std::move(healthAddress),
      .command = std::move(command),
      .mcpServerUrl = std::move(mcpServerUrl),
      .projectPath = std::move(projectPath),
      .tunnelId = std::move(tunnelId),
      .state = TunnelProfileState::unknown,
      .lastMessage = "Not checked",
  });
}

// Starts from a full copy, so a field without a change entry (name, path, command, tunnelId)
// carries over as it is.
TunnelProfile TunnelProfile::copyWith(const TunnelProfileChanges& c) const {
  Fields f = *_f;
  if (c.aiClientName) f.aiClientName = *c.aiClientName;
  if (c.consoleText) f.consoleText = *c.consoleText;
  if (c.healthAddress) f.healthAddress = *c.healthAddress;
  if (c.isAiActive) f.isAiActive = *c.isAiActive;
  if (c.isAiConnected) f.isAiConnected = *c.isAiConnected;
  if (c.isBusy) f.isBusy = *c.isBusy;
  if (c.lastAiActivityAt) f.lastAiActivityAt = c.lastAiActivityAt;
  if (c.lastMessage) f.lastMessage = *c.lastMessage;
  if (c.mcpServerUrl) f.mcpServerUrl = *c.mcpServerUrl;
  if (c.pid) f.pid = c.pid;
  // Must follow the pid assignment: that order lets the clear win when both are given.
  if (c.clearPid) f.pid.reset();
  if (c.projectPath) f.projectPath = *c.projectPath;
  if (c.rawYaml) f.rawYaml = *c.rawYaml;
  if (c.state) f.state = *c.state;
  return TunnelProfile(std::move(f));
}

TunnelPresenceState TunnelProfile::presenceState() const {
  switch (_f->state) {
    case TunnelProfileState::stopped:
      return TunnelPresenceState::offline;
    case TunnelProfileState::attention:
      return TunnelPresenceState::attention;
    case TunnelProfileState::starting:
      // A restart has no state of its own; only the message tells it apart, so rewording that
      // message changes the presence. "Restarting tunnel" gives reconnecting, "Launching" gives
      // starting.
      return contains(text::toLower(_f->lastMessage), "restart") ? TunnelPresenceState::reconnecting
                                                                 : TunnelPresenceState::starting;
    case TunnelProfileState::ready:
      // Activity is tested before connection, since both flags can be set and the stronger one
      // must show.
      if (_f->isAiActive) return TunnelPresenceState::aiActive;
      if (_f->isAiConnected) return TunnelPresenceState::connected;
      return TunnelPresenceState::ready;
    case TunnelProfileState::unknown:
      break;
  }
  return TunnelPresenceState::checking;
}

std::string TunnelProfile::presenceDetail() const {
  std::string client = text::trim(_f->aiClientName);
  // A blank client name falls back to a generic one, so the texts below never begin with a gap.
  if (client.empty()) client = "AI client";
  switch (presenceState()) {
    case TunnelPresenceState::aiActive:
      return client + " · MCP activity " +
             (_f->lastAiActivityAt ? text::formatLocalClock(*_f->lastAiActivityAt) : "--:--:--");
    case TunnelPresenceState::connected:
      if (_f->lastAiActivityAt)
        return client + " connected · last activity " + text::formatLocalClock(*_f->lastAiActivityAt);
      return client + " connected";
    case TunnelPresenceState::ready:
      return "Waiting for AI client";
    case TunnelPresenceState::reconnecting:
      return "Restoring tunnel runtime";
    case TunnelPresenceState::starting:
      return "Starting tunnel runtime";
    case TunnelPresenceState::offline:
      return "Tunnel runtime stopped";
    // These two have no fixed wording and show the last message; a profile fresh from its file
    // reads "Not checked".
    case TunnelPresenceState::attention:
    case TunnelPresenceState::checking:
      break;
  }
  return _f->lastMessage;
}

bool TunnelProfile::hasUpstreamMcpFailure() const {
  if (_f->state != TunnelProfileState::attention) return false;
  // Lower-cased first because the phrases searched for are in lower case.
  std::string message = text::toLower(_f->lastMessage);
  return contains(message, "oauth discovery failed") || contains(message, "mcp target") ||
         contains(message, "upstream mcp");
}

std::string TunnelProfile::nameKey() const { return text::profileKey(_f->name); }

// The trimmed, lower-cased path, or the name key when the path is blank, so a profile without a
// file path can still be told apart by name.
std::string TunnelProfile::observerKey() const {
  std::string trimmedPath = text::trim(_f->path);
  if (trimmedPath.empty()) return nameKey();
  return text::toLower(trimmedPath);
}

}  // namespace harbright
