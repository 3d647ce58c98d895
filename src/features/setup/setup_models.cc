/*
 * Builds the models for the tool cards and the update panel from status values, a few flags and
 * the current localized texts. Fixed choices come from two lookups, a switch from tool to text
 * keys and a constant table with a row for each update phase. The two model functions then add
 * what depends on the status: versions, location, messages and which actions are shown or enabled.
 * Nothing is kept between calls, so a caller can build a new model at any time and compare it with
 * its last one to see whether a widget has to change.
 */
#include "features/setup/setup_models.h"

#include <array>
#include <cstddef>

#include "app/app_localizations.h"
#include "core/enum_table.h"
#include "core/text/text.h"

namespace harbright {

namespace {

// The name is shown as it stands and the icon is a glyph name, while the other four are
// localization keys that still have to go through texts.t().
struct ToolKeys {
  const char* name;
  const char* icon;
  const char* install;
  const char* update;
  const char* uninstall;
  const char* link;
};

ToolKeys keysOf(SetupTool tool) {
  switch (tool) {
    case SetupTool::uv:
      return {"uv", "bolt", "installUv", "updateUv", "uninstallUv", "installDocs"};
    case SetupTool::serena:
      return {"Serena Agent", "psychology", "installSerena", "updateSerena", "uninstallSerena", "docs"};
    case SetupTool::tunnelClient:
      return {"tunnel-client",      "hub", "installTunnelClient", "updateTunnelClient", "uninstallTunnelClient",
              "tunnelClientWebsite"};
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can still
  // warn when a new tool has no case.
  return keysOf(SetupTool::uv);
}

// What the update panel shows and offers in each phase.
struct PhaseRow {
  UpdatePhase phase;
  const char* labelKey;
  const char* icon;
  bool highlighted = false;
  bool progress = false;  // a check or download runs
  bool checkNow = true;   // Check now may start (given a feed)
  // A phase offers at most one of the two, so the download and restart buttons are never shown
  // together.
  enum class Offer { none, download, restart } offer = Offer::none;
};

using Offer = PhaseRow::Offer;

// In declared order of UpdatePhase.
constexpr std::array<PhaseRow, 9> kPhaseRows{{
    {.phase = UpdatePhase::disabled, .labelKey = "disabled", .icon = "pause-circle"},
    {.phase = UpdatePhase::idle, .labelKey = "idle", .icon = "update"},
    {.phase = UpdatePhase::checking, .labelKey = "checking", .icon = "sync", .progress = true, .checkNow = false},
    {.phase = UpdatePhase::upToDate, .labelKey = "upToDate", .icon = "check-circle", .highlighted = true},
    {.phase = UpdatePhase::available, .labelKey = "available", .icon = "new-releases", .offer = Offer::download},
    {.phase = UpdatePhase::downloading,
     .labelKey = "downloading",
     .icon = "downloading",
     .progress = true,
     .checkNow = false},
    {.phase = UpdatePhase::ready,
     .labelKey = "ready",
     .icon = "system-update",
     .highlighted = true,
     .offer = Offer::restart},
    {.phase = UpdatePhase::applying, .labelKey = "applying", .icon = "restart", .checkNow = false},
    {.phase = UpdatePhase::error, .labelKey = "attention", .icon = "error"},
}};

static_assert(rowsInDeclaredOrder(kPhaseRows, &PhaseRow::phase, UpdatePhase::error),
              "one row per update phase, in declared order");

const PhaseRow& phaseRow(UpdatePhase phase) { return rowOf(kPhaseRows, phase); }

}  // namespace

const char* setupToolName(SetupTool tool) { return keysOf(tool).name; }

std::string shortToolVersion(const std::string& version) {
  // "0.5.1 (git sha: 1a2b)" is cut to "0.5.1"; a text without the marker is kept whole and only
  // trimmed.
  auto cut = version.find(" (git sha:");
  return text::trim(cut == std::string::npos ? std::string_view(version) : std::string_view(version).substr(0, cut));
}

// Without a status the card says missing and not scanned and offers no action, since it is not yet
// known whether to install or update. With one, a tool that is not installed offers install, an
// installed one with an update offers update and uninstall, and an up-to-date one offers uninstall
// alone. busy disables these actions but leaves them in the model, so the buttons keep their
// place.
ToolCardModel toolCardModel(SetupTool tool, const std::optional<ToolStatus>& status, bool busy) {
  const auto texts = l10n();
  const ToolKeys keys = keysOf(tool);
  const bool installed = status && status->installed();
  ToolCardModel model;
  model.name = keys.name;
  model.icon = keys.icon;
  model.badgeLabel = texts.t(installed ? "ready" : "missing");
  model.badgeIcon = installed ? "check-circle" : "error";
  model.badgeHighlighted = installed;
  const std::string notScanned = texts.t("notScanned");
  model.version = status ? shortToolVersion(status->version()) : notScanned;
  if (status) {
    std::string latest = text::trim(status->latestVersion());
    if (!latest.empty()) {
      model.latest = texts.t(status->updateAvailable() ? "updateAvailableVersion" : "latestStableVersion",
                             {{"version", latest}});
    }
  }
  // The path wins over the message, so a message from a tool that has a path does not appear on
  // the card.
  if (status && !status->path().empty()) {
    model.location = status->path();
  } else if (status && !status->message().empty()) {
    model.location = status->message();
  } else {
    model.location = notScanned;
  }
  if (status && (!installed || status->updateAvailable())) {
    model.primary = ToolCardModel::Action{texts.t(installed ? keys.update : keys.install),
                                          installed ? "system-update" : "download", !busy};
  }
  if (installed) model.uninstall = ToolCardModel::Action{texts.t(keys.uninstall), "delete", !busy};
  model.linkLabel = texts.t(keys.link);
  return model;
}

std::string maskedFeedUrl(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "\u2022\u2022\u2022\u2022@" + url.substr(at + 1);
}

// The two flags act on different buttons: busy disables only the download, and blocked disables
// only the restart and explains why in a line and a tooltip. Check now depends on the phase and on
// updates being enabled, not on either flag.
UpdatePanelModel updatePanelModel(const UpdateStatus& status, bool busy, bool blocked, const std::string& appVersion) {
  const auto texts = l10n();
  UpdatePanelModel model;
  const PhaseRow& row = phaseRow(status.phase());
  model.labelKey = row.labelKey;
  model.icon = row.icon;
  model.highlighted = row.highlighted;
  model.message = status.message().empty() ? texts.t("velopackReady") : status.message();
  model.feedLine = status.feedUrl().empty() ? texts.t("updateFeedDisabled")
                                            : texts.t("updateFeedLabel", {{"url", maskedFeedUrl(status.feedUrl())}});
  model.progress = row.progress;
  if (row.offer == Offer::restart && blocked) model.blockedLine = kUpdateApplyBlockedText;
  model.checkNowEnabled = status.enabled() && row.checkNow;
  model.downloadShown = row.offer == Offer::download;
  model.downloadEnabled = model.downloadShown && !busy;
  model.restartShown = row.offer == Offer::restart;
  model.restartEnabled = model.restartShown && !blocked;
  if (model.restartShown && blocked) model.restartTooltip = kUpdateApplyBlockedText;
  model.policy = texts.t("currentAppUpdatePolicy", {{"version", appVersion}});
  return model;
}

}  // namespace harbright
