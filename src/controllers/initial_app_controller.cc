/*
 * Stores the interface mode, theme and language in members; the latter two then notify listeners,
 * who already read the new value because the assignment comes first.
 */
#include "controllers/initial_app_controller.h"

namespace harbright {

InitialAppController::InitialAppController() = default;

void InitialAppController::setUiMode(bool windowShown, bool activityPageShown, bool profilesPageShown) {
  // No listener is told of these.
  _windowVisible = windowShown;
  _activityPage = activityPageShown;
  _profilesPage = profilesPageShown;
}

Task<void> InitialAppController::setThemePreference(ThemePreference preference) {
  _theme = preference;
  _notifier.notifyListeners();
  return completedTask();
}

Task<void> InitialAppController::setLanguage(AppLanguage language) {
  _language = language;
  _notifier.notifyListeners();
  return completedTask();
}

}  // namespace harbright
