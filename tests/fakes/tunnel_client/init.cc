// `init --profile NAME --tunnel-id ID --mcp-server-url URL
//  --health-listen-addr ADDR [--force]`: writes the profile file into the
// scenario's profilesDir, refusing to replace one without --force.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "fake_tunnel_client.h"
#include "profile_commands.h"

namespace fake_tunnel_client {

namespace {

void print(const std::string& text, FILE* stream) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

// Checks the arguments, writes NAME.yaml if the scenario allows it, then prints the scripted
// output. Argument errors return 64, a refused overwrite 1 and a failed write 74; otherwise the
// scripted code is returned.
int init(const std::vector<std::string>& args) {
  nlohmann::json scenario = loadScenario();
  nlohmann::json script = scenario.value("init", nlohmann::json::object());
  // Logged before the arguments are checked, so a rejected call is recorded as well.
  if (script.contains("log")) appendLine(script["log"].get<std::string>(), nlohmann::json(args).dump());

  std::map<std::string, std::string> options;
  bool force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      force = true;
    } else if (args[i].rfind("--", 0) == 0 && i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like, and a repeated option
      // keeps its last value. An option at the very end has no value and falls to the error below.
      options[args[i]] = args[i + 1];
      ++i;
    } else {
      std::fprintf(stderr, "init: unexpected argument %s\n", args[i].c_str());
      return 64;
    }
  }
  for (const char* required : {"--profile", "--tunnel-id", "--mcp-server-url", "--health-listen-addr"}) {
    if (!options.count(required)) {
      std::fprintf(stderr, "init: %s is required\n", required);
      return 64;
    }
  }

  int exitCode = script.value("exitCode", 0);
  std::string dir = scenario.value("profilesDir", "");
  // A scripted failure leaves the folder untouched. The folder itself is not created here, so it
  // must already exist.
  if (exitCode == 0 && script.value("writeProfile", true) && !dir.empty()) {
    std::string name = options["--profile"];
    std::string path = dir + "/" + name + ".yaml";
    if (!force && ::access(path.c_str(), F_OK) == 0) {
      std::fprintf(stderr, "profile %s already exists at %s; pass --force to replace it\n", name.c_str(), path.c_str());
      return 1;
    }
    // api_key gets the literal reference env:CONTROL_PLANE_API_KEY, so the key's value is not
    // copied into the profile.
    std::string yaml = "# tunnel-client profile " + name + "\n" + "tunnel_id: \"" + options["--tunnel-id"] + "\"\n" +
                       "control_plane:\n  api_key: \"env:CONTROL_PLANE_API_KEY\"\n" + "health:\n  listen_addr: \"" +
                       options["--health-listen-addr"] + "\"\n" + "mcp:\n  server_urls:\n    url: \"" +
                       options["--mcp-server-url"] + "\"\n";
    // O_TRUNC is what lets --force replace a longer old profile. Mode 0600 applies only when the
    // file is created; a replaced file keeps its mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, yaml.data(), yaml.size()) != static_cast<ssize_t>(yaml.size())) {
      std::perror("init: write profile");
      return 74;
    }
    ::close(fd);
  }
  // Reached only once any write has succeeded, so a refusal or write error prints no scripted
  // text.
  print(withKeyPlaceholder(script.value("stdout", "")), stdout);
  print(withKeyPlaceholder(script.value("stderr", "")), stderr);
  return exitCode;
}

}  // namespace fake_tunnel_client
