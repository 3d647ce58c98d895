// serena start-mcp-server --transport streamable-http --host H --port N ...:
// listens on H:N and answers HTTP there until it is ended.
//
// Scenario keys:
//   "ignoreSigterm"  true: SIGTERM is ignored
//   "endpoints"      {"/path": {"status": 200, "body": ...}}; any other path
//                    answers 200 with an empty JSON object

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/http_server.h"
#include "common/scenario.h"
#include "common/subcommands.h"

namespace {

constexpr const char* kScenarioVariable = "FAKE_SERENA_SCENARIO";

int startMcpServer(const std::vector<std::string>& args) {
  std::string host = fake::option(args, "host").value_or("127.0.0.1");
  int port = std::atoi(fake::option(args, "port").value_or("0").c_str());
  if (port <= 0) {
    std::fprintf(stderr, "start-mcp-server: --port is required\n");
    return 2;
  }
  if (host == "localhost") host = "127.0.0.1";
  if (fake::valueOr<bool>(fake::loadScenario(kScenarioVariable), "ignoreSigterm", false)) {
    std::signal(SIGTERM, SIG_IGN);
  }
  std::printf("serena: MCP server on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  return fake::serveHttp(host, port, [](const fake::HttpRequest& request) {
    fake::HttpResponse fallback{200, "{}", "application/json"};
    return fake::endpointResponse(fake::objectAt(fake::loadScenario(kScenarioVariable), "endpoints"), request,
                                  fallback);
  });
}

const fake::Subcommand registered("start-mcp-server", &startMcpServer);

}  // namespace
