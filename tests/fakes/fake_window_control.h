/*
 * Each request updates the public state fields at once, unless its name is in failing, and then
 * goes through answer(), which logs it and sends or holds the reply. State therefore runs ahead of
 * replies: a held show() already has visible set. The request and raise methods play the user's
 * side, changing state and notifying the registered listeners without logging anything.
 */
#pragma once

// The main window in memory, for what the real window plug-in cannot be made
// to do: fail or hold a chosen call, and raise its events on demand.

#include <string>

#include "fakes/fake_plugin_calls.h"
#include "host/listener_list.h"
#include "host/window_control.h"

namespace harbright::test {

class FakeWindowControl : public host::WindowControl, public FakePluginCalls {
 public:
  // Pass the log of another fake to see the order of calls across both; the default gives this
  // window a log of its own.
  explicit FakeWindowControl(PluginCallLog log = newPluginCallLog()) : FakePluginCalls("window", std::move(log)) {}

  bool visible = false;
  bool minimized = false;
  bool preventClose = false;
  bool closed = false;
  // Additions minus removals, so a test can check that it is back to 0 after teardown.
  int listeners = 0;
  host::WindowOptions prepared;

  void ensureInitialized(host::Reply<void> reply) override { answer("ensureInitialized", "ensureInitialized", reply); }
  void prepare(host::WindowOptions options, host::Reply<void> reply) override {
    if (!failing.count("prepare")) prepared = options;
    answer("prepare", "prepare", reply);
  }
  void show(host::Reply<void> reply) override {
    if (!failing.count("show")) visible = true;
    answer("show", "show", reply);
  }
  void hide(host::Reply<void> reply) override {
    if (!failing.count("hide")) visible = false;
    answer("hide", "hide", reply);
  }
  void focus(host::Reply<void> reply) override { answer("focus", "focus", reply); }
  void restore(host::Reply<void> reply) override {
    if (!failing.count("restore")) minimized = false;
    answer("restore", "restore", reply);
  }
  void minimize(host::Reply<void> reply) override {
    if (!failing.count("minimize")) minimized = true;
    answer("minimize", "minimize", reply);
  }
  void isMinimized(host::Reply<bool> reply) override {
    // The answer is fixed when asked: if this reply is held and raiseMinimize() runs before
    // release(), it still says false.
    answer<bool>("isMinimized", "isMinimized", reply, host::HostResult<bool>::success(minimized));
  }
  void setPreventClose(bool prevent, host::Reply<void> reply) override {
    if (!failing.count("setPreventClose")) preventClose = prevent;
    // Only the log entry carries the argument, as in setPreventClose(true); failing, holding and
    // release() go by the bare name.
    answer("setPreventClose", std::string("setPreventClose(") + (prevent ? "true" : "false") + ")", reply);
  }
  void close(host::Reply<void> reply) override {
    // Closes even while preventClose is set; only requestClose() heeds that flag.
    if (!failing.count("close")) closed = true;
    answer("close", "close", reply);
  }
  void addListener(host::WindowListener* listener) override {
    record("addListener");
    ++listeners;
    _listeners.add(listener);
  }
  void removeListener(host::WindowListener* listener) override {
    record("removeListener");
    --listeners;
    _listeners.remove(listener);
  }

  // The user closes the window: an event while close is intercepted.
  void requestClose() {
    // Without interception the window just closes and listeners hear nothing. With it, closed
    // stays false until the code under test calls close().
    if (!preventClose) {
      closed = true;
      return;
    }
    _listeners.notify([](host::WindowListener& l) { l.onWindowClose(); });
  }
  void raiseFocus() {
    _listeners.notify([](host::WindowListener& l) { l.onWindowFocus(); });
  }
  void raiseMinimize() {
    // Set before notifying, so a listener that asks isMinimized() gets the new state.
    minimized = true;
    _listeners.notify([](host::WindowListener& l) { l.onWindowMinimize(); });
  }
  void raiseRestore() {
    minimized = false;
    _listeners.notify([](host::WindowListener& l) { l.onWindowRestore(); });
  }

 private:
  host::ListenerList<host::WindowListener> _listeners;
};

}  // namespace harbright::test
