/*
 * Works out whether the desktop is dark or light from the portal's colour scheme and, failing
 * that, from the GTK theme name. The constructor takes a first value from the theme name, then
 * start() subscribes to portal changes and sends one asynchronous read. Portal values pass through
 * takeColorScheme(), which stores them and calls update(); that method compares the outcome with
 * the current one and notifies listeners if it differs.
 */
#include "app/system_brightness.h"

#include <gtkmm.h>

#include "core/text/text.h"

namespace harbright {

namespace {

constexpr const char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr const char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr const char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr const char kAppearance[] = "org.freedesktop.appearance";
constexpr const char kColorScheme[] = "color-scheme";

// Read answers v, older portals a v inside a v.
GVariant* unwrap(GVariant* value) {
  // Takes over the caller's reference and returns one the caller must release. A uint32 1 inside
  // two variants takes two turns, each freeing the outer layer after its content has been fetched.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  return value;
}

std::string defaultThemeName() {
  auto settings = Gtk::Settings::get_default();
  if (!settings) return {};
  return settings->property_gtk_theme_name().get_value();
}

}  // namespace

Brightness brightnessOfThemeName(const std::string& themeName) {
  std::string lower = text::toLower(themeName);
  auto endsWith = [&](std::string_view suffix) {
    // The length check keeps the subtraction from wrapping on short names. For "adwaita-dark", 12
    // characters, the comparison with "-dark" starts at 7.
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return endsWith("-dark") || endsWith(":dark") ? Brightness::dark : Brightness::light;
}

std::optional<Brightness> brightnessOfColorScheme(guint32 value) {
  if (value == 1) return Brightness::dark;
  if (value == 2) return Brightness::light;
  return std::nullopt;
}

SystemBrightness::SystemBrightness(std::function<std::string()> themeName, Glib::RefPtr<Gio::DBus::Connection> bus)
    : _themeName(themeName ? std::move(themeName) : defaultThemeName), _bus(std::move(bus)) {
  if (auto settings = Gtk::Settings::get_default()) {
    _themeNameWatch = settings->property_gtk_theme_name().signal_changed().connect([this] { update(); });
  }
  update();
  start();
}

SystemBrightness::~SystemBrightness() {
  *_alive = false;
  _themeNameWatch.disconnect();
  // Cancelling does not drop the callback: it still runs later with an error, and finds through
  // the shared flag that this object is gone.
  if (_cancellable) _cancellable->cancel();
  if (_signalId && _bus) g_dbus_connection_signal_unsubscribe(_bus->gobj(), _signalId);
}

Brightness SystemBrightness::current() const { return _current; }

void SystemBrightness::start() {
  if (!_bus) {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
      g_clear_error(&error);
      // With no session bus there is no answer to wait for, so the value from the theme name
      // stands.
      _settled = true;
      return;
    }
    _bus = Glib::wrap(session);
  }
  // Subscribed before the read is sent, so a change made while the read is under way is not
  // missed.
  _signalId = g_dbus_connection_signal_subscribe(
      _bus->gobj(), kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* self = static_cast<SystemBrightness*>(data);
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        // The two strings point into the parameters and are not freed. The value is a new
        // reference: the matching branch hands it on through unwrap(), the other releases it.
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
          self->takeColorScheme(Glib::VariantBase(unwrap(value), false));
        } else if (value) {
          g_variant_unref(value);
        }
      },
      this, nullptr);

  _cancellable = Gio::Cancellable::create();
  struct Pending {
    std::shared_ptr<bool> alive;
    SystemBrightness* self;
  };
  g_dbus_connection_call(
      _bus->gobj(), kPortalName, kPortalPath, kSettingsInterface, "Read",
      g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kPortalTimeoutMs, _cancellable->gobj(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_clear_error(&error);
        // Checked before anything is read through the raw pointer, which may no longer be valid; a
        // reply that did arrive still has to be released.
        if (!*pending->alive) {
          if (reply) g_variant_unref(reply);
          return;
        }
        SystemBrightness* self = pending->self;
        if (!reply) {
          // No portal, or no answer in time: the theme name decides.
          self->_settled = true;
          self->update();
          return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        self->takeColorScheme(Glib::VariantBase(unwrap(value), false));
      },
      new Pending{_alive, this});
}

void SystemBrightness::takeColorScheme(const Glib::VariantBase& value) {
  std::optional<Brightness> portal;
  // A null value or one of another type counts as no preference.
  if (value.gobj() && g_variant_is_of_type(const_cast<GVariant*>(value.gobj()), G_VARIANT_TYPE_UINT32)) {
    portal = brightnessOfColorScheme(g_variant_get_uint32(const_cast<GVariant*>(value.gobj())));
  }
  // Overwritten even with nothing, so a desktop that goes back to "no preference" is judged by its
  // theme name again.
  _portal = portal;
  _settled = true;
  update();
}

void SystemBrightness::update() {
  Brightness next = _portal ? *_portal : brightnessOfThemeName(_themeName());
  if (next == _current) return;
  _current = next;
  _changed.notifyListeners();
}

}  // namespace harbright
