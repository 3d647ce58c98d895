#pragma once

// The application's own symbolic glyphs, compiled in as a resource and
// offered to GTK's icon theme under "hb-" names, so nothing depends on the
// desktop's icon theme.  Being symbolic, they take the CSS colour of the
// widget that shows them.
//
// Names (each also as "<name>-filled" where a selected state needs it):
// dashboard, folder, hub, timeline, settings (outlined and filled); devices,
// language, brightness-auto, light-mode, dark-mode, new-releases,
// system-update, restart, sync, info, data-usage, delete, shield,
// folder-open, folder-upload, add, close, check, copy, play, stop, warning,
// error, open-external, search, hourglass-top, cable, sparkles, power-off,
// public (the globe), lock-open, radar, playlist-add, edit, arrow-drop-down,
// refresh, check-circle (outlined and filled),
// folder-copy, bolt, psychology, download, downloading, build, extension,
// key, key-off, terminal, lock, layers, notifications, fingerprint,
// pause-circle, update;
// cancel, checklist, pending (a clock), radio-unchecked;
// health-and-safety, tune, code, document, sweep, align-bottom, equalizer,
// more-horiz, search-off, cleaning, schedule (a rounded clock).

#include <gtkmm.h>

#include <string>

namespace harbright {

// Makes the glyphs (and the brand mark, resource:///app/harbright/brand/
// app_icon.png) available; idempotent.
void registerGlyphs();

// The icon name GTK knows a glyph by ("hb-folder-filled-symbolic").
std::string glyphIconName(const std::string& name, bool filled = false);

// A managed image of the glyph at a pixel size.
Gtk::Image* makeGlyph(const std::string& name, bool filled = false, int pixelSize = 20);

}  // namespace harbright
