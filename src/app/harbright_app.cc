#include "app/harbright_app.h"

#include <utility>

#include "app/glyphs.h"
#include "app/guarded_slot.h"

namespace harbright {

namespace {

AppLocalizations localizationsFor(AppLanguage language) {
  return AppLocalizations::Delegate::instance().load(AppLanguageInfo::code(language));
}

}  // namespace

HarbrightApp::HarbrightApp(AppControllerView& controller, Options options)
    : _controller(&controller),
      _clock(options.clock ? options.clock : &systemClock()),
      _themePreference(controller.themePreference()),
      _language(controller.language()) {
  set_name("hb-root");
  registerGlyphs();
  _theme = std::make_unique<ThemeState>(std::move(options.brightness));
  _dialogs = std::make_unique<DialogHost>(*this);
  _snackBar = std::make_unique<SnackBar>(*this, *_clock);
  _context = std::make_unique<UiContext>(UiContext{*_controller, *_theme, *_dialogs, *_snackBar, *_clock});

  // Theme and texts are in place before the shell builds.
  _theme->setPreference(_themePreference);
  AppLocalizations::install(localizationsFor(_language));

  _shellFactory = std::move(options.shell);
  buildShell();
  subscribe();
  signal_hierarchy_changed().connect([this](Gtk::Widget*) { attachToToplevel(); });
  _themeChanges = _theme->onChanged(guardedSlot([this] { paintWindowBackground(); }));
  show();
}

HarbrightApp::~HarbrightApp() {
  _mounted = false;
  _subscription.cancel();
  _themeChanges.cancel();
  _toplevelRealize.disconnect();
  // The shell reads the context as it goes (it reports the window hidden),
  // so it goes while the context is still there.
  destroyShell();
  _toplevelKeys.disconnect();
  // GTK has destroyed the layers by now.
  _dialogs->abandonAll();
}

void HarbrightApp::subscribe() {
  _subscription = _controller->addListener(guardedSlot([this] { handleControllerChanged(); }));
}

void HarbrightApp::setController(AppControllerView& controller) {
  if (&controller == _controller) return;
  _subscription.cancel();
  _controller = &controller;
  _themePreference = controller.themePreference();
  _language = controller.language();
  rebuild();
  // The views below hold the context of the old controller: they go with it,
  // and the shell is built again for the new one.
  _dialogs->closeAll();
  destroyShell();
  _context = std::make_unique<UiContext>(UiContext{*_controller, *_theme, *_dialogs, *_snackBar, *_clock});
  buildShell();
  subscribe();
}

void HarbrightApp::destroyShell() {
  Gtk::Widget* shell = std::exchange(_shell, nullptr);
  // A window destroyed around us has taken the shell with it already.
  if (!shell || !_shellWidget) return;
  remove();
  // Something may still hold a reference; the old views must go now.
  if (_shellWidget) {
    g_object_remove_weak_pointer(G_OBJECT(_shellWidget), reinterpret_cast<gpointer*>(&_shellWidget));
    _shellWidget = nullptr;
    delete shell;
  }
}

void HarbrightApp::buildShell() {
  if (!_shellFactory) return;
  _shell = _shellFactory(*_context);
  if (!_shell) return;
  _shellWidget = _shell->gobj();
  g_object_add_weak_pointer(G_OBJECT(_shellWidget), reinterpret_cast<gpointer*>(&_shellWidget));
  add(*_shell);
  _shell->show();
}

void HarbrightApp::handleControllerChanged() {
  if (!_mounted) return;
  ThemePreference theme = _controller->themePreference();
  AppLanguage language = _controller->language();
  if (theme == _themePreference && language == _language) return;
  _themePreference = theme;
  _language = language;
  rebuild();
}

void HarbrightApp::rebuild() {
  ++_rebuilds;
  _theme->setPreference(_themePreference);
  AppLocalizations::install(localizationsFor(_language));
}

void HarbrightApp::attachToToplevel() {
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (toplevel == _toplevel) return;
  _toplevelKeys.disconnect();
  _toplevelRealize.disconnect();
  _toplevel = toplevel;
  if (!_toplevel) return;
  _toplevel->set_title(kTitle);
  _toplevelRealize = _toplevel->signal_realize().connect(guardedSlot([this] { paintWindowBackground(); }), true);
  paintWindowBackground();
  // Before the window's own handling, so Escape reaches the dialogs whatever
  // has the focus.
  _toplevelKeys = _toplevel->signal_key_press_event().connect(
      guardedSlot(
          [this](GdkEventKey* event) {
            if (_dialogs->anyOpen() && (event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab)) {
              bool back = event->keyval == GDK_KEY_ISO_Left_Tab || (event->state & GDK_SHIFT_MASK);
              return _dialogs->moveFocus(back ? Gtk::DIR_TAB_BACKWARD : Gtk::DIR_TAB_FORWARD);
            }
            return _dialogs->handleKey(event);
          },
          false),
      false);
}

// The server fills a newly mapped or exposed window with its background
// before GTK draws a frame into it: the page colour, not black.
void HarbrightApp::paintWindowBackground() {
  if (!_toplevel) return;
  Glib::RefPtr<Gdk::Window> window = _toplevel->get_window();
  if (!window) return;
  Gdk::RGBA page = _theme->palette().page.rgba();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(window->gobj(), page.gobj());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool HarbrightApp::on_focus(Gtk::DirectionType direction) {
  if (_dialogs->anyOpen()) return _dialogs->moveFocus(direction);
  return Gtk::Overlay::on_focus(direction);
}

}  // namespace harbright
