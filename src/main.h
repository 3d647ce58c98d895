#pragma once

// The core's entry point.  The launcher's view runs it on the main loop once
// the plug-ins are registered.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "host/plugin_registry.h"

namespace harbright {

struct HostContext {
  host::PluginRegistry* plugins = nullptr;  // valid while the view lives
  std::shared_ptr<GtkWidget*> viewRef;      // the view, null once it is gone

  GtkWidget* view() const { return viewRef ? *viewRef : nullptr; }
  // Tells the launcher the root view is built and the window prepared; it
  // then shows the window unless keepHidden.
  void raiseFirstFrame(bool keepHidden) const;
};

// Whether any argument, lower-cased and compared whole, is "--background".
bool startsHidden(const std::vector<std::string>& args);

// Completes once the start-up has run (at once after a second start, which
// closes its never-shown window and so ends the application).
Task<void> harbrightMain(HostContext host, std::vector<std::string> args);

}  // namespace harbright
