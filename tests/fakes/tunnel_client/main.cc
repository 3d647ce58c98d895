/*
 * Picks a subcommand by the exact position of its words and returns that handler's result as the
 * exit code. The call is logged first, then the tests run from top to bottom, and a command line
 * that matches none ends with 64. The scenario is loaded afresh where it is needed, so a handler
 * can see a newer file than the call log did.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "fake_tunnel_client.h"
#include "profile_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    fake_tunnel_client::logCall(fake_tunnel_client::loadScenario(), args);
    if (args.size() >= 2 && args[0] == "profiles" && args[1] == "list") {
      return fake_tunnel_client::profilesList(fake_tunnel_client::loadScenario());
    }
    // The option order is fixed: args[2] is the URL, and anything after the fifth word is still
    // accepted.
    if (args.size() >= 5 && args[0] == "health" && args[1] == "--url" && args[3] == "--require-control-plane-poll" &&
        args[4] == "--json") {
      return fake_tunnel_client::health(fake_tunnel_client::loadScenario(), args);
    }
    if (args.size() == 1 && args[0] == "--version") {
      // One copy serves both the log entry and the answer.
      auto scenario = fake_tunnel_client::loadScenario();
      fake_tunnel_client::logProvisioning(scenario, args);
      return fake_tunnel_client::version(scenario);
    }
    if (args.size() == 3 && args[0] == "codex" && args[1] == "plugin" && args[2] == "uninstall") {
      auto scenario = fake_tunnel_client::loadScenario();
      fake_tunnel_client::logProvisioning(scenario, args);
      return fake_tunnel_client::codexPluginUninstall(scenario);
    }
    if (args.size() >= 3 && args[0] == "run" && args[1] == "--profile") {
      fake_tunnel_client::recordRun(fake_tunnel_client::loadScenario(), args);
      return fake_tunnel_client::run(args[2]);
    }
    // The handler gets the arguments without the leading subcommand word.
    if (!args.empty() && args[0] == "init") return fake_tunnel_client::init({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "doctor") return fake_tunnel_client::doctor({args.begin() + 1, args.end()});
  } catch (const std::exception& error) {
    // Catches, for example, the type error nlohmann::json throws when a scenario value has the
    // wrong type.
    std::fprintf(stderr, "fake tunnel-client: %s\n", error.what());
    return 70;
  }
  std::fprintf(stderr, "fake tunnel-client: unsupported command\n");
  return 64;
}
