// tunnel-client run --profile NAME: listens on the profile's health address
// and answers HTTP there until it is ended.
//
// Scenario keys under "profiles" -> NAME:
//   "healthAddress"  "127.0.0.1:PORT" (required)
//   "ignoreSigterm"  true: SIGTERM is ignored, only SIGKILL ends it
//   "endpoints"      {"/path": {"status": 200, "body": ...}}; any other path
//                    answers 200 {"status":"ok"}

#include <csignal>
#include <cstdio>

#include "common/http_server.h"
#include "common/scenario.h"
#include "common/subcommands.h"

namespace {

constexpr const char* kScenarioVariable = "FAKE_TUNNEL_CLIENT_SCENARIO";

nlohmann::json profileScenario(const std::string& name) {
  return fake::objectAt(fake::objectAt(fake::loadScenario(kScenarioVariable), "profiles"), name.c_str());
}

int runProfile(const std::vector<std::string>& args) {
  auto name = fake::option(args, "profile");
  if (!name || name->empty()) {
    std::fprintf(stderr, "run: --profile is required\n");
    return 2;
  }
  auto profile = profileScenario(*name);
  std::string host;
  int port = 0;
  if (!fake::splitAddress(fake::valueOr<std::string>(profile, "healthAddress", ""), host, port)) {
    std::fprintf(stderr, "run: profile %s has no health address\n", name->c_str());
    return 1;
  }
  if (fake::valueOr<bool>(profile, "ignoreSigterm", false)) std::signal(SIGTERM, SIG_IGN);
  std::printf("tunnel-client: profile %s serving health on %s:%d\n", name->c_str(), host.c_str(), port);
  std::fflush(stdout);

  const std::string profileName = *name;
  return fake::serveHttp(host, port, [profileName](const fake::HttpRequest& request) {
    fake::HttpResponse fallback{200, R"({"status":"ok"})", "application/json"};
    return fake::endpointResponse(fake::objectAt(profileScenario(profileName), "endpoints"), request, fallback);
  });
}

const fake::Subcommand registered("run", &runProfile);

}  // namespace
