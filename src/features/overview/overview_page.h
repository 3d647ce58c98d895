#pragma once

// The first page: the bulk actions, six figures, the token heatmap, the live
// presence of the observed tunnel profiles and the readiness of the
// environment.  Built once when the section is chosen and updated in place
// on every notification; presence rows are kept by the profile's file path
// (two files may carry one name).
//
// While the page is open it asks the controller for a fresh token estimate
// at its first idle and then every 5 s, skipping a tick while the window is
// hidden or while its own request still runs.

#include <gtkmm.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "core/async/timer.h"
#include "models/tunnel_profile.h"

namespace harbright {

class AppActionButton;
class EmptyPanel;
class MetricCard;
class ResponsiveRow;
class SectionHeader;
class StatusBadge;
class TokenUsageChart;

class OverviewPage : public Gtk::ScrolledWindow {
 public:
  static constexpr int kTokenRefreshMs = 5000;
  static constexpr int kMaxRuntimeRows = 8;
  static constexpr int kPanelsSideBySideFrom = 980;  // page width
  static constexpr int kPadding = 24;

  explicit OverviewPage(UiContext& context);
  ~OverviewPage() override;

  // Sets what changed since the last update (texts included).
  void update();

  bool refreshingTokens() const { return _refreshingTokens; }

  // Parts, for tests.
  SectionHeader& header() { return *_header; }
  AppActionButton& refreshButton() { return *_refresh; }
  AppActionButton& startAllButton() { return *_startAll; }
  AppActionButton& stopAllButton() { return *_stopAll; }
  MetricCard& metric(std::size_t index) { return *_metrics.at(index); }
  TokenUsageChart& chart() { return *_chart; }
  ResponsiveRow& panels() { return *_panels; }
  Gtk::Widget& runtimePanel() { return *_runtimePanel; }
  Gtk::Widget& environmentPanel() { return *_environmentPanel; }
  EmptyPanel& runtimeEmpty() { return *_runtimeEmpty; }
  // The rows shown, in order, by profile file path.
  std::vector<std::string> runtimeRowKeys() const;
  Gtk::Widget* runtimeRow(const std::string& path);
  Gtk::Label& runtimeRowTitle(const std::string& path);
  Gtk::Label& runtimeRowSubtitle(const std::string& path);
  StatusBadge& runtimeRowBadge(const std::string& path);
  Gtk::Widget& runtimeRowAvatar(const std::string& path);
  Gtk::Image& checkGlyph(std::size_t index) { return *_checks.at(index).glyph; }
  Gtk::Label& checkLabel(std::size_t index) { return *_checks.at(index).label; }
  Gtk::Label& checkDetail(std::size_t index) { return *_checks.at(index).detail; }
  Gtk::Label& statusText() { return *_status; }

 private:
  struct RuntimeRow {
    Gtk::Box* row = nullptr;
    Gtk::Box* avatar = nullptr;
    Gtk::Image* glyph = nullptr;
    Gtk::Label* title = nullptr;
    Gtk::Label* subtitle = nullptr;
    StatusBadge* badge = nullptr;
    TunnelPresenceState state = TunnelPresenceState::checking;
  };
  struct Check {
    Gtk::Image* glyph = nullptr;
    Gtk::Label* label = nullptr;
    Gtk::Label* detail = nullptr;
  };

  Gtk::Widget* buildRuntimePanel();
  Gtk::Widget* buildEnvironmentPanel();
  void updateHeader();
  void updateMetrics();
  void updateRuntimePanel();
  void updateEnvironmentPanel();
  RuntimeRow& rowFor(const std::string& path);
  void refreshTokens();

  UiContext& _context;
  Gtk::Box* _column;
  SectionHeader* _header;
  AppActionButton* _refresh;
  AppActionButton* _startAll;
  AppActionButton* _stopAll;
  std::array<MetricCard*, 6> _metrics{};
  TokenUsageChart* _chart;
  ResponsiveRow* _panels;
  Gtk::Widget* _runtimePanel;
  Gtk::Label* _runtimeTitle;
  EmptyPanel* _runtimeEmpty;
  Gtk::Box* _runtimeList;
  std::map<std::string, RuntimeRow> _rows;
  std::vector<std::string> _rowOrder;
  Gtk::Widget* _environmentPanel;
  Gtk::Label* _environmentTitle;
  std::array<Check, 5> _checks{};
  Gtk::Label* _status;

  bool _refreshingTokens = false;
  Timer _tokenTimer;
  sigc::connection _firstIdle;
  Subscription _controllerSubscription;
  Subscription _languageSubscription;
  Subscription _themeSubscription;
  LifeToken _life;
};

}  // namespace harbright
