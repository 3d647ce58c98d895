// serena start-mcp-server --transport streamable-http --host H --port N ...:
// listens on H:N and answers HTTP there until it is ended.
//
// Scenario keys:
//   "ignoreSigterm"  true: SIGTERM is ignored
//   "endpoints"      {"/path": {"status": 200, "body": ...}}; any other path
//                    answers 200 with an empty JSON object
//   "requestLines"   true: writes "request <method> <path>" to standard
//                    output and "served <path>" to standard error for every
//                    request (SIGPIPE keeps its default action, so a pipe
//                    nobody reads ends the server, as with most servers)
//   "requestLog"     a file that gets "<port> <path>" appended, one a line,
//                    for every request
//   "logLines"       when given (a list of texts), the server writes its log
//                    as Serena does: $HOME/.serena/logs/<YYYY-MM-DD>/
//                    mcp_<YYYYMMDD-HHMMSS>_<pid>.txt, first the activation of
//                    --project, then these lines; "{now}" in a line becomes
//                    the current local stamp ("2024-05-01 12:00:00,123")

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "common/http_server.h"
#include "common/scenario.h"
#include "common/subcommands.h"

namespace {

constexpr const char* kScenarioVariable = "FAKE_SERENA_SCENARIO";

std::string localStamp(const char* format, bool millis) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm tm{};
  localtime_r(&now.tv_sec, &tm);
  char out[64];
  std::strftime(out, sizeof out, format, &tm);
  std::string text = out;
  if (millis) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ",%03d", static_cast<int>(now.tv_usec / 1000));
    text += fraction;
  }
  return text;
}

std::string replaceNow(std::string line) {
  const std::string marker = "{now}";
  for (auto at = line.find(marker); at != std::string::npos; at = line.find(marker, at)) {
    std::string stamp = localStamp("%Y-%m-%d %H:%M:%S", true);
    line.replace(at, marker.size(), stamp);
    at += stamp.size();
  }
  return line;
}

// The log Serena writes for one server process.
void writeServerLog(const nlohmann::json& lines, const std::optional<std::string>& project) {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !lines.is_array()) return;
  std::string folder = std::string(home) + "/.serena";
  mkdir(folder.c_str(), 0700);
  folder += "/logs";
  mkdir(folder.c_str(), 0700);
  folder += "/" + localStamp("%Y-%m-%d", false);
  mkdir(folder.c_str(), 0700);
  std::string path = folder + "/mcp_" + localStamp("%Y%m%d-%H%M%S", false) + "_" + std::to_string(getpid()) + ".txt";
  std::ofstream log(path, std::ios::app);
  if (project) {
    std::string name = project->substr(project->find_last_of('/') + 1);
    log << replaceNow("INFO  {now} [MainThread] serena.agent:_activate_project:312 - Activating " + name + " at " +
                      *project)
        << "\n";
  }
  for (const auto& line : lines) {
    if (line.is_string()) log << replaceNow(line.get<std::string>()) << "\n";
  }
}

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
  nlohmann::json scenario = fake::loadScenario(kScenarioVariable);
  if (scenario.contains("logLines")) writeServerLog(scenario["logLines"], fake::option(args, "project"));
  std::printf("serena: MCP server on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  return fake::serveHttp(host, port, [port](const fake::HttpRequest& request) {
    fake::HttpResponse fallback{200, "{}", "application/json"};
    nlohmann::json now = fake::loadScenario(kScenarioVariable);
    if (now.contains("requestLog") && now["requestLog"].is_string()) {
      std::ofstream(now["requestLog"].get<std::string>(), std::ios::app)
          << std::to_string(port) + " " + request.path + "\n";
    }
    if (fake::valueOr<bool>(now, "requestLines", false)) {
      std::printf("request %s %s\n", request.method.c_str(), request.path.c_str());
      std::fflush(stdout);
      std::fprintf(stderr, "served %s\n", request.path.c_str());
    }
    return fake::endpointResponse(fake::objectAt(now, "endpoints"), request, fallback);
  });
}

const fake::Subcommand registered("start-mcp-server", &startMcpServer);

}  // namespace
