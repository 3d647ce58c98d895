#pragma once

// What the environment page shows for the controller's state, without GTK,
// so each case is checked as a table.

#include <optional>
#include <string>

#include "models/environment_status.h"
#include "models/update_status.h"

namespace harbright {

enum class SetupTool { uv, serena, tunnelClient };

struct ToolCardModel {
  struct Action {
    std::string label;
    std::string icon;  // a glyph name
    bool enabled = false;
    bool operator==(const Action&) const = default;
  };

  std::string name;  // "uv", "Serena Agent" or "tunnel-client"
  std::string icon;
  std::string badgeLabel;
  std::string badgeIcon;
  bool badgeHighlighted = false;
  std::string version;
  std::string latest;  // empty: no line
  std::string location;
  std::optional<Action> primary;    // install or update
  std::optional<Action> uninstall;  // only while installed
  std::string linkLabel;            // always enabled; opens outside the window
  bool operator==(const ToolCardModel&) const = default;
};

// The tool's name as the cards and the uninstall reports spell it.
const char* setupToolName(SetupTool tool);

// status: absent while the controller has no environment status.
ToolCardModel toolCardModel(SetupTool tool, const std::optional<ToolStatus>& status, bool busy);

struct UpdatePanelModel {
  std::string labelKey;  // the phase's localized text key
  std::string icon;
  bool highlighted = false;
  std::string message;
  std::string feedLine;  // the feed URL with any user-info masked
  bool progress = false;
  std::string blockedLine;  // empty: no line
  bool checkNowEnabled = false;
  bool downloadShown = false, downloadEnabled = false;
  bool restartShown = false, restartEnabled = false;
  std::optional<std::string> restartTooltip;
  std::string policy;
  bool operator==(const UpdatePanelModel&) const = default;
};

UpdatePanelModel updatePanelModel(const UpdateStatus& status, bool busy, bool blocked, const std::string& appVersion);

// An address for showing: the user-info before "@" in its authority, which
// may hold a token, becomes "••••".
std::string maskedFeedUrl(const std::string& url);

// A tool's version text for its card: cut at the first " (git sha:" and
// trimmed.
std::string shortToolVersion(const std::string& version);

}  // namespace harbright
