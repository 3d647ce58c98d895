/*
 * Puts an icon and a menu in the desktop's tray and tells listeners about clicks and about the
 * tray coming or going. The first setIcon or setMenu creates the indicator, destroy drops it, and
 * a later set creates a new one. Menu widgets carry just an id, which onActivate looks up in the
 * list from the latest setMenu. Separately, a watch on a bus name runs for the plug-in's whole
 * life and decides what isAvailable answers.
 */
#include "tray_plugin.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <optional>
#include <vector>

#include "host/later.h"
#include "host/listener_list.h"
#include "host/tray.h"

namespace {

using harbright::host::HostResult;
using harbright::host::ListenerList;
using harbright::host::replyLater;
using harbright::host::Reply;
using harbright::host::TrayListener;
using harbright::host::TrayMenuItem;
using harbright::host::TrayMenuItemType;

constexpr const char kWatcherName[] = "org.kde.StatusNotifierWatcher";

class TrayPlugin final : public harbright::host::Tray {
 public:
  TrayPlugin() {
    // The tray host's watcher owns this name; the icon shows only while it is
    // there.  The watch answers once at the start and at every change.
    _watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &TrayPlugin::onAppeared,
                              &TrayPlugin::onVanished, this, nullptr);
  }

  ~TrayPlugin() override {
    // The watch carries this object as its user data, so it ends before anything is torn down.
    g_bus_unwatch_name(_watch);
    drop();
  }

  void setIcon(const std::string& iconPath, Reply<void> reply) override {
    ensureIndicator();
    app_indicator_set_icon_full(_indicator, iconPath.c_str(), "Harbright");
    // A new indicator is passive, that is hidden. setMenu alone does not change that, so the icon
    // shows only after setIcon.
    app_indicator_set_status(_indicator, APP_INDICATOR_STATUS_ACTIVE);
    replyLater(std::move(reply), HostResult<void>::success());
  }

  void setMenu(std::vector<TrayMenuItem> items, Reply<void> reply) override {
    ensureIndicator();
    GtkWidget* menu = gtk_menu_new();
    _items = std::make_shared<std::vector<TrayMenuItem>>();
    for (auto& item : items) {
      // Ids go on counting from menu to menu: two menus of three items get 1 to 3 and 4 to 6. A
      // late click in the old menu then finds no item instead of a wrong one.
      item.id = ++_nextId;
      GtkWidget* widget = nullptr;
      if (item.type == TrayMenuItemType::separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(widget, !item.disabled);
        // The number is stored in the pointer itself, so there is nothing to free.
        g_object_set_data(G_OBJECT(widget), "harbright-item-id", GINT_TO_POINTER(item.id));
        g_signal_connect(widget, "activate", G_CALLBACK(onActivate), this);
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      // Copied after the id was set, since listeners receive this copy. Separators are listed too
      // but have no handler.
      _items->push_back(item);
    }
    app_indicator_set_menu(_indicator, GTK_MENU(menu));  // the indicator takes the floating menu
    replyLater(std::move(reply), HostResult<void>::success());
  }

  void destroy(Reply<void> reply) override {
    drop();
    replyLater(std::move(reply), HostResult<void>::success());
  }

  void isAvailable(Reply<bool> reply) override {
    if (!_available.has_value()) {
      _pendingAvailability.push_back(std::move(reply));  // answered once the watch has
      return;
    }
    replyLater(std::move(reply), HostResult<bool>::success(*_available));
  }

  void addListener(TrayListener* listener) override { _listeners.add(listener); }
  void removeListener(TrayListener* listener) override { _listeners.remove(listener); }

 private:
  void ensureIndicator() {
    if (_indicator) return;
    _indicator = app_indicator_new("harbright", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(_indicator, "Harbright");
  }

  void drop() {
    // Makes destroy succeed when there is no icon, and lets the destructor follow an earlier
    // destroy.
    if (!_indicator) return;
    // Hidden first, so the icon goes even if something else still holds a reference to the
    // indicator.
    app_indicator_set_status(_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(_indicator);
    _indicator = nullptr;
    _items.reset();
  }

  static void onAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<TrayPlugin*>(data)->setAvailable(true);
  }
  static void onVanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<TrayPlugin*>(data)->setAvailable(false);
  }

  // The first answer only settles the waiting isAvailable calls. Listeners hear of changes from a
  // known state: unknown to true is silent, true to false is reported.
  void setAvailable(bool available) {
    bool changed = _available.has_value() && *_available != available;
    _available = available;
    // Taken out of the member before it is walked, so a question that arrives meanwhile cannot
    // alter the list under the loop.
    auto pending = std::move(_pendingAvailability);
    _pendingAvailability.clear();
    for (auto& reply : pending) replyLater(std::move(reply), HostResult<bool>::success(available));
    if (changed) {
      _listeners.notify([available](TrayListener& listener) { listener.onTrayAvailabilityChanged(available); });
    }
  }

  static void onActivate(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<TrayPlugin*>(data);
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "harbright-item-id"));
    if (!self->_items) return;
    for (const auto& item : *self->_items) {
      if (item.id == id) {
        // A listener may call setMenu or destroy, which can free the list being walked. The lambda
        // therefore has its own copy of the item, and the loop ends right after.
        self->_listeners.notify([item](TrayListener& listener) { listener.onTrayMenuItemClick(item); });
        return;
      }
    }
  }

  AppIndicator* _indicator = nullptr;
  std::shared_ptr<std::vector<TrayMenuItem>> _items;
  int _nextId = 0;
  ListenerList<TrayListener> _listeners;
  guint _watch = 0;
  std::optional<bool> _available;  // unknown until the watch first answers
  std::vector<Reply<bool>> _pendingAvailability;
};

}  // namespace

void harbright_tray_plugin_register_with_registrar(harbright::host::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_shared<TrayPlugin>());
}
