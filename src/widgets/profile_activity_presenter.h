#pragma once

// The time of a tunnel profile's last AI activity, shown the same way
// wherever a profile is listed: a pill (ProfileLastActivityChip) on the
// Profiles page and an inline row (ProfileLastActivityInline) in the
// Activity page's tabs.  The texts are fixed English texts in every
// interface language, in local time against the context clock's "now".
// Nothing here runs a timer: the texts are those of the last update().

#include <gtkmm.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/theme.h"

namespace harbright {

using ActivityTime = std::optional<std::chrono::system_clock::time_point>;

// "03/01/2026 09:05:07".
std::string profileLastActivityFull(std::chrono::system_clock::time_point time);
// "now", "42s ago", "5m ago", "3h ago", "2d ago".
std::string profileLastActivityRelative(std::chrono::system_clock::time_point time,
                                        std::chrono::system_clock::time_point now);
// "Last --:--:--", "Last 09:05:07" (today), "Last 03/01 09:05" (this year),
// "Last 03/01/25 09:05".
std::string profileLastActivityTimeLabel(const ActivityTime& time, std::chrono::system_clock::time_point now);
// "Last AI activity: <full>" or "No AI activity has been detected yet.".
std::string profileLastActivityTooltip(const ActivityTime& time);

class ProfileLastActivityChip : public Gtk::EventBox {
 public:
  struct Fields {
    ActivityTime lastActivityAt{};
    bool compact = false;
    bool operator==(const Fields&) const = default;
  };

  ProfileLastActivityChip(Fields fields, std::chrono::system_clock::time_point now);
  // Sets only the texts and classes that differ.
  void update(Fields fields, std::chrono::system_clock::time_point now);
  const Fields& fields() const { return _fields; }

  Gtk::Box& pill() { return *_pill; }
  Gtk::Label& labelText() { return *_label; }
  // Shown only when not compact.
  Gtk::Label& ageText() { return *_age; }

 private:
  Fields _fields;
  Gtk::Box* _pill;
  Gtk::Image* _glyph;
  Gtk::Label* _label;
  Gtk::Widget* _dot;
  Gtk::Label* _age;
};

class ProfileLastActivityInline : public Gtk::EventBox {
 public:
  struct Fields {
    ActivityTime lastActivityAt{};
    bool operator==(const Fields&) const = default;
  };

  ProfileLastActivityInline(Fields fields, std::chrono::system_clock::time_point now);
  void update(Fields fields, std::chrono::system_clock::time_point now);
  const Fields& fields() const { return _fields; }

  Gtk::Label& labelText() { return *_label; }

 private:
  Fields _fields;
  Gtk::Box* _row;
  Gtk::Label* _label;
};

}  // namespace harbright
