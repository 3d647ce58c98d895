#pragma once

// The small pieces every page is assembled from: section headers, cards,
// metric tiles, badges, action buttons and empty states.  Each is built once
// from its fields and changed with update(), which touches only what differs:
// an update with the same fields sets no text, tooltip, glyph or sensitivity
// and adds or removes no CSS class.
//
// Every text is plain text (never markup), decoded leniently first, so a
// message from outside shows exactly as written.  Colours come from the
// theme's classes (themeCss), never from a provider of a widget's own.

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/tunnel_profile.h"
#include "widgets/width_clamp.h"

namespace harbright {

// Inner spacing on each side, in pixels.
struct Inset {
  int start = 0, top = 0, end = 0, bottom = 0;

  static constexpr Inset all(int value) { return Inset{value, value, value, value}; }
  static constexpr Inset symmetric(int horizontal, int vertical) {
    return Inset{horizontal, vertical, horizontal, vertical};
  }
  bool operator==(const Inset&) const = default;
};

// A wrapping row of controls.  GTK 3's FlowBox asks for only its widest
// child's width as its natural width; this one asks for the whole row, so it
// wraps only when it is given less.
class WrapRow : public Gtk::FlowBox {
 public:
  explicit WrapRow(int spacing = 8);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;

 private:
  int naturalRowWidth() const;
};

// A page's title and subtitle, with its actions (if any) in a wrapping row to
// the right.  The title block takes the remaining width; both are aligned at
// their tops.
class SectionHeader : public Gtk::Box {
 public:
  struct Fields {
    std::string title{};
    std::string subtitle{};
    // Held and shown by the header.  A managed widget left out of a later
    // list is deleted; one kept stays where it is.
    std::vector<Gtk::Widget*> actions{};
    bool operator==(const Fields&) const = default;
  };

  explicit SectionHeader(Fields fields);
  ~SectionHeader() override;
  void update(Fields fields);
  const Fields& fields() const { return _fields; }

  Gtk::Widget& titleBlock() { return *_titleBlock; }
  Gtk::Label& titleLabel() { return *_title; }
  Gtk::Label& subtitleLabel() { return *_subtitle; }
  WrapRow& actionRow() { return *_actions; }

 private:
  void setActions(const std::vector<Gtk::Widget*>& actions);

  Fields _fields;
  Gtk::Box* _titleBlock;
  Gtk::Label* _title;
  Gtk::Label* _subtitle;
  WrapRow* _actions;
};

// A card of the theme with an inset around its content.
class SurfaceCard : public Gtk::Box {
 public:
  static constexpr Inset kDefaultInset = Inset::all(18);

  struct Fields {
    // Held by the card; a managed child that is replaced is deleted.
    Gtk::Widget* child = nullptr;
    Inset inset = kDefaultInset;
    bool operator==(const Fields&) const = default;
  };

  SurfaceCard();
  explicit SurfaceCard(Fields fields);
  void update(Fields fields);
  const Fields& fields() const { return _fields; }

  // The box inside the card's outline that holds the child.
  Gtk::Box& content() { return *_content; }

 private:
  void setInset(const Inset& inset);

  Fields _fields;
  Gtk::Box* _content;
};

// A tile of one figure: a square with the glyph, then the label, the value
// and the detail on one line each.  At least 185 px wide and 260 px while
// its texts fit; a longer text widens it as far as it is given room, and
// is cut with an ellipsis only where there is none.
class MetricCard : public WidthClamp {
 public:
  static constexpr int kMinWidth = 185;
  static constexpr int kMaxWidth = 260;

  struct Fields {
    std::string icon{};  // a glyph name (makeGlyph)
    std::string label{};
    std::string value{};
    std::string detail{};
    bool operator==(const Fields&) const = default;
  };

  explicit MetricCard(Fields fields);
  void update(Fields fields);
  const Fields& fields() const { return _fields; }

  SurfaceCard& card() { return *_card; }
  Gtk::Image& glyph() { return *_glyph; }
  Gtk::Label& labelText() { return *_label; }
  Gtk::Label& valueText() { return *_value; }
  Gtk::Label& detailText() { return *_detail; }

 private:
  Fields _fields;
  SurfaceCard* _card;
  Gtk::Image* _glyph;
  Gtk::Label* _label;
  Gtk::Label* _value;
  Gtk::Label* _detail;
};

// A pill with a glyph and a label, only as wide as its content.  Without a
// colour it is neutral (on-surface-variant on surface-container-highest, or
// on-tertiary-container on tertiary-container when highlighted, no border);
// with one it takes that presence's colour, its tinted background and a
// border.  Every coloured badge of the window shows a presence, so the
// colour is named by its TunnelPresenceState.
class StatusBadge : public Gtk::Box {
 public:
  struct Fields {
    std::string label{};
    std::string icon{};  // a glyph name (makeGlyph)
    bool highlighted = false;
    std::optional<TunnelPresenceState> color{};
    bool operator==(const Fields&) const = default;
  };

  explicit StatusBadge(Fields fields);
  void update(Fields fields);
  const Fields& fields() const { return _fields; }

  Gtk::Image& glyph() { return *_glyph; }
  Gtk::Label& labelText() { return *_label; }

 private:
  Fields _fields;
  Gtk::Image* _glyph;
  Gtk::Label* _label;
};

// A filled or outlined button with a leading glyph.  Without onPressed it is
// disabled; its tooltip shows on hover either way (GTK gives insensitive
// widgets no tooltip, so the tooltip lives on an event box around the
// button that takes the pointer while the button is disabled).  External
// buttons show the globe glyph whatever icon holds; destructive ones use the
// error colours.
class AppActionButton : public Gtk::EventBox {
 public:
  struct Fields {
    std::string label{};
    std::string icon{};  // a glyph name (makeGlyph)
    std::function<void()> onPressed{};
    bool filled = false;
    bool external = false;
    bool destructive = false;
    std::optional<std::string> tooltip{};
  };

  explicit AppActionButton(Fields fields);
  // The action is always replaced; nothing visible changes unless it
  // appears or goes.
  void update(Fields fields);
  const Fields& fields() const { return _fields; }
  bool enabled() const { return static_cast<bool>(_fields.onPressed); }

  Gtk::Button& button() { return *_button; }
  Gtk::Image& glyph() { return *_glyph; }
  Gtk::Label& labelText() { return *_label; }

 private:
  void setEnabled(bool enabled);
  void setTooltip(const std::optional<std::string>& tooltip);

  Fields _fields;
  std::string _iconName;
  Gtk::Button* _button;
  Gtk::Image* _glyph;
  Gtk::Label* _label;
};

// An empty state: a glyph, a title and a message, centred in the space it
// gets and at most 520 px wide.
class EmptyPanel : public Gtk::Box {
 public:
  static constexpr int kMaxWidth = 520;

  struct Fields {
    std::string icon{};  // a glyph name (makeGlyph)
    std::string title{};
    std::string message{};
    bool operator==(const Fields&) const = default;
  };

  explicit EmptyPanel(Fields fields);
  void update(Fields fields);
  const Fields& fields() const { return _fields; }

  WidthClamp& column() { return *_column; }
  Gtk::Image& glyph() { return *_glyph; }
  Gtk::Label& titleText() { return *_title; }
  Gtk::Label& messageText() { return *_message; }

 private:
  Fields _fields;
  WidthClamp* _column;
  Gtk::Image* _glyph;
  Gtk::Label* _title;
  Gtk::Label* _message;
};

}  // namespace harbright
