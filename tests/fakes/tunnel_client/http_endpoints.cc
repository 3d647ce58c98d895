// `run --profile NAME`: serves the local health and admin endpoints of the
// profile on its health.listen_addr until it is signalled.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "fake_tunnel_client.h"
#include "profile_commands.h"

namespace fake_tunnel_client {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A file found by profileFileInDir wins over the scripted list. In the list,
// "alpha\t/tmp/x/alpha.yaml" maps alpha to that path; lines without a tab are skipped, and an
// unknown name throws.
std::string profilePath(const nlohmann::json& scenario, const std::string& name) {
  if (auto written = profileFileInDir(scenario, name)) return *written;
  std::string listed = scenario.value("profilesList", nlohmann::json::object()).value("stdout", "");
  std::istringstream lines(listed);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    if (trim(line.substr(0, tab)) == trim(name)) return trim(line.substr(tab + 1));
  }
  throw std::runtime_error("profile not found: " + name);
}

// The first listen_addr value of the file, without quotes or comment.
std::string listenAddress(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t key = line.find("listen_addr");
    // Only blanks may stand before the key, which rules out a commented-out line. The enclosing
    // section is not looked at, so the first match anywhere in the file counts.
    if (key == std::string::npos || trim(line.substr(0, key)) != "") continue;
    std::size_t colon = line.find(':', key);
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    std::size_t end = value.find_first_of("#\r\n");
    if (end != std::string::npos) value = value.substr(0, end);
    value = trim(value);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value = value.substr(1);
    if (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.pop_back();
    return trim(value);
  }
  throw std::runtime_error("no listen_addr in " + path);
}

nlohmann::json defaultRoute(const std::string& path) {
  if (path == "/readyz") return {{"status", 200}, {"body", "ready"}};
  if (path == "/healthz") return {{"status", 200}, {"body", "live"}};
  if (path == "/api/status") return {{"status", 200}, {"body", "{}"}};
  if (path == "/api/logs") return {{"status", 200}, {"body", "{\"events\":[]}"}};
  if (path == "/metrics") return {{"status", 200}, {"body", ""}};
  return {{"status", 404}, {"body", "not found"}};
}

// Requests answered so far per route with a sequence, by profile and path.
std::mutex sequenceMutex;
// Shared by the connection threads, so it is touched only under sequenceMutex. The counts last as
// long as the process and carry on across connections.
std::map<std::string, std::size_t> sequenceCounts;

// The route of the path, in the scenario or else in `fallback`.
const nlohmann::json& routeFor(const nlohmann::json& scenario, const std::string& profile, const std::string& path,
                               nlohmann::json& fallback) {
  auto endpoints = scenario.find("endpoints");
  if (endpoints != scenario.end() && endpoints->is_object()) {
    // The profile's own routes come first, but the lookup is per path: a profile that lacks the
    // path still falls through to "*".
    for (const std::string& key : {profile, std::string("*")}) {
      auto routes = endpoints->find(key);
      if (routes == endpoints->end() || !routes->is_object()) continue;
      auto found = routes->find(path);
      if (found == routes->end()) continue;
      const nlohmann::json& route = *found;
      // A route that is not an object gets end() here, so the test below treats it as having no
      // sequence.
      auto sequence = route.is_object() ? route.find("sequence") : route.end();
      if (sequence != route.end() && sequence->is_array() && !sequence->empty()) {
        std::lock_guard<std::mutex> lock(sequenceMutex);
        std::size_t& count = sequenceCounts[key + " " + path];
        // A new count starts at 0. With two elements, successive requests get index 0, 1, 1, 1 and
        // so on, because the index is capped at the last element.
        std::size_t index = std::min(count, sequence->size() - 1);
        ++count;
        return (*sequence)[index];
      }
      return route;
    }
  }
  // The result refers either into the scenario or to the caller's fallback, so both must outlive
  // its use.
  fallback = defaultRoute(path);
  return fallback;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void writeAll(int fd, std::string_view data, int flags = 0) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE that would end the
    // whole process. send may take only part, hence the loop.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | flags);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// One request from the connection, with what came after it left in pending;
// false when the peer closed first.
bool nextRequest(int fd, std::string& pending, std::string& request) {
  char buffer[4096];
  // Bytes left from the previous read may already hold a complete request head; calling recv first
  // could then block for data that is not coming.
  std::size_t end = pending.find("\r\n\r\n");
  while (end == std::string::npos && pending.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    end = pending.find("\r\n\r\n");
  }
  // The peer closed, recv failed or the size limit was reached before the blank line. Bytes
  // received so far are still handed over as a request; only an empty buffer ends the connection.
  if (end == std::string::npos) {
    request = std::move(pending);
    pending.clear();
    return !request.empty();
  }
  request = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  return true;
}

// Answers request after request on the connection while the scenario asks
// for kept-alive connections, else one.
void serve(int fd, std::string profile) {
  std::string pending;
  std::string request;
  while (nextRequest(fd, pending, request)) {
    std::string path;
    std::istringstream head(request);
    std::string method;
    head >> method >> path;
    // Routes are keyed without the query, so /api/logs?limit=5 finds /api/logs. The request log
    // gets the shortened path too.
    if (std::size_t q = path.find('?'); q != std::string::npos) path = path.substr(0, q);

    // A scenario may hold megabytes of log: its body is sent from where it
    // lies, never copied.
    std::shared_ptr<const nlohmann::json> held = sharedScenario();
    // held must live until the response is sent, since route and body may point into this JSON.
    const nlohmann::json& scenario = *held;
    const bool keepAlive = scenario.value("keepAlive", false);
    if (scenario.contains("requestLog"))
      writeTextFile(scenario["requestLog"].get<std::string>(), profile + " " + path + "\n", true);
    nlohmann::json fallback;
    const nlohmann::json& route = routeFor(scenario, profile, path, fallback);
    int delayMs = route.value("delayMs", 0);
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // Closes the connection without sending a byte, after any delay has passed.
    if (route.value("drop", false)) break;
    // Owns the bytes when they come from bodyHex or bodyFile, as body is only a view. bodyHex is
    // preferred over bodyFile, and bodyFile over body.
    std::string decoded;
    std::string_view body;
    if (route.contains("bodyHex")) {
      decoded = fromHex(route["bodyHex"].get<std::string>());
      body = decoded;
    } else if (route.contains("bodyFile")) {
      // Read anew at every request; none when it cannot be read.
      decoded = readFileBytes(route["bodyFile"].get<std::string>()).value_or("");
      body = decoded;
    } else if (route.contains("body")) {
      // get_ref yields a reference to the stored string, so the view stays valid; it throws if the
      // value is not a string.
      body = route["body"].get_ref<const std::string&>();
    }
    int status = route.value("status", 200);
    std::string responseHead = "HTTP/1.1 " + std::to_string(status) +
                               " Scripted\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    // The head waits for the body, so that both go out as one would.
    writeAll(fd, responseHead, body.empty() ? 0 : MSG_MORE);
    writeAll(fd, body);
    if (!keepAlive) break;
  }
  ::close(fd);
}

}  // namespace

int run(const std::string& profileName) {
  nlohmann::json scenario = loadScenario();
  std::string address = listenAddress(profilePath(scenario, profileName));
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("bad listen_addr " + address);
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));

  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton accepts numeric IPv4 addresses only, so a name such as localhost throws here.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad host " + host);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::strerror(errno));
  if (::listen(server, 128) != 0) throw std::runtime_error(std::strerror(errno));
  // Printed after listen succeeded, so a reader of this line can connect at once. The flush
  // matters because stdout is fully buffered when it goes to a pipe.
  std::printf("listening on %s\n", address.c_str());
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection gets its own thread, so a delayed route or an idle kept-alive connection
    // does not hold up the others. std::thread copies profileName, and serve closes the
    // descriptor.
    std::thread(serve, fd, profileName).detach();
  }
}

}  // namespace fake_tunnel_client
