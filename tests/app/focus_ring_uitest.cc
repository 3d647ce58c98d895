#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/theme.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::OffscreenStage;
using test::Rgb;

// Every rounded kind of button, on the surface it stands on, with the
// keyboard focus: the ring lies 2 px outside the button in the primary
// colour, follows its rounded corners and stands at 3:1 from the ground;
// nothing inside the button changes (GTK's own dotted square lies there).
TEST(FocusRingTest, AFocusedRoundedButtonHasARingOfItsShapeAtThreeToOne) {
  test::initUi();
  test::setAnimations(false);
  enum Control { plain, toggle, icon };
  struct Kind {
    const char* name;
    std::vector<const char*> classes;
    const char* ground;
    Control control = plain;
  };
  const Kind kinds[] = {
      {"outlined", {}, "hb-card"},
      {"filled", {"hb-filled"}, "hb-card"},
      {"text", {"hb-flat"}, "hb-card"},
      {"tonal", {"hb-tonal"}, "hb-card"},
      {"destructive-filled", {"hb-filled", "hb-destructive"}, "hb-dialog"},
      {"icon", {"hb-icon-button"}, "hb-card", icon},
      {"picker-field", {"hb-input-frame"}, "hb-dialog"},
      {"rail-item", {"hb-rail-item"}, "hb-rail", toggle},
      {"page-action", {"hb-filled"}, "hb-page"},
  };
  ThemeState theme;
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    theme.setPreference(brightness == Brightness::dark ? ThemePreference::dark : ThemePreference::light);
    const ThemePalette& palette = theme.palette();
    for (const Kind& kind : kinds) {
      std::string what = std::string(kind.name) + (brightness == Brightness::dark ? "-dark" : "-light");
      SCOPED_TRACE(what);
      Gtk::Box page;
      page.get_style_context()->add_class("hb-page");
      Gtk::Box ground;
      ground.get_style_context()->add_class(kind.ground);
      ground.set_border_width(24);
      Gtk::Button button("Close");
      Gtk::ToggleButton item("Overview");
      Gtk::Button glyph;
      glyph.set_image_from_icon_name("window-close-symbolic");
      Gtk::Button& widget = kind.control == toggle ? item : kind.control == icon ? glyph : button;
      for (const char* name : kind.classes) widget.get_style_context()->add_class(name);
      widget.set_halign(Gtk::ALIGN_CENTER);
      widget.set_valign(Gtk::ALIGN_CENTER);
      ground.pack_start(widget, true, true);
      page.set_border_width(20);
      page.pack_start(ground, true, true);
      OffscreenStage stage(page, 320, 160);

      const Rgb primary{palette.primary.r, palette.primary.g, palette.primary.b};
      EXPECT_EQ(test::focusRingFaults(stage, widget, primary), "");
      test::saveScreenshot(stage.capture(), "focus-" + what);
    }
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
