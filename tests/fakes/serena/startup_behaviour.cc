// Scenario key "startup" for `start-mcp-server`, applied before main:
//   "recordFile"     appends {"argv": [...], "cwd": "..."} as one JSON line
//   "stdoutHex", "stderrHex"  raw bytes written to each stream at start
//                    (CR, CRLF and invalid UTF-8 included)
//   "exitAfterMs", "exitCode"  ends the server after that time with the code
//   "neverBind"      true: never listens
//   "acceptNoAnswer" true: listens and accepts connections but never answers

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scenario.h"
#include "common/subcommands.h"

namespace {

// This code runs before main, so its argv is not at hand. Linux ends each argument in this file
// with a NUL byte, so an empty argument is kept as an empty string.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> args;
  std::string all = text.str(), current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte: "0d0a" gives CR LF. A leftover odd digit is ignored, and a pair that
  // does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from done; an error ends it
    // quietly.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void idleForever() {
  for (;;) pause();
}

// Initialising this constant is what runs the behaviour during static initialisation. Returning
// lets the program go on to main; neverBind and acceptNoAnswer do not return.
const bool applied = [] {
  std::vector<std::string> argv = ownArguments();
  if (argv.size() < 2 || argv[1] != "start-mcp-server") return false;
  nlohmann::json scenario = fake::loadScenario("FAKE_SERENA_SCENARIO");
  nlohmann::json startup = fake::objectAt(scenario, "startup");
  if (startup.empty()) return false;
  // Set here as well because a run that stays in one of the idle loops below never reaches the
  // server's own handling of this key.
  if (fake::valueOr<bool>(scenario, "ignoreSigterm", false)) std::signal(SIGTERM, SIG_IGN);
  std::string record = fake::valueOr<std::string>(startup, "recordFile", "");
  if (!record.empty()) {
    char cwd[4096] = {0};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::ofstream(record, std::ios::app) << nlohmann::json{{"argv", argv}, {"cwd", cwd}}.dump() << "\n";
  }
  writeAll(1, fromHex(fake::valueOr<std::string>(startup, "stdoutHex", "")));
  writeAll(2, fromHex(fake::valueOr<std::string>(startup, "stderrHex", "")));
  // The default -1 means no timer, while 0 ends the process as soon as the thread runs.
  int exitAfterMs = fake::valueOr<int>(startup, "exitAfterMs", -1);
  int exitCode = fake::valueOr<int>(startup, "exitCode", 0);
  if (exitAfterMs >= 0) {
    // Started before the idle loops and detached, so the timer can end the process in those loops
    // as well as in main. _exit skips static destructors and stdio flushing.
    std::thread([exitAfterMs, exitCode] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exitAfterMs));
      _exit(exitCode);
    }).detach();
  }
  // Drops the program name and the subcommand, leaving its options.
  std::vector<std::string> args(argv.begin() + 2, argv.end());
  if (fake::valueOr<bool>(startup, "neverBind", false)) idleForever();
  if (fake::valueOr<bool>(startup, "acceptNoAnswer", false)) {
    int port = std::atoi(fake::option(args, "port").value_or("0").c_str());
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Binds loopback whatever --host says.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 64) != 0)
      _exit(1);
    for (;;) {
      // Since the descriptor is not closed, the client sees an open connection that stays silent.
      int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      (void)fd;  // held open, never answered
    }
  }
  return true;
}();

}  // namespace
