#pragma once

// Helpers for the UI suites (label ui, run under scripts/test-session):
// an offscreen window of an exact size for pixel and layout tests, pixel
// reads, widget counts and PNG screenshots written to <build>/screenshots.
// Animations are off unless a test turns them on.

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/logged_warnings.h"

namespace harbright::test {

// Initialises GTK once for the process and turns animations off.
void initUi();
void setAnimations(bool enabled);

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
  bool near(const Rgb& other, int tolerance = 2) const;
};
std::string toString(const Rgb& color);
Rgb rgbOf(std::uint32_t value);

// A widget in an offscreen window of exactly width x height.
class OffscreenStage {
 public:
  OffscreenStage(Gtk::Widget& child, int width, int height);
  ~OffscreenStage();
  // Draws a fresh frame (pumps the loop until it is laid out and drawn).
  Glib::RefPtr<Gdk::Pixbuf> capture();
  // The colour at a point of the window.
  Rgb pixel(int x, int y);
  // The colour at a point inside a widget (its own coordinates).
  Rgb pixelIn(Gtk::Widget& widget, int x, int y);
  Gtk::OffscreenWindow& window() { return _window; }

 private:
  Gtk::OffscreenWindow _window;
  Glib::RefPtr<Gdk::Pixbuf> _last;
};

Rgb pixelOf(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, int x, int y);

// A point whose colour hangs on GTK's own theme, with the widget drawn there
// (its type, CSS name and classes).
struct ToolkitPixel {
  int x = 0, y = 0;
  Rgb overLight, overDark;
  std::string widget;
};
// The stage drawn over the toolkit's light theme and over its dark variant
// (gtk-application-prefer-dark-theme), compared pixel by pixel: a view that
// takes every colour from its own theme looks the same over both.  One
// point for each widget where they differ (and where a second light frame
// agrees with the first, so an animation still running is not counted); the
// setting is put back.
std::vector<ToolkitPixel> toolkitColouredPixels(OffscreenStage& stage);
// The same for any window, drawn afresh by `capture`.
std::vector<ToolkitPixel> toolkitColouredPixels(Gtk::Widget& window,
                                                const std::function<Glib::RefPtr<Gdk::Pixbuf>()>& capture);
// A fresh frame of a window on screen, read back from the display.
Glib::RefPtr<Gdk::Pixbuf> captureShown(Gtk::Widget& window);
std::string describe(const std::vector<ToolkitPixel>& pixels);

// Gives the widget the keyboard focus with its window's focus shown, as
// after a key press.
void focusVisibly(Gtk::Widget& widget);

// What is wrong with the keyboard focus shown on a widget ("" when
// nothing): focusVisibly(widget) between two captures of the stage must draw
// a ring in `ring`, 2 px wide and 2 px outside the widget, at 3:1 or more
// from what it covers, with the corners of the square around the widget
// left clear (the ring follows a rounded shape), and nothing inside the
// widget's rounded shape (its ends are half its height) or away from it.
std::string focusRingFaults(OffscreenStage& stage, Gtk::Widget& widget, const Rgb& ring);

// WCAG 2 contrast ratio of two colours, 1 to 21.
double contrastRatio(const Rgb& a, const Rgb& b);

// Every widget below (and including) root, internal children too.
int countWidgets(Gtk::Widget& root);
// Writes <build>/screenshots/<name>.png; gives the path.
std::string saveScreenshot(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, const std::string& name);
// Glyphs that no installed font could show in a label's text.
int unknownGlyphs(Gtk::Label& label);

// Pumps the default main context for a while, drawing frames.
void pump(int ms = 50);

// The text of the tooltip window on screen, if one is shown.
std::optional<std::string> shownTooltip();

// Points at the middle of `widget` of the mapped `window` through xdotool,
// raising the window in the same command (the suite's other windows may lie
// above it), and waits for a tooltip reading `text`.  A warp is a single
// motion event, which a loaded server may deliver before GTK has taken the
// crossing; a hand never stops after one, so the pointer moves on a pixel
// while it waits.
bool hoverUntilTooltip(Gtk::Window& window, Gtk::Widget& widget, const std::string& text);

}  // namespace harbright::test
