#pragma once

// The registry of native plug-ins.  The launcher registers each plug-in under
// its name; the core looks the plug-ins up by name and talks to them only
// through the interfaces in this folder.

#include <map>
#include <memory>
#include <string>
#include <utility>

typedef struct _GtkWidget GtkWidget;

namespace harbright::host {

inline constexpr const char kDirectoryChooserPlugin[] = "DirectoryChooserPlugin";
inline constexpr const char kSecretStoragePlugin[] = "SecretStoragePlugin";
inline constexpr const char kNotificationsPlugin[] = "NotificationsPlugin";
inline constexpr const char kScreenInfoPlugin[] = "ScreenInfoPlugin";
inline constexpr const char kTrayPlugin[] = "TrayPlugin";
inline constexpr const char kLinkOpenerPlugin[] = "LinkOpenerPlugin";
inline constexpr const char kWindowControlPlugin[] = "WindowControlPlugin";

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistry;

// Handed to one plug-in's registration function; released right after.
class PluginRegistrar {
 public:
  PluginRegistrar(PluginRegistry& registry, std::string name, GtkWidget* view)
      : _registry(registry), _name(std::move(name)), _view(view) {}

  // The view the core draws into; its top-level is the main window.
  GtkWidget* view() const { return _view; }
  const std::string& name() const { return _name; }
  inline void addPlugin(std::shared_ptr<Plugin> plugin);

 private:
  PluginRegistry& _registry;
  std::string _name;
  GtkWidget* _view;
};

class PluginRegistry {
 public:
  explicit PluginRegistry(GtkWidget* view = nullptr) : _view(view) {}
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  std::unique_ptr<PluginRegistrar> registrarForPlugin(const std::string& name) {
    return std::make_unique<PluginRegistrar>(*this, name, _view);
  }

  void add(const std::string& name, std::shared_ptr<Plugin> plugin) { _plugins[name] = std::move(plugin); }

  // The plug-in registered under name, or null when there is none of that kind.
  template <typename T>
  std::shared_ptr<T> get(const std::string& name) const {
    auto it = _plugins.find(name);
    if (it == _plugins.end()) return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
  }

  // Drops every plug-in (before the view they point at goes away).
  void clear() { _plugins.clear(); }

 private:
  GtkWidget* _view;
  std::map<std::string, std::shared_ptr<Plugin>> _plugins;
};

void PluginRegistrar::addPlugin(std::shared_ptr<Plugin> plugin) { _registry.add(_name, std::move(plugin)); }

}  // namespace harbright::host
