/*
 * Turns an update status into the button's content in one pass, with no state between calls. The
 * phase picks label, icon and action, or ends the call with no button; the tooltip is chosen last,
 * from what the switch has set.
 */
#include "features/shell/update_button_model.h"

#include "core/text/text.h"

namespace harbright {

std::optional<UpdateButtonModel> updateButtonModel(const UpdateStatus& status, bool blocked, bool wide) {
  // A missing or blank version counts as none: " 1.4 " gives "Update 1.4", while "  " gives plain
  // "Update".
  const std::string version = text::trim(status.version().value_or(""));
  UpdateButtonModel model;
  model.wide = wide;
  bool blockedApply = false;
  switch (status.phase()) {
    case UpdatePhase::available:
      model.label = version.empty() ? "Update" : "Update " + version;
      model.icon = "new-releases";
      model.action = UpdateButtonModel::Action::download;
      model.enabled = true;
      break;
    case UpdatePhase::downloading:
      model.label = "Downloading update…";
      model.progress = true;
      break;
    case UpdatePhase::ready:
      model.label = version.empty() ? "Install update" : "Install " + version;
      model.icon = "system-update";
      model.action = UpdateButtonModel::Action::apply;
      model.enabled = !blocked;
      // Kept apart from enabled, which is also false while downloading or applying, where the
      // blocked text would be wrong.
      blockedApply = blocked;
      break;
    case UpdatePhase::applying:
      model.label = "Updating…";
      model.icon = "restart";
      break;
    case UpdatePhase::disabled:
    case UpdatePhase::idle:
    case UpdatePhase::checking:
    case UpdatePhase::upToDate:
    case UpdatePhase::error:
      return std::nullopt;
  }
  if (blockedApply) {
    model.tooltip = kUpdateApplyBlockedText;
  } else {
    model.tooltip = wide ? status.message() : model.label;
  }
  return model;
}

}  // namespace harbright
