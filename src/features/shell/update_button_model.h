#pragma once

// What the top bar's update button shows for an update status, without GTK,
// so every phase is checked as a table.  No button at all in the phases
// disabled, idle, checking, upToDate and error.

#include <optional>
#include <string>

#include "models/update_status.h"

namespace harbright {

struct UpdateButtonModel {
  enum class Action { none, download, apply };

  std::string label;
  std::string icon;       // a glyph name; empty while a progress indicator stands in its place
  bool progress = false;  // a small progress indicator instead of the glyph
  Action action = Action::none;
  bool enabled = false;
  std::string tooltip;
  // Wide: a filled button with glyph and label; narrow: a filled icon
  // button whose tooltip carries the label.
  bool wide = true;

  bool operator==(const UpdateButtonModel&) const = default;
};

// blocked: the controller's updateApplyBlocked; wide: the window is at least
// 860 px wide.
std::optional<UpdateButtonModel> updateButtonModel(const UpdateStatus& status, bool blocked, bool wide);

}  // namespace harbright
