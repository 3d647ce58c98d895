#pragma once

#include <optional>
#include <string>

#include "host/host_result.h"
#include "host/plugin_registry.h"

namespace harbright::host {

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowColor {
  double red = 0, green = 0, blue = 0, alpha = 0;
};

// What to set before the first show; unset fields stay as they are.
struct WindowOptions {
  std::optional<WindowSize> size;
  std::optional<WindowSize> minimumSize;
  // Centre within the work area of the monitor under the pointer, else of
  // the primary monitor.
  bool center = false;
  std::optional<WindowColor> backgroundColor;
  std::optional<bool> skipTaskbar;
  std::optional<std::string> title;
};

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowClose() {}
  virtual void onWindowFocus() {}
  virtual void onWindowMinimize() {}
  virtual void onWindowRestore() {}
};

// The main window.
class WindowControl : public Plugin {
 public:
  virtual void ensureInitialized(Reply<void> reply) = 0;
  // Brings the window out of full-screen, maximised or minimised state, then
  // applies the options.  The reply means the window is ready to show.
  virtual void prepare(WindowOptions options, Reply<void> reply) = 0;
  virtual void show(Reply<void> reply) = 0;
  virtual void hide(Reply<void> reply) = 0;
  virtual void focus(Reply<void> reply) = 0;
  virtual void restore(Reply<void> reply) = 0;
  // Iconifies the window; it keeps its task-bar entry.
  virtual void minimize(Reply<void> reply) = 0;
  virtual void isMinimized(Reply<bool> reply) = 0;
  // With prevent on, a close request only raises onWindowClose.
  virtual void setPreventClose(bool prevent, Reply<void> reply) = 0;
  // Closes the window, which ends the application when it is the last one.
  virtual void close(Reply<void> reply) = 0;
  // Listeners are called in a later loop turn; a removed one no longer.
  virtual void addListener(WindowListener* listener) = 0;
  virtual void removeListener(WindowListener* listener) = 0;
};

}  // namespace harbright::host
