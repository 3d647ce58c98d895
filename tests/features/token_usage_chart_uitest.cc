/*
 * Draws the real chart widget on an offscreen stage and checks its pixels, its delayed popup, its
 * scrolling and its colour fade. The fixture feeds token points to a fake controller and builds an
 * app root whose shell is the chart alone; a capture then lays it out and draws it. Later changes
 * to the points reach the chart through update(). The popup's delay runs on the virtual clock the
 * test advances, while the fade runs on real frames and has to be waited for.
 */
#include "features/overview/token_usage_chart.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "support/loop.h"
#include "support/time_zone.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;
using namespace std::chrono;

// The chart alone on the root (theme, clock and controller as the window has).
class TokenUsageChartTest : public ::testing::Test {
 protected:
  // Animations are off so that a capture shows final colours. The clock stands at noon on 7 March
  // 2026, which makes column 29 of the day range that date and column 28 the day before.
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    clock.setWallTime(sys_days(2026y / March / 7) + 12h);
  }

  // The app calls the shell function with its context, and the chart is made there. Each call
  // builds a new chart and points the member at it, so cellPixel and the tests must use the latest
  // root.
  std::unique_ptr<HarbrightApp> makeRoot() {
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [this](UiContext& context) -> Gtk::Widget* {
      chart = Gtk::make_managed<TokenUsageChart>(context);
      return chart;
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  void setPoints(std::vector<TokenUsageBucketPoint> points) {
    controller.tokens = TokenUsageSnapshot(TokenUsageSnapshot::Fields{0, {}, std::move(points)});
  }
  // Reads the middle of the cell, away from its edges, where the colour is not mixed with the
  // surroundings.
  test::Rgb cellPixel(OffscreenStage& stage, std::size_t column, int slot) {
    Gdk::Rectangle rect = chart->cellRect(column, slot);
    return stage.pixelIn(chart->grid(), rect.get_x() + rect.get_width() / 2, rect.get_y() + rect.get_height() / 2);
  }

  // Declared first, so the zone is set before the other members are built and is put back after
  // they are gone. In UTC the clock's noon is also local noon.
  test::ScopedTimeZone zone{"UTC"};
  FakeAppController controller;
  VirtualClock clock;
  // Not owned: the managed widget belongs to its parent in the root, so the pointer holds only
  // while that root lives.
  TokenUsageChart* chart = nullptr;
};

// Source-over blending on an opaque base, rounded once at the end. A channel of 100 with alpha 128
// over 200 gives (100 * 128 + 200 * 127) / 255 = 149.8, so 150.
test::Rgb over(const ThemeColor& color, const ThemeColor& base) {
  auto mix = [&](int c, int b) { return static_cast<int>(std::lround((c * color.a + b * (255 - color.a)) / 255.0)); };
  return test::Rgb{mix(color.r, base.r), mix(color.g, base.g), mix(color.b, base.b)};
}

TEST_F(TokenUsageChartTest, CellPixelsInBothBrightnesses) {
  setPoints({TokenUsageBucketPoint(2026y / March / 7, 5, 400), TokenUsageBucketPoint(2026y / March / 6, 2, 100)});
  for (ThemePreference theme : {ThemePreference::light, ThemePreference::dark}) {
    SCOPED_TRACE(theme == ThemePreference::dark ? "dark" : "light");
    // Set before the root is built, so the palette read below and the drawn cells belong to the
    // same theme.
    controller.theme = theme;
    auto root = makeRoot();
    OffscreenStage stage(*root, 900, 400);
    stage.capture();
    const ThemePalette& palette = root->theme().palette();
    // The largest cell is full primary; a quarter of it is halfway (the
    // square root); an empty one is surface-container-highest at 48 %.
    EXPECT_TRUE(cellPixel(stage, 29, 5).near(over(palette.primary, palette.card), 2));
    // Both ends are made fully opaque, so the halfway colour is opaque too and can be compared
    // without blending it over the card.
    HeatScheme scheme{HeatColor{palette.surfaceContainerHighest.r, palette.surfaceContainerHighest.g,
                                palette.surfaceContainerHighest.b, 255},
                      HeatColor{palette.primary.r, palette.primary.g, palette.primary.b, 255}};
    HeatColor half = heatColorAt(scheme, 0.18 + 0.82 * 0.5);
    EXPECT_TRUE(cellPixel(stage, 28, 2).near(test::Rgb{half.r, half.g, half.b}, 2))
        << toString(cellPixel(stage, 28, 2));
    EXPECT_TRUE(cellPixel(stage, 29, 0).near(over(palette.surfaceContainerHighest.withAlpha(0.48), palette.card), 2))
        << toString(cellPixel(stage, 29, 0));
    test::saveScreenshot(stage.capture(), theme == ThemePreference::dark ? "heatmap-dark" : "heatmap-light");
  }
}

TEST_F(TokenUsageChartTest, ThePopupShowsAfter250msOnTheVirtualClock) {
  setPoints({TokenUsageBucketPoint(2026y / March / 7, 7, 1234)});
  auto root = makeRoot();
  OffscreenStage stage(*root, 900, 400);
  stage.capture();
  Gdk::Rectangle rect = chart->cellRect(29, 7);
  // Two pixels in from the corner is already inside the cell.
  chart->pointerAt(rect.get_x() + 2, rect.get_y() + 2);
  // The steps of 249 ms and then 1 ms pin the delay from both sides.
  clock.advance(milliseconds(249));
  EXPECT_FALSE(chart->cellPopup().get_visible());
  clock.advance(milliseconds(1));
  EXPECT_TRUE(chart->cellPopup().get_visible());
  EXPECT_EQ(chart->cellPopupLabel().get_text(), "≈1.234K tokens · 2026-03-07 · 21:00–24:00");
  // An update keeps it; leaving the grid hides it.
  chart->update();
  EXPECT_TRUE(chart->cellPopup().get_visible());
  chart->pointerLeft();
  EXPECT_FALSE(chart->cellPopup().get_visible());
  // Moving on before the delay shows nothing for the first cell.
  chart->pointerAt(rect.get_x() + 2, rect.get_y() + 2);
  clock.advance(milliseconds(200));
  Gdk::Rectangle other = chart->cellRect(28, 0);
  chart->pointerAt(other.get_x() + 2, other.get_y() + 2);
  // 400 ms have passed since the first cell was entered but only 200 since the second, so the move
  // must have started the delay anew. The 50 ms below complete it.
  clock.advance(milliseconds(200));
  EXPECT_FALSE(chart->cellPopup().get_visible());
  clock.advance(milliseconds(50));
  EXPECT_EQ(chart->cellPopupLabel().get_text(), "≈0 tokens · 2026-03-06 · 00:00–03:00");
}

TEST_F(TokenUsageChartTest, StartsScrolledToTheEndAndKeepsRangeAndScrollAcrossNotifications) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 420, 400);
  stage.capture();
  auto adjustment = chart->scroller().get_hadjustment();
  // Without content wider than the view, the end and the start would be the same place and the
  // scroll checks would prove nothing.
  ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size());
  EXPECT_DOUBLE_EQ(adjustment->get_value(), adjustment->get_upper() - adjustment->get_page_size());
  // Moves off the end first, so that the jump back to it on a change of range can be seen.
  adjustment->set_value(10);
  chart->setRange(TokenHeatmapRange::week);
  stage.capture();
  EXPECT_EQ(chart->columns().size(), 16u);
  EXPECT_TRUE(chart->rangeButton(TokenHeatmapRange::week).get_style_context()->has_class("hb-selected"));
  EXPECT_FALSE(chart->rangeButton(TokenHeatmapRange::day).get_style_context()->has_class("hb-selected"));
  EXPECT_DOUBLE_EQ(adjustment->get_value(), adjustment->get_upper() - adjustment->get_page_size());
  // A value that is neither start nor end tells a kept position apart from either kind of reset.
  adjustment->set_value(20);
  setPoints({TokenUsageBucketPoint(2026y / March / 7, 1, 10)});
  chart->update();  // as the page does on a notification
  stage.capture();
  EXPECT_EQ(chart->range(), TokenHeatmapRange::week);
  EXPECT_DOUBLE_EQ(adjustment->get_value(), 20);
  EXPECT_EQ(chart->todayLabel().get_text(), "Today: ≈10");
}

TEST_F(TokenUsageChartTest, ColourTicksRunOnlyWhileACellMoves) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 900, 400);
  stage.capture();
  // Switched on only after the first capture, so the fade checked below comes from the changed
  // cell and not from building the chart.
  test::setAnimations(true);
  EXPECT_FALSE(chart->cellsMoving());
  setPoints({TokenUsageBucketPoint(2026y / March / 7, 3, 50)});
  chart->update();
  EXPECT_TRUE(chart->cellsMoving());
  // The fade runs on the frame clock: a loaded machine draws its frames later.
  EXPECT_TRUE(test::runUntil([&] { return !chart->cellsMoving(); }, 5000));
  chart->update();  // nothing changed: no ticks
  EXPECT_FALSE(chart->cellsMoving());
  // The switch is not part of the fixture's state, so the test sets it back to what SetUp chose.
  test::setAnimations(false);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
