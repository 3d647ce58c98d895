#include "features/setup/setup_models.h"

#include "app/app_localizations.h"
#include "core/text/text.h"

namespace harbright {

namespace {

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
  return keysOf(SetupTool::uv);
}

}  // namespace

const char* setupToolName(SetupTool tool) { return keysOf(tool).name; }

std::string shortToolVersion(const std::string& version) {
  auto cut = version.find(" (git sha:");
  return text::trim(cut == std::string::npos ? std::string_view(version) : std::string_view(version).substr(0, cut));
}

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

UpdatePanelModel updatePanelModel(const UpdateStatus& status, bool busy, bool blocked, const std::string& appVersion) {
  const auto texts = l10n();
  UpdatePanelModel model;
  const UpdatePhase phase = status.phase();
  switch (phase) {
    case UpdatePhase::disabled:
      model.labelKey = "disabled", model.icon = "pause-circle";
      break;
    case UpdatePhase::idle:
      model.labelKey = "idle", model.icon = "update";
      break;
    case UpdatePhase::checking:
      model.labelKey = "checking", model.icon = "sync";
      break;
    case UpdatePhase::upToDate:
      model.labelKey = "upToDate", model.icon = "check-circle", model.highlighted = true;
      break;
    case UpdatePhase::available:
      model.labelKey = "available", model.icon = "new-releases";
      break;
    case UpdatePhase::downloading:
      model.labelKey = "downloading", model.icon = "downloading";
      break;
    case UpdatePhase::ready:
      model.labelKey = "ready", model.icon = "system-update", model.highlighted = true;
      break;
    case UpdatePhase::applying:
      model.labelKey = "applying", model.icon = "restart";
      break;
    case UpdatePhase::error:
      model.labelKey = "attention", model.icon = "error";
      break;
  }
  model.message = status.message().empty() ? texts.t("velopackReady") : status.message();
  model.feedLine = status.feedUrl().empty() ? texts.t("updateFeedDisabled")
                                            : texts.t("updateFeedLabel", {{"url", maskedFeedUrl(status.feedUrl())}});
  model.progress = phase == UpdatePhase::checking || phase == UpdatePhase::downloading;
  if (phase == UpdatePhase::ready && blocked) model.blockedLine = kUpdateApplyBlockedText;
  model.checkNowEnabled = status.enabled() && phase != UpdatePhase::checking && phase != UpdatePhase::downloading &&
                          phase != UpdatePhase::applying;
  model.downloadShown = phase == UpdatePhase::available;
  model.downloadEnabled = model.downloadShown && !busy;
  model.restartShown = phase == UpdatePhase::ready;
  model.restartEnabled = model.restartShown && !blocked;
  if (model.restartShown && blocked) model.restartTooltip = kUpdateApplyBlockedText;
  model.policy = texts.t("currentAppUpdatePolicy", {{"version", appVersion}});
  return model;
}

}  // namespace harbright
