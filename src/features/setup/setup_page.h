/*
 * Declares a scrolling page that keeps plain pointers to its widgets and hands them out by
 * reference, so a caller can reach a part without a search through the widget tree. The nested
 * card and row types hold a reference back to the page and reach its private actions through it.
 * Flows that wait for an answer are free coroutines that take the page with a Lifetime, because
 * the page may be gone when they resume. The timer, the subscriptions and the signal connections
 * are members, so their end is tied to the page's own teardown.
 */
#pragma once

// The Environment page: the three outside tools, the runtime API keys,
// launch at login and the installation id, and the application's own
// updates.  It keeps no state of its own: every notification of the
// controller updates the widgets built once in the constructor, touching
// only what changed.  Each page opened asks for one environment scan with
// version lookups at its first idle.

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "core/async/timer.h"
#include "features/setup/setup_models.h"
#include "widgets/desktop_components.h"
#include "widgets/responsive_row.h"

namespace harbright {

class SetupPage : public Gtk::ScrolledWindow {
 public:
  // Page widths at which the tool cards stand in a row and the key and
  // desktop panels side by side.
  static constexpr int kToolRowWidth = 900;
  // The two limits are independent: a page 950 wide has its tool cards in a row while the panels
  // still stand one above the other.
  static constexpr int kPanelRowWidth = 1000;
  static constexpr int kPadding = 24;
  static constexpr int kReportMaxWidth = 620;
  static constexpr int kReportMaxHeight = 520;

  // Opens the dialog that adds a runtime API key (the page factory passes
  // showCredentialDialog); without one "Add API key" does nothing.
  using CredentialDialog = std::function<void(UiContext&)>;

  // An empty std::function throws when it is called, so the callback has to be tested before use.
  struct Options {
    CredentialDialog showCredentialDialog{};
  };

  // An overload and not a default argument: the default member initializer of a nested class
  // cannot be used in a default argument of the class around it.
  explicit SetupPage(UiContext& context);
  SetupPage(UiContext& context, Options options);
  ~SetupPage() override;

  // Bound to one page for life through a reference, so a card must not be used once its page is
  // destroyed.
  class ToolCard : public SurfaceCard {
   public:
    ToolCard(SetupPage& page, SetupTool tool);
    void update(bool busy);
    SetupTool tool() const { return _tool; }
    const ToolCardModel& model() const { return _model; }

    Gtk::Label& nameText() { return *_name; }
    StatusBadge& badge() { return *_badge; }
    Gtk::Label& versionText() { return *_version; }
    Gtk::Label& latestText() { return *_latest; }
    Gtk::Label& locationText() { return *_location; }
    AppActionButton& primaryButton() { return *_primary; }
    AppActionButton& uninstallButton() { return *_uninstall; }
    AppActionButton& linkButton() { return *_link; }

   private:
    void apply(const ToolCardModel& model, bool first);

    SetupPage& _page;
    SetupTool _tool;
    ToolCardModel _model;
    Gtk::Label* _name;
    StatusBadge* _badge;
    Gtk::Label* _version;
    Gtk::Label* _latest;
    Gtk::Label* _location;
    AppActionButton* _primary;
    AppActionButton* _uninstall;
    AppActionButton* _link;
  };

  class CredentialRow : public Gtk::Box {
   public:
    CredentialRow(SetupPage& page, const RuntimeCredential& credential);
    // Touches nothing when the credential and busy are as before, unless
    // forced (the language changed).
    void update(const RuntimeCredential& credential, bool busy, bool force = false);
    const RuntimeCredential& credential() const { return _credential; }

    Gtk::Label& titleText() { return *_title; }
    Gtk::Label& subtitleText() { return *_subtitle; }
    // The delete button; none for the environment's key.
    Gtk::Button* deleteButton() { return _delete; }
    // Null for a row that has no such badge, so test it before use, as with deleteButton().
    StatusBadge* externalBadge() { return _external; }

   private:
    // Works on the credential passed in and not on the stored one, so it can also serve a value
    // that has not been stored yet.
    std::string subtitle(const RuntimeCredential& credential) const;

    SetupPage& _page;
    RuntimeCredential _credential;
    Gtk::Label* _title;
    Gtk::Label* _subtitle;
    Gtk::Button* _delete = nullptr;
    StatusBadge* _external = nullptr;
    std::string _tooltip;
    // Empty until it is first set. An empty optional equals neither true nor false, so a first
    // comparison with the incoming flag differs whichever it is.
    std::optional<bool> _busy;
  };

  // Parts, for the suites.
  SectionHeader& header() { return *_header; }
  AppActionButton& rescanButton() { return *_rescan; }
  // The enum's value is the array index and is not checked: SetupTool values must stay within 0 to
  // 2, or _tools must grow with them.
  ToolCard& toolCard(SetupTool tool) { return *_tools[static_cast<int>(tool)]; }
  ResponsiveRow& toolRow() { return *_toolRow; }
  ResponsiveRow& panelRow() { return *_panelRow; }
  Gtk::Widget& credentialPanel() { return *_credentialPanel; }
  Gtk::Widget& platformPanel() { return *_platformPanel; }
  Gtk::Widget& updatePanel() { return *_updatePanel; }
  AppActionButton& addKeyButton() { return *_addKey; }
  EmptyPanel& noKeyPanel() { return *_noKeys; }
  // The vector is a copy made at the call, but its pointers are borrowed: take a new one after the
  // rows may have changed.
  std::vector<CredentialRow*> credentialRows() const;
  AppActionButton& runtimeKeysButton() { return *_runtimeKeys; }
  AppActionButton& tunnelsButton() { return *_tunnels; }
  Gtk::Switch& launchSwitch() { return *_launch; }
  AppActionButton& copyIdButton() { return *_copyId; }
  Gtk::Label& idText() { return *_id; }
  Gtk::Label& dataDirectoryText() { return *_dataDirectory; }
  StatusBadge& updateBadge() { return *_updateBadge; }
  Gtk::Image& updateGlyph() { return *_updateGlyph; }
  Gtk::Label& updateMessageText() { return *_updateMessage; }
  Gtk::Label& feedText() { return *_feed; }
  Gtk::ProgressBar& updateProgress() { return *_progress; }
  Gtk::Label& blockedText() { return *_blocked; }
  AppActionButton& checkNowButton() { return *_checkNow; }
  AppActionButton& downloadButton() { return *_download; }
  AppActionButton& restartButton() { return *_restart; }
  Gtk::Label& policyText() { return *_policy; }
  // A pending timer is the state itself; there is no separate flag to keep in step with it.
  bool pulsing() const { return _pulse.pending(); }

 protected:
  // Both overrides have to call the base class handler, which does the actual mapping and
  // unmapping of the widget.
  void on_map() override;
  void on_unmap() override;

 private:
  friend class ToolCard;
  friend class CredentialRow;

  Gtk::Widget* buildCredentialPanel();
  Gtk::Widget* buildPlatformPanel();
  Gtk::Widget* buildUpdatePanel();
  void update();
  void updateCredentials(bool busy, bool force = false);
  void updatePlatform(bool busy);
  void updateUpdates(bool busy);
  void updatePulse();
  void retext();

  void runTool(SetupTool tool);
  void confirmUninstall(SetupTool tool);
  void confirmDelete(const RuntimeCredential& credential);
  void openLink(SetupTool tool);
  void copyInstallationId();
  void copyText(const std::string& text);

  friend Task<void> runUninstallFlow(SetupPage* page, Lifetime life, SetupTool tool);
  // The credential is taken by value, so it lives in the coroutine's frame. A reference into a row
  // would dangle if that row were removed while the flow waits.
  friend Task<void> runDeleteFlow(SetupPage* page, Lifetime life, RuntimeCredential credential);
  std::shared_ptr<Dialog> openConfirm(const std::string& title, const std::string& detail,
                                      const std::string& confirmLabel, bool tonal);
  void showUninstallReport(const ToolUninstallReport& report);

  UiContext& _context;
  Options _options;
  // Members are destroyed in reverse order, so without an explicit dispose this token would
  // outlast the timer, connections and subscriptions declared below it.
  LifeToken _life;
  Subscription _controllerSubscription;
  Subscription _languageSubscription;
  // A sigc::connection does not disconnect when it is destroyed. An idle still waiting must be
  // disconnected before the page goes.
  sigc::connection _openingIdle;
  // Setting a switch from code notifies just as a click does; a kept connection allows the handler
  // to be blocked meanwhile.
  sigc::connection _switchChanged;
  Timer _pulse;

  // The widget pointers from here on have no initializer, except within containers, so nothing may
  // read one before construction has set it.
  SectionHeader* _header;
  AppActionButton* _rescan;
  ResponsiveRow* _toolRow;
  ToolCard* _tools[3];
  ResponsiveRow* _panelRow;

  Gtk::Widget* _credentialPanel;
  Gtk::Label* _keyTitle;
  Gtk::Label* _keyDetail;
  AppActionButton* _addKey;
  EmptyPanel* _noKeys;
  Gtk::Box* _rowBox;
  std::map<std::string, CredentialRow*> _rows;  // by credential id
  // The map iterates in id order, so the order of the rows needs its own list: for rows "b" then
  // "a", the map alone would give "a" first.
  std::vector<std::string> _rowOrder;
  AppActionButton* _runtimeKeys;
  AppActionButton* _tunnels;

  Gtk::Widget* _platformPanel;
  Gtk::Label* _desktopTitle;
  Gtk::Label* _launchTitle;
  Gtk::Label* _launchDetail;
  Gtk::Switch* _launch;
  struct InfoRow {
    Gtk::Label* title;
    Gtk::Label* detail;
    StatusBadge* badge;
    // Keys and not finished texts, so a row can be looked up again in another language. The
    // pointers are not owned and must outlive the row, as string literals do.
    const char* titleKey;
    const char* detailKey;
  };
  std::vector<InfoRow> _infoRows;
  Gtk::Label* _idTitle;
  AppActionButton* _copyId;
  Gtk::Label* _idDetail;
  Gtk::Label* _id;
  Gtk::Label* _dataTitle;
  Gtk::Label* _dataDirectory;

  Gtk::Widget* _updatePanel;
  Gtk::Image* _updateGlyph;
  std::string _updateIcon;
  Gtk::Label* _updateTitle;
  StatusBadge* _updateBadge;
  Gtk::Label* _updateMessage;
  Gtk::Label* _feed;
  Gtk::ProgressBar* _progress;
  Gtk::Label* _blocked;
  AppActionButton* _checkNow;
  AppActionButton* _download;
  AppActionButton* _restart;
  Gtk::Label* _policy;
};

}  // namespace harbright
