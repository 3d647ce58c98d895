#pragma once

// The desktop's light or dark setting, for the theme mode "system".  The
// desktop portal's org.freedesktop.portal.Settings "color-scheme" is read
// asynchronously with a time limit and followed through SettingChanged; when
// the portal is absent, silent or says "no preference", a GTK theme name
// ending in "-dark" or ":dark" means dark, anything else light.  The
// prefer-dark setting is never read: we write it ourselves.

#include <giomm.h>

#include <functional>
#include <optional>
#include <string>

#include "controllers/change_notifier.h"

namespace harbright {

enum class Brightness { light, dark };

// "-dark" or ":dark" at the end of a GTK theme name (case ignored).
Brightness brightnessOfThemeName(const std::string& themeName);
// The portal's color-scheme: 1 dark, 2 light, anything else no preference.
std::optional<Brightness> brightnessOfColorScheme(guint32 value);

class SystemBrightness {
 public:
  static constexpr int kPortalTimeoutMs = 1500;

  // Reads the theme name from the default GtkSettings unless given.
  explicit SystemBrightness(std::function<std::string()> themeName = nullptr,
                            Glib::RefPtr<Gio::DBus::Connection> bus = {});
  ~SystemBrightness();
  SystemBrightness(const SystemBrightness&) = delete;
  SystemBrightness& operator=(const SystemBrightness&) = delete;

  // Light until something better is known.
  Brightness current() const;
  // Whether the portal's first answer (or its failure) has come.
  bool settled() const { return _settled; }
  std::optional<Brightness> portalBrightness() const { return _portal; }

  [[nodiscard]] Subscription onChanged(std::function<void()> listener) {
    return _changed.addListener(std::move(listener));
  }

 private:
  void start();
  void takeColorScheme(const Glib::VariantBase& value);
  void update();

  std::function<std::string()> _themeName;
  Glib::RefPtr<Gio::DBus::Connection> _bus;
  Glib::RefPtr<Gio::Cancellable> _cancellable;
  guint _signalId = 0;
  sigc::connection _themeNameWatch;
  std::optional<Brightness> _portal;
  Brightness _current = Brightness::light;
  bool _settled = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  ChangeNotifier _changed;
};

}  // namespace harbright
