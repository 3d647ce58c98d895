#pragma once

// What the fake tunnel client answers for a tunnel whose control plane is
// healthy: `health --json` names a recent control-plane poll, and
// /api/status lists the Serena channel, enabled and probed.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace harbright::test {

// For either JSON type: the program's and nlohmann's plain one.
template <typename JsonT>
void answerAsHealthyTunnel(JsonT& scenario, int64_t polledAtUnixSeconds) {
  scenario["health"] = {{"json", {{"control_plane_poll", {{"ok", true}, {"value", polledAtUnixSeconds}}}}}};
  scenario["endpoints"]["*"]["/api/status"] = {
      {"status", 200},
      {"body",
       R"({"client_instance_id": "ci-1", "channels": [{"name": "serena", "enabled": true, "probe_status": "ok"}]})"}};
}

}  // namespace harbright::test
