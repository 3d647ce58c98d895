/*
 * Registers the compiled-in icon resources with GTK once per process, then builds images that find
 * them by icon name.
 */
#include "app/glyphs.h"

#include <gio/gio.h>

extern "C" void harbright_glyphs_register_resource(void);
extern "C" void harbright_brand_register_resource(void);

namespace harbright {

namespace {
constexpr const char kResourcePath[] = "/app/harbright/glyphs";
}

void registerGlyphs() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  harbright_glyphs_register_resource();
  // The brand mark, which the theme's CSS draws from the resource.
  harbright_brand_register_resource();
  if (auto theme = Gtk::IconTheme::get_default()) theme->add_resource_path(kResourcePath);
}

std::string glyphIconName(const std::string& name, bool filled) {
  // GTK recolours icons by the "-symbolic" ending, so it stays last: "add" unfilled gives
  // "hb-add-symbolic".
  return "hb-" + name + (filled ? "-filled" : "") + "-symbolic";
}

Gtk::Image* makeGlyph(const std::string& name, bool filled, int pixelSize) {
  registerGlyphs();
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(glyphIconName(name, filled), Gtk::ICON_SIZE_BUTTON);
  // A pixel size overrides the ICON_SIZE_BUTTON passed above, so this alone sets the drawn size.
  image->set_pixel_size(pixelSize);
  return image;
}

}  // namespace harbright
