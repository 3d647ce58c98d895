#include "services/desktop/single_instance_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "core/async/clock.h"
#include "support/loop.h"
#include "support/ports.h"

extern char** environ;

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::runFor;
using test::runUntil;

uint16_t freePort() { return test::freeLoopbackPort(); }

// A raw peer on the lock port.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    GSocketClient* client = g_socket_client_new();
    _connection = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
    g_object_unref(client);
  }
  ~Peer() { close(); }
  bool connected() const { return _connection != nullptr; }
  // Whether the holder has closed its side (the read finds the end at once).
  bool closedByHolder() const {
    GSocket* socket = g_socket_connection_get_socket(_connection);
    char byte = 0;
    return g_socket_receive_with_blocking(socket, &byte, 1, false, nullptr, nullptr) == 0;
  }
  void send(const std::string& bytes) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(_connection));
    g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, nullptr, nullptr);
  }
  void close() {
    if (!_connection) return;
    g_io_stream_close(G_IO_STREAM(_connection), nullptr, nullptr);
    g_clear_object(&_connection);
  }

 private:
  GSocketConnection* _connection = nullptr;
};

struct Holder {
  int activations = 0;
  std::shared_ptr<SingleInstanceService> service;

  explicit Holder(uint16_t port, Clock& clock = systemClock()) {
    service = await(SingleInstanceService::acquire(
        [this] {
          ++activations;
          return completedTask();
        },
        port, SingleInstanceService::kMaxOpenConnections, SingleInstanceService::kActivationSendLimitMs, clock));
  }
};

// The listening sockets on port, as /proc/net/tcp names their local address.
std::vector<std::string> listeners(uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

TEST(SingleInstanceService, HoldsTheLockOnLoopbackOnly) {
  uint16_t port = freePort();
  Holder holder(port);
  ASSERT_NE(holder.service, nullptr);
  EXPECT_EQ(listeners(port), std::vector<std::string>{"0100007F"});  // 127.0.0.1, nothing else
}

TEST(SingleInstanceService, SecondStartActivatesTheHolderAndGetsNothing) {
  uint16_t port = freePort();
  Holder holder(port);
  ASSERT_NE(holder.service, nullptr);

  auto second = await(SingleInstanceService::acquire([] { return completedTask(); }, port));
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(runUntil([&] { return holder.activations == 1; }));
  runFor(100);
  EXPECT_EQ(holder.activations, 1);
}

TEST(SingleInstanceService, ActsOnlyOnTheTrimmedWordActivate) {
  struct Case {
    std::string sent;
    bool activates;
  };
  const Case cases[] = {
      {"activate", true},
      {"  activate \n", true},
      {"\tactivate\r\n", true},
      {"\xC2\xA0"
       "activate\xE2\x80\x83",
       true},  // Unicode blanks count as white space
      {"Activate", false},
      {"activate now", false},
      {"", false},
      {"activ\xFF"
       "ate",
       false},                  // not UTF-8
      {"activate\xC3", false},  // cut in the middle of a character
  };
  uint16_t port = freePort();
  Holder holder(port);
  ASSERT_NE(holder.service, nullptr);
  for (const auto& c : cases) {
    int before = holder.activations;
    Peer peer(port);
    ASSERT_TRUE(peer.connected());
    peer.send(c.sent);
    peer.close();
    if (c.activates) {
      EXPECT_TRUE(runUntil([&] { return holder.activations == before + 1; })) << '"' << c.sent << '"';
    } else {
      runFor(150);
      EXPECT_EQ(holder.activations, before) << '"' << c.sent << '"';
    }
  }
}

// White space around the word never makes the message too long; text past
// the bound, or white space past the larger bound, does.
TEST(SingleInstanceService, WhiteSpaceAroundTheWordIsReadPastTheBound) {
  const std::size_t bound = SingleInstanceService::kMaxMessageBytes;
  const std::size_t padded = SingleInstanceService::kMaxPaddedBytes;
  const std::string blanks(bound + 44, ' ');
  std::string nbsp;
  for (std::size_t i = 0; i < bound; ++i) nbsp += "\xC2\xA0";
  struct Case {
    std::string sent;
    bool activates;
  };
  const Case cases[] = {
      {std::string(211, ' ') + "activate", true},
      {blanks + "activate", true},
      {"  activate" + blanks + "\n", true},
      {blanks + "activate" + blanks, true},
      {" " + nbsp + "activate" + nbsp, true},  // blanks split between two reads
      {"activate" + std::string(padded - 8, '\n'), true},
      {"activate" + std::string(padded - 7, '\n'), false},
      {"acti" + blanks + "vate", false},
      {"activate" + blanks + "x", false},
      {blanks + "activate now", false},
      {"activate" + blanks + "\xFF", false},
  };
  uint16_t port = freePort();
  Holder holder(port);
  ASSERT_NE(holder.service, nullptr);
  for (const auto& c : cases) {
    const std::string shown = std::to_string(c.sent.size()) + " bytes: " + c.sent.substr(0, 40);
    int before = holder.activations;
    Peer peer(port);
    ASSERT_TRUE(peer.connected());
    for (std::size_t at = 0; at < c.sent.size(); at += 4096) {
      peer.send(c.sent.substr(at, 4096));
      drainMainContext();
    }
    peer.close();
    if (c.activates) {
      EXPECT_TRUE(runUntil([&] { return holder.activations == before + 1; })) << shown;
    } else {
      runFor(150);
      EXPECT_EQ(holder.activations, before) << shown;
    }
  }
}

TEST(SingleInstanceService, APeerThatNeverClosesNeverActivates) {
  uint16_t port = freePort();
  Holder holder(port);
  Peer peer(port);
  peer.send("activate");
  runFor(300);
  EXPECT_EQ(holder.activations, 0);
  peer.close();
  EXPECT_TRUE(runUntil([&] { return holder.activations == 1; }));
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Far more idle peers than places: the oldest give way as new ones come, the
// holder keeps no more than its cap open, and a real second start gets
// through at once.  The clock stands still, so no read limit helps here.
TEST(SingleInstanceService, IdlePeersGiveWayToARealSecondStart) {
  uint16_t port = freePort();
  VirtualClock clock;
  Holder holder(port, clock);
  ASSERT_NE(holder.service, nullptr);
  const std::size_t cap = SingleInstanceService::kMaxOpenConnections;
  std::vector<std::unique_ptr<Peer>> idle;
  auto connectIdle = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      idle.push_back(std::make_unique<Peer>(port));
      ASSERT_TRUE(idle.back()->connected());
      drainMainContext();  // the holder accepts before the listen queue fills
      ASSERT_LE(holder.service->openConnections(), cap);
    }
  };
  connectIdle(2 * cap);
  EXPECT_TRUE(runUntil([&] { return holder.service->openConnections() == cap; }));
  runFor(50);
  const std::size_t early = openDescriptors();
  connectIdle(8 * cap);
  EXPECT_EQ(holder.service->openConnections(), cap);
  // Only our peers' own sockets were added: the holder still keeps its cap.
  EXPECT_TRUE(runUntil([&] { return openDescriptors() == early + 8 * cap; }))
      << static_cast<long>(openDescriptors()) - static_cast<long>(early + 8 * cap);
  EXPECT_TRUE(idle.front()->closedByHolder());
  EXPECT_FALSE(idle.back()->closedByHolder());

  EXPECT_EQ(await(SingleInstanceService::acquire([] { return completedTask(); }, port)), nullptr);
  EXPECT_TRUE(runUntil([&] { return holder.activations == 1; }));
  EXPECT_LE(holder.service->openConnections(), cap);
}

// A peer that has not finished its message within the read limit is closed,
// whether it sent nothing or only a part.
TEST(SingleInstanceService, APeerIsClosedAtTheReadLimit) {
  uint16_t port = freePort();
  VirtualClock clock;
  Holder holder(port, clock);
  ASSERT_NE(holder.service, nullptr);
  Peer silent(port);
  Peer partial(port);
  partial.send("activ");
  ASSERT_TRUE(runUntil([&] { return holder.service->openConnections() == 2; }));
  clock.advance(std::chrono::milliseconds(SingleInstanceService::kReadLimitMs - 1));
  EXPECT_EQ(holder.service->openConnections(), 2u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(runUntil([&] { return holder.service->openConnections() == 0; }));
  EXPECT_TRUE(runUntil([&] { return silent.closedByHolder() && partial.closedByHolder(); }));
  partial.send("ate");
  partial.close();
  runFor(100);
  EXPECT_EQ(holder.activations, 0);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SingleInstanceService, ASecondStartGivesUpAfterItsSendLimit) {
  uint16_t port = freePort();
  // A listener whose accept queue is full and never served: a new connect
  // gets no answer.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  runFor(100);
  auto started = std::chrono::steady_clock::now();
  auto lock = await(SingleInstanceService::acquire([] { return completedTask(); }, port, 16, 300), 5000);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(lock, nullptr);
  EXPECT_LT(took, std::chrono::seconds(3));
  for (int filler : fillers) ::close(filler);
  ::close(fd);
}

TEST(SingleInstanceService, DisposeFreesThePort) {
  uint16_t port = freePort();
  {
    Holder holder(port);
    ASSERT_NE(holder.service, nullptr);
    await(holder.service->dispose());
    EXPECT_TRUE(listeners(port).empty());
  }
  Holder again(port);
  EXPECT_NE(again.service, nullptr);
}

TEST(SingleInstanceService, APortHeldByAnotherProgramMakesThisASecondStart) {
  uint16_t port = freePort();
  // A listener that accepts but never reads or answers.
  GSocketService* other = g_socket_service_new();
  ASSERT_TRUE(g_socket_listener_add_inet_port(G_SOCKET_LISTENER(other), port, nullptr, nullptr));
  auto lock = await(SingleInstanceService::acquire([] { return completedTask(); }, port), 5000);
  EXPECT_EQ(lock, nullptr);
  g_socket_service_stop(other);
  g_socket_listener_close(G_SOCKET_LISTENER(other));
  g_object_unref(other);
}

TEST(SingleInstanceService, ChildrenInheritNeitherTheLockNorItsConnections) {
  uint16_t port = freePort();
  Holder holder(port);
  ASSERT_NE(holder.service, nullptr);
  Peer peer(port);  // an accepted connection is held open by the service
  peer.send("act");
  runFor(100);

  // posix_spawn keeps every descriptor that is not close-on-exec.
  pid_t child = 0;
  const char* argv[] = {"sleep", "5", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::vector<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) == 0) sockets.push_back(entry.path().filename().string() + " -> " + target);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The peer's own socket lives in this process too; only standard streams
  // may reach the child, and they are not sockets here.
  EXPECT_TRUE(sockets.empty()) << sockets.front();
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
