/*
 * Builds the desktop widgets with real GTK, lays them out and paints them, then compares sizes,
 * positions, CSS colours and single pixels with values worked out here from the theme palette. The
 * usual path is to pick a brightness, create managed widgets, put them on an offscreen stage of
 * fixed size and capture it; the capture comes before measuring because allocations and pixels
 * mean nothing until layout has run. Later updates to a widget on a stage are likewise followed by
 * a new capture before geometry is read. The pointer test instead opens a real X11 window and
 * drives it with xdotool, waiting in the main loop for the effects.
 */
#include "widgets/desktop_components.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/glyphs.h"
#include "app/theme.h"
#include "support/loop.h"
#include "support/ui_harness.h"
#include "widgets/presence_status_style.h"

// From gdk/gdkx.h, whose X11 macros collide with GoogleTest's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::OffscreenStage;
using test::Rgb;
using test::rgbOf;

// Overloads the imported rgbOf, which the tests call with a packed number such as 0x151B23. Alpha
// is dropped, so a translucent colour has to go through over() to give the value seen on screen.
Rgb rgbOf(const ThemeColor& color) { return Rgb{color.r, color.g, color.b}; }

// A translucent colour painted over an opaque one.
Rgb over(const Rgb& below, const ThemeColor& color) {
  // Alpha becomes a share between 0 and 1. With alpha 51 the share is 0.2, so a channel of 0
  // painted over 255 gives 255 * 0.8 + 0 * 0.2 = 204.
  double a = color.a / 255.0;
  // Rounding to the nearest integer keeps the result within half a step of the blend; a plain cast
  // would cut 203.9 down to 203.
  auto mix = [a](int under, int top) { return static_cast<int>(std::lround(under * (1 - a) + top * a)); };
  return Rgb{mix(below.r, color.r), mix(below.g, color.g), mix(below.b, color.b)};
}

// Reads the colour the CSS resolves to for the widget's current state, so an insensitive widget
// reports its disabled colour. Alpha is kept, which lets callers compare with translucent palette
// colours exactly.
ThemeColor cssColorOf(Gtk::Widget& widget) {
  auto style = widget.get_style_context();
  Gdk::RGBA c = style->get_color(style->get_state());
  // GTK holds channels as fractions of 1. Rounding brings back the 8-bit value they came from,
  // where truncation could land one below it and break the exact comparisons.
  return ThemeColor{static_cast<std::uint8_t>(std::lround(c.get_red() * 255)),
                    static_cast<std::uint8_t>(std::lround(c.get_green() * 255)),
                    static_cast<std::uint8_t>(std::lround(c.get_blue() * 255)),
                    static_cast<std::uint8_t>(std::lround(c.get_alpha() * 255))};
}

// A screenshot name of a case's name.
std::string slug(std::string name) {
  // Works on its own copy of the name and replaces spaces alone: "dark ai-active highlighted"
  // becomes "dark-ai-active-highlighted". Case names must therefore hold no other character that
  // is unfit for a file name.
  for (char& ch : name) {
    if (ch == ' ') ch = '-';
  }
  return name;
}

// Sum of the three channel differences, from 0 for equal colours to 765 for black against white.
int distance(const Rgb& a, const Rgb& b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// Counts every property change of a widget and every restyle of it (a CSS
// class added or removed shows as a "changed" of its style context).
class ChangeCounter {
 public:
  // Both handlers keep the address of this counter, so it must not be moved or copied while it
  // watches. No reference is taken on the widget either: it has to outlive the counter, whose
  // destructor still uses the raw pointer.
  void watch(Gtk::Widget& widget) {
    // A "notify" without a property name fires for every property. The unary plus turns the
    // captureless lambda into a plain function pointer, which G_CALLBACK can cast; the counter
    // travels as user data instead of a capture.
    gulong id = g_signal_connect(widget.gobj(), "notify", G_CALLBACK(+[](GObject*, GParamSpec* spec, gpointer self) {
                                   static_cast<ChangeCounter*>(self)->changed.push_back(spec->name);
                                 }),
                                 this);
    _notifyHandlers.emplace_back(G_OBJECT(widget.gobj()), id);
    _connections.push_back(widget.get_style_context()->signal_changed().connect([this] { ++restyles; }));
  }
  // Handlers must go before the counter's memory does, or a later change of a watched widget would
  // write through a dangling pointer.
  ~ChangeCounter() {
    for (auto& [object, id] : _notifyHandlers) g_signal_handler_disconnect(object, id);
    for (auto& connection : _connections) connection.disconnect();
  }
  std::vector<std::string> changed;  // names of the properties that changed
  int restyles = 0;

 private:
  std::vector<std::pair<GObject*, gulong>> _notifyHandlers;
  std::vector<sigc::connection> _connections;
};

// Shared ground for the tests: a fresh ThemeState per test, a switch for the brightness and a
// page-coloured container. GoogleTest makes a new fixture object for each test, so no theme choice
// carries over through it.
class DesktopComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK has to be initialised before the first widget is made, so this precedes everything else
    // in the fixture.
    test::initUi();
    theme = std::make_unique<ThemeState>();
  }
  // Runs after the test body has returned, so stages and other locals of the test are gone before
  // the theme is.
  void TearDown() override { theme.reset(); }

  // Sets an explicit light or dark preference. Tests that depend on particular colours call it
  // before they build their widgets; the others run with whatever a new ThemeState starts with.
  void use(Brightness brightness) {
    theme->setPreference(brightness == Brightness::dark ? ThemePreference::dark : ThemePreference::light);
  }
  // Read it after use(), so that the expected colours belong to the brightness of the case.
  const ThemePalette& palette() { return theme->palette(); }

  // A page-coloured box holding the widget at a margin.
  Gtk::Box& page(Gtk::Widget& child, int margin = 12) {
    // The box is managed, so it belongs to the container it is put into next. Callers pass the
    // returned reference straight to a stage.
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    box->get_style_context()->add_class("hb-page");
    // The margin leaves bare page colour around the child, and replaces any margin the child had.
    // Tests that compare the child's width with that of the stage pass 0.
    child.set_margin_start(margin);
    child.set_margin_top(margin);
    child.set_margin_end(margin);
    child.set_margin_bottom(margin);
    box->pack_start(child, Gtk::PACK_SHRINK);
    // Shows the child and its descendants too. Widgets handed to the child later are not covered
    // and need their own show().
    box->show_all();
    return *box;
  }

  std::unique_ptr<ThemeState> theme;
};

TEST_F(DesktopComponentsTest, BadgeColoursFollowThePresenceAndTheBrightness) {
  struct Case {
    Brightness brightness;
    std::optional<TunnelPresenceState> color;
    bool highlighted;
    const char* name;
  };
  // Covers both colour sources: a presence, and no presence (neutral), each with and without the
  // highlight.
  const Case cases[] = {
      {Brightness::dark, TunnelPresenceState::aiActive, true, "dark ai-active highlighted"},
      {Brightness::light, TunnelPresenceState::aiActive, false, "light ai-active"},
      {Brightness::dark, TunnelPresenceState::attention, false, "dark attention"},
      {Brightness::light, TunnelPresenceState::offline, false, "light offline"},
      {Brightness::dark, TunnelPresenceState::offline, true, "dark offline highlighted"},
      {Brightness::light, std::nullopt, false, "light neutral"},
      {Brightness::dark, std::nullopt, true, "dark neutral highlighted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.brightness);
    const ThemePalette& p = palette();
    auto* badge = Gtk::make_managed<StatusBadge>(
        StatusBadge::Fields{.label = "Badge", .icon = "power-off", .highlighted = c.highlighted, .color = c.color});
    OffscreenStage stage(page(*badge), 200, 60);
    stage.capture();

    ThemeColor fg, bg;
    std::optional<ThemeColor> border;
    // With a presence, one colour yields all three parts: text at its own alpha, fill at 0.18 when
    // highlighted or 0.12 when not, and outline at 0.42. A neutral badge takes a foreground and
    // fill pair from the palette and has no outline, so border stays empty.
    if (c.color) {
      fg = presenceStatusColor(p, *c.color);
      bg = fg.withAlpha(c.highlighted ? 0.18 : 0.12);
      border = fg.withAlpha(0.42);
    } else {
      fg = c.highlighted ? p.onTertiaryContainer : p.onSurfaceVariant;
      bg = c.highlighted ? p.tertiaryContainer : p.surfaceContainerHighest;
    }
    // Ties the offline colour to a palette entry. The other expectations use presenceStatusColor()
    // itself and would follow it if it changed.
    if (c.color == TunnelPresenceState::offline) {
      EXPECT_EQ(fg, p.onSurfaceVariant.withAlpha(0.72));
    }
    // Text and glyph take the foreground, alpha included.
    EXPECT_EQ(cssColorOf(badge->labelText()), fg);
    EXPECT_EQ(cssColorOf(badge->glyph()), fg);

    const Rgb pageColor = rgbOf(p.page);
    const int w = badge->get_allocated_width(), h = badge->get_allocated_height();
    int minimum = 0, natural = 0;
    badge->get_preferred_width(minimum, natural);
    // GTK's preferred width includes the margins, the allocated width does not. With the page
    // margin of 12 on both sides, a natural width of 124 has to give a badge of 100.
    EXPECT_EQ(w, natural - badge->get_margin_start() - badge->get_margin_end()) << "only as wide as its content";
    const Rgb fill = over(pageColor, bg);
    // Six pixels in from the right end at mid height, a spot expected to lie between the text and
    // the outline, where the bare fill shows.
    const Rgb inside = stage.pixelIn(*badge, w - 6, h / 2);
    EXPECT_TRUE(inside.near(fill)) << toString(inside) << " vs " << toString(fill);
    const Rgb edge = stage.pixelIn(*badge, w / 2, 0);
    // CSS paints the background under the border as well, so the outline blends over the fill and
    // not over the page. For a page channel of 0 and a presence channel of 200, a 0.12 fill gives
    // about 24, and the 0.42 outline on top about 24 * 0.58 + 200 * 0.42 = 98.
    const Rgb expectedEdge = border ? over(fill, *border) : fill;
    EXPECT_TRUE(edge.near(expectedEdge)) << "edge " << toString(edge) << " vs " << toString(expectedEdge);

    // The glyph's strongest pixel is drawn in the foreground over the fill.
    auto pixbuf = stage.capture();
    int gx = 0, gy = 0;
    // The captured image covers the whole stage window, so the glyph's origin is needed in window
    // coordinates to index into it.
    badge->glyph().translate_coordinates(stage.window(), 0, 0, gx, gy);
    // The search starts from the fill. If the glyph drew nothing, strongest stays at the fill and
    // the comparison with the ink below fails.
    Rgb strongest = fill;
    for (int y = 0; y < badge->glyph().get_allocated_height(); ++y) {
      for (int x = 0; x < badge->glyph().get_allocated_width(); ++x) {
        Rgb seen = test::pixelOf(pixbuf, gx + x, gy + y);
        // Antialiased pixels lie between fill and ink, so the one farthest from the fill is the
        // one the glyph covers most.
        if (distance(seen, fill) > distance(strongest, fill)) strongest = seen;
      }
    }
    const Rgb ink = over(fill, fg);
    // The allowance is summed over the channels, for example 12 in each of the three. It leaves
    // room for thin strokes that never cover a pixel completely.
    EXPECT_LE(distance(strongest, ink), 36) << toString(strongest) << " vs " << toString(ink);
    test::saveScreenshot(pixbuf, "badge-" + slug(c.name));
  }
}

// Between 185 and 260 px while its texts fit; a text that needs more widens
// it as far as the row allows, and is cut only there.
TEST_F(DesktopComponentsTest, MetricCardStaysBetween185And260PixelsUnlessItsTextsNeedMore) {
  const std::string longText = "A label long enough to need far more than the six hundred pixels of the row";
  struct Case {
    const char* name;
    std::string text;
    bool expand;  // given all of a 600 px row, else only what it asks for
    // Expected width of the inner card, not of the widget around it.
    int width;
  };
  // The long text wants more than the row has, so it ends at 600 however it is packed. The short
  // text ends at the minimum when it gets only what it asks for, and stops at the maximum when
  // offered all 600.
  const Case cases[] = {
      {"short, own width", "1", false, MetricCard::kMinWidth},
      {"long, own width", longText, false, 600},
      {"short, whole row", "1", true, MetricCard::kMaxWidth},
      {"long, whole row", longText, true, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes into all three fields, so the case does not depend on which of them
    // decides the width.
    auto* card = Gtk::make_managed<MetricCard>(
        MetricCard::Fields{.icon = "hub", .label = c.text, .value = c.text, .detail = c.text});
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    row->pack_start(*card, c.expand ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
    row->show_all();
    OffscreenStage stage(*row, 600, 120);
    stage.capture();
    int minimum = 0, natural = 0;
    // Queried apart from the allocation: the minimum holds for any text, while only the long text
    // may ask for more than the maximum.
    card->get_preferred_width(minimum, natural);
    EXPECT_GE(minimum, MetricCard::kMinWidth);
    EXPECT_EQ(natural > MetricCard::kMaxWidth, c.text == longText);
    // Measured on the inner card, because in the expanding cases the outer widget can be handed
    // the whole row.
    EXPECT_EQ(card->card().get_allocated_width(), c.width);
    EXPECT_FALSE(card->compute_expand(Gtk::ORIENTATION_HORIZONTAL)) << "takes no more than it asks for";
    // Space beyond the card's maximum must not shift the card away from the start of the row.
    EXPECT_EQ(card->get_allocation().get_x(), 0);
    // The long value is cut because even 600 px cannot hold it. The short one has to stay whole at
    // both the minimum and the maximum width.
    EXPECT_EQ(card->valueText().get_layout()->is_ellipsized(), c.text == longText);
    EXPECT_EQ(card->valueText().get_layout()->get_line_count(), 1);
  }
}

TEST_F(DesktopComponentsTest, SectionHeaderLaysOutItsActionsOnlyWhenItHasSome) {
  auto* header = Gtk::make_managed<SectionHeader>(SectionHeader::Fields{.title = "Overview", .subtitle = "Subtitle"});
  // Without a margin the header gets the full 700 px, which the width sums below rely on.
  OffscreenStage stage(page(*header, 0), 700, 200);
  stage.capture();
  // page() has already called show_all() on an ancestor, so this also checks that such a call does
  // not reveal an empty action row.
  EXPECT_FALSE(header->actionRow().get_visible());
  EXPECT_EQ(header->titleBlock().get_allocated_width(), header->get_allocated_width()) << "no gap";

  auto* refresh = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = "Refresh", .icon = "restart", .onPressed = [] {}, .filled = true});
  auto* start = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "Start all", .icon = "play"});
  // The stage was shown before these buttons existed, so they have to be shown one by one.
  refresh->show();
  start->show();
  bool startDestroyed = false;
  // A weak reference reports the button's end without keeping it alive; a strong one would prevent
  // the destruction checked further down. The flag is a local, so it has to outlast the button.
  g_object_weak_ref(
      G_OBJECT(start->gobj()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &startDestroyed);
  header->update({.title = "Overview", .subtitle = "Subtitle", .actions = {refresh, start}});
  stage.capture();
  ASSERT_TRUE(header->actionRow().get_visible());
  Gtk::Allocation block = header->titleBlock().get_allocation(), row = header->actionRow().get_allocation();
  // The title block takes what the actions leave over, less a gap of 16: with an action row of 200
  // px it gets 700 - 16 - 200 = 484.
  EXPECT_EQ(block.get_width() + 16 + row.get_width(), header->get_allocated_width());
  EXPECT_EQ(block.get_y(), row.get_y()) << "tops aligned";
  int rx = 0, ry = 0, sx = 0, sy = 0;
  // Both origins are translated into the header's coordinates, which makes them comparable
  // whatever containers lie between.
  refresh->translate_coordinates(*header, 0, 0, rx, ry);
  start->translate_coordinates(*header, 0, 0, sx, sy);
  EXPECT_LT(rx, sx);
  EXPECT_EQ(ry, sy) << "one row while there is room";
  test::saveScreenshot(stage.capture(), "section-header");

  // Too narrow for both in one row: they wrap.
  {
    // New buttons are needed because a GTK widget can have just one parent, and the first pair
    // already sits in the other header.
    auto* a = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "Refresh", .icon = "restart"});
    auto* b = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "Start all", .icon = "play"});
    a->show();
    b->show();
    auto* narrow = Gtk::make_managed<SectionHeader>(
        SectionHeader::Fields{.title = "Overview", .subtitle = "Subtitle", .actions = {a, b}});
    OffscreenStage small(page(*narrow, 0), 260, 200);
    small.capture();
    a->translate_coordinates(*narrow, 0, 0, rx, ry);
    b->translate_coordinates(*narrow, 0, 0, sx, sy);
    // The narrow header must accept 260 px. If its minimum were the width of both buttons side by
    // side, it would be allocated more and wrapping would never be tested.
    EXPECT_EQ(narrow->get_allocated_width(), 260);
    EXPECT_GT(sy, ry) << "wrapped below";
    EXPECT_EQ(sx, rx);
  }

  // A kept action stays; a dropped managed one is released and destroyed.
  header->update({.title = "Overview", .subtitle = "Subtitle", .actions = {refresh}});
  // No capture is needed first: the update itself takes the button out of the row, and with the
  // container's reference gone the managed button dies at once.
  EXPECT_TRUE(startDestroyed);
  EXPECT_TRUE(refresh->is_ancestor(*header));
  header->update({.title = "Overview", .subtitle = "Subtitle", .actions = {}});
  stage.capture();
  // An emptied list must bring back the starting state, with the row hidden and its gap given back
  // to the title block.
  EXPECT_FALSE(header->actionRow().get_visible());
  EXPECT_EQ(header->titleBlock().get_allocated_width(), header->get_allocated_width());
}

TEST_F(DesktopComponentsTest, EmptyPanelIsCentredAndAtMost520Wide) {
  // A run of 400 letters offers no space to break at, so the label can keep to the limit only by
  // breaking inside the word.
  const std::string message(400, 'x');
  struct Case {
    const char* name;
    std::string message;
    bool widest;
  };
  const Case cases[] = {
      {"long message wraps at 520", "Install or locate tunnel-client, then refresh the environment. " + message, true},
      {"short message", "Nothing yet.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* panel = Gtk::make_managed<EmptyPanel>(
        EmptyPanel::Fields{.icon = "hub", .title = "No profiles discovered", .message = c.message});
    // Only the panel itself is shown, so its inner widgets must be visible of their own accord for
    // the column to get a real size.
    panel->show();
    OffscreenStage stage(*panel, 900, 500);
    stage.capture();
    Gtk::Allocation column = panel->column().get_allocation();
    EXPECT_LE(column.get_width(), EmptyPanel::kMaxWidth);
    // A short message has just the upper bound to meet; the long one has to use the full width
    // before it wraps.
    if (c.widest) {
      EXPECT_EQ(column.get_width(), EmptyPanel::kMaxWidth);
    }
    // Centred means equal gaps, x = 900 - x - width, hence 2x + width = 900. A 520 px column sits
    // at x = 190. An odd remainder cannot be halved: width 301 at x = 299 gives 899, which the
    // tolerance of 1 accepts.
    EXPECT_LE(std::abs(column.get_x() * 2 + column.get_width() - 900), 1);
    EXPECT_LE(std::abs(column.get_y() * 2 + column.get_height() - 500), 1);
    EXPECT_EQ(panel->messageText().get_justify(), Gtk::JUSTIFY_CENTER);
  }
}

TEST_F(DesktopComponentsTest, SurfaceCardHoldsItsChildAtTheInset) {
  use(Brightness::dark);
  auto* child = Gtk::make_managed<Gtk::Label>("content");
  // Four different insets, so that swapped sides would show. The checks below read the first three
  // as left, top and right.
  auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{.child = child, .inset = {20, 10, 30, 5}});
  card->show_all();
  OffscreenStage stage(page(*card, 0), 300, 120);
  stage.capture();
  int x = 0, y = 0;
  child->translate_coordinates(*card, 0, 0, x, y);
  EXPECT_EQ(x, 1 + 20);  // inside the 1 px outline
  EXPECT_EQ(y, 1 + 10);
  // What remains to the right of the child is its right inset plus the outline on that side.
  EXPECT_EQ(card->get_allocated_width() - x - child->get_allocated_width(), 1 + 30);
  // Eight pixels in lies within the left inset of 20, so the sample hits the card's fill and not
  // the label.
  EXPECT_EQ(stage.pixelIn(*card, 8, card->get_allocated_height() / 2), rgbOf(0x151B23));
  EXPECT_EQ(stage.pixelIn(*card, card->get_allocated_width() / 2, 0), rgbOf(0x27313D));

  auto* other = Gtk::make_managed<Gtk::Label>("other");
  other->show();
  card->update({.child = other, .inset = Inset::all(0)});
  stage.capture();
  other->translate_coordinates(*card, 0, 0, x, y);
  // With an inset of zero, the outline alone still separates the child from the card's edge.
  EXPECT_EQ(x, 1);
  EXPECT_FALSE(card->content().get_children().empty());
  // The replacement must take the old child out, not add the new one beside it.
  EXPECT_EQ(card->content().get_children().size(), 1u);
}

TEST_F(DesktopComponentsTest, ButtonVariantsTakeTheirColoursAndTheGlobeWhenExternal) {
  struct Case {
    Brightness brightness;
    bool filled, destructive, enabled;
    const char* name;
  };
  const Case cases[] = {
      {Brightness::light, true, false, true, "light filled"},
      {Brightness::dark, true, true, true, "dark filled destructive"},
      {Brightness::light, false, true, true, "light outlined destructive"},
      {Brightness::dark, true, false, false, "dark filled disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.brightness);
    const ThemePalette& p = palette();
    std::function<void()> action;
    // An empty onPressed is what disables a button, so the disabled case simply leaves the
    // function unset.
    if (c.enabled) action = [] {};
    auto* button = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
        .label = "Remove", .icon = "delete", .onPressed = action, .filled = c.filled, .destructive = c.destructive});
    OffscreenStage stage(page(*button), 240, 80);
    stage.capture();
    Gtk::Button& b = button->button();
    EXPECT_EQ(b.get_sensitive(), c.enabled);
    ThemeColor fg, background = p.card;
    // Being disabled outranks the other flags: the last case is filled, yet expects the muted
    // onSurface colours and not primary.
    if (!c.enabled) {
      fg = p.onSurface.withAlpha(0.38);
      background = p.onSurface.withAlpha(0.12);
    } else if (c.filled) {
      fg = c.destructive ? p.onError : p.onPrimary;
      background = c.destructive ? p.error : p.primary;
    } else {
      // An outlined button shows its colour in text and glyph only; its background stays at the
      // card colour set above.
      fg = c.destructive ? p.error : p.primary;
    }
    EXPECT_EQ(cssColorOf(button->labelText()), fg);
    EXPECT_EQ(cssColorOf(button->glyph()), fg);
    // Close to the left end at mid height, ahead of the glyph, so that only the background is
    // sampled.
    const Rgb seen = stage.pixelIn(b, 6, b.get_allocated_height() / 2);
    const Rgb expected = over(rgbOf(p.page), background);
    EXPECT_TRUE(seen.near(expected)) << toString(seen) << " vs " << toString(expected);
    test::saveScreenshot(stage.capture(), "button-" + slug(c.name));
  }

  auto* external = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = "Docs", .icon = "info", .onPressed = [] {}, .external = true});
  // An external button shows the globe in place of the icon it was given.
  EXPECT_EQ(external->glyph().property_icon_name().get_value(), glyphIconName("public"));
  // An update replaces the whole set of fields: external is left out here, so it falls back to
  // false and the button's own icon returns.
  external->update({.label = "Docs", .icon = "info", .onPressed = [] {}});
  EXPECT_EQ(external->glyph().property_icon_name().get_value(), glyphIconName("info"));
  EXPECT_EQ(external->glyph().get_pixel_size(), 18) << "a new glyph keeps the size";
  external->update({.label = "Docs", .icon = "copy", .onPressed = [] {}, .external = true});
  // The globe still wins when the icon changes in the same update that turns external on.
  EXPECT_EQ(external->glyph().property_icon_name().get_value(), glyphIconName("public"));
}

TEST_F(DesktopComponentsTest, TextsFromOutsideShowExactlyAsWritten) {
  // Holds a valid tag, a bare ampersand and an unfinished tag. Read as Pango markup it would fail
  // to parse, so a label that took it as markup could not show this text.
  const std::string markup = "Health <b>check</b> failed & retried <i";
  auto* badge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{.label = markup, .icon = "warning"});
  auto* header = Gtk::make_managed<SectionHeader>(SectionHeader::Fields{.title = markup, .subtitle = markup});
  auto* metric = Gtk::make_managed<MetricCard>(
      MetricCard::Fields{.icon = "hub", .label = markup, .value = markup, .detail = markup});
  auto* panel = Gtk::make_managed<EmptyPanel>(EmptyPanel::Fields{.icon = "hub", .title = markup, .message = markup});
  auto* button = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = markup, .icon = "stop", .tooltip = markup});
  Gtk::Label* labels[] = {&badge->labelText(),   &header->titleLabel(), &header->subtitleLabel(),
                          &metric->detailText(), &panel->messageText(), &button->labelText()};
  for (Gtk::Label* label : labels) {
    EXPECT_EQ(label->get_text(), markup);
    EXPECT_FALSE(label->get_use_markup());
    // The layout holds what is really drawn, so this would catch markup taken in below the label's
    // own properties.
    EXPECT_EQ(std::string(label->get_layout()->get_text()), markup);
  }
  EXPECT_EQ(button->get_tooltip_text(), markup);
  // GTK keeps a tooltip set as plain text in escaped form, so the escaped string here shows that
  // it was not handed over as markup.
  EXPECT_EQ(button->get_tooltip_markup(), Glib::Markup::escape_text(markup));

  // The profile's own message through the presence detail, as the pages show it.
  TunnelProfile::Fields f;
  f.name = "alpha";
  f.state = TunnelProfileState::attention;
  f.lastMessage = "MCP target <http://127.0.0.1:9121/mcp> & upstream failed";
  std::string detail = localizedPresenceDetail(AppLocalizations("en"), TunnelProfile(f));
  badge->update({.label = detail, .icon = "warning"});
  // For this profile in the attention state the detail is its last message unchanged, angle
  // brackets and ampersand included.
  EXPECT_EQ(badge->labelText().get_text(), f.lastMessage);

  // Bytes that are not UTF-8 and NULs never reach GTK.
  badge->update({.label = std::string("bad \xff byte\0end", 14), .icon = "warning"});
  // The length of 14 is passed explicitly because a C string would end at the NUL. The stray byte
  // 0xFF becomes the three-byte replacement character U+FFFD, and the NUL is dropped, which joins
  // "byte" and "end".
  EXPECT_EQ(badge->labelText().get_text(), "bad \xEF\xBF\xBD byteend");
}

TEST_F(DesktopComponentsTest, AnUnchangedUpdateTouchesNothing) {
  auto* badge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{
      .label = "AI Active", .icon = "sparkles", .highlighted = true, .color = TunnelPresenceState::aiActive});
  auto* button = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
      .label = "Stop", .icon = "stop", .filled = true, .destructive = true, .tooltip = "Project is already stopped."});
  auto* metric = Gtk::make_managed<MetricCard>(
      MetricCard::Fields{.icon = "hub", .label = "Profiles", .value = "3", .detail = "d"});
  auto* panel = Gtk::make_managed<EmptyPanel>(EmptyPanel::Fields{.icon = "hub", .title = "t", .message = "m"});
  auto* header = Gtk::make_managed<SectionHeader>(
      SectionHeader::Fields{.title = "Overview", .subtitle = "s", .actions = {button}});
  auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{.child = panel, .inset = Inset::all(12)});
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  box->pack_start(*header, Gtk::PACK_SHRINK);
  box->pack_start(*badge, Gtk::PACK_SHRINK);
  box->pack_start(*metric, Gtk::PACK_SHRINK);
  box->pack_start(*card, Gtk::PACK_SHRINK);
  box->show_all();
  OffscreenStage stage(*box, 600, 500);
  // Lets the first layout and styling finish before counting starts; otherwise their notifications
  // would be taken for effects of the updates.
  stage.capture();

  // Declared after the stage, so it is destroyed first and can still disconnect from living
  // widgets.
  ChangeCounter counter;
  // Inner labels, glyphs and containers are watched as well as the outer widgets, since an update
  // that rewrites a child need not notify on its parent.
  Gtk::Widget* watched[] = {badge,
                            &badge->glyph(),
                            &badge->labelText(),
                            button,
                            &button->button(),
                            &button->glyph(),
                            &button->labelText(),
                            metric,
                            &metric->glyph(),
                            &metric->labelText(),
                            &metric->valueText(),
                            &metric->detailText(),
                            panel,
                            &panel->glyph(),
                            &panel->titleText(),
                            &panel->messageText(),
                            header,
                            &header->titleLabel(),
                            &header->subtitleLabel(),
                            &header->actionRow(),
                            card,
                            &card->content()};
  for (Gtk::Widget* widget : watched) counter.watch(*widget);
  // Each widget gets its own fields back, including the same action and child pointers. Repeating
  // it also catches an update that settles only after the first round.
  for (int i = 0; i < 3; ++i) {
    badge->update(badge->fields());
    button->update(button->fields());
    metric->update(metric->fields());
    panel->update(panel->fields());
    header->update(header->fields());
    card->update(card->fields());
  }
  // Gives changes that were merely queued by the updates a chance to show before the counts are
  // read.
  stage.capture();
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(counter.changed.empty()) << counter.changed.front();
  EXPECT_EQ(counter.restyles, 0);
  // Header and card must recognise the widgets they already hold, and not remove and re-add them.
  EXPECT_TRUE(button->is_ancestor(*header));
  EXPECT_EQ(button->get_tooltip_text(), "Project is already stopped.");

  // A change of presence swaps exactly the presence class.
  auto fields = badge->fields();
  fields.color = TunnelPresenceState::connected;
  badge->update(fields);
  stage.capture();
  EXPECT_GT(counter.restyles, 0);
  auto style = badge->get_style_context();
  EXPECT_TRUE(style->has_class(presenceCssClass(TunnelPresenceState::connected)));
  EXPECT_FALSE(style->has_class(presenceCssClass(TunnelPresenceState::aiActive)));
  // The highlight did not change, so its class has to survive the swap of the presence class.
  EXPECT_TRUE(style->has_class("hb-highlighted"));
  EXPECT_EQ(cssColorOf(badge->labelText()), presenceStatusColor(palette(), TunnelPresenceState::connected));
  fields.color.reset();
  badge->update(fields);
  EXPECT_FALSE(style->has_class(presenceCssClass(TunnelPresenceState::connected)));
  // Clearing the presence removes its class alone; the base class that styles a badge as such
  // remains.
  EXPECT_TRUE(style->has_class("hb-badge"));
}

// Pointer tests in a real window under the session's window manager.
class ActionButtonPointerTest : public DesktopComponentsTest {
 protected:
  void SetUp() override {
    // The base sets up GTK and the theme, so it must run before the window is created.
    DesktopComponentsTest::SetUp();
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(420, 160);
    row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 24);
    // Together with the spacing, the border leaves empty ground around the buttons, where the
    // pointer can rest without touching one.
    row->set_border_width(40);
    row->get_style_context()->add_class("hb-page");
    window->add(*row);
    window->show_all();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no input is sent to a
    // window that never appeared.
    ASSERT_TRUE(test::runUntil([&] { return window->get_mapped(); }));
    test::pump(100);
    // The X window exists only once the GTK window is realised, so the id is read after the wait.
    // xdotool takes it as text.
    xid = std::to_string(gdk_x11_window_get_xid(window->get_window()->gobj()));
  }
  void TearDown() override {
    // The window goes first, taking its managed row and buttons along, and only then does the base
    // drop the theme.
    window.reset();
    DesktopComponentsTest::TearDown();
  }

  // The suite's other windows may lie above ours: raise it in the same
  // command as the input.
  void xdotool(const std::string& args) {
    // With --sync, xdotool waits for the activation before it goes on to the input in the same
    // command line. Its output is discarded, so the exit status is the only sign of failure.
    std::string command = "xdotool windowactivate --sync " + xid + " " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Aims at the middle of the widget, in coordinates of the window. Whatever stands in then, such
  // as "click 1", joins the same command and acts right after the move.
  void pointAt(Gtk::Widget& widget, const std::string& then = "") {
    int x = 0, y = 0;
    widget.translate_coordinates(*window, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, x, y);
    xdotool("mousemove --window " + xid + " " + std::to_string(x) + " " + std::to_string(y) + " " + then);
  }

  std::unique_ptr<Gtk::Window> window;
  Gtk::Box* row = nullptr;
  std::string xid;
};

TEST_F(ActionButtonPointerTest, TheTooltipShowsOnHoverWhetherEnabledOrNot) {
  int presses = 0;
  // No onPressed, so this button starts out disabled, though it still has a tooltip to explain
  // why.
  auto* disabled = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
      .label = "Edit", .icon = "settings", .tooltip = "Stop the project before editing its runtime configuration."});
  auto* enabled = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = "Manage",
                              .icon = "add",
                              .onPressed = [&] { ++presses; },
                              .tooltip = "Adopt this discovered tunnel profile as a managed project."});
  row->pack_start(*disabled, Gtk::PACK_SHRINK);
  row->pack_start(*enabled, Gtk::PACK_SHRINK);
  row->show_all();
  test::pump(100);

  struct Case {
    AppActionButton* button;
    const char* tooltip;
  };
  const Case cases[] = {
      {disabled, "Stop the project before editing its runtime configuration."},
      {enabled, "Adopt this discovered tunnel profile as a managed project."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    // Parks the pointer in the empty border near the corner. The previous case's tooltip has to
    // disappear first, or it could be taken for the one expected next.
    xdotool("mousemove --window " + xid + " 2 2");
    ASSERT_TRUE(test::runUntil([] { return !test::shownTooltip(); }, 5000));
    // The pointer goes to the inner button. When that one is insensitive the tooltip has to appear
    // all the same.
    ASSERT_TRUE(test::hoverUntilTooltip(*window, c.button->button(), c.tooltip))
        << test::shownTooltip().value_or("no tooltip");
  }

  // Clicks reach only the enabled button.
  pointAt(disabled->button(), "click 1");
  // Gives a press time to arrive. Checking at once would find 0 even if the disabled button had
  // reacted.
  test::pump(100);
  EXPECT_EQ(presses, 0);
  pointAt(enabled->button(), "click 1");
  ASSERT_TRUE(test::runUntil([&] { return presses == 1; }, 5000));

  // Enabled later, the once-disabled button takes clicks again.
  disabled->update({.label = "Edit", .icon = "settings", .onPressed = [&] { presses += 10; }});
  // The second action adds 10 where the first adds 1, so the total tells which button was hit: 1 +
  // 10 = 11, while another click on the first would give 2.
  test::pump(50);
  pointAt(disabled->button(), "click 1");
  ASSERT_TRUE(test::runUntil([&] { return presses == 11; }, 5000));
  // The update named no tooltip, so the old explanation has to be gone along with the disabled
  // state.
  EXPECT_FALSE(disabled->get_has_tooltip());
}

TEST_F(DesktopComponentsTest, GalleryInBothBrightnesses) {
  struct Case {
    Brightness brightness;
    // Expected card fill as a packed RGB number, written out so that it does not depend on the
    // palette under test.
    std::uint32_t card;
    const char* screenshot;
  };
  const Case cases[] = {
      {Brightness::light, 0xFFFFFF, "components-light"},
      {Brightness::dark, 0x151B23, "components-dark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screenshot);
    use(c.brightness);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
    column->set_border_width(24);
    column->get_style_context()->add_class("hb-page");
    auto* refresh = Gtk::make_managed<AppActionButton>(
        AppActionButton::Fields{.label = "Refresh", .icon = "restart", .onPressed = [] {}, .filled = true});
    // Having no onPressed, this one adds the disabled look to the gallery.
    auto* startAll = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
        .label = "Start all", .icon = "play", .tooltip = "All managed projects are already running or busy."});
    auto* stopAll = Gtk::make_managed<AppActionButton>(
        AppActionButton::Fields{.label = "Stop all", .icon = "stop", .onPressed = [] {}});
    column->pack_start(
        *Gtk::make_managed<SectionHeader>(SectionHeader::Fields{
            .title = "Overview",
            .subtitle = "One place to watch Serena MCP projects, secure tunnels, AI activity, and runtime "
                        "readiness.",
            .actions = {refresh, startAll, stopAll}}),
        Gtk::PACK_SHRINK);
    auto* metrics = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    metrics->pack_start(*Gtk::make_managed<MetricCard>(MetricCard::Fields{
                            .icon = "hub", .label = "Profiles", .value = "3", .detail = "tunnel-client profiles"}),
                        Gtk::PACK_SHRINK);
    metrics->pack_start(*Gtk::make_managed<MetricCard>(MetricCard::Fields{
                            .icon = "sparkles", .label = "AI Active", .value = "1", .detail = "MCP activity window"}),
                        Gtk::PACK_SHRINK);
    metrics->pack_start(
        *Gtk::make_managed<MetricCard>(MetricCard::Fields{.icon = "data-usage",
                                                          .label = "Est. tokens",
                                                          .value = "1.2M",
                                                          .detail = "MCP payload · persisted for this installation"}),
        Gtk::PACK_SHRINK);
    column->pack_start(*metrics, Gtk::PACK_SHRINK);
    auto* badges = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    // Walks the enum by number. This covers the states as long as their values run on without gaps
    // and offline stays last; a state added after it would be missed.
    for (int i = 0; i <= static_cast<int>(TunnelPresenceState::offline); ++i) {
      auto state = static_cast<TunnelPresenceState>(i);
      badges->pack_start(*Gtk::make_managed<StatusBadge>(
                             StatusBadge::Fields{.label = localizedPresenceStatus(AppLocalizations("en"), state),
                                                 .icon = presenceStatusIcon(state),
                                                 .highlighted = state == TunnelPresenceState::aiActive,
                                                 .color = state}),
                         Gtk::PACK_SHRINK);
    }
    // These two badges have no presence colour and so show the neutral style, plain and
    // highlighted.
    badges->pack_start(*Gtk::make_managed<StatusBadge>(StatusBadge::Fields{.label = "External", .icon = "shield"}),
                       Gtk::PACK_SHRINK);
    badges->pack_start(*Gtk::make_managed<StatusBadge>(
                           StatusBadge::Fields{.label = "Control enabled", .icon = "check", .highlighted = true}),
                       Gtk::PACK_SHRINK);
    column->pack_start(*badges, Gtk::PACK_SHRINK);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    buttons->pack_start(*Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
                            .label = "Uninstall", .icon = "delete", .onPressed = [] {}, .destructive = true}),
                        Gtk::PACK_SHRINK);
    buttons->pack_start(
        *Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
            .label = "Remove", .icon = "delete", .onPressed = [] {}, .filled = true, .destructive = true}),
        Gtk::PACK_SHRINK);
    buttons->pack_start(*Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
                            .label = "Docs", .icon = "info", .onPressed = [] {}, .external = true}),
                        Gtk::PACK_SHRINK);
    // Filled but without an action, which adds the disabled form of a filled button.
    buttons->pack_start(*Gtk::make_managed<AppActionButton>(
                            AppActionButton::Fields{.label = "New MCP project", .icon = "add", .filled = true}),
                        Gtk::PACK_SHRINK);
    column->pack_start(*buttons, Gtk::PACK_SHRINK);
    auto* empty = Gtk::make_managed<EmptyPanel>(
        EmptyPanel::Fields{.icon = "hub",
                           .title = "No profiles discovered",
                           .message = "Install or locate tunnel-client, then refresh the environment."});
    auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{.child = empty});
    // A width of -1 leaves the width to the layout; the fixed height gives the panel room to
    // centre itself in.
    card->set_size_request(-1, 180);
    column->pack_start(*card, Gtk::PACK_SHRINK);
    column->show_all();
    OffscreenStage stage(*column, 1040, 560);
    auto shot = stage.capture();
    // Sampled near the left edge, where the centred panel leaves the card's fill bare. The check
    // is not fatal, so the screenshot is saved even when the colour is wrong.
    EXPECT_EQ(stage.pixelIn(*card, 8, card->get_allocated_height() / 2), rgbOf(c.card));
    test::saveScreenshot(shot, c.screenshot);
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
