/*
 * Pairs plug-in names with their registration functions in a fixed table and walks it in table
 * order. For an entry the registry hands out a registrar under that name, and the function uses it
 * to add its plug-in object.
 */
#include "generated_plugin_registrant.h"

#include "directory_chooser_plugin.h"
#include "link_opener_plugin.h"
#include "notifications_plugin.h"
#include "screen_info_plugin.h"
#include "secret_storage_plugin.h"
#include "tray_plugin.h"
#include "window_control_plugin.h"

void harbright_register_plugins(harbright::host::PluginRegistry* registry) {
  using Register = void (*)(harbright::host::PluginRegistrar*);
  struct Entry {
    const char* name;
    Register registerWith;
  };
  static const Entry kPlugins[] = {
      {harbright::host::kDirectoryChooserPlugin, harbright_directory_chooser_plugin_register_with_registrar},
      {harbright::host::kSecretStoragePlugin, harbright_secret_storage_plugin_register_with_registrar},
      {harbright::host::kNotificationsPlugin, harbright_notifications_plugin_register_with_registrar},
      {harbright::host::kScreenInfoPlugin, harbright_screen_info_plugin_register_with_registrar},
      {harbright::host::kTrayPlugin, harbright_tray_plugin_register_with_registrar},
      {harbright::host::kLinkOpenerPlugin, harbright_link_opener_plugin_register_with_registrar},
      {harbright::host::kWindowControlPlugin, harbright_window_control_plugin_register_with_registrar},
  };
  for (const Entry& plugin : kPlugins) {
    // The function gets a borrowed pointer, and this handle ends with the pass. A plug-in that
    // needs the view later must take it from the registrar during the call, as the folder chooser
    // and the window control do.
    auto registrar = registry->registrarForPlugin(plugin.name);
    plugin.registerWith(registrar.get());
  }  // each registrar is released after its plug-in registered
}
