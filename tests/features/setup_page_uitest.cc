#include "features/setup/setup_page.h"

#include <gtest/gtest.h>

#include <cmath>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "support/loop.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;

ToolStatus toolStatus(std::string name, bool installed, std::string version, std::string latest, bool update,
                      std::string path, std::string message = "") {
  return ToolStatus(ToolStatus::Fields{std::move(name), installed, std::move(path), std::move(version),
                                       std::move(latest), update, "", std::move(message)});
}

EnvironmentStatus environment(ToolStatus uv, ToolStatus serena, ToolStatus tunnel) {
  return EnvironmentStatus(
      EnvironmentStatus::Fields{std::move(uv), std::move(serena), std::move(tunnel), false, 0, ""});
}

EnvironmentStatus installedEnvironment() {
  return environment(toolStatus("uv", true, "uv 0.5.1", "0.5.2", true, "/usr/bin/uv"),
                     toolStatus("serena", true, "0.1.4 (git sha: 1a2b3c)", "0.1.4", false, "/opt/serena"),
                     toolStatus("tunnel-client", false, "", "", false, "", "tunnel-client was not found"));
}

RuntimeCredential envKey() {
  return RuntimeCredential(RuntimeCredential::environmentId, "OpenAI", "CONTROL_PLANE_API_KEY", "sk-…abcd", true, true);
}
RuntimeCredential storedKey(std::string id, std::string name, bool hasSecret = true) {
  return RuntimeCredential(std::move(id), "OpenAI", std::move(name), "sk-…wxyz", false, hasSecret);
}

template <typename T>
T* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) {
    if (auto* typed = dynamic_cast<T*>(&root)) return typed;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (auto* found = findNamed<T>(*child, name)) return found;
    }
  }
  return nullptr;
}

void collectLabels(Gtk::Widget& root, std::vector<Gtk::Label*>& out) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&root)) out.push_back(label);
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) collectLabels(*child, out);
  }
}

std::vector<std::string> visibleTexts(Gtk::Widget& root) {
  std::vector<Gtk::Label*> labels;
  collectLabels(root, labels);
  std::vector<std::string> out;
  for (auto* label : labels) {
    if (label->is_visible()) out.push_back(label->get_text());
  }
  return out;
}

bool shows(Gtk::Widget& root, const std::string& text) {
  for (const auto& shown : visibleTexts(root)) {
    if (shown == text) return true;
  }
  return false;
}

bool present(Gtk::Widget& widget) { return widget.is_visible(); }

class SetupPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
  }
  void TearDown() override { AppLocalizations::install(std::nullopt); }

  std::unique_ptr<HarbrightApp> makeRoot() {
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [this](UiContext& context) -> Gtk::Widget* {
      SetupPage::Options pageOptions;
      pageOptions.showCredentialDialog = [this](UiContext&) { ++credentialDialogs; };
      page = Gtk::make_managed<SetupPage>(context, std::move(pageOptions));
      return page;
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }

  // The top dialog's button of that name.
  Gtk::Button* dialogButton(HarbrightApp& root, const std::string& name) {
    auto dialog = root.dialogs().top();
    return dialog ? findNamed<Gtk::Button>(dialog->surface(), name) : nullptr;
  }

  ToolUninstallReport report(bool succeeded, std::vector<std::string> details) {
    return ToolUninstallReport(
        ToolUninstallReport::Fields{"uv", succeeded, "Removed <b>uv</b> & its cache", std::move(details)});
  }

  FakeAppController controller;
  VirtualClock clock;
  SetupPage* page = nullptr;
  int credentialDialogs = 0;
};

TEST_F(SetupPageTest, WithoutAnyStatusEveryCardIsMissingNotScannedWithOnlyItsLink) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  for (SetupTool tool : {SetupTool::uv, SetupTool::serena, SetupTool::tunnelClient}) {
    auto& card = page->toolCard(tool);
    EXPECT_EQ(card.badge().labelText().get_text(), "Missing");
    EXPECT_FALSE(card.badge().get_style_context()->has_class("hb-highlighted"));
    EXPECT_EQ(card.versionText().get_text(), "Not scanned");
    EXPECT_EQ(card.locationText().get_text(), "Not scanned");
    EXPECT_FALSE(present(card.latestText()));
    EXPECT_FALSE(present(card.primaryButton()));
    EXPECT_FALSE(present(card.uninstallButton()));
    EXPECT_TRUE(present(card.linkButton()));
    EXPECT_TRUE(card.linkButton().enabled());
  }
  EXPECT_EQ(page->toolCard(SetupTool::serena).nameText().get_text(), "Serena Agent");
  EXPECT_TRUE(present(page->noKeyPanel()));
  EXPECT_EQ(page->idText().get_text(), "Calculating…");
  EXPECT_FALSE(page->copyIdButton().enabled());
  EXPECT_EQ(page->dataDirectoryText().get_text(), "\u2014");
  EXPECT_EQ(page->header().titleLabel().get_text(), "Environment & AI");
}

TEST_F(SetupPageTest, ToolCardsFollowTheStatusInPlace) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  auto* uvCard = &page->toolCard(SetupTool::uv);
  controller.environment = installedEnvironment();
  controller.notify();
  auto& uv = page->toolCard(SetupTool::uv);
  EXPECT_EQ(&uv, uvCard);
  EXPECT_EQ(uv.badge().labelText().get_text(), "Ready");
  EXPECT_TRUE(uv.badge().get_style_context()->has_class("hb-highlighted"));
  EXPECT_EQ(uv.latestText().get_text(), "Update available: 0.5.2");
  EXPECT_EQ(uv.primaryButton().labelText().get_text(), "Update uv");
  EXPECT_TRUE(uv.primaryButton().button().get_style_context()->has_class("hb-filled"));
  EXPECT_TRUE(present(uv.uninstallButton()));
  EXPECT_EQ(uv.locationText().get_text(), "/usr/bin/uv");
  auto& serena = page->toolCard(SetupTool::serena);
  EXPECT_EQ(serena.versionText().get_text(), "0.1.4");
  EXPECT_EQ(serena.latestText().get_text(), "Latest stable: 0.1.4");
  EXPECT_FALSE(present(serena.primaryButton()));
  auto& tunnel = page->toolCard(SetupTool::tunnelClient);
  EXPECT_EQ(tunnel.primaryButton().labelText().get_text(), "Install tunnel-client");
  EXPECT_EQ(tunnel.locationText().get_text(), "tunnel-client was not found");
  EXPECT_FALSE(present(tunnel.uninstallButton()));

  uv.primaryButton().button().clicked();
  tunnel.primaryButton().button().clicked();
  serena.linkButton().button().clicked();
  EXPECT_EQ(controller.callCount("installOrUpdateUv"), 1u);
  EXPECT_EQ(controller.callCount("installOrUpdateTunnelClient"), 1u);
  EXPECT_EQ(controller.callCount("openSerenaDocs"), 1u);
}

TEST_F(SetupPageTest, BusyDisablesTheChangesAndLeavesCopyLinksAndCheckNow) {
  controller.environment = installedEnvironment();
  controller.creds = {envKey(), storedKey("openai:work", "work")};
  controller.installId = "abc-123";
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::available, "https://feed", "2.0", ""});
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  controller.isBusy = true;
  controller.notify();
  auto& uv = page->toolCard(SetupTool::uv);
  EXPECT_FALSE(page->rescanButton().enabled());
  EXPECT_FALSE(uv.primaryButton().enabled());
  EXPECT_FALSE(uv.uninstallButton().enabled());
  EXPECT_FALSE(page->addKeyButton().enabled());
  auto rows = page->credentialRows();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_NE(rows[1]->deleteButton(), nullptr);
  EXPECT_FALSE(rows[1]->deleteButton()->get_sensitive());
  EXPECT_FALSE(page->launchSwitch().get_sensitive());
  EXPECT_FALSE(page->downloadButton().enabled());

  EXPECT_TRUE(page->checkNowButton().enabled());
  EXPECT_TRUE(page->copyIdButton().enabled());
  EXPECT_TRUE(uv.linkButton().enabled());
  EXPECT_TRUE(page->runtimeKeysButton().enabled());
  EXPECT_TRUE(page->tunnelsButton().enabled());

  controller.isBusy = false;
  controller.notify();
  EXPECT_TRUE(page->rescanButton().enabled());
  EXPECT_TRUE(rows[1]->deleteButton()->get_sensitive());
  page->rescanButton().button().clicked();
  page->addKeyButton().button().clicked();
  EXPECT_EQ(controller.callCount("refreshAll"), 1u);
  EXPECT_EQ(credentialDialogs, 1);
}

TEST_F(SetupPageTest, RowsAndPanelsChangeArrangementAtTheirWidths) {
  struct Case {
    int width;
    bool toolsInRow, panelsSideBySide;
  };
  for (const Case& c :
       {Case{899, false, false}, Case{900, true, false}, Case{999, true, false}, Case{1000, true, true}}) {
    SCOPED_TRACE(c.width);
    auto root = makeRoot();
    OffscreenStage stage(*root, c.width, 700);
    stage.capture();
    EXPECT_EQ(page->toolRow().sideBySide(), c.toolsInRow);
    EXPECT_EQ(page->panelRow().sideBySide(), c.panelsSideBySide);
    auto& a = page->toolCard(SetupTool::uv);
    auto& b = page->toolCard(SetupTool::tunnelClient);
    if (c.toolsInRow) {
      EXPECT_NEAR(a.get_allocated_width(), b.get_allocated_width(), 1);
      EXPECT_EQ(a.get_allocated_height(), b.get_allocated_height());
    } else {
      EXPECT_LT(a.get_allocation().get_y(), b.get_allocation().get_y());
    }
    if (c.panelsSideBySide) {
      EXPECT_EQ(page->credentialPanel().get_allocation().get_y(), page->platformPanel().get_allocation().get_y());
      double ratio = static_cast<double>(page->credentialPanel().get_allocated_width()) /
                     page->platformPanel().get_allocated_width();
      EXPECT_NEAR(ratio, 1.5, 0.02);
    }
  }
}

TEST_F(SetupPageTest, OutsideTextsArePlainText) {
  const std::string markup = "<b>bold</b> & <i>x</i>";
  controller.environment = environment(toolStatus("uv", true, markup, markup, true, markup),
                                       toolStatus("s", false, "", "", false, "", markup),
                                       toolStatus("t", false, "", "", false, ""));
  controller.creds = {storedKey("openai:" + markup, markup)};
  controller.installId = "  " + markup + "  ";
  ManagerSnapshot::Fields snapshot;
  snapshot.dataDirectory = markup;
  controller.snap = ManagerSnapshot(snapshot);
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::error, "https://h/<b>", std::nullopt, markup});
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  auto& uv = page->toolCard(SetupTool::uv);
  EXPECT_EQ(uv.versionText().get_text(), markup);
  EXPECT_EQ(uv.latestText().get_text(), "Update available: " + markup);
  EXPECT_EQ(uv.locationText().get_text(), markup);
  EXPECT_EQ(page->toolCard(SetupTool::serena).locationText().get_text(), markup);
  EXPECT_EQ(page->credentialRows().at(0)->titleText().get_text(), markup + " (OpenAI)");
  EXPECT_EQ(page->idText().get_text(), markup);
  EXPECT_EQ(page->dataDirectoryText().get_text(), markup);
  EXPECT_EQ(page->updateMessageText().get_text(), markup);
  EXPECT_EQ(page->feedText().get_text(), "Feed: https://h/<b>");
  EXPECT_EQ(page->updateBadge().labelText().get_text(), "Attention");
  EXPECT_FALSE(present(page->updateProgress()));
  for (auto* label : {&uv.versionText(), &page->idText(), &page->updateMessageText()}) {
    EXPECT_FALSE(label->get_use_markup());
  }
}

TEST_F(SetupPageTest, TheCredentialRowsAreKeptByIdInListOrder) {
  controller.creds = {envKey(), storedKey("openai:a", "a"), storedKey("openai:b", "b", false)};
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  auto rows = page->credentialRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(present(page->noKeyPanel()));
  EXPECT_EQ(rows[0]->subtitleText().get_text(), "sk-…abcd · Provided by environment");
  ASSERT_NE(rows[0]->externalBadge(), nullptr);
  EXPECT_EQ(rows[0]->externalBadge()->labelText().get_text(), "External");
  EXPECT_EQ(rows[0]->deleteButton(), nullptr);
  EXPECT_EQ(rows[1]->subtitleText().get_text(), "sk-…wxyz · Stored securely");
  EXPECT_EQ(rows[2]->subtitleText().get_text(), "sk-…wxyz · Secret unavailable — save this alias again");
  ASSERT_NE(rows[1]->deleteButton(), nullptr);
  EXPECT_EQ(rows[1]->deleteButton()->get_tooltip_text(), "Remove credential");
  EXPECT_EQ(rows[1]->deleteButton()->get_accessible()->get_name(), "Remove credential");

  controller.creds = {envKey(), storedKey("openai:b", "b"), storedKey("openai:c", "c")};
  controller.notify();
  auto after = page->credentialRows();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], rows[0]);
  EXPECT_EQ(after[1], rows[2]);
  EXPECT_EQ(after[1]->subtitleText().get_text(), "sk-…wxyz · Stored securely");
  EXPECT_EQ(after[2]->titleText().get_text(), "c (OpenAI)");
  controller.creds.clear();
  controller.notify();
  EXPECT_TRUE(page->credentialRows().empty());
  EXPECT_TRUE(present(page->noKeyPanel()));
}

TEST_F(SetupPageTest, AnUnchangedNotificationCreatesNoWidgetAndSetsNothing) {
  controller.environment = installedEnvironment();
  controller.creds = {envKey(), storedKey("openai:a", "a")};
  controller.installId = "id-1";
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  int widgets = test::countWidgets(*page);
  int textChanges = 0;
  std::vector<Gtk::Label*> labels;
  collectLabels(*page, labels);
  std::vector<sigc::connection> watches;
  for (auto* label : labels) {
    watches.push_back(label->property_label().signal_changed().connect([&] { ++textChanges; }));
  }
  controller.notify();
  controller.notify();
  EXPECT_EQ(test::countWidgets(*page), widgets);
  EXPECT_EQ(textChanges, 0);
  for (auto& watch : watches) watch.disconnect();
}

TEST_F(SetupPageTest, TheSwitchCallsOnlyForAUserToggle) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  page->launchSwitch().set_active(true);  // as a click does
  EXPECT_EQ(controller.callCount("setStartupEnabled"), 1u);
  EXPECT_EQ(controller.calls.back().detail, "true");
  controller.launchAtLogin = false;  // read back: the change failed
  controller.notify();
  EXPECT_FALSE(page->launchSwitch().get_active());
  controller.launchAtLogin = true;
  controller.notify();
  EXPECT_TRUE(page->launchSwitch().get_active());
  EXPECT_EQ(controller.callCount("setStartupEnabled"), 1u);
}

// The switch in either brightness and state: track apart from the card and
// knob apart from the track, drawn from the palette, no glyphs on the track.
TEST_F(SetupPageTest, TheSwitchStandsApartFromItsCardInBothBrightnesses) {
  auto luminance = [](const test::Rgb& c) {
    auto channel = [](int v) {
      double x = v / 255.0;
      return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  };
  auto contrast = [&](const test::Rgb& a, const test::Rgb& b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  };
  for (ThemePreference theme : {ThemePreference::light, ThemePreference::dark}) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(std::string(theme == ThemePreference::dark ? "dark " : "light ") + (on ? "on" : "off"));
      controller.theme = theme;
      controller.launchAtLogin = on;
      auto root = makeRoot();
      OffscreenStage stage(*root, 1200, 900);
      auto shot = stage.capture();
      Gtk::Switch& toggle = page->launchSwitch();
      const int w = toggle.get_allocated_width(), h = toggle.get_allocated_height();
      ASSERT_GT(w, 2 * h - 8);
      const ThemePalette& palette = ThemePalette::of(theme == ThemePreference::dark ? Brightness::dark
                                                                                    : Brightness::light);
      const test::Rgb card = test::rgbOf(palette.card.r << 16 | palette.card.g << 8 | palette.card.b);
      // Every point is read from the one frame (a fresh frame a point would
      // draw the window hundreds of times).
      auto at = [&](int x, int y) {
        int wx = 0, wy = 0;
        toggle.translate_coordinates(stage.window(), x, y, wx, wy);
        return test::pixelOf(shot, wx, wy);
      };
      // The knob's middle, and the track's free half, on its centre line.
      const int knobX = on ? w - h / 2 : h / 2;
      const test::Rgb knob = at(knobX, h / 2);
      const test::Rgb track = at(on ? h / 2 : w - h / 2, h / 2);
      EXPECT_GE(contrast(track, card), 3.0) << test::toString(track) << " on " << test::toString(card);
      EXPECT_GE(contrast(knob, track), 3.0) << test::toString(knob) << " on " << test::toString(track);
      const ThemeColor& wantTrack = on ? palette.primary : palette.outline;
      EXPECT_TRUE(track.near(test::rgbOf(wantTrack.r << 16 | wantTrack.g << 8 | wantTrack.b), 3))
          << test::toString(track);
      // No glyph: the free half of the track is one colour.
      const int from = on ? 6 : h + 2, to = on ? w - h - 2 : w - 6;
      for (int x = from; x < to; ++x) {
        for (int y = h / 2 - 4; y <= h / 2 + 4; ++y) {
          EXPECT_TRUE(track.near(at(x, y), 6)) << x << "," << y;
        }
      }
      test::saveScreenshot(shot, std::string("setup_switch_") + (theme == ThemePreference::dark ? "dark" : "light") +
                                     (on ? "_on" : "_off"));
    }
  }
}

TEST_F(SetupPageTest, OpeningAsksForOneScanAtTheFirstIdleEachTime) {
  auto root = makeRoot();
  EXPECT_EQ(controller.callCount("refreshEnvironmentWithUpdates"), 0u);
  // The first idle may come late on a busy machine: wait for it, not a set time.
  EXPECT_TRUE(test::runUntil([&] { return controller.callCount("refreshEnvironmentWithUpdates") >= 1u; }));
  controller.notify();
  test::pump(20);
  EXPECT_EQ(controller.callCount("refreshEnvironmentWithUpdates"), 1u);
  root.reset();
  root = makeRoot();
  EXPECT_TRUE(test::runUntil([&] { return controller.callCount("refreshEnvironmentWithUpdates") >= 2u; }));
  EXPECT_EQ(controller.callCount("refreshEnvironmentWithUpdates"), 2u);
  // A page gone before its first idle asks for nothing.
  root.reset();
  root = makeRoot();
  root.reset();
  test::pump(20);
  EXPECT_EQ(controller.callCount("refreshEnvironmentWithUpdates"), 2u);
}

TEST_F(SetupPageTest, InstallationIdCopyFillsTheClipboardAndReplacesTheSnackBar) {
  controller.installId = "  9f2c-77aa  ";
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  EXPECT_EQ(page->idText().get_text(), "9f2c-77aa");
  EXPECT_TRUE(page->idText().get_style_context()->has_class("hb-id-text"));
  root->snackBar().show("Something else");
  page->copyIdButton().button().clicked();
  auto clipboard = Gtk::Clipboard::get_for_display(page->get_display(), GDK_SELECTION_CLIPBOARD);
  EXPECT_EQ(clipboard->wait_for_text(), "9f2c-77aa");
  EXPECT_TRUE(root->snackBar().visible());
  EXPECT_EQ(root->snackBar().text(), "Installation ID copied");
}

TEST_F(SetupPageTest, UpdatePanelButtonsAndPulse) {
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::idle, "", std::nullopt, ""});
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  stage.capture();
  EXPECT_FALSE(page->checkNowButton().enabled());
  EXPECT_EQ(page->feedText().get_text(),
            "Update feed is disabled. Build with HARBRIGHT_UPDATE_URL or set the environment variable.");
  EXPECT_EQ(page->updateMessageText().get_text(), "Velopack updater is ready.");
  EXPECT_FALSE(page->pulsing());

  controller.update = UpdateStatus(
      UpdateStatus::Fields{UpdatePhase::checking, "https://feed", std::nullopt, "Checking"});
  controller.notify();
  EXPECT_TRUE(present(page->updateProgress()));
  EXPECT_TRUE(page->pulsing());
  EXPECT_FALSE(page->checkNowButton().enabled());

  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::ready, "https://feed", "2.0", ""});
  controller.applyBlocked = true;
  controller.notify();
  EXPECT_FALSE(page->pulsing());
  EXPECT_FALSE(present(page->updateProgress()));
  EXPECT_TRUE(present(page->blockedText()));
  EXPECT_TRUE(present(page->restartButton()));
  EXPECT_FALSE(page->restartButton().enabled());
  EXPECT_EQ(page->restartButton().get_tooltip_text(), kUpdateApplyBlockedText);
  EXPECT_FALSE(present(page->downloadButton()));
  page->checkNowButton().button().clicked();
  EXPECT_EQ(controller.callCount("checkForUpdates"), 1u);
  EXPECT_EQ(controller.calls.back().detail, "false");

  controller.applyBlocked = false;
  controller.notify();
  EXPECT_FALSE(present(page->blockedText()));
  page->restartButton().button().clicked();
  EXPECT_EQ(controller.callCount("applyReadyUpdate"), 1u);

  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::downloading, "https://feed", "2.0", ""});
  controller.notify();
  EXPECT_TRUE(page->pulsing());
  stage.window().hide();
  EXPECT_FALSE(page->get_mapped());
  EXPECT_FALSE(page->pulsing());
}

TEST_F(SetupPageTest, ALanguageChangeRetextsInPlace) {
  controller.creds = {storedKey("openai:a", "a")};
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 900);
  auto* row = page->credentialRows().at(0);
  int widgets = test::countWidgets(*page);
  controller.lang = AppLanguage::thai;  // the root installs the Thai texts
  controller.notify();
  test::pump(20);  // language changes arrive in a later loop turn
  EXPECT_EQ(page->header().titleLabel().get_text(), l10n().t("environmentAi"));
  EXPECT_NE(page->header().titleLabel().get_text(), "Environment & AI");
  EXPECT_EQ(page->credentialRows().at(0), row);
  EXPECT_EQ(row->subtitleText().get_text(), l10n().t("storedSecurely", {{"preview", "sk-…wxyz"}}));
  EXPECT_EQ(row->deleteButton()->get_accessible()->get_name(), l10n().t("removeCredential"));
  EXPECT_EQ(page->noKeyPanel().titleText().get_text(), l10n().t("noRuntimeApiKey"));
  EXPECT_EQ(test::countWidgets(*page), widgets);
}

// --- Dialogs ----------------------------------------------------------------

class SetupPageDialogTest : public SetupPageTest {
 protected:
  void SetUp() override {
    SetupPageTest::SetUp();
    controller.environment = installedEnvironment();
    root = makeRoot();
    stage = std::make_unique<OffscreenStage>(*root, 1200, 900);
    stage->capture();
  }
  void TearDown() override {
    stage.reset();
    root.reset();
    SetupPageTest::TearDown();
  }
  void pressUninstall() { page->toolCard(SetupTool::uv).uninstallButton().button().clicked(); }
  void pressEscape() {
    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.keyval = GDK_KEY_Escape;
    root->dialogs().handleKey(&key);
  }

  std::unique_ptr<HarbrightApp> root;
  std::unique_ptr<OffscreenStage> stage;
};

TEST_F(SetupPageDialogTest, OnlyTheUninstallButtonRunsTheUninstall) {
  for (const std::string way : {"cancel", "escape", "dismiss"}) {
    SCOPED_TRACE(way);
    pressUninstall();
    ASSERT_TRUE(root->dialogs().anyOpen());
    EXPECT_TRUE(shows(root->dialogs().top()->surface(), "Uninstall uv?"));
    auto* confirm = dialogButton(*root, "hb-confirm-ok");
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->get_style_context()->has_class("hb-tonal"));
    if (way == "cancel") dialogButton(*root, "hb-confirm-cancel")->clicked();
    if (way == "escape") pressEscape();
    if (way == "dismiss") root->dialogs().top()->close();  // the scrim
    test::pump(10);
    EXPECT_FALSE(root->dialogs().anyOpen());
    EXPECT_EQ(controller.callCount("uninstallUv"), 0u);
  }
  pressUninstall();
  dialogButton(*root, "hb-confirm-ok")->clicked();
  test::pump(10);
  EXPECT_EQ(controller.callCount("uninstallUv"), 1u);
}

TEST_F(SetupPageDialogTest, AConfirmationAnsweredWhileBusyRunsNothing) {
  pressUninstall();
  controller.isBusy = true;
  controller.notify();
  dialogButton(*root, "hb-confirm-ok")->clicked();
  test::pump(10);
  EXPECT_EQ(controller.callCount("uninstallUv"), 0u);
}

TEST_F(SetupPageDialogTest, TheReportShowsTheOutcomeAndItsNumberedSteps) {
  struct Case {
    bool succeeded;
    std::vector<std::string> details;
  };
  for (const Case& c : {Case{true, {"Removed /usr/bin/uv", "Cleared <cache>"}}, Case{false, {}}}) {
    SCOPED_TRACE(c.succeeded);
    pressUninstall();
    dialogButton(*root, "hb-confirm-ok")->clicked();
    test::pump(10);
    ASSERT_TRUE(controller.complete("uninstallUv", report(c.succeeded, c.details)));
    test::pump(10);
    ASSERT_TRUE(root->dialogs().anyOpen());
    auto& surface = root->dialogs().top()->surface();
    EXPECT_TRUE(shows(surface, "uv uninstall details"));
    EXPECT_TRUE(shows(surface, c.succeeded ? "Uninstall completed" : "Uninstall could not complete"));
    EXPECT_TRUE(shows(surface, "Removed <b>uv</b> & its cache"));
    EXPECT_EQ(shows(surface, "Actions performed"), !c.details.empty());
    if (!c.details.empty()) {
      EXPECT_TRUE(shows(surface, "1."));
      EXPECT_TRUE(shows(surface, "2."));
      EXPECT_TRUE(shows(surface, "Cleared <cache>"));
    }
    auto* outcome = findNamed<Gtk::Box>(surface, "hb-report-outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_TRUE(outcome->get_style_context()->has_class(c.succeeded ? "hb-tint-primary" : "hb-tint-error"));
    stage->capture();
    EXPECT_LE(surface.get_allocated_width(), SetupPage::kReportMaxWidth + 2 * (24 + 1));

    dialogButton(*root, "hb-report-copy")->clicked();
    auto clipboard = Gtk::Clipboard::get_for_display(page->get_display(), GDK_SELECTION_CLIPBOARD);
    EXPECT_EQ(clipboard->wait_for_text(), report(c.succeeded, c.details).copyText());
    EXPECT_EQ(root->snackBar().text(), "Uninstall details copied");
    dialogButton(*root, "hb-report-close")->clicked();
    test::pump(10);
    EXPECT_FALSE(root->dialogs().anyOpen());
    root->snackBar().hide();
  }
}

// The report's Close has the keyboard focus when it opens, shown as a ring
// of its shape; the report is drawn in the theme's colours alone.  In both
// brightnesses.
TEST_F(SetupPageDialogTest, TheReportsCloseShowsItsFocusAsARingOfItsShape) {
  for (auto preference : {ThemePreference::light, ThemePreference::dark}) {
    SCOPED_TRACE(preference == ThemePreference::dark ? "dark" : "light");
    root->theme().setPreference(preference);
    pressUninstall();
    dialogButton(*root, "hb-confirm-ok")->clicked();
    test::pump(10);
    ASSERT_TRUE(controller.complete("uninstallUv", report(true, {"Removed /usr/bin/uv"})));
    test::pump(10);
    Gtk::Button* close = dialogButton(*root, "hb-report-close");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->is_focus());
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(*stage)), "");
    const ThemeColor& primary = root->theme().palette().primary;
    EXPECT_EQ(test::focusRingFaults(*stage, *close, test::Rgb{primary.r, primary.g, primary.b}), "");
    close->clicked();
    test::pump(10);
  }
}

TEST_F(SetupPageDialogTest, ALongReportScrollsWithinTheLimit) {
  std::vector<std::string> details;
  for (int i = 0; i < 80; ++i) details.push_back("Removed file number " + std::to_string(i));
  pressUninstall();
  dialogButton(*root, "hb-confirm-ok")->clicked();
  test::pump(10);
  controller.complete("uninstallUv", report(true, details));
  test::pump(10);
  stage->capture();
  auto& surface = root->dialogs().top()->surface();
  EXPECT_LE(surface.get_allocated_height(), SetupPage::kReportMaxHeight + 2 * (24 + 1));
  EXPECT_GT(surface.get_allocated_height(), 200);
}

// The content is at most 620 x 520 px: long texts wrap inside it, padded
// within the tinted box, and the step list is as tall as its wrapped rows
// until the whole report would pass 520 px; then it scrolls.
TEST_F(SetupPageTest, AReportIsAsTallAsItsWrappedStepsWithinItsLimits) {
  const std::string home = "/home/a-developer-with-a-rather-long-account-name/workspace-of-the-team";
  const std::string uvMessage = "Uninstalled uv (" + home + "/.local/bin/uv, " + home + "/.local/bin/uvx).";
  const std::vector<std::string> uvSteps = {
      "Uninstall stopped with an error: Serena Agent is still installed. Remove Serena Agent first, because it "
      "runs through uv and would stop working without it."};
  std::vector<std::string> tunnelSteps = {
      "Stopped managed project tunnel: A project with a long name that takes most of a line.",
      "Stopped observed tunnel profile: gamma-e2ef-0a9b-the-profile-of-the-nightly-build-machine.",
      "Removed the Codex tunnel plugin through tunnel-client before removing tunnel-client itself.",
      "Removed " + home + "/.config/HarbrightDesktop/bin/tunnel-client",
      "Removed the tunnel-client profiles folder and everything the tunnel client kept in it.",
      "Environment and runtime status were refreshed after uninstall."};
  std::vector<std::string> longSteps;
  for (int i = 0; i < 40; ++i) longSteps.push_back("Removed " + home + "/cache/file-" + std::to_string(i));
  struct Case {
    const char* name;
    int width, height;
    AppLanguage language;
    std::string message;
    std::vector<std::string> steps;
    bool scrolls;
  };
  const Case cases[] = {
      {"report_uv_1320", 1320, 820, AppLanguage::english, uvMessage, uvSteps, false},
      {"report_tunnel_1320", 1320, 820, AppLanguage::english, "Uninstalled tunnel-client.", tunnelSteps, false},
      {"report_tunnel_900_thai", 900, 620, AppLanguage::thai, "Uninstalled tunnel-client.", tunnelSteps, false},
      {"report_long_900", 900, 620, AppLanguage::english, uvMessage, longSteps, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.lang = c.language;
    controller.environment = installedEnvironment();
    auto root = makeRoot();
    OffscreenStage stage(*root, c.width, c.height);
    stage.capture();
    page->toolCard(SetupTool::uv).uninstallButton().button().clicked();
    findNamed<Gtk::Button>(root->dialogs().top()->surface(), "hb-confirm-ok")->clicked();
    test::pump(10);
    ASSERT_TRUE(controller.complete(
        "uninstallUv", ToolUninstallReport(ToolUninstallReport::Fields{"uv", !c.scrolls, c.message, c.steps})));
    test::pump(10);
    auto shot = stage.capture();
    test::saveScreenshot(shot, c.name);
    auto& surface = root->dialogs().top()->surface();
    auto* content = findNamed<Gtk::Box>(surface, "hb-uninstall-report");
    auto* outcome = findNamed<Gtk::Box>(surface, "hb-report-outcome");
    auto* list = findNamed<Gtk::ScrolledWindow>(surface, "hb-report-list");
    ASSERT_TRUE(content && outcome && list);
    EXPECT_LE(content->get_allocated_width(), SetupPage::kReportMaxWidth);
    EXPECT_LE(content->get_allocated_height(), SetupPage::kReportMaxHeight);
    int x = 0, y = 0;
    ASSERT_TRUE(surface.translate_coordinates(*root, 0, 0, x, y));
    EXPECT_TRUE(x >= 0 && y >= 0 && x + surface.get_allocated_width() <= c.width &&
                y + surface.get_allocated_height() <= c.height);
    // The message wraps inside the tinted box, clear of its edges.
    std::vector<Gtk::Label*> labels;
    collectLabels(*outcome, labels);
    for (auto* label : labels) {
      SCOPED_TRACE(label->get_text());
      int lx = 0, ly = 0;
      ASSERT_TRUE(label->translate_coordinates(*outcome, 0, 0, lx, ly));
      EXPECT_GE(lx, 12);
      EXPECT_LE(lx + label->get_allocated_width(), outcome->get_allocated_width() - 12);
      int minimum = 0, natural = 0;
      label->get_preferred_height_for_width(label->get_allocated_width(), minimum, natural);
      EXPECT_GE(label->get_allocated_height(), minimum);
    }
    auto adjustment = list->get_vadjustment();
    EXPECT_EQ(adjustment->get_upper() > adjustment->get_page_size() + 0.5, c.scrolls)
        << adjustment->get_upper() << " in " << adjustment->get_page_size();
    if (c.scrolls) {
      EXPECT_GT(content->get_allocated_height(), SetupPage::kReportMaxHeight - 40);
    }
    root->dialogs().closeAll();
  }
}

TEST_F(SetupPageDialogTest, LeavingBeforeTheUninstallEndsShowsNoReport) {
  pressUninstall();
  dialogButton(*root, "hb-confirm-ok")->clicked();
  test::pump(10);
  ASSERT_EQ(controller.pendingCount() > 0, true);
  // The page goes (the shell slot destroys it); the uninstall is not cancelled.
  auto& dialogs = root->dialogs();
  stage.reset();
  Gtk::Widget* gone = page;
  page = nullptr;
  delete gone;
  EXPECT_TRUE(controller.complete("uninstallUv", report(true, {"a"})));
  test::pump(10);
  EXPECT_FALSE(dialogs.anyOpen());
}

TEST_F(SetupPageDialogTest, RemovingAKeyAsksFirstAndChecksItIsStillListed) {
  controller.creds = {envKey(), storedKey("openai:a", "a")};
  controller.notify();
  auto* remove = page->credentialRows().at(1)->deleteButton();
  remove->clicked();
  ASSERT_TRUE(root->dialogs().anyOpen());
  EXPECT_TRUE(shows(root->dialogs().top()->surface(), "Remove a?"));
  dialogButton(*root, "hb-confirm-cancel")->clicked();
  test::pump(10);
  EXPECT_EQ(controller.callCount("deleteCredential"), 0u);

  remove->clicked();
  dialogButton(*root, "hb-confirm-ok")->clicked();
  test::pump(10);
  EXPECT_EQ(controller.callCount("deleteCredential"), 1u);
  // Other calls (the page's own refreshes) may come after it on a busy machine.
  EXPECT_EQ(controller.lastDetail("deleteCredential"), "openai:a");

  remove->clicked();
  controller.creds = {envKey()};
  controller.notify();
  dialogButton(*root, "hb-confirm-ok")->clicked();
  test::pump(10);
  EXPECT_EQ(controller.callCount("deleteCredential"), 1u);
}

// --- Pixels and screenshots --------------------------------------------------

TEST_F(SetupPageTest, ScreenshotsInBothBrightnessesAndInThai) {
  struct Shot {
    const char* name;
    ThemePreference theme;
    AppLanguage language;
  };
  for (const Shot& shot : {Shot{"setup_page_light", ThemePreference::light, AppLanguage::english},
                           Shot{"setup_page_dark", ThemePreference::dark, AppLanguage::english},
                           Shot{"setup_page_thai", ThemePreference::light, AppLanguage::thai}}) {
    controller.theme = shot.theme;
    controller.lang = shot.language;
    controller.environment = installedEnvironment();
    controller.creds = {envKey(), storedKey("openai:a", "work")};
    controller.installId = "3f9a1c2e-55b0-4d7e-9a61-0c8e2f4b7d19";
    ManagerSnapshot::Fields snapshot;
    snapshot.dataDirectory = "/home/user/.local/share/harbright";
    controller.snap = ManagerSnapshot(snapshot);
    controller.update = UpdateStatus(
        UpdateStatus::Fields{UpdatePhase::ready, "https://u:t@feed.example/app", "2.0", ""});
    controller.applyBlocked = true;
    auto root = makeRoot();
    OffscreenStage stage(*root, 1280, 1400);
    auto pixbuf = stage.capture();
    test::saveScreenshot(pixbuf, shot.name);
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(stage)), "") << shot.name;
    std::vector<Gtk::Label*> labels;
    collectLabels(*page, labels);
    for (auto* label : labels) EXPECT_EQ(test::unknownGlyphs(*label), 0) << label->get_text();
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
