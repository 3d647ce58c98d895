#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fake_tunnel_client.h"

namespace fake_tunnel_client {

nlohmann::json loadScenario() {
  const char* path = std::getenv("FAKE_TUNNEL_CLIENT_SCENARIO");
  if (!path || !*path) return nlohmann::json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json scenario = nlohmann::json::parse(text.str(), nullptr, false);
  return scenario.is_object() ? scenario : nlohmann::json::object();
}

void writeTextFile(const std::string& path, const std::string& text, bool append) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

}  // namespace fake_tunnel_client
