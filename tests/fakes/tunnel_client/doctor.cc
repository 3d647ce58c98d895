// `doctor --profile NAME --explain [--json --health.listen-addr ADDR]`:
// scripted output and exit code; logs its arguments and whether
// CONTROL_PLANE_API_KEY was set, as a digest so no secret lands in a file;
// `run` records the same, with its pid and working directory.

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fake_tunnel_client.h"
#include "profile_commands.h"

namespace fake_tunnel_client {

int doctor(const std::vector<std::string>& args) {
  nlohmann::json script = loadScenario().value("doctor", nlohmann::json::object());
  if (script.contains("log")) {
    nlohmann::json record = {{"args", args}, {"keyDigest", nullptr}};
    if (const char* key = std::getenv("CONTROL_PLANE_API_KEY")) {
      gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key, -1);
      record["keyDigest"] = digest;
      g_free(digest);
    }
    appendLine(script["log"].get<std::string>(), record.dump());
  }
  std::string out = withKeyPlaceholder(script.value("stdout", ""));
  std::string err = withKeyPlaceholder(script.value("stderr", ""));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return script.value("exitCode", 0);
}

}  // namespace fake_tunnel_client

namespace fake_tunnel_client {

void recordRun(const nlohmann::json& scenario, const std::vector<std::string>& args) {
  if (!scenario.contains("runLog") || !scenario["runLog"].is_string()) return;
  nlohmann::json record = {
      {"pid", static_cast<int>(::getpid())}, {"args", args}, {"cwd", nullptr}, {"keyDigest", nullptr}};
  if (gchar* cwd = g_get_current_dir()) {
    record["cwd"] = cwd;
    g_free(cwd);
  }
  if (const char* key = std::getenv("CONTROL_PLANE_API_KEY")) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key, -1);
    record["keyDigest"] = digest;
    g_free(digest);
  }
  appendLine(scenario["runLog"].get<std::string>(), record.dump());
}

}  // namespace fake_tunnel_client
