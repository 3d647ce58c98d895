/*
 * Runs SystemBrightness with a fake desktop portal on the bus, or with none, and checks which
 * source decides between dark and light. A portal value of 1 or 2 wins; 0, or no portal, leaves
 * the decision to the theme name returned by the callback that watch() installs. Answers arrive
 * through the loop, so the tests wait for settled() before they read current().
 */
#include "app/system_brightness.h"

#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_desktop_portal.h"
#include "support/loop.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeDesktopPortal;

// The callback keeps the pointer, so the string must outlive the watcher; callers declare it
// first.
std::unique_ptr<SystemBrightness> watch(std::string* themeName) {
  test::initUi();
  return std::make_unique<SystemBrightness>([themeName] { return *themeName; });
}

TEST(SystemBrightnessTest, PortalSaysDarkThenLightOnSettingChanged) {
  FakeDesktopPortal portal(1);
  ASSERT_TRUE(portal.owned());
  std::string themeName = "Adwaita";
  auto brightness = watch(&themeName);
  int changes = 0;
  // Subscribed before the loop runs, so the settling on dark is counted as well as the later move
  // to light: two changes.
  auto subscription = brightness->onChanged([&] { ++changes; });
  ASSERT_TRUE(test::runUntil([&] { return brightness->settled(); }));
  EXPECT_EQ(brightness->current(), Brightness::dark);
  EXPECT_GE(portal.reads(), 1);
  portal.change(2);
  ASSERT_TRUE(test::runUntil([&] { return brightness->current() == Brightness::light; }));
  EXPECT_EQ(changes, 2);
}

TEST(SystemBrightnessTest, WithoutAPortalTheThemeNameDecides) {
  struct Case {
    const char* themeName;
    Brightness expected;
  };
  // "dark" has to follow a dash or colon; "Darkish" stays light.
  const Case cases[] = {
      {"Adwaita", Brightness::light},      {"Adwaita-dark", Brightness::dark}, {"Breeze:dark", Brightness::dark},
      {"HighContrast", Brightness::light}, {"Darkish", Brightness::light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.themeName);
    std::string themeName = c.themeName;
    auto brightness = watch(&themeName);
    ASSERT_TRUE(test::runUntil([&] { return brightness->settled(); }, 5000));
    EXPECT_FALSE(brightness->portalBrightness().has_value());
    EXPECT_EQ(brightness->current(), c.expected);
  }
}

TEST(SystemBrightnessTest, NoPreferenceFromThePortalFallsBackToTheThemeName) {
  FakeDesktopPortal portal(0);
  ASSERT_TRUE(portal.owned());
  // A dark name, since 0 from the portal carries no brightness and dark can then come from the
  // name alone.
  std::string themeName = "Yaru-dark";
  auto brightness = watch(&themeName);
  ASSERT_TRUE(test::runUntil([&] { return brightness->settled(); }));
  EXPECT_EQ(brightness->current(), Brightness::dark);
  portal.change(2);
  ASSERT_TRUE(test::runUntil([&] { return brightness->current() == Brightness::light; }));
}

TEST(SystemBrightnessTest, AnAnswerAfterTheWatcherIsGoneIsDropped) {
  FakeDesktopPortal portal(1);
  std::string themeName = "Adwaita";
  auto brightness = watch(&themeName);
  // Destroyed before the loop has turned, so a pending answer finds no receiver.
  brightness.reset();
  portal.change(2);
  test::runFor(50);
  SUCCEED();
}

TEST(SystemBrightnessTest, ColorSchemeValues) {
  EXPECT_EQ(brightnessOfColorScheme(1), Brightness::dark);
  EXPECT_EQ(brightnessOfColorScheme(2), Brightness::light);
  // Empty for 0 and for the unknown 7 alike.
  EXPECT_FALSE(brightnessOfColorScheme(0).has_value());
  EXPECT_FALSE(brightnessOfColorScheme(7).has_value());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
