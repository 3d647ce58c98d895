/*
 * Runs the port repair against real files and, in most tests, real loopback sockets. The service
 * reads the profile's file, tries the port on its listen_addr line and, if that port is blocked,
 * writes a new one from 18000 to 48000 that no sibling profile names. The tests compare files byte
 * by byte and count folder entries, so a stray backup or temporary file shows up as well. Where a
 * test needs exact control over which ports are free, it passes its own portBindable in place of a
 * real bind.
 */
#include "services/tunnel/tunnel_admin_port_repair_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/loop.h"
#include "support/ports.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;

// A live listener held by the test.
class Listener {
 public:
  // Takes the host in host byte order. The socket listens as soon as the constructor returns, so
  // the port is blocked from then on.
  explicit Listener(uint32_t host = INADDR_LOOPBACK, bool reuse = false)
      : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    // The option has to be set before bind, since it affects whether that bind succeeds.
    if (reuse) setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname below reads back the choice.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(host);
    EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(listen(_fd, 4), 0);
    socklen_t length = sizeof at;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&at), &length);
    _port = ntohs(at.sin_port);
  }
  ~Listener() {
    if (_fd >= 0) close(_fd);
  }
  int fd() const { return _fd; }
  int port() const { return _port; }
  void release() {
    close(_fd);
    // Marks the descriptor as gone, so the destructor does not close a number that may by then
    // belong to another file.
    _fd = -1;
  }

 private:
  int _fd;
  int _port = 0;
};

// Lists a folder with hidden entries included. Sorting makes positions predictable, since readdir
// promises no order.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // Masks off the file type and keeps the permission, set-id and sticky bits, so the result
  // compares directly with a chmod value.
  return st.st_mode & 07777;
}

class AdminPortRepairTest : public ::testing::Test {
 protected:
  // The address and pid given here do not match the file's content, so a repair that relied on
  // them instead of reading the file would fail the tests. The named file need not exist.
  TunnelProfile profile(const std::string& file = "alpha.yaml") {
    return TunnelProfile::fromFile("alpha", dir.file(file), "cached", "127.0.0.1:1", "", "http://127.0.0.1:9/mcp", "",
                                   "")
        .copyWith({.pid = 4242});
  }
  test::TempDir dir;
};

TEST_F(AdminPortRepairTest, HeldPortMovesKeepingEveryOtherByteTheModeAndABackup) {
  // A listener on all addresses blocks the loopback address too, so both kinds must trigger the
  // repair.
  for (uint32_t host : {static_cast<uint32_t>(INADDR_LOOPBACK), static_cast<uint32_t>(INADDR_ANY)}) {
    test::TempDir here;
    Listener held(host);
    const std::string port = std::to_string(held.port());
    // Each oddity here must survive: CRLF line ends, a tab before the key, spaces around the
    // colon, quotes and a non-ASCII dash. The held port also appears in the mcp url, which shows
    // that the edit is not a plain search and replace of the number.
    const std::string before = "tunnel_id: t-1\r\nhealth:\r\n\t listen_addr :  \"127.0.0.1:" + port +
                               "\"  # admin \xE2\x80\x94 keep\r\nmcp:\r\n  url: http://127.0.0.1:" + port + "/mcp\r\n";
    const std::string path = here.file("alpha.yaml");
    test::writeFile(path, before);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // The sibling claims 18001, so the repair may not choose it even if it is free.
    test::writeFile(here.file("beta.yaml"), "health:\n  listen_addr: 127.0.0.1:18001\n");

    TunnelAdminPortRepairService service;
    TunnelProfile cached =
        TunnelProfile::fromFile("alpha", path, "old", "127.0.0.1:1", "", "", "", "").copyWith({.pid = 77});
    std::optional<TunnelAdminPortRepairResult> result = await(service.repairIfBlocked(cached));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->previousPort, held.port());
    EXPECT_GE(result->port, 18000);
    EXPECT_LE(result->port, 48000);
    EXPECT_NE(result->port, 18001);
    const std::string expected = "tunnel_id: t-1\r\nhealth:\r\n\t listen_addr :  \"127.0.0.1:" +
                                 std::to_string(result->port) +
                                 "\"  # admin \xE2\x80\x94 keep\r\nmcp:\r\n"
                                 "  url: http://127.0.0.1:" +
                                 port + "/mcp\r\n";
    EXPECT_EQ(test::readFile(path), expected);
    EXPECT_EQ(modeOf(path), 0600u);

    std::vector<std::string> files = names(here.path());
    // Sorted, the backup comes between alpha.yaml and beta.yaml, which is why index 1 is used
    // below. A wrong count must stop the test before that access.
    ASSERT_EQ(files.size(), 3u);  // the profile, its sibling and the backup; no temporary file
    const std::string backup = here.file(files[1]);
    EXPECT_TRUE(files[1].starts_with("alpha.yaml.bak-admin-port-")) << files[1];
    EXPECT_EQ(test::readFile(backup), before);
    EXPECT_EQ(modeOf(backup), 0600u);

    // The returned profile describes the new file and a stopped client: the pid 77 of the cached
    // profile is gone.
    const TunnelProfile& repaired = result->profile;
    EXPECT_EQ(repaired.rawYaml(), expected);
    EXPECT_EQ(repaired.healthAddress(), "127.0.0.1:" + std::to_string(result->port));
    EXPECT_EQ(repaired.state(), TunnelProfileState::stopped);
    EXPECT_FALSE(repaired.pid());
    EXPECT_EQ(repaired.lastMessage(), "Admin/Health port repaired: " + port + " -> " + std::to_string(result->port));
    EXPECT_EQ(repaired.name(), "alpha");
  }
}

TEST_F(AdminPortRepairTest, FilesThatAreLeftAlone) {
  Listener held;
  const std::string port = std::to_string(held.port());
  struct Case {
    std::string name;
    std::string text;
  };
  // Most rows carry the held port, so a repair would follow if their line were accepted; they are
  // left alone because of their form. The last row overflows an int and must be passed over
  // without an exception.
  const std::vector<Case> cases = {
      {"free port", "listen_addr: 127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "\n"},
      {"no line", "health: {}\n"},
      {"two lines", "listen_addr: 127.0.0.1:" + port + "\nlisten_addr: 127.0.0.1:" + port + "\n"},
      {"localhost", "listen_addr: localhost:" + port + "\n"},
      {"any address", "listen_addr: 0.0.0.0:" + port + "\n"},
      {"mixed quotes", "listen_addr: \"127.0.0.1:" + port + "'\n"},
      {"text after the value", "listen_addr: 127.0.0.1:" + port + " extra\n"},
      {"port 0", "listen_addr: 127.0.0.1:0\n"},
      {"port above range", "listen_addr: 127.0.0.1:65536\n"},
      {"port beyond int", "listen_addr: 127.0.0.1:99999999999999999999\n"},
  };
  TunnelAdminPortRepairService service;
  for (const auto& c : cases) {
    test::TempDir here;
    test::writeFile(here.file("p.yaml"), c.text);
    TunnelProfile p = TunnelProfile::fromFile("p", here.file("p.yaml"), "", "", "", "", "", "");
    EXPECT_FALSE(await(service.repairIfBlocked(p))) << c.name;
    EXPECT_EQ(test::readFile(here.file("p.yaml")), c.text) << c.name;
    // One entry means that no backup was made either.
    EXPECT_EQ(names(here.path()).size(), 1u) << c.name;
  }
  EXPECT_FALSE(await(service.repairIfBlocked(profile("missing.yaml"))));
}

TEST_F(AdminPortRepairTest, PortLeftInTimeWaitIsNotMoved) {
  // Servers set SO_REUSEADDR, as the tunnel client does; only then may a new
  // listener take the port while old connections linger.
  Listener server(INADDR_LOOPBACK, true);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(server.port()));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  int accepted = accept(server.fd(), nullptr, nullptr);
  close(accepted);  // the server side closes first and keeps the TIME_WAIT
  char byte;
  // Reading 0 bytes means the server's close has arrived. Waiting for it before closing the client
  // keeps the order fixed, so TIME_WAIT ends up on the server's port.
  ASSERT_EQ(read(client, &byte, 1), 0);
  close(client);
  const int port = server.port();
  // The listener itself would block the port, so it must go before the check; what remains is the
  // lingering connection.
  server.release();

  const std::string text = "listen_addr: 127.0.0.1:" + std::to_string(port) + "\n";
  test::writeFile(dir.file("alpha.yaml"), text);
  TunnelAdminPortRepairService service;
  EXPECT_TRUE(await(service.isPortBindable(port)));
  EXPECT_FALSE(await(service.repairIfBlocked(profile())));
  EXPECT_EQ(test::readFile(dir.file("alpha.yaml")), text);
}

TEST_F(AdminPortRepairTest, SiblingYamlPortsAreExcludedAndOtherFilesAreNot) {
  const int blocked = 4444;
  const int onlyFree = 41234;
  test::writeFile(dir.file("alpha.yaml"), "listen_addr: '127.0.0.1:4444'\n");
  std::string many;
  // One sibling names 30000 of the 30001 ports in the range, leaving 41234. All its listen_addr
  // lines count, and its upper-case extension does not hide it.
  for (int port = 18000; port <= 48000; ++port) {
    if (port != onlyFree) many += "  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n";
  }
  test::writeFile(dir.file("Many.YAML"), many);
  // Neither a ".yml" file, nor a subfolder, nor a folder named like a profile counts.
  test::writeFile(dir.file("other.yml"), "listen_addr: 127.0.0.1:" + std::to_string(onlyFree) + "\n");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  test::writeFile(dir.file("sub/deep.yaml"), "listen_addr: 127.0.0.1:" + std::to_string(onlyFree) + "\n");
  ASSERT_EQ(mkdir(dir.file("folder.yaml").c_str(), 0700), 0);

  std::set<int> asked;
  // Records each port the service asks about and reports 4444 as blocked without any socket being
  // open.
  TunnelAdminPortRepairService service({.portBindable = [&](int port) {
    asked.insert(port);
    return port != blocked;
  }});
  std::optional<TunnelAdminPortRepairResult> result = await(service.repairIfBlocked(profile()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->port, onlyFree);
  EXPECT_EQ(asked, (std::set<int>{blocked, onlyFree}));  // excluded ports are never tried
  EXPECT_EQ(test::readFile(dir.file("alpha.yaml")), "listen_addr: '127.0.0.1:41234'\n");
}

TEST_F(AdminPortRepairTest, NoBindablePortIsAStateErrorAndChangesNothing) {
  const std::string text = "listen_addr: 127.0.0.1:4444\n";
  test::writeFile(dir.file("alpha.yaml"), text);
  int tried = 0;
  TunnelAdminPortRepairService service({.portBindable = [&](int) {
    ++tried;
    return false;
  }});
  try {
    await(service.repairIfBlocked(profile()));
    FAIL() << "no error";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "Bad state: No bindable loopback Admin/Health port is available.");
  }
  // Both ends of the range belong to it: 48000 - 18000 + 1 = 30001.
  EXPECT_EQ(tried, 1 + 30001);  // the blocked port, then each of 18000-48000 once
  EXPECT_EQ(test::readFile(dir.file("alpha.yaml")), text);
  // The backup is not written until a port has been found, so a failed search leaves the folder as
  // it was.
  EXPECT_EQ(names(dir.path()).size(), 1u);
}

TEST_F(AdminPortRepairTest, UnreadableSiblingFailsTheRepair) {
  const std::string text = "listen_addr: 127.0.0.1:4444\n";
  test::writeFile(dir.file("alpha.yaml"), text);
  // The byte FF is not valid UTF-8. A sibling that cannot be read fails the repair instead of
  // being skipped, as its ports could not be excluded.
  test::writeFile(dir.file("broken.yaml"), "listen_addr: \xFF\n");
  TunnelAdminPortRepairService service({.portBindable = [](int port) { return port != 4444; }});
  EXPECT_THROW(await(service.repairIfBlocked(profile())), AppError);
  EXPECT_EQ(test::readFile(dir.file("alpha.yaml")), text);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
