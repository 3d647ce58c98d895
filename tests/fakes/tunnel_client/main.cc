#include <cstdio>
#include <string>
#include <vector>

#include "fake_tunnel_client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 2 && args[0] == "profiles" && args[1] == "list") {
      return fake_tunnel_client::profilesList(fake_tunnel_client::loadScenario());
    }
    if (args.size() == 1 && args[0] == "--version") {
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
      return fake_tunnel_client::run(args[2]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake tunnel-client: %s\n", error.what());
    return 70;
  }
  std::fprintf(stderr, "fake tunnel-client: unsupported command\n");
  return 64;
}
