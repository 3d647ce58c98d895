// "ignoreSigterm": true at the top of the scenario makes every subcommand
// ignore SIGTERM, so that only SIGKILL ends the fake.  Applied before main.

#include <csignal>

#include "fake_tunnel_client.h"

namespace fake_tunnel_client {
namespace {

const bool sigtermIgnored = [] {
  bool ignore = loadScenario().value("ignoreSigterm", false);
  if (ignore) std::signal(SIGTERM, SIG_IGN);
  return ignore;
}();

}  // namespace
}  // namespace fake_tunnel_client
