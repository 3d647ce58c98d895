/*
 * Pins down how a tunnel's presence is shown: its label and detail in English and Thai, its
 * colour, its CSS class and its icon. The texts are checked through tables, with small profiles
 * built by a helper. The English detail is also compared with the one the profile itself gives, so
 * the two cannot drift apart. The style checks walk through the states by number and look the
 * rules up in the generated style sheet.
 */
#include "widgets/presence_status_style.h"

#include <gtest/gtest.h>

#include <set>

#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::seconds;

// 2026-03-01 02:05:07 UTC; 09:05:07 in Asia/Bangkok (UTC+7, no summer time).
const WallTime kActivity = WallTime(seconds(1772330707));

// Holds just the parts of a profile that decide its presence. The cases fill it by position, so
// the order of the members must not change; what a case leaves out counts as not connected, not
// active, empty or without a time.
struct ProfileSpec {
  TunnelProfileState state;
  bool connected = false, active = false;
  std::string client{}, message{};
  std::optional<WallTime> at{};
};

// The name is fixed because no expected text depends on it; the other fields are copied from the
// case.
TunnelProfile profileOf(const ProfileSpec& spec) {
  TunnelProfile::Fields f;
  f.name = "alpha";
  f.state = spec.state;
  f.isAiConnected = spec.connected;
  f.isAiActive = spec.active;
  f.aiClientName = spec.client;
  f.lastMessage = spec.message;
  f.lastAiActivityAt = spec.at;
  return TunnelProfile(f);
}

TEST(PresenceStatusStyleTest, LabelsInEnglishAndThai) {
  struct Case {
    TunnelPresenceState state;
    const char *english, *thai;
  };
  const Case cases[] = {
      {TunnelPresenceState::checking, "Checking", "กำลังตรวจสอบ"},
      {TunnelPresenceState::ready, "Ready", "พร้อม"},
      {TunnelPresenceState::connected, "Connected", "เชื่อมต่อแล้ว"},
      {TunnelPresenceState::aiActive, "AI Active", "AI กำลังทำงาน"},
      {TunnelPresenceState::starting, "Starting", "กำลังเริ่ม"},
      {TunnelPresenceState::reconnecting, "Reconnecting", "กำลังเชื่อมต่อใหม่"},
      {TunnelPresenceState::attention, "Attention", "ต้องตรวจสอบ"},
      {TunnelPresenceState::offline, "Offline", "ออฟไลน์"},
  };
  // Both languages are built side by side and passed in, so the test needs no installed language
  // and leaves none behind.
  AppLocalizations en("en"), th("th");
  for (const auto& c : cases) {
    EXPECT_EQ(localizedPresenceStatus(en, c.state), c.english);
    EXPECT_EQ(localizedPresenceStatus(th, c.state), c.thai);
  }
}

TEST(PresenceStatusStyleTest, DetailsInEnglishAndThai) {
  // The activity time is written in local time. Fixing the zone makes 02:05:07 UTC read 09:05:07
  // on a machine in whatever zone.
  test::ScopedTimeZone zone("Asia/Bangkok");
  struct Case {
    const char* name;
    ProfileSpec spec;
    const char *english, *thai;
  };
  const Case cases[] = {
      {"active with time",
       {TunnelProfileState::ready, true, true, "  Codex  ", "", kActivity},
       "Codex · MCP activity 09:05:07",
       "Codex · กิจกรรม MCP 09:05:07"},
      {"active without time, blank client",
       {TunnelProfileState::ready, true, true, "   "},
       "AI client · MCP activity --:--:--",
       "ไคลเอนต์ AI · กิจกรรม MCP --:--:--"},
      {"connected with time",
       {TunnelProfileState::ready, true, false, "Claude", "", kActivity},
       "Claude connected · last activity 09:05:07",
       "Claude เชื่อมต่อแล้ว · กิจกรรมล่าสุด 09:05:07"},
      {"connected without time",
       {TunnelProfileState::ready, true, false, ""},
       "AI client connected",
       "ไคลเอนต์ AI เชื่อมต่อแล้ว"},
      // Trimmed as the notification's English detail trims it: blanks
      // beyond ASCII too.
      {"connected, client between Unicode blanks",
       {TunnelProfileState::ready, true, false, "\u00A0Codex\u3000"},
       "Codex connected",
       "Codex เชื่อมต่อแล้ว"},
      {"ready", {TunnelProfileState::ready}, "Waiting for AI client", "กำลังรอไคลเอนต์ AI"},
      {"reconnecting",
       {TunnelProfileState::starting, false, false, "", "Restarting tunnel"},
       "Restoring tunnel runtime",
       "กำลังกู้คืนรันไทม์ทันเนล"},
      {"starting",
       {TunnelProfileState::starting, false, false, "", "Launching"},
       "Starting tunnel runtime",
       "กำลังเริ่มรันไทม์ทันเนล"},
      {"offline", {TunnelProfileState::stopped}, "Tunnel runtime stopped", "รันไทม์ทันเนลหยุดแล้ว"},
      // The client's own message, as written, in every language.
      {"attention",
       {TunnelProfileState::attention, false, false, "", "Health <check> failed & retried"},
       "Health <check> failed & retried",
       "Health <check> failed & retried"},
      {"checking, empty message", {TunnelProfileState::unknown}, "", ""},
      {"checking", {TunnelProfileState::unknown, false, false, "", "Not checked"}, "Not checked", "Not checked"},
  };
  AppLocalizations en("en"), th("th");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table shows the order of precedence: an active client wins over a connected one, which
    // wins over the plain ready text. Two cases share the state "starting" and differ in their
    // message alone: "Restarting tunnel" gives the reconnecting text, "Launching" the starting
    // one. A client name made of blanks counts as missing and becomes the general "AI client".
    auto profile = profileOf(c.spec);
    EXPECT_EQ(localizedPresenceDetail(en, profile), c.english);
    EXPECT_EQ(localizedPresenceDetail(th, profile), c.thai);
    // The window's English is the notification's, word for word.
    EXPECT_EQ(localizedPresenceDetail(en, profile), profile.presenceDetail());
  }
}

TEST(PresenceStatusStyleTest, ColoursPerBrightness) {
  const auto& dark = ThemePalette::of(Brightness::dark);
  const auto& light = ThemePalette::of(Brightness::light);
  EXPECT_EQ(presenceStatusColor(dark, TunnelPresenceState::aiActive), ThemeColor::rgb(0xD6A7FF));
  EXPECT_EQ(presenceStatusColor(light, TunnelPresenceState::aiActive), ThemeColor::rgb(0x7B2CBF));
  EXPECT_EQ(presenceStatusColor(dark, TunnelPresenceState::checking), ThemeColor::rgb(0x9BA7B4));
  EXPECT_EQ(presenceStatusColor(light, TunnelPresenceState::attention), ThemeColor::rgb(0xB3261E));
  EXPECT_EQ(presenceStatusColor(dark, TunnelPresenceState::offline), dark.onSurfaceVariant.withAlpha(0.72));
  EXPECT_EQ(presenceStatusColor(light, TunnelPresenceState::offline), light.onSurfaceVariant.withAlpha(0.72));
  // The opacity is stored as a byte: 0.72 times 255 is 183.6, which rounds to 184.
  EXPECT_EQ(presenceStatusColor(light, TunnelPresenceState::offline).a, 184);
}

// Two states sharing a class would look the same, and a class without rules would leave its badge
// unstyled; the loop catches both.
TEST(PresenceStatusStyleTest, EveryStateHasItsOwnClassGlyphAndCssRules) {
  std::set<std::string> classes;
  // Opacities in the sheet have passed through a byte, which explains the odd decimals at the end
  // of the test: 12 % of 255 rounds to 31, and 31 / 255 prints as 0.122; 42 % becomes 107 and
  // prints as 0.420.
  const std::string css = themeCss(ThemePalette::of(Brightness::light));
  // Relies on the states being numbered without gaps from 0 and on offline being the last; a state
  // added after it would not be visited.
  for (int i = 0; i <= static_cast<int>(TunnelPresenceState::offline); ++i) {
    auto state = static_cast<TunnelPresenceState>(i);
    std::string cls = presenceCssClass(state);
    // The insertion reports false for a class that an earlier state already gave.
    EXPECT_TRUE(classes.insert(cls).second) << cls;
    // The space and brace after the class make sure that the plain rule is found and not the
    // highlighted one, which is looked for separately.
    EXPECT_NE(css.find(".hb-badge." + cls + " {"), std::string::npos) << cls;
    EXPECT_NE(css.find(".hb-badge." + cls + ".hb-highlighted"), std::string::npos) << cls;
    EXPECT_FALSE(presenceStatusIcon(state).empty());
  }
  EXPECT_EQ(presenceCssClass(TunnelPresenceState::aiActive), "hb-presence-ai-active");
  EXPECT_EQ(presenceStatusIcon(TunnelPresenceState::offline), "power-off");
  // Light attention: text, 12 % background, 42 % border.
  EXPECT_NE(css.find(".hb-badge.hb-presence-attention { color: #b3261e; background-color: rgba(179,38,30,0.122); "
                     "border: 1px solid rgba(179,38,30,0.420); }"),
            std::string::npos);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
