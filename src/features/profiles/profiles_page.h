#pragma once

// The profiles section: the tunnel profiles of the last snapshot with their
// presence, the selected profile's actions and facts, and its live process
// console.  From 980 px of the page's width a list and the detail stand side
// by side; below it, expandable cards without detail and console.
//
// The page keeps a summary of what it shows (the signature, plain values
// compared whole) and updates in place only when a notification changes it;
// rows and cards are kept by profile name.  The console panel follows every
// notification itself.

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "widgets/console_log_view.h"
#include "widgets/console_stream.h"
#include "widgets/desktop_components.h"
#include "widgets/frame_scheduler.h"
#include "widgets/profile_activity_presenter.h"
#include "widgets/scroll_batches.h"

namespace harbright {

class ProfilesPage : public Gtk::Box {
 public:
  static constexpr int kWideFrom = 980;
  static constexpr int kListWidth = 330;
  static constexpr int kInfoWidth = 260;

  struct Options {
    // The dialogs the page opens.  Empty ones open nothing.
    std::function<Task<void>(UiContext&)> newMcpProject{};
    std::function<Task<void>(UiContext&, TunnelProfile)> profileYaml{};
    std::function<Task<void>(UiContext&, TunnelProfile)> profileConfig{};
    std::function<Task<void>(UiContext&, std::string body, std::string title)> output{};
    // The console's frames; the page's own frame clock when none.
    FrameScheduler* frames = nullptr;
  };

  // What the page shows of one profile, as plain values.
  struct ProfileSignature {
    std::string name;
    TunnelProfileState state;
    TunnelPresenceState presence;
    std::optional<pid_t> pid;
    bool isBusy;
    bool busyKey;  // the controller's isProfileBusy
    std::string lastMessage;
    ActivityTime lastAiActivityAt;
    std::string aiClientName;
    std::string rawYaml;
    bool operator==(const ProfileSignature&) const = default;
  };
  struct Signature {
    bool busy = false;
    std::string discoveryError;
    std::vector<ProfileSignature> profiles;
    bool operator==(const Signature&) const = default;
  };
  static Signature _uiSignature(const AppControllerView& controller);

  // The actions of one profile, in their order; the compact set has no Open
  // file and no tooltips, and labels Edit YAML "YAML".
  class ProfileActions : public WrapRow {
   public:
    ProfileActions(ProfilesPage& page, bool compact);
    void update(const TunnelProfile& profile);
    AppActionButton& doctor() { return *_doctor; }
    AppActionButton& editConfig() { return *_config; }
    AppActionButton& editYaml() { return *_yaml; }
    AppActionButton* openFile() { return _openFile; }
    AppActionButton& openUi() { return *_openUi; }
    AppActionButton& start() { return *_start; }
    AppActionButton& stop() { return *_stop; }
    AppActionButton& restart() { return *_restart; }
    // In the order shown.
    std::vector<AppActionButton*> buttons() const;

   private:
    ProfilesPage& _page;
    bool _compact;
    std::optional<TunnelProfile> _profile;
    AppActionButton* _doctor;
    AppActionButton* _config;
    AppActionButton* _yaml;
    AppActionButton* _openFile = nullptr;
    AppActionButton* _openUi;
    AppActionButton* _start;
    AppActionButton* _stop;
    AppActionButton* _restart;
  };

  class ControlBanner : public SurfaceCard {
   public:
    ControlBanner();
    void update(const AppLocalizations& texts);
    Gtk::Label& label() { return *_label; }
    StatusBadge& badge() { return *_badge; }

   private:
    Gtk::Label* _label;
    StatusBadge* _badge;
  };

  // A label over a value, 260 px wide.
  class Info : public WidthClamp {
   public:
    Info();
    void update(const std::string& label, const std::string& value);
    Gtk::Label& labelText() { return *_label; }
    Gtk::Label& valueText() { return *_value; }

   private:
    Gtk::Label* _label;
    Gtk::Label* _value;
  };

  class ProfileRow : public Gtk::Button {
   public:
    ProfileRow(ProfilesPage& page, const TunnelProfile& profile);
    void update(const TunnelProfile& profile, bool selected);
    const std::string& profileName() const { return _name; }
    bool selected() const { return _selected; }
    Gtk::Label& title() { return *_title; }
    Gtk::Label& presenceLabel() { return *_presence; }
    ProfileLastActivityChip& chip() { return *_chip; }
    Gtk::Image& sparkles() { return *_sparkles; }

   private:
    ProfilesPage& _page;
    std::string _name;
    bool _selected = false;
    std::string _presenceClass;
    Gtk::Box* _box;
    Gtk::Box* _avatar;
    Gtk::Image* _glyph;
    Gtk::Label* _title;
    Gtk::Label* _presence;
    ProfileLastActivityChip* _chip;
    Gtk::Image* _sparkles;
  };

  // Rows exist for the first profiles (the selected one among them) and
  // grow by a batch as the list is scrolled near its end.
  class ProfileList : public SurfaceCard {
   public:
    static constexpr std::size_t kRowsAtOnce = 10;
    explicit ProfileList(ProfilesPage& page);
    void update(const std::vector<TunnelProfile>& profiles, const std::string& selectedName);
    // The rows built, in order.
    std::vector<ProfileRow*> rows() const { return _order; }
    Gtk::ScrolledWindow& scroller() { return *_scroller; }

   private:
    ProfilesPage& _page;
    Gtk::ScrolledWindow* _scroller;
    Gtk::ListBox* _list;
    std::map<std::string, Gtk::ListBoxRow*> _rows;
    std::vector<ProfileRow*> _order;
    ScrollBatches _batches;
  };

  class ProfileConsolePanel : public SurfaceCard, public ConsoleHost {
   public:
    ProfileConsolePanel(ProfilesPage& page, TunnelProfile profile);
    ~ProfileConsolePanel() override;
    // Another name reloads the console.
    void setProfile(const TunnelProfile& profile);
    const TunnelProfile& profile() const { return _profile; }
    TunnelProfile _currentProfile() const;

    ConsoleStream& stream() { return *_stream; }
    ConsoleLogView& view() { return _view; }
    Gtk::Label& title() { return *_title; }
    Gtk::Label& status() { return *_status; }
    Gtk::Button& followLive() { return *_follow; }
    Gtk::Button& clear() { return *_clear; }
    Gtk::Label& placeholder() { return *_placeholder; }

    // ConsoleHost.
    bool mounted() const override { return _mounted; }
    void rebuild() override;
    void rebuildOnSignature() override {}
    void jumpToEnd() override;
    std::optional<TunnelProfile> currentProfile() const override { return _currentProfile(); }

   private:
    ProfilesPage& _page;
    TunnelProfile _profile;
    bool _mounted = true;
    std::unique_ptr<ConsoleStream> _stream;
    // A member, not managed: it reads the stream's buffer, so it goes first
    // however the panel goes.
    ConsoleLogView _view;
    Gtk::Label* _title;
    Gtk::Label* _status;
    std::string _statusClass;
    Gtk::Button* _follow;
    Gtk::Button* _clear;
    Gtk::Box* _body;
    Gtk::Label* _placeholder;
    Subscription _controllerSubscription;
  };

  class ProfileDetail : public Gtk::Box {
   public:
    ProfileDetail(ProfilesPage& page, const TunnelProfile& profile);
    void update(const TunnelProfile& profile);
    Gtk::Label& title() { return *_title; }
    Gtk::Label& detail() { return *_detail; }
    ProfileLastActivityChip& chip() { return *_chip; }
    StatusBadge& badge() { return *_badge; }
    ProfileActions& actions() { return *_actions; }
    Info& project() { return *_info[0]; }
    Info& health() { return *_info[1]; }
    Info& tunnelId() { return *_info[2]; }
    Info& pid() { return *_info[3]; }
    ProfileConsolePanel& console() { return *_console; }

   private:
    ProfilesPage& _page;
    Gtk::Label* _title;
    Gtk::Label* _detail;
    ProfileLastActivityChip* _chip;
    StatusBadge* _badge;
    ProfileActions* _actions;
    Info* _info[4];
    ProfileConsolePanel* _console;
  };

  class CompactCard : public SurfaceCard {
   public:
    CompactCard(ProfilesPage& page, const TunnelProfile& profile);
    void update(const TunnelProfile& profile);
    Gtk::Expander& tile() { return *_tile; }
    Gtk::Label& title() { return *_title; }
    Gtk::Label& detail() { return *_detail; }
    ProfileLastActivityChip& chip() { return *_chip; }
    ProfileActions& actions() { return *_actions; }

   private:
    ProfilesPage& _page;
    std::string _presenceClass;
    Gtk::Expander* _tile;
    Gtk::Box* _avatar;
    Gtk::Image* _glyph;
    Gtk::Label* _title;
    Gtk::Label* _detail;
    ProfileLastActivityChip* _chip;
    ProfileActions* _actions;
  };

  // Cards exist for the first profiles and grow by a batch as the page is
  // scrolled near its end, like the list's rows.
  class CompactProfiles : public Gtk::ScrolledWindow {
   public:
    static constexpr std::size_t kCardsAtOnce = ProfileList::kRowsAtOnce;
    explicit CompactProfiles(ProfilesPage& page);
    void update(const std::vector<TunnelProfile>& profiles);
    // The cards built, in order.
    std::vector<CompactCard*> cards() const { return _order; }

   private:
    ProfilesPage& _page;
    Gtk::Box* _box;
    std::map<std::string, CompactCard*> _cards;
    std::vector<CompactCard*> _order;
    ScrollBatches _batches;
  };

  explicit ProfilesPage(UiContext& context);
  ProfilesPage(UiContext& context, Options options);
  ~ProfilesPage() override;

  // Shows the controller's state as it is now.
  void update();

  SectionHeader& header() { return *_header; }
  AppActionButton& newMcpProjectButton() { return *_newProject; }
  AppActionButton& refreshButton() { return *_refresh; }
  ControlBanner& banner() { return *_banner; }
  SurfaceCard& emptyCard() { return *_emptyCard; }
  EmptyPanel& emptyPanel() { return *_emptyPanel; }
  bool wide() const { return _wide; }
  // Present only in their layout (and, for the wide one, with profiles).
  ProfileList* list() { return _list; }
  ProfileDetail* detail() { return _detail; }
  CompactProfiles* compact() { return _compact; }
  const std::optional<std::string>& selectedName() const { return _selectedName; }
  const Signature& signature() const { return _signature; }

  UiContext& context() { return _context; }
  std::chrono::system_clock::time_point now() const { return _context.clock.wallNow(); }
  FrameScheduler& frames() { return *_frames; }

  // Taps.
  void select(const std::string& name);
  void doctor(const TunnelProfile& profile);
  void editConfig(const TunnelProfile& profile);
  void editYaml(const TunnelProfile& profile);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  static Task<void> _doctorFlow(ProfilesPage* page, Lifetime life, TunnelProfile profile);
  void handleControllerChanged();
  std::optional<TunnelProfile> _selected(const std::vector<TunnelProfile>& profiles);
  void setLayout(bool wide);

  UiContext& _context;
  Options _options;
  std::unique_ptr<WidgetFrameScheduler> _ownFrames;
  FrameScheduler* _frames;
  SectionHeader* _header;
  AppActionButton* _newProject;
  AppActionButton* _refresh;
  ControlBanner* _banner;
  Gtk::Box* _content;
  SurfaceCard* _emptyCard;
  EmptyPanel* _emptyPanel;
  Gtk::Box* _wideBox = nullptr;
  ProfileList* _list = nullptr;
  ProfileDetail* _detail = nullptr;
  CompactProfiles* _compact = nullptr;
  bool _wide = true;
  std::optional<bool> _pendingWide;
  sigc::connection _layoutIdle;
  std::optional<std::string> _selectedName;
  Signature _signature;
  Subscription _controllerSubscription;
  Subscription _languageSubscription;
  LifeToken _life;
};

}  // namespace harbright
