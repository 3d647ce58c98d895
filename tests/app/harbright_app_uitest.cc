/*
 * Mounts the app's root widget over a fake controller and checks what a user would see of it:
 * colours in both brightnesses, the fade between them, texts after a language switch, and which
 * notifications lead to a rebuild. Tests change the controller's fields or call its setters, let
 * the main loop run, then read pixels, labels or counters. The fixture owns the controller and the
 * clock, so both outlive the roots that the tests build on them. Animations and the installed
 * language are shared by the whole process; SetUp resets both, and tests that turn animations on
 * turn them off again. The last test needs no root and looks up the rail's icons in the icon
 * theme.
 */
#include "app/harbright_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/glyphs.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "support/loop.h"
#include "support/ui_harness.h"
#include "widgets/desktop_components.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;
using test::rgbOf;

// A label on screen: its text and its rectangle in the window, wholly
// inside every scroller around it.
struct ShownLabel {
  std::string text;
  Gdk::Rectangle area;
};

// Walks the tree depth first and appends to out, which it never clears. An unmapped widget ends
// its branch, so nothing below a hidden page is collected.
void collectLabels(GtkWidget* widget, GtkWidget* window, std::vector<ShownLabel>& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    std::string text = gtk_label_get_text(GTK_LABEL(widget));
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    int x = 0, y = 0;
    // Blank texts and boxes of 4 px or less have no text pixels worth measuring. The translation
    // stands last because it also fills x and y, which the loop below needs.
    bool shown = text.find_first_not_of(" ") != std::string::npos && w > 4 && h > 4 &&
                 gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
    // Climbs to the window and tests the rectangle against each scroller on the way and the window
    // itself, stopping at the first that cuts it. In a window 820 px high, a label at y 790 with a
    // height of 40 would end at 830 and is dropped, so labelContrast never reads past the image.
    for (GtkWidget* up = gtk_widget_get_parent(widget); shown && up; up = gtk_widget_get_parent(up)) {
      if (!GTK_IS_SCROLLED_WINDOW(up) && up != window) continue;
      int ux = 0, uy = 0;
      gtk_widget_translate_coordinates(up, window, 0, 0, &ux, &uy);
      shown = x >= ux && y >= uy && x + w <= ux + gtk_widget_get_allocated_width(up) &&
              y + h <= uy + gtk_widget_get_allocated_height(up);
    }
    if (shown) out.push_back({text, Gdk::Rectangle(x, y, w, h)});
  }
  if (GTK_IS_CONTAINER(widget)) {
    // The callback takes a single pointer, so both values travel as a pair. It may live on the
    // stack because gtk_container_forall returns only after the last child.
    std::pair<GtkWidget*, std::vector<ShownLabel>*> into{window, &out};
    // Unlike gtk_container_foreach, forall also visits a container's internal children, whose
    // labels are on screen as well.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* held = static_cast<std::pair<GtkWidget*, std::vector<ShownLabel>*>*>(data);
          collectLabels(child, held->first, *held->second);
        },
        &into);
  }
}

// The contrast of a label's text against its background: the background is
// the commonest colour of its rectangle, the text the pixel that differs
// most from it.
double labelContrast(const Cairo::RefPtr<Cairo::ImageSurface>& shot, const Gdk::Rectangle& area) {
  // The pixels are read without a bounds check, so the area must lie inside the image. Rectangles
  // from collectLabels do when the shot has the window's size.
  const unsigned char* data = shot->get_data();
  const int stride = shot->get_stride();
  auto at = [&](int x, int y) {
    const unsigned char* p = data + y * stride + x * 4;  // B, G, R, unused
    return test::Rgb{p[2], p[1], p[0]};
  };
  // Colours are counted under one integer, 0xRRGGBB: red 13, green 17 and blue 23 give 0x0D1117.
  std::map<int, int> counts;
  for (int y = area.get_y(); y < area.get_y() + area.get_height(); ++y) {
    for (int x = area.get_x(); x < area.get_x() + area.get_width(); ++x) {
      test::Rgb c = at(x, y);
      ++counts[(c.r << 16) | (c.g << 8) | c.b];
    }
  }
  // The area must hold at least one pixel, or there is no entry to point to; collectLabels only
  // lets through boxes larger than 4 px. On a tie the lowest colour value wins.
  int common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                 return a.second < b.second;
               })->first;
  test::Rgb background{common >> 16, (common >> 8) & 0xFF, common & 0xFF};
  // 1 is the ratio of a colour to itself, so an area of a single colour gives 1, the same as text
  // that cannot be seen. Smoothed glyph edges lie between text and background and so do not raise
  // the maximum.
  double best = 1;
  for (const auto& [value, count] : counts)
    best = std::max(best, test::contrastRatio(background, {value >> 16, (value >> 8) & 0xFF, value & 0xFF}));
  return best;
}

class HarbrightAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
  }
  // A test may end with another language installed; clearing it here keeps that from reaching
  // tests outside the fixture too.
  void TearDown() override { AppLocalizations::install(std::nullopt); }

  // The shell with a card for every page, so the root's colours are seen
  // on a card whatever the page.
  std::unique_ptr<HarbrightApp> makeRoot() {
    HarbrightApp::Options options;
    options.clock = &clock;
    // The root may call this again, as when it is given another controller, so the shell's options
    // are built afresh in each call.
    options.shell = [](UiContext& context) -> Gtk::Widget* {
      ManagerShell::Options shell;
      shell.osVersionText = [] { return std::string("Linux 6.8.0 #1 SMP"); };
      shell.pages = [](ShellSection, UiContext&) -> Gtk::Widget* {
        auto* card = Gtk::make_managed<SurfaceCard>();
        card->set_size_request(-1, 160);
        // Aligned to the start, the card keeps its 160 px and leaves the page bare below, where
        // tests read the page's own colour.
        card->set_valign(Gtk::ALIGN_START);
        card->set_margin_top(24);
        card->set_margin_start(24);
        card->set_margin_end(24);
        return card;
      };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  // Only for roots whose factory builds a ManagerShell: the result of the cast is dereferenced
  // unchecked.
  ManagerShell& shellOf(HarbrightApp& root) { return *dynamic_cast<ManagerShell*>(root.shell()); }
  // Lets the language change reach the views (a later loop turn).
  void deliver() { test::pump(20); }

  FakeAppController controller;
  VirtualClock clock;
};

TEST_F(HarbrightAppTest, PageCardAndRailColoursFollowTheBrightness) {
  struct Case {
    ThemePreference preference;
    std::uint32_t page, card, rail;
    const char* screenshot;
  };
  // In the light row card and rail share one colour, so only the dark row can show that the two
  // were mixed up.
  const Case cases[] = {
      {ThemePreference::dark, 0x0D1117, 0x151B23, 0x10161D, "root-dark"},
      {ThemePreference::light, 0xF6F8FB, 0xFFFFFF, 0xFFFFFF, "root-light"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screenshot);
    // Set before the root exists, so the first frame already has the final colours and there is no
    // fade to wait for.
    controller.theme = c.preference;
    auto root = makeRoot();
    OffscreenStage stage(*root, 1000, 640);
    auto& shell = shellOf(*root);
    // In a window of 1000 by 640 the point 990, 570 lies in the page's right margin, below the
    // card.
    EXPECT_EQ(stage.pixel(990, 630 - 60), rgbOf(c.page)) << toString(stage.pixel(990, 570));
    // Near the right edge but halfway down the 160 px, clear of both the content and the rounded
    // corners.
    EXPECT_EQ(stage.pixelIn(*shell.page(), shell.page()->get_allocated_width() - 6, 80), rgbOf(c.card));
    EXPECT_EQ(stage.pixelIn(shell.rail(), 4, shell.rail().get_allocated_height() - 10), rgbOf(c.rail));
    EXPECT_EQ(root->theme().brightness(), c.preference == ThemePreference::dark ? Brightness::dark : Brightness::light);
    EXPECT_EQ(Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme().get_value(),
              c.preference == ThemePreference::dark);
    test::saveScreenshot(stage.capture(), c.screenshot);
  }
}

TEST_F(HarbrightAppTest, AnOutlinedRailGlyphIsDrawnInTheItemsForegroundInTheDark) {
  controller.theme = ThemePreference::dark;
  auto root = makeRoot();
  OffscreenStage stage(*root, 1000, 640);
  auto& shell = shellOf(*root);
  Gtk::Widget* item = &shell.railItem(ShellSection::projects);
  // Relies on the rail item being a bin around a box whose first child is the image.
  auto* row = dynamic_cast<Gtk::Box*>(dynamic_cast<Gtk::Bin*>(item)->get_child());
  auto* glyph = dynamic_cast<Gtk::Image*>(row->get_children().at(0));
  ASSERT_NE(glyph, nullptr);
  const auto shot = stage.capture();
  auto style = glyph->get_style_context();
  const Gdk::RGBA color = style->get_color(style->get_state());
  // GDK gives each channel as 0 to 1; adding 0.5 rounds to the nearest step, so 0.5 becomes 128.
  const test::Rgb fg{int(color.get_red() * 255 + 0.5), int(color.get_green() * 255 + 0.5),
                     int(color.get_blue() * 255 + 0.5)};
  const test::Rgb rail = rgbOf(0x10161D);
  // The 20 px folder sits centred in the image's allocation.
  int ox = 0, oy = 0;
  // Half the spare space on each side: in an allocation 24 px wide the glyph starts at 2.
  glyph->translate_coordinates(stage.window(), (glyph->get_allocated_width() - 20) / 2,
                               (glyph->get_allocated_height() - 20) / 2, ox, oy);
  // A rough brightness in whole numbers with weights 3, 6 and 1. The rail, 16, 22, 29, gives 48 +
  // 132 + 29 = 209.
  auto luma = [](const test::Rgb& c) { return c.r * 3 + c.g * 6 + c.b; };
  // Starts at the rail's colour, so a glyph that was not drawn leaves the rail here and cannot
  // match the foreground.
  test::Rgb brightest = rail;
  int darker = 0;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      test::Rgb seen = test::pixelOf(shot, ox + x, oy + y);
      if (luma(seen) > luma(brightest)) brightest = seen;
      // The margin of 30 is three grey levels on this scale. Against the rail's 209 only a value
      // below 179 counts, as black strokes would give.
      if (luma(seen) + 30 < luma(rail)) ++darker;
    }
  }
  // The outline is thin and smoothed, so even its brightest pixel may fall a little short of the
  // full foreground.
  EXPECT_TRUE(brightest.near(fg, 24)) << toString(brightest) << " vs " << toString(fg);
  EXPECT_EQ(darker, 0) << "pixels darker than the rail";
  // Inside the folder's outline the rail shows through.
  test::Rgb inside = test::pixelOf(shot, ox + 10, oy + 11);
  EXPECT_TRUE(inside.near(rail, 8)) << toString(inside);
}

TEST_F(HarbrightAppTest, ThemeChangeCrossFadesThroughAnIntermediateFrame) {
  controller.theme = ThemePreference::light;
  auto root = makeRoot();
  OffscreenStage stage(*root, 800, 600);
  const auto light = rgbOf(0xF6F8FB), dark = rgbOf(0x0D1117);
  // Animations are still off here, so the window is known to have settled on light before the fade
  // is switched on.
  ASSERT_EQ(stage.pixel(790, 540), light);
  test::setAnimations(true);
  // The point is read after every frame the window paints, not at times of
  // the test's own: a loaded machine paints few frames and reads the window
  // back slowly. One that paints none inside the 200 ms gets the switch back
  // and forth a few times before the fade counts as missing.
  auto point = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, 1, 1);
  bool intermediate = false, toDark = false;
  std::function<void()> sample = [&] {
    auto cr = Cairo::Context::create(point);
    // Moves the window's point 790, 540 onto the only pixel of the surface, so a sample costs
    // little even on a slow machine.
    cr->translate(-790, -540);
    gtk_widget_draw(GTK_WIDGET(stage.window().gobj()), cr->cobj());
    point->flush();
    const auto* data = point->get_data();  // B, G, R, unused
    test::Rgb seen{data[2], data[1], data[0]};
    // The tolerance of 3 keeps rounding near either end of the fade from passing as a frame in
    // between.
    if (!seen.near(light, 3) && !seen.near(dark, 3)) intermediate = true;
  };
  GdkFrameClock* frames = gtk_widget_get_frame_clock(GTK_WIDGET(stage.window().gobj()));
  // The plus turns the lambda into the plain function pointer that GLib needs. The std::function
  // goes along as user data and must stay alive until the handler is disconnected.
  gulong watch = g_signal_connect(
      frames, "after-paint",
      G_CALLBACK(+[](GdkFrameClock*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }), &sample);
  std::vector<Task<void>> switches;
  for (int attempt = 0; attempt < 3 && !intermediate; ++attempt) {
    // The attempts go dark, light, dark, so each is a real change. The value of the last one
    // decides which colour is expected at the end.
    toDark = attempt % 2 == 0;
    switches.push_back(controller.setThemePreference(toDark ? ThemePreference::dark : ThemePreference::light));
    // Returns as soon as a frame in between is seen. The pump after it lets the 200 ms fade run
    // out, so the next attempt, or the final check, starts from a settled window.
    test::runUntil([&] { return intermediate; }, 400);
    test::pump(400);
  }
  // From here no frame can call sample, which refers to locals of this test.
  g_signal_handler_disconnect(frames, watch);
  EXPECT_TRUE(intermediate);
  EXPECT_EQ(stage.pixel(790, 540), toDark ? dark : light);
  test::setAnimations(false);
}

// Every label of the overview is readable at every frame from 250 ms after a
// switch, both ways: deep labels that inherit their colour follow the fade
// with their parents instead of lagging behind it.
TEST_F(HarbrightAppTest, EveryLabelStaysReadableFromAQuarterSecondAfterAThemeChange) {
  ManagerSnapshot::Fields fields;
  for (const char* name : {"alpha-mcp", "beta-mcp", "gamma-mcp"}) {
    TunnelProfile::Fields profile;
    profile.name = name;
    profile.path = std::string("/profiles/") + name + ".yaml";
    profile.state = TunnelProfileState::ready;
    profile.lastMessage = "Health check passed";
    fields.tunnelProfiles.push_back(TunnelProfile(profile));
  }
  controller.snap = ManagerSnapshot(fields);
  controller.theme = ThemePreference::light;
  HarbrightApp::Options options;
  options.clock = &clock;
  // Unlike the shell of makeRoot, this one is given no page factory, so it shows its own overview
  // with the profiles above.
  options.shell = [](UiContext& context) -> Gtk::Widget* {
    ManagerShell::Options shell;
    shell.osVersionText = [] { return std::string("Linux 6.8.0 #1 SMP"); };
    return Gtk::make_managed<ManagerShell>(context, std::move(shell));
  };
  auto root = std::make_unique<HarbrightApp>(controller, std::move(options));
  OffscreenStage stage(*root, 1320, 820);
  GtkWidget* window = GTK_WIDGET(stage.window().gobj());
  std::vector<ShownLabel> labels;
  // Collected once and used for every frame, which holds because a theme switch changes colours
  // and not the layout.
  collectLabels(window, window, labels);
  // Without enough labels the loop over them would prove nothing and still pass.
  ASSERT_GT(labels.size(), 30u);
  test::setAnimations(true);

  auto shot = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, 1320, 820);
  GdkFrameClock* clockOfFrames = gtk_widget_get_frame_clock(window);
  // The fade starts with the first frame after the switch (a loaded machine
  // may paint it late); the times count from that frame.
  bool switched = false;
  // Frame clock times are in microseconds; 0 means that no frame has come since the switch.
  gint64 firstFrame = 0;
  int frames = 0;
  // 21 is the highest contrast there is, black on white, so any lower reading replaces it.
  double worst = 21;
  std::string worstText;
  std::function<void()> sample = [&] {
    if (!switched) return;
    gint64 now = gdk_frame_clock_get_frame_time(clockOfFrames);
    if (firstFrame == 0) firstFrame = now;
    gint64 since = now - firstFrame;
    // A frame 240 ms after the first has a since of 240'000 and is skipped; from 250'000 on every
    // frame is measured.
    if (since < 250'000) return;
    auto cr = Cairo::Context::create(shot);
    gtk_widget_draw(window, cr->cobj());
    shot->flush();
    ++frames;
    for (const auto& label : labels) {
      double seen = labelContrast(shot, label.area);
      if (seen < worst) {
        worst = seen;
        worstText = label.text + " at " + std::to_string(since / 1000) + " ms";
      }
    }
  };
  gulong watch = g_signal_connect(
      clockOfFrames, "after-paint",
      G_CALLBACK(+[](GdkFrameClock*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }), &sample);
  std::vector<Task<void>> switches;
  for (ThemePreference next : {ThemePreference::dark, ThemePreference::light}) {
    SCOPED_TRACE(next == ThemePreference::dark ? "to dark" : "to light");
    frames = 0;
    worst = 21;
    firstFrame = 0;
    // Set after the counters are cleared and before the request, so the first frame counted
    // belongs to this switch.
    switched = true;
    switches.push_back(controller.setThemePreference(next));
    // Outside a frame GDK still gives a recent time, so the wait ends one second after the first
    // frame even if the window has gone idle. The 5000 ms only matter when no frame comes at all.
    test::runUntil(
        [&] { return firstFrame != 0 && gdk_frame_clock_get_frame_time(clockOfFrames) - firstFrame > 1'000'000; },
        5000);
    ASSERT_NE(firstFrame, 0);
    // The settled window, read once more whether frames came after the fade
    // or not.
    sample();
    EXPECT_GE(frames, 1);
    // A label that lags behind still has its old colour on the new background, dark on dark, and
    // its ratio falls towards 1.
    EXPECT_GE(worst, 2.0) << worstText;
    switched = false;
  }
  g_signal_handler_disconnect(clockOfFrames, watch);
  test::setAnimations(false);
}

TEST_F(HarbrightAppTest, AStatusOnlyNotificationCreatesNoWidgetAndKeepsFocus) {
  auto root = makeRoot();
  Gtk::Window window;
  window.set_default_size(900, 600);
  window.add(*root);
  window.show_all();
  test::pump(60);
  auto& shell = shellOf(*root);
  Gtk::ToggleButton* projects = &shell.railItem(ShellSection::projects);
  projects->grab_focus();
  // Counted once everything is shown, so a widget created by the notification would raise the
  // number.
  int before = test::countWidgets(*root);
  // Were the text taken as markup, the tags would be missing from get_text and the comparison
  // below would fail.
  controller.status = "Manager state refreshed <b>not markup</b>";
  controller.notify();
  test::pump(20);
  EXPECT_EQ(test::countWidgets(*root), before);
  EXPECT_EQ(window.get_focus(), projects);
  EXPECT_EQ(shell.statusLabel().get_text(), "Manager state refreshed <b>not markup</b>");
  EXPECT_FALSE(shell.statusLabel().get_use_markup());
  EXPECT_EQ(root->rebuildCount(), 0);
  // The window is destroyed before the root, which belongs to the unique_ptr, so it lets go of it
  // first.
  window.remove();
}

TEST_F(HarbrightAppTest, LanguageSwitchReTextsInPlaceAndKeepsTheOpenPage) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1000, 640);
  auto& shell = shellOf(*root);
  // Leaves the overview, so a rebuild that fell back to the first page would be noticed.
  shell.select(ShellSection::profiles);
  auto* shellBefore = root->shell();
  int widgetsBefore = test::countWidgets(*root);
  auto labelOf = [&](ShellSection section) { return &shell.railLabel(section); };
  // The pointer is kept to show later that the same label was given a new text, not replaced by
  // another.
  Gtk::Label* overview = labelOf(ShellSection::overview);
  EXPECT_EQ(overview->get_text(), "Overview");

  struct Step {
    AppLanguage language;
    const char* overview;
    const char* environment;
    const char* screenshot;
  };
  // Ends in English, so the way back to the starting texts is checked too.
  const Step steps[] = {
      {AppLanguage::thai, "ภาพรวม", "สภาพแวดล้อม", "root-thai"},
      {AppLanguage::chinese, "概览", "环境", "root-chinese"},
      {AppLanguage::english, "Overview", "Environment", "root-english"},
  };
  int rebuilds = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.screenshot);
    auto task = controller.setLanguage(step.language);
    deliver();
    EXPECT_EQ(root->rebuildCount(), ++rebuilds);
    EXPECT_EQ(labelOf(ShellSection::overview), overview);
    EXPECT_EQ(overview->get_text(), step.overview);
    EXPECT_EQ(labelOf(ShellSection::setup)->get_text(), step.environment);
    EXPECT_EQ(test::unknownGlyphs(*overview), 0) << "no font shows " << step.overview;
    EXPECT_EQ(root->shell(), shellBefore);
    EXPECT_EQ(shell.section(), ShellSection::profiles);
    EXPECT_EQ(test::countWidgets(*root), widgetsBefore);
    test::saveScreenshot(stage.capture(), step.screenshot);
  }
}

TEST_F(HarbrightAppTest, OnlyThemeOrLanguageChangesRebuildTheRoot) {
  auto root = makeRoot();
  controller.isBusy = true;
  controller.notify();
  EXPECT_EQ(root->rebuildCount(), 0);
  controller.theme = ThemePreference::dark;
  controller.notify();
  EXPECT_EQ(root->rebuildCount(), 1);
  EXPECT_EQ(root->themePreference(), ThemePreference::dark);
  // Nothing has changed since the last call, so the root has to compare values and not rebuild on
  // each notification.
  controller.notify();
  EXPECT_EQ(root->rebuildCount(), 1);
}

TEST_F(HarbrightAppTest, AnotherControllerIsFollowedInsteadAndTheSameOneChangesNothing) {
  auto root = makeRoot();
  root->setController(controller);
  EXPECT_EQ(root->rebuildCount(), 0);
  FakeAppController other;
  other.lang = AppLanguage::chinese;
  root->setController(other);
  EXPECT_EQ(controller.listenerCount(), 0u);
  EXPECT_EQ(other.listenerCount(), 2u);  // the root and the new shell
  EXPECT_EQ(root->language(), AppLanguage::chinese);
  EXPECT_EQ(AppLocalizations::of().language(), AppLanguage::chinese);
  // A change on the controller left behind must no longer reach the root.
  controller.lang = AppLanguage::thai;
  controller.notify();
  EXPECT_EQ(root->language(), AppLanguage::chinese);
  // The second controller is declared after the root and would be destroyed first, so the root
  // goes while it can still take its listeners off.
  root.reset();
}

TEST_F(HarbrightAppTest, SystemModeFollowsTheDesktopWithoutANotification) {
  std::string themeName = "Adwaita";
  HarbrightApp::Options options;
  options.shell = ManagerShell::build;
  options.clock = &clock;
  // The name comes from the local variable and there is no D-Bus connection, so the machine's own
  // desktop settings do not decide the result.
  options.brightness = std::make_unique<SystemBrightness>([&] { return themeName; },
                                                          Glib::RefPtr<Gio::DBus::Connection>());
  auto root = std::make_unique<HarbrightApp>(controller, std::move(options));
  EXPECT_EQ(root->theme().brightness(), Brightness::light);
  // The variable changes before the GTK property, because the property's change is what makes the
  // root read the name again.
  themeName = "Adwaita-dark";
  Gtk::Settings::get_default()->property_gtk_theme_name() = "Adwaita-dark";
  test::pump(20);
  EXPECT_EQ(root->theme().brightness(), Brightness::dark);
  EXPECT_EQ(controller.callCount("setThemePreference"), 0u);
  themeName = "Adwaita";
  // Also puts the GTK setting, which the whole process shares, back to a light theme.
  Gtk::Settings::get_default()->property_gtk_theme_name() = "Adwaita";
  test::pump(20);
  EXPECT_EQ(root->theme().brightness(), Brightness::light);
}

TEST_F(HarbrightAppTest, ANotificationAfterTheRootIsGoneChangesNothing) {
  auto root = makeRoot();
  EXPECT_EQ(controller.listenerCount(), 2u);  // the root and its shell
  root.reset();
  EXPECT_EQ(controller.listenerCount(), 0u);
  controller.lang = AppLanguage::thai;
  controller.theme = ThemePreference::dark;
  controller.notify();
  test::pump(10);
  EXPECT_EQ(AppLocalizations::of().language(), AppLanguage::english);
}

TEST_F(HarbrightAppTest, TheWindowTakesTheTitle) {
  auto root = makeRoot();
  Gtk::Window window;
  // The test sets no title itself; the root names the window it is added to.
  window.add(*root);
  EXPECT_EQ(window.get_title(), "Harbright");
  window.remove();
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

TEST(GlyphsTest, EveryRailGlyphResolvesFromOurResourceInBothForms) {
  test::initUi();
  // The lookups below find the glyphs only once they are registered with the icon theme.
  registerGlyphs();
  auto theme = Gtk::IconTheme::get_default();
  for (ShellSection section : kShellSections) {
    for (bool filled : {false, true}) {
      auto info = theme->lookup_icon(glyphIconName(sectionGlyph(section), filled), 20);
      ASSERT_TRUE(info) << glyphIconName(sectionGlyph(section), filled);
      EXPECT_TRUE(info.is_symbolic());
      // An installed icon theme could answer to the same name, so the path shows that the glyph is
      // our own.
      EXPECT_NE(info.get_filename().find("/app/harbright/glyphs/"), std::string::npos) << info.get_filename();
    }
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
