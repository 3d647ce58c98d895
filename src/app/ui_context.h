#pragma once

// What every view is handed: the controller it reads and calls, the theme,
// the window's dialog host and snack bar, and the clock for its timers.  The
// root view owns all of them and outlives every view it holds.
//
// Texts: views look them up with l10n() while they build, and re-text in
// place when AppLocalizations::languageChanges() delivers; they are never
// rebuilt for a language change.

#include "app/app_localizations.h"
#include "app/dialog_host.h"
#include "app/snack_bar.h"
#include "app/theme.h"
#include "controllers/app_controller_view.h"
#include "core/async/clock.h"

namespace harbright {

struct UiContext {
  AppControllerView& controller;
  ThemeState& theme;
  DialogHost& dialogs;
  SnackBar& snackBar;
  Clock& clock;

  // The localizations installed for the current interface language.
  AppLocalizations localizations() const { return AppLocalizations::of(); }
};

}  // namespace harbright
