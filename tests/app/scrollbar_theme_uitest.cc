/*
 * Checks the painted colour of an overlay scroll bar's thumb in three states, for both
 * brightnesses. Each round installs the theme's CSS for the whole screen, scrolls a tall box, and
 * sends the bar synthesised pointer events. The states build on each other: scrolled, then
 * hovered, then pressed. The thumb is translucent, so each expected colour is first blended with
 * the page's.
 */
#include <gtest/gtest.h>

#include "app/theme.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::OffscreenStage;
using test::Rgb;

// Blends top over under, which is taken as opaque since its alpha is not read. A channel of 255 at
// alpha 51 over 0 gives 255 * 0.2 + 0.5, cut to 51.
Rgb over(ThemeColor top, ThemeColor under) {
  auto mix = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<int>(a * (top.a / 255.0) + b * (1 - top.a / 255.0) + 0.5);
  };
  return Rgb{mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}

// The input window that a window-less widget (a range) receives its pointer
// events on.
GdkWindow* eventWindowOf(Gtk::Widget& widget) {
  // For a window-less widget this is the parent's window. The widget's input window is among its
  // children and is known by its user data, the widget itself.
  GdkWindow* parent = gtk_widget_get_window(widget.gobj());
  GList* children = gdk_window_peek_children(parent);
  for (GList* at = children; at; at = at->next) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(at->data), &owner);
    if (owner == widget.gobj()) return GDK_WINDOW(at->data);
  }
  return nullptr;
}

// Sends a synthesised pointer event at a point of the widget, as the display
// would.
void deliver(Gtk::Widget& widget, GdkEventType type, double x, double y) {
  GdkWindow* window = eventWindowOf(widget);
  ASSERT_NE(window, nullptr);
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  GdkEvent* event = gdk_event_new(type);
  // gdk_event_free drops a reference to the window, so the event needs one of its own.
  event->any.window = GDK_WINDOW(g_object_ref(window));
  event->any.send_event = TRUE;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  gdk_event_set_device(event, pointer);
  // Motion and button events keep their coordinates in different members of the union.
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = ox + x;
    event->motion.y_root = oy + y;
    event->motion.time = GDK_CURRENT_TIME;
  } else {
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = ox + x;
    event->button.y_root = oy + y;
    event->button.button = 1;
    event->button.time = GDK_CURRENT_TIME;
  }
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The thumb of an overlay scroll bar over the page, while scrolling, hovered
// and dragged, at exactly the theme's colours.
TEST(ScrollbarThemeTest, ThumbColoursAreThoseOfTheThemeInEachState) {
  test::initUi();
  test::setAnimations(false);
  for (Brightness brightness : {Brightness::dark, Brightness::light}) {
    const ThemePalette& palette = ThemePalette::of(brightness);
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(themeCss(palette));
    auto screen = Gdk::Screen::get_default();
    Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    Gtk::Box page;
    page.get_style_context()->add_class("hb-page");
    Gtk::ScrolledWindow scrolled;
    scrolled.set_overlay_scrolling(true);
    scrolled.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    Gtk::Box tall;
    tall.set_size_request(200, 4000);
    scrolled.add(tall);
    scrolled.set_hexpand(true);
    scrolled.set_vexpand(true);
    page.pack_start(scrolled, true, true);
    OffscreenStage stage(page, 300, 400);
    // Shows that the CSS is in force and the page opaque, on which the blended colours below rely.
    ASSERT_EQ(stage.pixel(10, 10), over(palette.page, palette.page)) << toString(stage.pixel(10, 10));

    Gtk::Scrollbar& bar = *scrolled.get_vscrollbar();
    // Scrolling shows the indicator.
    scrolled.get_vadjustment()->set_value(40);
    test::pump(100);
    stage.capture();
    int start = 0, end = 0;
    bar.get_slider_range(start, end);
    ASSERT_GT(end, start);
    // The middle of the thumb, away from its rounded ends.
    const int x = bar.get_allocated_width() / 2;
    const int y = (start + end) / 2;
    auto expectThumb = [&](ThemeColor thumb) {
      const Rgb seen = stage.pixelIn(bar, x, y);
      const Rgb wanted = over(thumb, palette.page);
      EXPECT_TRUE(seen.near(wanted)) << toString(seen) << " instead of " << toString(wanted);
    };
    expectThumb(palette.onSurfaceVariant.withAlpha(0.28));

    // The pointer stays over the thumb after this, so the press that follows starts from the
    // hovered state.
    deliver(bar, GDK_MOTION_NOTIFY, x, y);
    test::pump(50);
    expectThumb(palette.primary.withAlpha(0.55));

    deliver(bar, GDK_BUTTON_PRESS, x, y);
    test::pump(50);
    expectThumb(palette.primary.withAlpha(0.75));
    // Ends the drag before the bar is destroyed at the end of the round.
    deliver(bar, GDK_BUTTON_RELEASE, x, y);
    test::pump(20);
    // Left in place, this provider would still apply in the next round and in later tests.
    Gtk::StyleContext::remove_provider_for_screen(screen, provider);
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
