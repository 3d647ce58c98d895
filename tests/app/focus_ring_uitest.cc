#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/theme.h"
#include "support/ui_harness.h"
#include "widgets/desktop_components.h"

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
  enum Control { plain, toggle, icon, action };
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
      {"page-action", {}, "hb-page", action},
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
      // A page's action: the button inside the box that holds its tooltip.
      AppActionButton pageAction(
          AppActionButton::Fields{.label = "Refresh", .icon = "refresh", .onPressed = [] {}, .filled = true});
      Gtk::Button& widget = kind.control == toggle   ? item
                            : kind.control == icon   ? glyph
                            : kind.control == action ? pageAction.button()
                                                     : button;
      for (const char* name : kind.classes) widget.get_style_context()->add_class(name);
      Gtk::Widget& placed = kind.control == action ? static_cast<Gtk::Widget&>(pageAction) : widget;
      placed.set_halign(Gtk::ALIGN_CENTER);
      placed.set_valign(Gtk::ALIGN_CENTER);
      ground.pack_start(placed, true, true);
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
