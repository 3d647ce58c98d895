#include "app/theme.h"

#include <gtest/gtest.h>

#include <cctype>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// Roles the views draw with, as the tonal-spot scheme of the seed 0xFF4F8CFF
// gives them at standard contrast.
TEST(ThemeTest, SchemeRolesAreThoseOfTheSeedColour) {
  struct Case {
    const char* role;
    ThemeColor ThemePalette::*field;
    std::uint32_t light, dark;
  };
  const Case cases[] = {
      {"primary", &ThemePalette::primary, 0x465D91, 0xAFC6FF},
      {"onPrimary", &ThemePalette::onPrimary, 0xFFFFFF, 0x132F60},
      {"primaryContainer", &ThemePalette::primaryContainer, 0xD9E2FF, 0x2D4678},
      {"onPrimaryContainer", &ThemePalette::onPrimaryContainer, 0x2D4678, 0xD9E2FF},
      {"tertiaryContainer", &ThemePalette::tertiaryContainer, 0xFCD7FB, 0x583E5A},
      {"onTertiaryContainer", &ThemePalette::onTertiaryContainer, 0x583E5A, 0xFCD7FB},
      {"surface", &ThemePalette::surface, 0xFAF9FF, 0x121318},
      {"onSurface", &ThemePalette::onSurface, 0x1A1B20, 0xE2E2E9},
      {"onSurfaceVariant", &ThemePalette::onSurfaceVariant, 0x44474F, 0xC5C6D0},
      {"surfaceContainerHighest", &ThemePalette::surfaceContainerHighest, 0xE2E2E9, 0x33353A},
      {"outline", &ThemePalette::outline, 0x757780, 0x8F9099},
      {"error", &ThemePalette::error, 0xBA1A1A, 0xFFB4AB},
      {"onError", &ThemePalette::onError, 0xFFFFFF, 0x690005},
  };
  const ThemePalette& light = ThemePalette::of(Brightness::light);
  const ThemePalette& dark = ThemePalette::of(Brightness::dark);
  for (const auto& c : cases) {
    EXPECT_EQ(light.*c.field, ThemeColor::rgb(c.light)) << c.role << " light";
    EXPECT_EQ(dark.*c.field, ThemeColor::rgb(c.dark)) << c.role << " dark";
  }
}

// A role the template names but the palette does not fill would reach GTK
// as an undefined colour, and GTK drops the whole rule.
TEST(ThemeTest, EveryRoleOfTheCssIsFilledIn) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const std::string css = themeCss(ThemePalette::of(brightness));
    for (std::size_t at = css.find('@'); at != std::string::npos; at = css.find('@', at + 1)) {
      bool named = at + 1 < css.size() && std::isalpha(static_cast<unsigned char>(css[at + 1]));
      EXPECT_FALSE(named) << css.substr(at, 24);
    }
    EXPECT_NE(css.find("button.hb-filled.hb-destructive"), std::string::npos);
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
