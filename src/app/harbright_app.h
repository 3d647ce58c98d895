#pragma once

// The root of the window's views.  It follows the controller's theme
// preference and interface language (and nothing else): a notification that
// changes either installs the theme and the localizations again; the shell in
// its slot is kept, so the open page survives.  Dialogs and the snack bar are
// layers above the shell.

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "app/theme.h"
#include "app/ui_context.h"
#include "controllers/app_controller_view.h"
#include "core/async/clock.h"

namespace harbright {

class HarbrightApp : public Gtk::Overlay {
 public:
  static constexpr const char* kTitle = "Harbright";

  // Builds the view that fills the shell's slot (a managed widget).
  using ShellFactory = std::function<Gtk::Widget*(UiContext&)>;

  struct Options {
    Clock* clock = nullptr;                        // the system clock when null
    std::unique_ptr<SystemBrightness> brightness;  // none: the desktop counts as light
    ShellFactory shell;                            // none: the slot stays empty
  };

  HarbrightApp(AppControllerView& controller, Options options);
  ~HarbrightApp() override;

  AppControllerView& controller() { return *_controller; }
  UiContext& context() { return *_context; }
  ThemeState& theme() { return *_theme; }
  DialogHost& dialogs() { return *_dialogs; }
  SnackBar& snackBar() { return *_snackBar; }
  Gtk::Widget* shell() { return _shell; }

  ThemePreference themePreference() const { return _themePreference; }
  AppLanguage language() const { return _language; }
  // How often the theme and localizations were installed again.
  int rebuildCount() const { return _rebuilds; }

  // Another controller instance: its values are copied, it is followed
  // instead and the shell is built again for it; the same one changes
  // nothing.
  void setController(AppControllerView& controller);

 protected:
  bool on_focus(Gtk::DirectionType direction) override;

 private:
  void subscribe();
  void buildShell();
  void destroyShell();
  void handleControllerChanged();
  void rebuild();
  void attachToToplevel();
  void paintWindowBackground();

  AppControllerView* _controller;
  Clock* _clock;
  std::unique_ptr<ThemeState> _theme;
  std::unique_ptr<DialogHost> _dialogs;
  std::unique_ptr<SnackBar> _snackBar;
  std::unique_ptr<UiContext> _context;
  ShellFactory _shellFactory;
  Gtk::Widget* _shell = nullptr;
  // Cleared by GObject when GTK destroys the shell on its own (with the window).
  GtkWidget* _shellWidget = nullptr;
  Subscription _subscription;
  ThemePreference _themePreference;
  AppLanguage _language;
  int _rebuilds = 0;
  bool _mounted = true;
  sigc::connection _toplevelKeys;
  sigc::connection _toplevelRealize;
  Subscription _themeChanges;
  Gtk::Window* _toplevel = nullptr;
};

}  // namespace harbright
