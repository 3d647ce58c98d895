// A stand-in for the platform API's token-usage endpoints, to run the bundle
// against by hand:
//
//   build/fakes/fake-platform-api --port 8787
//   ORLIMO_PLATFORM_API_URL=http://127.0.0.1:8787 build/bundle/harbright-launcher
//
// It keeps pushes in memory (merged by maximum, per installation) and
// answers pulls in the compact form; each request is printed on stdout.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/http_server.h"
#include "common/token_usage_api.h"

namespace {

// The path without its query, percent-decoded.
std::string decodedPath(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out.push_back(static_cast<char>(std::strtol(path.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
  }
  if (port <= 0) {
    std::fprintf(stderr, "usage: fake-platform-api --port N [--host 127.0.0.1]\n");
    return 2;
  }
  std::map<std::string, fake::TokenUsageRecords> records;
  return fake::serveHttp(host, port, [&](const fake::HttpRequest& request) {
    fake::TokenUsageAnswer answer = fake::answerTokenUsage(records, request.method, decodedPath(request.path),
                                                           request.body);
    std::printf("%s %s -> %d %s\n", request.method.c_str(), request.path.c_str(), answer.status, request.body.c_str());
    std::fflush(stdout);
    fake::HttpResponse response;
    response.status = answer.status;
    response.body = answer.body;
    return response;
  });
}
