#include <fcntl.h>
#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "fake_tunnel_client.h"

namespace fake_tunnel_client {

std::shared_ptr<const nlohmann::json> sharedScenario() {
  static const auto empty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  const char* path = std::getenv("FAKE_TUNNEL_CLIENT_SCENARIO");
  if (!path || !*path) return empty;
  std::optional<std::string> text = readFileBytes(path);
  if (!text) return empty;
  // Parsed again only when the text changed: a scenario with a large body
  // (megabytes of log) would otherwise hold up every answer far longer than
  // the real program takes.  The text itself is compared, as a test may
  // rewrite the file in place within one tick of its time stamp.
  // Connections are served on threads of their own; each holds the scenario
  // it read for as long as it answers from it.
  static std::mutex lock;
  static std::string lastText;
  static std::shared_ptr<const nlohmann::json> lastScenario = empty;
  std::lock_guard<std::mutex> held(lock);
  if (*text != lastText) {
    nlohmann::json scenario = nlohmann::json::parse(*text, nullptr, false);
    lastScenario = scenario.is_object() ? std::make_shared<const nlohmann::json>(std::move(scenario)) : empty;
    lastText = std::move(*text);
  }
  return lastScenario;
}

std::optional<std::string> readFileBytes(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string bytes(contents, length);
  g_free(contents);
  return bytes;
}

nlohmann::json loadScenario() { return *sharedScenario(); }

void logCall(const nlohmann::json& scenario, const std::vector<std::string>& args) {
  auto path = scenario.find("callLog");
  if (path == scenario.end() || !path->is_string()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  std::string line = std::to_string(ms) + " " + std::to_string(getpid()) + " tunnel-client";
  for (const auto& arg : args) line += " " + arg;
  // One write per line, so that lines of parallel runs never interleave.
  int fd = open(path->get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  line += "\n";
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

void writeTextFile(const std::string& path, const std::string& text, bool append) {
  if (append) {
    std::ofstream out(path, std::ios::app);
    out << text;
    return;
  }
  // Tests wait for the file to appear and read it at once: it must never be
  // seen empty or half written, and GLib writes it whole and renames it in.
  g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace fake_tunnel_client
