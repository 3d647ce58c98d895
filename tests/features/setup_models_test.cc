#include "features/setup/setup_models.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app_localizations.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

ToolStatus tool(bool installed, std::string version, std::string latest, bool updateAvailable, std::string path = "",
                std::string message = "") {
  return ToolStatus(ToolStatus::Fields{"uv", installed, std::move(path), std::move(version), std::move(latest),
                                       updateAvailable, "", std::move(message)});
}

class SetupModelsTest : public ::testing::Test {
 protected:
  void SetUp() override { AppLocalizations::install(std::nullopt); }
};

TEST_F(SetupModelsTest, WithoutAStatusAToolIsMissingNotScannedAndOffersOnlyItsLink) {
  for (SetupTool t : {SetupTool::uv, SetupTool::serena, SetupTool::tunnelClient}) {
    ToolCardModel model = toolCardModel(t, std::nullopt, false);
    EXPECT_EQ(model.badgeLabel, "Missing");
    EXPECT_EQ(model.badgeIcon, "error");
    EXPECT_FALSE(model.badgeHighlighted);
    EXPECT_EQ(model.version, "Not scanned");
    EXPECT_EQ(model.location, "Not scanned");
    EXPECT_EQ(model.latest, "");
    EXPECT_FALSE(model.primary);
    EXPECT_FALSE(model.uninstall);
  }
  EXPECT_EQ(toolCardModel(SetupTool::uv, std::nullopt, false).linkLabel, "Install docs");
  EXPECT_EQ(toolCardModel(SetupTool::serena, std::nullopt, false).linkLabel, "Docs");
  EXPECT_EQ(toolCardModel(SetupTool::tunnelClient, std::nullopt, false).linkLabel, "tunnel-client website");
  EXPECT_EQ(toolCardModel(SetupTool::serena, std::nullopt, false).name, "Serena Agent");
}

TEST_F(SetupModelsTest, ToolCardTable) {
  struct Case {
    const char* what;
    SetupTool tool;
    ToolStatus status;
    bool busy;
    std::string badge, version, latest, location;
    std::optional<ToolCardModel::Action> primary, uninstall;
  };
  const std::vector<Case> cases = {
      {"not installed", SetupTool::uv, tool(false, "", "0.5.1", false, "", "uv was not found on PATH"), false,
       "Missing", "", "Latest stable: 0.5.1", "uv was not found on PATH",
       ToolCardModel::Action{"Install uv", "download", true}, std::nullopt},
      {"installed, current", SetupTool::uv, tool(true, "uv 0.5.1", " 0.5.1 ", false, "/usr/bin/uv"), false, "Ready",
       "uv 0.5.1", "Latest stable: 0.5.1", "/usr/bin/uv", std::nullopt,
       ToolCardModel::Action{"Uninstall uv", "delete", true}},
      {"installed, update available", SetupTool::serena, tool(true, "0.1.4", "0.2.0", true, "/opt/serena"), false,
       "Ready", "0.1.4", "Update available: 0.2.0", "/opt/serena",
       ToolCardModel::Action{"Update Serena", "system-update", true},
       ToolCardModel::Action{"Uninstall Serena", "delete", true}},
      {"blank latest version", SetupTool::tunnelClient, tool(true, "1.0", "   ", false, "/bin/tc"), false, "Ready",
       "1.0", "", "/bin/tc", std::nullopt, ToolCardModel::Action{"Uninstall tunnel-client", "delete", true}},
      {"git sha suffix", SetupTool::serena, tool(true, " 1.2.3 (git sha: 0a1b2c3d)", "", false, "/s"), false, "Ready",
       "1.2.3", "", "/s", std::nullopt, ToolCardModel::Action{"Uninstall Serena", "delete", true}},
      {"neither path nor message", SetupTool::uv, tool(false, "", "", false), false, "Missing", "", "", "Not scanned",
       ToolCardModel::Action{"Install uv", "download", true}, std::nullopt},
      {"busy", SetupTool::uv, tool(true, "0.4", "0.5", true, "/u"), true, "Ready", "0.4", "Update available: 0.5", "/u",
       ToolCardModel::Action{"Update uv", "system-update", false},
       ToolCardModel::Action{"Uninstall uv", "delete", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolCardModel model = toolCardModel(c.tool, c.status, c.busy);
    EXPECT_EQ(model.badgeLabel, c.badge);
    EXPECT_EQ(model.badgeHighlighted, c.badge == "Ready");
    EXPECT_EQ(model.badgeIcon, c.badge == "Ready" ? "check-circle" : "error");
    EXPECT_EQ(model.version, c.version);
    EXPECT_EQ(model.latest, c.latest);
    EXPECT_EQ(model.location, c.location);
    EXPECT_EQ(model.primary, c.primary);
    EXPECT_EQ(model.uninstall, c.uninstall);
  }
}

TEST_F(SetupModelsTest, FeedUserInfoIsMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://updates.example.com/feed", "https://updates.example.com/feed"},
      {"https://user:token@updates.example.com/feed", "https://\u2022\u2022\u2022\u2022@updates.example.com/feed"},
      {"https://token@host", "https://\u2022\u2022\u2022\u2022@host"},
      {"https://a@b:c@host:8443/x?y=1", "https://\u2022\u2022\u2022\u2022@host:8443/x?y=1"},
      {"https://host/path@not-user-info", "https://host/path@not-user-info"},
      {"https://host?q=a@b", "https://host?q=a@b"},
      {"/local/feed", "/local/feed"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(maskedFeedUrl(url), shown) << url;
}

TEST_F(SetupModelsTest, UpdatePanelTable) {
  struct Phase {
    UpdatePhase phase;
    const char* key;
    const char* icon;
    bool highlighted;
  };
  const std::vector<Phase> phases = {
      {UpdatePhase::disabled, "disabled", "pause-circle", false},
      {UpdatePhase::idle, "idle", "update", false},
      {UpdatePhase::checking, "checking", "sync", false},
      {UpdatePhase::upToDate, "upToDate", "check-circle", true},
      {UpdatePhase::available, "available", "new-releases", false},
      {UpdatePhase::downloading, "downloading", "downloading", false},
      {UpdatePhase::ready, "ready", "system-update", true},
      {UpdatePhase::applying, "applying", "restart", false},
      {UpdatePhase::error, "attention", "error", false},
  };
  for (const auto& p : phases) {
    for (const std::string feed : {"", "https://u:secret@feed.example/app"}) {
      for (bool busy : {false, true}) {
        for (bool blocked : {false, true}) {
          SCOPED_TRACE(std::string(p.key) + " feed=" + feed + " busy=" + (busy ? "1" : "0") +
                       " blocked=" + (blocked ? "1" : "0"));
          for (const std::string message : {"", "Something <b>happened</b>"}) {
            UpdateStatus status(UpdateStatus::Fields{p.phase, feed, std::nullopt, message});
            UpdatePanelModel m = updatePanelModel(status, busy, blocked, "1.4.2");
            EXPECT_EQ(m.labelKey, p.key);
            EXPECT_EQ(m.icon, p.icon);
            EXPECT_EQ(m.highlighted, p.highlighted);
            EXPECT_EQ(m.message, message.empty() ? "Velopack updater is ready." : message);
            EXPECT_EQ(m.feedLine, feed.empty() ? "Update feed is disabled. Build with HARBRIGHT_UPDATE_URL or set the "
                                                 "environment variable."
                                               : "Feed: https://\u2022\u2022\u2022\u2022@feed.example/app");
            bool moving = p.phase == UpdatePhase::checking || p.phase == UpdatePhase::downloading;
            EXPECT_EQ(m.progress, moving);
            bool readyBlocked = p.phase == UpdatePhase::ready && blocked;
            EXPECT_EQ(m.blockedLine, readyBlocked ? std::string(kUpdateApplyBlockedText) : "");
            EXPECT_EQ(m.checkNowEnabled, !feed.empty() && !moving && p.phase != UpdatePhase::applying);
            EXPECT_EQ(m.downloadShown, p.phase == UpdatePhase::available);
            EXPECT_EQ(m.downloadEnabled, p.phase == UpdatePhase::available && !busy);
            EXPECT_EQ(m.restartShown, p.phase == UpdatePhase::ready);
            EXPECT_EQ(m.restartEnabled, p.phase == UpdatePhase::ready && !blocked);
            EXPECT_EQ(m.restartTooltip,
                      readyBlocked ? std::optional<std::string>(kUpdateApplyBlockedText) : std::nullopt);
            EXPECT_EQ(m.policy,
                      "Current app: v1.4.2 \u00b7 checks at startup and every 30 minutes; downloaded updates "
                      "auto-install after 15 seconds of safe idle time.");
          }
        }
      }
    }
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
