/*
 * Turns an optional activity time into short English texts and keeps two small widgets showing
 * them. The free functions do the formatting from a time and a caller-supplied "now". Both widgets
 * build their children once in the constructor and end it with update(), which stores the new
 * fields and rewrites label, classes and tooltip from them. Ages and the choice of date format
 * therefore move on only when update() is called again with a later "now".
 */
#include "widgets/profile_activity_presenter.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "app/glyphs.h"
#include "core/text/local_time.h"
#include "widgets/plain_label.h"

namespace harbright {

namespace {

using WallClock = std::chrono::system_clock;

// Pads to at least two digits and never cuts: 7 gives "07", 123 gives "123".
std::string two(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// now - then in whole seconds, truncated; saturates instead of overflowing
// for instants centuries apart.
std::int64_t secondsBetween(WallClock::time_point now, WallClock::time_point then) {
  using Rep = WallClock::duration::rep;
  // The subtraction is done on raw clock ticks because time_point subtraction would overflow a
  // signed integer, which is undefined behaviour.
  Rep difference = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &difference)) {
    return now > then ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // duration_cast drops the fraction towards zero, so 59.9 s counts as 59 and -0.9 s as 0.
  return std::chrono::duration_cast<std::chrono::seconds>(WallClock::duration(difference)).count();
}

}  // namespace

std::string profileLastActivityFull(WallClock::time_point time) {
  auto p = text::localParts(time);
  return two(p.day) + "/" + two(p.month) + "/" + std::to_string(p.year) + " " + two(p.hour) + ":" + two(p.minute) +
         ":" + two(p.second);
}

// Each limit is tested from the smallest up, so a branch may rely on the earlier ones having
// failed. The divisions round down: 125 s gives 125 / 60 = "2m ago" and 86399 s gives "23h ago". A
// time later than now makes d negative and falls into the first branch, "now".
std::string profileLastActivityRelative(WallClock::time_point time, WallClock::time_point now) {
  std::int64_t d = secondsBetween(now, time);
  if (d < 5) return "now";
  if (d < 60) return std::to_string(d) + "s ago";
  if (d < 3600) return std::to_string(d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  return std::to_string(d / 86400) + "d ago";
}

std::string profileLastActivityTimeLabel(const ActivityTime& time, WallClock::time_point now) {
  if (!time) return "Last --:--:--";
  // Both instants are split into local parts, so "today" means the same local calendar day and not
  // the last 24 hours: 23:59 seen at 00:01 already gets the dated form.
  auto t = text::localParts(*time);
  auto n = text::localParts(now);
  if (t.year == n.year && t.month == n.month && t.day == n.day) {
    return "Last " + two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  }
  if (t.year == n.year) return "Last " + two(t.day) + "/" + two(t.month) + " " + two(t.hour) + ":" + two(t.minute);
  // In C++ the remainder takes the sign of the dividend, so the second step brings it into 0 to
  // 99: 2025 gives 25, and -5 gives (-5 + 100) % 100 = 95.
  int shortYear = ((t.year % 100) + 100) % 100;
  return "Last " + two(t.day) + "/" + two(t.month) + "/" + two(shortYear) + " " + two(t.hour) + ":" + two(t.minute);
}

std::string profileLastActivityTooltip(const ActivityTime& time) {
  if (!time) return "No AI activity has been detected yet.";
  return "Last AI activity: " + profileLastActivityFull(*time);
}

// --- ProfileLastActivityChip -----------------------------------------------

ProfileLastActivityChip::ProfileLastActivityChip(Fields fields, WallClock::time_point now) : _fields(fields) {
  set_visible_window(false);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  _pill = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
  _pill->get_style_context()->add_class("hb-activity-chip");
  _glyph = makeGlyph("schedule", false, 13);
  _glyph->set_valign(Gtk::ALIGN_CENTER);
  _label = plainLabel();
  _label->get_style_context()->add_class("hb-activity-label");
  _label->get_style_context()->add_class("hb-tnum");
  auto* dot = Gtk::make_managed<Gtk::Box>();
  dot->get_style_context()->add_class("hb-activity-dot");
  dot->set_valign(Gtk::ALIGN_CENTER);
  // Keeps show_all() below from showing the dot; update() alone decides on it, as it does for the
  // age label.
  dot->set_no_show_all(true);
  _dot = dot;
  _age = plainLabel();
  _age->get_style_context()->add_class("hb-activity-age");
  _age->set_no_show_all(true);
  _pill->pack_start(*_glyph, Gtk::PACK_SHRINK);
  _pill->pack_start(*_label, Gtk::PACK_SHRINK);
  _pill->pack_start(*_dot, Gtk::PACK_SHRINK);
  _pill->pack_start(*_age, Gtk::PACK_SHRINK);
  add(*_pill);
  _pill->show_all();
  // Must come last, since update() dereferences the pill, label, dot and age created above.
  update(fields, now);
}

void ProfileLastActivityChip::update(Fields fields, WallClock::time_point now) {
  _fields = fields;
  const ActivityTime& time = _fields.lastActivityAt;
  setPlain(*_label, profileLastActivityTimeLabel(time, now));
  setClass(*_pill, "hb-has-time", time.has_value());
  setClass(*_pill, "hb-compact", _fields.compact);
  setTooltipIfChanged(*this, profileLastActivityTooltip(time));
  bool full = !_fields.compact;
  // A compact chip leaves the hidden age text as it was. When the chip turns full again, the text
  // is renewed here before the label is made visible below.
  if (full) setPlain(*_age, time ? profileLastActivityRelative(*time, now) : std::string("No activity yet"));
  if (_dot->get_visible() != full) _dot->set_visible(full);
  if (_age->get_visible() != full) _age->set_visible(full);
}

// --- ProfileLastActivityInline ---------------------------------------------

ProfileLastActivityInline::ProfileLastActivityInline(Fields fields, WallClock::time_point now) : _fields(fields) {
  set_visible_window(false);
  set_halign(Gtk::ALIGN_FILL);
  _row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  _row->get_style_context()->add_class("hb-activity-inline");
  auto* glyph = makeGlyph("schedule", false, 12);
  glyph->set_valign(Gtk::ALIGN_CENTER);
  _label = plainLabel();
  _label->get_style_context()->add_class("hb-activity-label");
  _label->get_style_context()->add_class("hb-tnum");
  // GTK 3 labels cannot fade; an ellipsis marks the cut instead.
  _label->set_ellipsize(Pango::ELLIPSIZE_END);
  _label->set_line_wrap(false);
  _row->pack_start(*glyph, Gtk::PACK_SHRINK);
  // The label takes all the width the glyph leaves, and the ellipsis cuts at that width.
  _row->pack_start(*_label, Gtk::PACK_EXPAND_WIDGET);
  add(*_row);
  _row->show_all();
  update(fields, now);
}

void ProfileLastActivityInline::update(Fields fields, WallClock::time_point now) {
  _fields = fields;
  setPlain(*_label, profileLastActivityTimeLabel(_fields.lastActivityAt, now));
  setClass(*_row, "hb-no-time", !_fields.lastActivityAt.has_value());
  setTooltipIfChanged(*this, profileLastActivityTooltip(_fields.lastActivityAt));
}

}  // namespace harbright
