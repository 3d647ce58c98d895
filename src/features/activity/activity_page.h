#pragma once

// The activity section: one tunnel profile at a time in a large live
// console, chosen from a searchable strip of profile tabs.  The choice is
// remembered across runs (activity-view.json).
//
// The page keeps a summary of its profile list (the signature, plain values
// compared whole) and rebuilds its tabs only when a notification changes it;
// while the console streams, only the selected tab and the console card
// change.  Tabs are kept by profile name.

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "services/desktop/activity_preference_service.h"
#include "widgets/console_log_view.h"
#include "widgets/console_stream.h"
#include "widgets/desktop_components.h"
#include "widgets/frame_scheduler.h"
#include "widgets/profile_activity_presenter.h"
#include "widgets/scroll_batches.h"

namespace harbright {

class ActivityPage : public Gtk::Box, public ConsoleHost {
 public:
  static constexpr int kTabMinWidth = 168;
  static constexpr int kTabMaxWidth = 232;
  static constexpr int kRevealMs = 180;

  struct Options {
    // The console's frames and the tab reveal's; the page's own frame clock
    // when none.
    FrameScheduler* frames = nullptr;
    // Scrolls the tab strip to a value over a duration (ease-out).  The
    // page's own frame-clock animation when empty.
    std::function<void(Gtk::Adjustment&, double target, int durationMs)> animateScroll{};
  };

  struct ProfileSignature {
    std::string name;
    TunnelProfileState state;
    TunnelPresenceState presence;
    std::optional<pid_t> pid;
    std::string lastMessage;
    ActivityTime lastAiActivityAt;
    std::string aiClientName;
    bool operator==(const ProfileSignature&) const = default;
  };
  using Signature = std::vector<ProfileSignature>;

  // The snapshot's profiles under their trimmed names, blank ones left out,
  // the later of two equal names in the earlier one's place, sorted by the
  // lower-cased name.
  static std::vector<TunnelProfile> _profiles(const AppControllerView& controller);
  static Signature _uiSignature(const std::vector<TunnelProfile>& profiles);
  // The profiles whose lower-cased name holds the trimmed, lower-cased query.
  static std::vector<TunnelProfile> _filteredProfiles(const std::vector<TunnelProfile>& profiles,
                                                      const std::string& query);

  class ProfileTab : public Gtk::Button {
   public:
    ProfileTab(ActivityPage& page, const TunnelProfile& profile);
    // queued: the console's queue when this tab streams, else 0.
    void update(const TunnelProfile& profile, bool selected, std::size_t queued);
    const std::string& profileName() const { return _name; }
    bool selected() const { return _selected; }
    const std::string& glyphName() const { return _glyphName; }
    Gtk::Label& title() { return *_title; }
    Gtk::Label& status() { return *_status; }
    ProfileLastActivityInline& activity() { return *_activity; }

   private:
    ActivityPage& _page;
    std::string _name;
    bool _selected = false;
    std::string _presenceClass;
    std::string _colourClass;
    std::string _glyphName;
    Gtk::Image* _glyph;
    Gtk::Label* _title;
    Gtk::Label* _status;
    ProfileLastActivityInline* _activity;
  };

  explicit ActivityPage(UiContext& context);
  ActivityPage(UiContext& context, Options options);
  ~ActivityPage() override;

  // ConsoleHost.
  bool mounted() const override { return _mounted; }
  void rebuild() override;
  void rebuildOnSignature() override;
  void jumpToEnd() override;
  std::optional<TunnelProfile> currentProfile() const override;

  void _selectProfile(const TunnelProfile& profile, bool notify = true);
  void _clearView();

  SectionHeader& header() { return *_header; }
  AppActionButton& clearViewButton() { return *_clearViewButton; }
  Gtk::SearchEntry& search() { return *_search; }
  Gtk::Label& counter() { return *_counter; }
  Gtk::ScrolledWindow& tabStrip() { return _tabScroller; }
  Gtk::Box& noMatch() { return *_noMatch; }
  Gtk::Label& noMatchText() { return *_noMatchText; }
  Gtk::Label& noProfileText() { return *_noProfile; }
  EmptyPanel& consoleEmpty() { return *_consoleEmpty; }
  ConsoleLogView& view() { return _view; }
  ConsoleStream& stream() { return *_stream; }
  // Tabs exist for the first profiles of the strip (the shown one among
  // them) and grow by a batch as the strip is scrolled near its end.
  static constexpr std::size_t kTabsAtOnce = 8;
  // The tabs built, in the order shown.
  std::vector<ProfileTab*> tabs() const { return _order; }
  ProfileTab* tab(const std::string& name);
  const std::optional<std::string>& selectedProfileName() const { return _selectedProfileName; }
  const std::string& searchQuery() const { return _searchQuery; }
  const std::vector<TunnelProfile>& profiles() const { return _list; }

 private:
  void _loadInitialProfile();
  void _handleControllerChanged();
  void _revealProfileTab(const std::string& name);
  void fullRebuild();
  void updateTabs(const std::vector<TunnelProfile>& filtered, const std::optional<TunnelProfile>& shown);
  void updateConsoleCard(const std::optional<TunnelProfile>& shown);
  std::optional<TunnelProfile> _profileByName(const std::string& name) const;
  std::optional<TunnelProfile> shownProfile() const;
  void scrollStripTo(double target, int durationMs);
  void onSearchChanged();
  FrameScheduler& ownFrames();

  UiContext& _context;
  Options _options;
  std::unique_ptr<WidgetFrameScheduler> _ownFrames;
  FrameScheduler* _frames;
  ActivityPreferenceService _preferences;
  std::unique_ptr<ConsoleStream> _stream;
  // Members, not managed: the view reads the stream's buffer and the strip
  // runs the reveal's tick, so both go before the rest however the page goes.
  ConsoleLogView _view;
  Gtk::ScrolledWindow _tabScroller;
  bool _mounted = true;

  std::vector<TunnelProfile> _list;
  Signature _signature;
  bool _changed = false;
  std::optional<std::string> _selectedProfileName;
  std::string _searchQuery;

  SectionHeader* _header;
  AppActionButton* _clearViewButton;
  Gtk::Box* _searchRow;
  Gtk::SearchEntry* _search;
  Gtk::Label* _counter;
  Gtk::Box* _tabBox;
  Gtk::Box* _noMatch;
  Gtk::Label* _noMatchText;
  Gtk::Label* _noProfile;
  Gtk::Box* _consoleBox;
  EmptyPanel* _consoleEmpty;
  // _tabKeys: one tab per name, kept while the name is in the strip.
  std::map<std::string, ProfileTab*> _tabs;
  std::vector<ProfileTab*> _order;
  ScrollBatches _tabBatches;
  sigc::connection _searchChanged;
  guint _scrollTick = 0;
  Subscription _controllerSubscription;
  Subscription _languageSubscription;
  LifeToken _life;
};

}  // namespace harbright
