// The /proc answers against what ps, pgrep and lsof themselves say about the
// same processes and sockets, on this machine.

#include "core/process/process_table.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loop.h"

// POSIX leaves it to the program to declare this; posix_spawn gets it so that the children have
// the environment of the test.
extern char** environ;

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// The code stays -1 when the tool could not be run or was ended by a signal, so callers that test
// for 0 take both as no answer.
struct ToolAnswer {
  int exitCode = -1;
  std::string output;
};

// Runs the tool to its end, found through PATH and with its stderr thrown away. The argv pointers
// lead into args, which is taken by value so that the strings are writable and live through the
// call.
ToolAnswer tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ToolAnswer answer;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                    nullptr, &status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return answer;
  }
  answer.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  answer.output = out ? out : "";
  g_free(out);
  return answer;
}

// Applied to both sides of a comparison, so the line end ps adds and the blanks left by trailing
// empty arguments do not count as differences.
std::string chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Empty lines are skipped and a last line without LF is taken: "12\n\n7" gives 12 and 7. Anything
// that is not a number makes std::stoi throw.
std::vector<int> pidLines(const std::string& output) {
  std::vector<int> pids;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) pids.push_back(std::stoi(output.substr(start, end - start)));
    start = end + 1;
  }
  return pids;
}

// A shell that sleeps, its argument list carrying the given bytes.
pid_t sleeper(std::vector<std::string> extra) {
  // The shell stays (it cannot exec the sleep in its place), with its arguments.
  std::vector<std::string> args{"/bin/sh", "-c", "sleep 30; :", "sleeper"};
  for (auto& arg : extra) args.push_back(std::move(arg));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Its own group, so that its sleep ends with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

void end(pid_t pid) {
  // A negative pid signals the whole group, which takes the sleep along with its shell. Children
  // started without a group of their own are reached only by the second kill, and waitpid then
  // removes the zombie.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// What ps says about a pid, next to what /proc gives.
void expectAsPs(int pid, const std::string& what) {
  SCOPED_TRACE(what + " (pid " + std::to_string(pid) + ")");
  ToolAnswer exists = tool({"ps", "-p", std::to_string(pid)});
  EXPECT_EQ(proc::listed(pid), exists.exitCode == 0);
  ToolAnswer comm = tool({"ps", "-p", std::to_string(pid), "-o", "comm="});
  EXPECT_EQ(proc::commandName(pid).value_or("<none>"), comm.exitCode == 0 ? chomp(comm.output) : "<none>");
  ToolAnswer args = tool({"ps", "-p", std::to_string(pid), "-o", "args="});
  std::optional<std::string> ours = proc::commandArgs(pid);
  EXPECT_EQ(ours ? chomp(*ours) : "<none>", args.exitCode == 0 ? chomp(args.output) : "<none>");
}

TEST(ProcessTable, ProcessFactsReadAsPsPrintsThem) {
  pid_t plain = sleeper({"--profile", "Serena-Local", "/w/app"});
  // Covers a tab and a line feed inside an argument, two-byte UTF-8, escape and delete characters,
  // and empty arguments both in the middle and at the end.
  pid_t odd = sleeper({"a\tb\nc", "\xc3\xa9 \xc3\xbc", "", "x", "\x1b[1m", "\x7f", "", ""});
  pid_t notUtf8 = sleeper({"\xff", "\x1b[1m", "\xe2\x82\xac"});
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  std::atomic<int> threadId{0};
  std::atomic<bool> release{false};
  std::thread thread([&] {
    // A thread id has a /proc entry that opens by number, although a listing of /proc does not
    // show it.
    threadId = static_cast<int>(syscall(SYS_gettid));
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Until the shells have exec'd and the zombie has exited.
  ASSERT_TRUE(test::runUntil([&] {
    auto stat = test::readFile("/proc/" + std::to_string(zombie) + "/stat");
    return threadId != 0 && stat.find(") Z") != std::string::npos && proc::commandArgs(notUtf8) &&
           proc::commandArgs(notUtf8)->find("sleep 30; :") != std::string::npos &&
           proc::commandArgs(odd)->find("sleep 30; :") != std::string::npos;
  }));

  expectAsPs(plain, "a plain command line");
  expectAsPs(odd, "control characters, UTF-8 and empty arguments");
  expectAsPs(notUtf8, "bytes that are not UTF-8");
  expectAsPs(zombie, "a zombie");
  expectAsPs(threadId, "a thread");
  expectAsPs(2, "a kernel thread");
  expectAsPs(getpid(), "this test");
  expectAsPs(0x3ffffff0, "no such process");
  // The arguments are joined by single blanks without quotes, so "sleep 30; :" can no longer be
  // told from three separate arguments.
  EXPECT_EQ(proc::commandArgs(plain), "/bin/sh -c sleep 30; : sleeper --profile Serena-Local /w/app");

  // The thread loops until it sees this flag, so it must be set before the join, which would
  // otherwise not return.
  release = true;
  thread.join();
  waitpid(zombie, nullptr, 0);
  for (pid_t pid : {plain, odd, notUtf8}) end(pid);
}

TEST(ProcessTable, PidsByNameAreThoseOfPgrep) {
  // A name of this run's own: other suites start and end `sleep` machine-wide
  // between the two readings.  The kernel names a process after the link it
  // was started through.
  test::TempDir dir;
  // The kernel keeps 15 characters of a process name. Four letters and at most eight digits make
  // 12, so the name is never cut short.
  const std::string name = "hbpg" + std::to_string(getpid() % 100000000);
  const std::string program = dir.file(name);
  ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
  std::vector<pid_t> sleeps;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    sleeps.push_back(pid);
  }
  ASSERT_TRUE(test::runUntil([&] {
    for (pid_t pid : sleeps) {
      if (proc::commandName(pid) != name) return false;
    }
    return true;
  }));
  // The name without its last digit: a search by prefix or substring would find the sleeps with
  // it, an exact one must not.
  const std::string prefix = name.substr(0, name.size() - 1);
  for (const std::string& asked : {name, prefix, std::string("no-such-program-here")}) {
    SCOPED_TRACE(asked);
    ToolAnswer pgrep = tool({"pgrep", "-x", asked});
    EXPECT_EQ(proc::pidsNamed(asked), pgrep.exitCode == 0 ? pidLines(pgrep.output) : std::vector<int>{});
  }
  // Without this, the comparison above would also hold if both sides had found nothing.
  EXPECT_EQ(proc::pidsNamed(name).size(), sleeps.size());
  for (pid_t pid : sleeps) end(pid);
}

// A listening socket on a free port of the given family; -1 on failure.
int listenOn(int family, int& port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  // Port 0 lets the kernel choose, so the real number has to be read back from the bound socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

std::vector<int> lsofListeners(int port) {
  ToolAnswer lsof = tool({"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"});
  return lsof.exitCode == 0 ? pidLines(lsof.output) : std::vector<int>{};
}

TEST(ProcessTable, ListenersAreThoseOfLsof) {
  int port4 = 0;
  int listener4 = listenOn(AF_INET, port4);
  ASSERT_GE(listener4, 0);
  int port6 = 0;
  int listener6 = listenOn(AF_INET6, port6);
  // A child that holds the listeners too: both pids listen there.
  pid_t holder = fork();
  // The child never calls exec, so close-on-exec does not apply and it keeps its copies of the
  // listening sockets while it pauses.
  if (holder == 0) {
    pause();
    _exit(0);
  }
  // A connection to it: neither end of it listens.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port4));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  const int clientPort = ntohs(local.sin_port);
  ASSERT_TRUE(test::runUntil([&] { return proc::listeningPids(port4).size() == 2; }));

  // The pids are expected in ascending order. Pid numbers wrap around, so a child can have a lower
  // one than its parent.
  const std::vector<int> both = holder < getpid() ? std::vector<int>{holder, getpid()}
                                                  : std::vector<int>{getpid(), holder};
  EXPECT_EQ(proc::listeningPids(port4), both);
  EXPECT_EQ(proc::listeningPids(port4), lsofListeners(port4));
  // listenOn gives -1 on a machine without IPv6, and the checks for that family are then left out.
  if (listener6 >= 0) {
    EXPECT_EQ(proc::listeningPids(port6), both);
    EXPECT_EQ(proc::listeningPids(port6), lsofListeners(port6));
  }
  EXPECT_EQ(proc::listeningPids(clientPort), lsofListeners(clientPort));
  EXPECT_TRUE(proc::listeningPids(clientPort).empty());
  EXPECT_TRUE(proc::listeningPids(0).empty());
  // 70000 is no valid port; cut to 16 bits it would be asked for as 4464.
  EXPECT_TRUE(proc::listeningPids(70000).empty());

  close(client);
  end(holder);
  close(listener4);
  if (listener6 >= 0) close(listener6);
  // Empty only now that the holder is gone too: its inherited copy would keep the socket listening
  // after ours is closed.
  EXPECT_TRUE(proc::listeningPids(port4).empty());
}

TEST(ProcessTable, ListeningInodesAreReadByPortAndState) {
  // Ports are in hex: 1F90 is 8080, 1F91 is 8081 and C000 is 49152. State 0A is listening and 01
  // is connected. The fourth row has a 32-digit IPv6 address, and the last one stops before its
  // inode.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 "
      "0\n"
      "   1: 0100007F:1F90 0100007F:C000 01 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0 20 4 30 10 "
      "-1\n"
      "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4444 1 0 100 0 0 10 "
      "0\n"
      "   3: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 4545 1 0 100 0 0 10 0\n"
      "   4: 0100007F:1F90 00000000:0000 0A\n";
  // The row with 4343 has the right port but is connected, and the short row has no inode to give,
  // so two of the four rows for 8080 remain.
  EXPECT_EQ(proc::listeningInodes(table, 8080), (std::vector<unsigned long>{4242, 4545}));
  EXPECT_EQ(proc::listeningInodes(table, 8081), (std::vector<unsigned long>{4444}));
  EXPECT_TRUE(proc::listeningInodes(table, 49152).empty());  // only connected there
  EXPECT_TRUE(proc::listeningInodes("", 8080).empty());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
