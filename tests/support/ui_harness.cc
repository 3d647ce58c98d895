/*
 * Drives GTK widgets for tests and measures what they draw. A capture forces a fresh frame through
 * drawFrame and returns a pixbuf; pixelOf reads colours from it, and the theme and focus checks
 * compare several captures of one window taken under different states. Those checks change shared
 * state, the default Gtk::Settings or the window's focus, so the order of captures matters. initUi
 * has to run before any widget is made. Tooltip checks work on real X11 windows instead, moving
 * the pointer with xdotool and polling the mapped toplevels.
 */
#include "support/ui_harness.h"

#include <gdk/gdkx.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "support/loop.h"

namespace harbright::test {
namespace {

// The suites that drive input through xdotool run on the session's input
// display, before anything opens one; xdotool inherits it.
[[maybe_unused]] const bool kOnInputDisplay = [] {
  const char* input = std::getenv("HARBRIGHT_INPUT_DISPLAY");
  // Both variables must be set, and the display name must not be empty, or DISPLAY stays as
  // inherited. The initialiser runs before main, hence before GTK reads DISPLAY.
  if (!std::getenv("HARBRIGHT_TEST_INPUT") || !input || !*input) return false;
  return setenv("DISPLAY", input, 1) == 0;
}();

// Draws a fresh frame of a window: at least one, as a loaded machine may
// not draw one in 30 ms, and a frame's layout comes before its drawing.
void drawFrame(Gtk::Widget& window) {
  bool drawn = false;
  auto watch = window.signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        // False lets the widget's own drawing go on; true would stop the signal here and leave the
        // frame empty.
        return false;
      },
      false);
  window.queue_draw();
  pump(30);
  // An unmapped window draws nothing, so waiting for it would just use up the 5 seconds.
  if (window.get_mapped()) runUntil([&] { return drawn; }, 5000);
  watch.disconnect();
}

}  // namespace

void initUi() {
  static bool done = false;
  if (done) return;
  done = true;
  gtk_init(nullptr, nullptr);
  // gtk_init sets up the C library alone. The C++ wrappers need their own type tables before
  // setAnimations asks for a Gtk::Settings object.
  Gtk::Main::init_gtkmm_internals();
  setAnimations(false);
}

void setAnimations(bool enabled) {
  // There are no default settings without a default screen; the call then does nothing.
  if (auto settings = Gtk::Settings::get_default()) settings->property_gtk_enable_animations() = enabled;
}

bool Rgb::near(const Rgb& other, int tolerance) const {
  // Each channel is judged by itself and the limit is inclusive: with tolerance 2, a red of 100
  // accepts 98 to 102.
  return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance && std::abs(b - other.b) <= tolerance;
}

std::string toString(const Rgb& color) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", color.r, color.g, color.b);
  return buffer;
}

Rgb rgbOf(std::uint32_t value) {
  // 0xRRGGBB order: 0x3366CC gives 51, 102, 204. Bits above the low 24 are dropped.
  return Rgb{static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
             static_cast<int>(value & 0xFF)};
}

OffscreenStage::OffscreenStage(Gtk::Widget& child, int width, int height) {
  _window.set_size_request(width, height);
  _window.set_default_size(width, height);
  _window.add(child);
  _window.show_all();
  pump(60);
}

OffscreenStage::~OffscreenStage() {
  // The child belongs to the caller, so it is detached before the window member is destroyed and
  // can be staged again.
  _window.remove();
  _window.hide();
}

Glib::RefPtr<Gdk::Pixbuf> OffscreenStage::capture() {
  drawFrame(_window);
  _last = _window.get_pixbuf();
  return _last;
}

Glib::RefPtr<Gdk::Pixbuf> captureShown(Gtk::Widget& window) {
  drawFrame(window);
  pump(30);  // the frame reaches the server
  return Gdk::Pixbuf::create(window.get_window(), 0, 0, window.get_allocated_width(), window.get_allocated_height());
}

Rgb OffscreenStage::pixel(int x, int y) { return pixelOf(capture(), x, y); }

Rgb OffscreenStage::pixelIn(Gtk::Widget& widget, int x, int y) {
  int wx = 0, wy = 0;
  widget.translate_coordinates(_window, x, y, wx, wy);
  return pixel(wx, wy);
}

Rgb pixelOf(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, int x, int y) {
  // A missing image or a point outside it gives -1 in all channels, which equals no real colour
  // but does equal another point outside.
  if (!pixbuf || x < 0 || y < 0 || x >= pixbuf->get_width() || y >= pixbuf->get_height()) return Rgb{-1, -1, -1};
  // Rows may be padded, so the row step is the rowstride and not width times channels.
  const guint8* p = pixbuf->get_pixels() + y * pixbuf->get_rowstride() + x * pixbuf->get_n_channels();
  return Rgb{p[0], p[1], p[2]};
}

namespace {

// The deepest drawn widget under a point of the window.
GtkWidget* widgetAt(GtkWidget* widget, GtkWidget* window, int x, int y) {
  struct Search {
    GtkWidget* window;
    int x, y;
    GtkWidget* found = nullptr;
  } search{window, x, y};
  if (!GTK_IS_CONTAINER(widget)) return widget;
  // forall also visits internal children, which foreach would skip. The callback is a C function
  // pointer and cannot capture, so its state travels in Search.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* at = static_cast<Search*>(data);
        if (!gtk_widget_is_drawable(child)) return;
        int cx = 0, cy = 0;
        // The point stays in window coordinates through the whole descent and is translated afresh
        // for each child, so no offsets add up.
        if (!gtk_widget_translate_coordinates(at->window, child, at->x, at->y, &cx, &cy)) return;
        if (cx < 0 || cy < 0 || cx >= gtk_widget_get_allocated_width(child) ||
            cy >= gtk_widget_get_allocated_height(child))
          return;
        at->found = child;  // the last one drawn lies on top
      },
      &search);
  // Goes down one level per call and stops at a widget without children under the point.
  return search.found ? widgetAt(search.found, window, x, y) : widget;
}

std::string widgetName(GtkWidget* widget) {
  std::string name = G_OBJECT_TYPE_NAME(widget);
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  // The nodes nearest the widget say enough.
  char* path = gtk_widget_path_to_string(gtk_style_context_get_path(style));
  std::string nodes = path;
  g_free(path);
  std::size_t from = nodes.size();
  // Steps back over up to three blanks: in "a b c d e" it stops before "c", which leaves "c d e".
  // With fewer than three blanks rfind ends at npos and the whole path is kept.
  for (int kept = 0; kept < 3 && from != std::string::npos && from > 0; ++kept) from = nodes.rfind(' ', from - 1);
  name += " " + (from == std::string::npos ? nodes : nodes.substr(from + 1));
  return name;
}

}  // namespace

std::vector<ToolkitPixel> toolkitColouredPixels(OffscreenStage& stage) {
  return toolkitColouredPixels(stage.window(), [&] { return stage.capture(); });
}

std::vector<ToolkitPixel> toolkitColouredPixels(Gtk::Widget& shown,
                                                const std::function<Glib::RefPtr<Gdk::Pixbuf>()>& capture) {
  auto settings = Gtk::Settings::get_default();
  const bool was = settings->property_gtk_application_prefer_dark_theme().get_value();
  settings->property_gtk_application_prefer_dark_theme() = false;
  auto overLight = capture();
  settings->property_gtk_application_prefer_dark_theme() = true;
  auto overDark = capture();
  // Light once more: a pixel that moved between the two light frames is an
  // animation still running (a scrim fading in on a busy machine), not a
  // toolkit colour.
  settings->property_gtk_application_prefer_dark_theme() = false;
  auto overLightAgain = capture();
  settings->property_gtk_application_prefer_dark_theme() = was;
  // Redraws with the caller's setting, so the window is not left showing the light frame when the
  // setting was dark.
  capture();
  std::vector<ToolkitPixel> out;
  std::vector<std::string> seen;
  GtkWidget* window = GTK_WIDGET(shown.gobj());
  // Frames may differ in size if the theme changes the layout. Only the shared area is compared,
  // as a point outside one frame would read as -1 and count as a difference.
  const int width = std::min({overLight->get_width(), overDark->get_width(), overLightAgain->get_width()});
  const int height = std::min({overLight->get_height(), overDark->get_height(), overLightAgain->get_height()});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb a = pixelOf(overLight, x, y), b = pixelOf(overDark, x, y);
      if (a == b || !(pixelOf(overLightAgain, x, y) == a)) continue;
      std::string widget = widgetName(widgetAt(window, window, x, y));
      // Widgets are told apart by name alone, so two with the same type and the same last nodes
      // give one entry: the first point met going row by row.
      if (std::find(seen.begin(), seen.end(), widget) != seen.end()) continue;
      seen.push_back(widget);
      out.push_back({x, y, a, b, widget});
    }
  }
  return out;
}

std::string describe(const std::vector<ToolkitPixel>& pixels) {
  std::string out;
  for (const auto& p : pixels) {
    out += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") " + toString(p.overLight) + " / " +
           toString(p.overDark) + " in " + p.widget + "\n";
  }
  return out;
}

void focusVisibly(Gtk::Widget& widget) {
  auto* window = dynamic_cast<Gtk::Window*>(widget.get_toplevel());
  if (!window) return;
  widget.grab_focus();
  window->set_focus_visible(true);
  if (widget.has_focus()) return;
  // A window without the desktop's focus (an offscreen one) hands the
  // widget none: it gets the focus-in event its window would send.
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free drops a reference to the window, so the event must own one. The window has to
  // be realised by now, or there is no GdkWindow to take it from.
  event->focus_change.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
  event->focus_change.in = TRUE;
  gtk_widget_send_focus_change(widget.gobj(), event);
  gdk_event_free(event);
}

namespace {
int changedPixels(const Glib::RefPtr<Gdk::Pixbuf>& a, const Glib::RefPtr<Gdk::Pixbuf>& b, int x0, int y0, int x1,
                  int y1) {
  int changed = 0;
  // The rectangle excludes x1 and y1 and is clipped to image a, so callers may pass edges outside
  // it; an inverted rectangle counts 0.
  for (int y = std::max(0, y0); y < std::min(y1, a->get_height()); ++y) {
    for (int x = std::max(0, x0); x < std::min(x1, a->get_width()); ++x) {
      changed += pixelOf(a, x, y) == pixelOf(b, x, y) ? 0 : 1;
    }
  }
  return changed;
}
}  // namespace

std::string focusRingFaults(OffscreenStage& stage, Gtk::Widget& widget, const Rgb& ring) {
  auto before = stage.capture();
  focusVisibly(widget);
  auto after = stage.capture();
  if (!widget.has_visible_focus()) return "no visible focus";
  int x = 0, y = 0;
  if (!widget.translate_coordinates(stage.window(), 0, 0, x, y)) return "not in the window";
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  std::string faults;
  // The rounded ends take up to half the height on each side. For a 100 x 40 widget, columns 20 to
  // 79 are checked over the full height, and rows 17 to 22 over the full width. Pixels in both
  // areas count twice, which matters only for the number printed.
  const int cap = h / 2;
  if (int inside = changedPixels(before, after, x + cap, y, x + w - cap, y + h) +
                   changedPixels(before, after, x, y + h / 2 - 3, x + w, y + h / 2 + 3)) {
    faults += std::to_string(inside) + " pixels changed inside; ";
  }
  // A ring 2 px wide and 2 px away covers offsets 3 and 4 before the widget, and 2 and 3 past its
  // far edge. These are the outermost corners of that square, which a rounded ring leaves bare.
  for (auto [px, py] : {std::pair{x - 4, y - 4}, std::pair{x + w + 3, y - 4}, std::pair{x - 4, y + h + 3},
                        std::pair{x + w + 3, y + h + 3}}) {
    if (pixelOf(before, px, py) != pixelOf(after, px, py)) faults += "a square corner drawn; ";
  }
  const int width = after->get_width(), height = after->get_height();
  // Full-width strips above and below. The ring's outer rows are y - 4 and y + h + 3, so one more
  // row on each side is left out for soft edges.
  if (int beyond = changedPixels(before, after, 0, 0, width, y - 5) +
                   changedPixels(before, after, 0, y + h + 5, width, height)) {
    faults += std::to_string(beyond) + " pixels changed away from it; ";
  }
  // The middle of each side, on the ring's inner pixel, where a rounded ring runs straight.
  for (auto [px, py] : {std::pair{x + w / 2, y - 3}, std::pair{x + w / 2, y + h + 2}, std::pair{x - 3, y + h / 2},
                        std::pair{x + w + 2, y + h / 2}}) {
    Rgb drawn = pixelOf(after, px, py), covered = pixelOf(before, px, py);
    if (!drawn.near(ring, 3)) faults += "ring " + toString(drawn) + "; ";
    if (contrastRatio(drawn, covered) < 3.0) faults += toString(drawn) + " on " + toString(covered) + " under 3:1; ";
  }
  return faults;
}

double contrastRatio(const Rgb& a, const Rgb& b) {
  auto luminance = [](const Rgb& c) {
    auto channel = [](int v) {
      double s = v / 255.0;
      // Undoes the sRGB curve, which is linear near black. White against black gives 1.05 / 0.05 =
      // 21, and equal colours give 1.
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  };
  double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

namespace {
void countInto(GtkWidget* widget, gpointer data) {
  ++*static_cast<int*>(data);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), countInto, data);
}
}  // namespace

int countWidgets(Gtk::Widget& root) {
  int count = 0;
  countInto(root.gobj(), &count);
  return count;
}

std::string saveScreenshot(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, const std::string& name) {
  std::string dir = std::string(HARBRIGHT_BINARY_DIR) + "/screenshots";
  g_mkdir_with_parents(dir.c_str(), 0755);
  std::string path = dir + "/" + name + ".png";
  // Without an image nothing is written, but the path is still returned.
  if (pixbuf) pixbuf->save(path, "png");
  return path;
}

int unknownGlyphs(Gtk::Label& label) { return pango_layout_get_unknown_glyphs_count(label.get_layout()->gobj()); }

void pump(int ms) { runFor(ms); }

std::optional<std::string> shownTooltip() {
  for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
    // GTK has no public type for its tooltip window, so it is known by its type name.
    if (std::string(G_OBJECT_TYPE_NAME(top->gobj())) != "GtkTooltipWindow" || !top->get_mapped()) continue;
    std::optional<std::string> text;
    std::function<void(Gtk::Widget&)> find = [&](Gtk::Widget& widget) {
      // Later labels replace earlier ones, so the last visible label in the tree gives the text.
      if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_visible()) text = label->get_text();
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        for (Gtk::Widget* child : container->get_children()) find(*child);
      }
    };
    find(*top);
    if (text) return text;
  }
  return std::nullopt;
}

bool hoverUntilTooltip(Gtk::Window& window, Gtk::Widget& widget, const std::string& text) {
  const std::string xid = std::to_string(gdk_x11_window_get_xid(window.get_window()->gobj()));
  int x = 0, y = 0;
  widget.translate_coordinates(window, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, x, y);
  // Up to four tries of 1.5 seconds, each one pixel further right, so that xdotool causes a new
  // motion event. A failing command, such as a missing xdotool, gives up at once.
  for (int step = 0; step < 4; ++step) {
    std::string command = "xdotool windowactivate --sync " + xid + " mousemove --window " + xid + " " +
                          std::to_string(x + step) + " " + std::to_string(y) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    if (runUntil([&] { return shownTooltip() == text; }, 1500)) return true;
  }
  return false;
}

}  // namespace harbright::test
