#pragma once

// The window the dialog suites open dialogs in: the root view over a fake
// controller with two runtime API keys, in an offscreen window, on a virtual
// clock, in English.

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "support/dialog_content.h"
#include "support/loop.h"
#include "support/ui_harness.h"

namespace harbright::test {

class DialogStage {
 public:
  explicit DialogStage(int width = 1100, int height = 760) {
    initUi();
    setAnimations(false);
    AppLocalizations::install(std::nullopt);
    controller.creds = {
        RuntimeCredential("env", "OpenAI", "CONTROL_PLANE_API_KEY", "sk-a\u2022\u2022\u2022\u2022", true, true),
        RuntimeCredential("c-2", "OpenAI", "Work", "sk-b\u2022\u2022\u2022\u2022", false, true)};
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    root = std::make_unique<HarbrightApp>(controller, std::move(options));
    stage = std::make_unique<OffscreenStage>(*root, width, height);
  }
  ~DialogStage() {
    root->dialogs().closeAll();
    controller.failPending();  // what still waits finds its dialog closed
    stage.reset();
    root.reset();
  }

  UiContext& context() { return root->context(); }
  DialogHost& dialogs() { return root->dialogs(); }
  template <typename Content>
  Content* top() {
    return topDialogContent<Content>(root->dialogs());
  }
  // Whether a widget comes to lie wholly inside the window, drawn.  A loaded
  // machine may take more than one capture's frames to settle the layout of
  // a dialog opened just now.
  bool reachable(Gtk::Widget& widget) {
    return runUntil(
        [&] {
          stage->capture();
          int x = 0, y = 0;
          if (!widget.get_mapped() || !widget.translate_coordinates(*root, 0, 0, x, y)) return false;
          auto window = root->get_allocation();
          return x >= 0 && y >= 0 && x + widget.get_allocated_width() <= window.get_width() &&
                 y + widget.get_allocated_height() <= window.get_height() && widget.get_allocated_height() > 0;
        },
        5000);
  }

  FakeAppController controller;
  VirtualClock clock;
  std::unique_ptr<HarbrightApp> root;
  std::unique_ptr<OffscreenStage> stage;
};

}  // namespace harbright::test
