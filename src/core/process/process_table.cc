/*
 * Answers questions about running processes with fresh reads on each call; no result is kept
 * between calls. Questions about one pid pass through listed() first, which turns threads away,
 * and then read that process's files. Searches by name or port walk the ascending pid list
 * instead, the port search after turning the kernel's socket tables into inode numbers to look for
 * among descriptor links. A process may end between two reads, so a failed read gives an empty
 * answer or skips that pid instead of raising an error.
 */
#include "core/process/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/text/text.h"

namespace harbright::proc {

namespace {

// Command lines are bounded by the kernel's argument limit; this is well
// past it.
constexpr std::size_t kMaxProcFileBytes = 4u << 20;

// Reads to the end of the file, because /proc files do not report their length beforehand. The
// limit is checked before each read, so the result can exceed it by up to 4095 bytes. A read error
// discards what was collected.
std::optional<std::string> readAt(int dirFd, const char* path, std::size_t limit = kMaxProcFileBytes) {
  int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

std::optional<std::string> readProcFile(int pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  return readAt(AT_FDCWD, path.c_str());
}

// The name as the kernel keeps it, without its line break.
std::optional<std::string> readComm(int pid) {
  auto comm = readProcFile(pid, "comm");
  if (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

// The whole text must be one positive int: "12a", "0" and "" give nothing, which also filters out
// /proc entries such as "self".
std::optional<int> parsePid(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The pids /proc lists (thread group leaders only), ascending.
std::vector<int> listedPids() {
  std::vector<int> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The state letter of /proc/<pid>/stat, after the name (which may hold ")").
std::optional<char> stateOf(int pid) {
  auto stat = readProcFile(pid, "stat");
  if (!stat) return std::nullopt;
  // In "7 (a) b) S 1" the last ")" is at index 7, so the letter is at 9. The fields after the name
  // hold no ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool listed(int pid) {
  if (pid <= 0) return false;
  // A pid file descriptor exists for a process, zombie or not, and not for a
  // thread of one: ps's answer in two system calls, without the kernel
  // writing out a status file.
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return true;
  }
  // Other errors, such as ENOSYS on a kernel without this call or EMFILE when descriptors run out,
  // settle nothing, so the status file decides.
  if (errno == ESRCH || errno == EINVAL) return false;
  // /proc/<tid> answers for a thread too, which ps does not list.
  auto status = readProcFile(pid, "status");
  if (!status) return false;
  auto at = status->find("\nTgid:");
  if (at == std::string::npos) return false;
  auto begin = status->find_first_not_of(" \t", at + 6);
  auto end = status->find('\n', at + 6);
  if (begin == std::string::npos || end == std::string::npos || begin > end) return false;
  // Thread 105 of process 100 has Tgid 100, which differs from the pid asked for, so it is not
  // listed.
  return parsePid(std::string_view(*status).substr(begin, end - begin)) == pid;
}

std::optional<std::string> commandName(int pid) {
  if (!listed(pid)) return std::nullopt;
  auto comm = readComm(pid);
  if (!comm) return std::nullopt;
  // A process can choose its own name, so a line break inside it must not reach the caller.
  for (char& c : *comm) {
    if (isControl(static_cast<unsigned char>(c))) c = '?';
  }
  return comm;
}

std::optional<std::string> renderCommandLine(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  // Kernel threads and zombies have an empty command line; commandArgs() then falls back to the
  // bracketed name.
  if (raw.empty()) return std::nullopt;
  std::string out(raw);
  // This must come before the control character pass, which would turn separators into "?":
  // "ls\0-l\tx\0" becomes "ls -l?x".
  for (char& c : out) {
    if (c == '\0' || c == '\n') c = ' ';
  }
  if (text::isValidUtf8(out)) {
    for (char& c : out) {
      if (isControl(static_cast<unsigned char>(c))) c = '?';
    }
  } else {
    // Not UTF-8: ps shows each byte outside ASCII as "?" and control
    // characters as ".".
    for (char& c : out) {
      auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) {
        c = '?';
      } else if (isControl(byte)) {
        c = '.';
      }
    }
  }
  return out;
}

std::optional<std::string> commandArgs(int pid) {
  if (!listed(pid)) return std::nullopt;
  if (auto cmdline = readProcFile(pid, "cmdline")) {
    if (auto rendered = renderCommandLine(*cmdline)) return rendered;
  }
  // Checks the listing again, so a process that ended since the first check gives nothing.
  auto name = commandName(pid);
  if (!name) return std::nullopt;
  std::string shown = "[" + *name + "]";
  if (stateOf(pid) == 'Z') shown += " <defunct>";
  return shown;
}

std::vector<int> pidsNamed(std::string_view name) {
  std::vector<int> found;
  for (int pid : listedPids()) {
    // Compares the unaltered name, not the one commandName() has cleaned. A pid that has gone
    // yields no name and equals nothing, not even an empty one.
    if (readComm(pid) == name) found.push_back(pid);
  }
  return found;
}

std::vector<unsigned long> listeningInodes(std::string_view table, int port) {
  constexpr std::string_view kListen = "0A";
  std::vector<unsigned long> inodes;
  // start stays on the line break before the next row, so a table with only a heading, or no line
  // break, gives no rows.
  std::size_t start = table.find('\n');  // past the heading
  while (start != std::string_view::npos && start < table.size()) {
    std::size_t end = table.find('\n', start + 1);
    std::string_view line = table.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    start = end;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::string_view fields[10];
    std::size_t count = 0;
    std::size_t at = 0;
    // Runs of blanks count as one separator. An empty or short row ends with fewer than ten fields
    // and is skipped below.
    while (count < 10) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      std::size_t stop = line.find(' ', at);
      fields[count++] = line.substr(at, stop == std::string_view::npos ? line.size() - at : stop - at);
      at = stop;
    }
    if (count < 10 || fields[3] != kListen) continue;
    auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned int localPort = 0;
    std::string_view hex = fields[1].substr(colon + 1);
    // The port is written in hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
    auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), localPort, 16);
    if (parsed.ec != std::errc() || static_cast<int>(localPort) != port) continue;
    unsigned long inode = 0;
    auto read = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (read.ec == std::errc() && inode != 0) inodes.push_back(inode);
  }
  return inodes;
}

std::vector<int> listeningPids(int port) {
  std::vector<int> found;
  if (port <= 0 || port > 65535) return found;
  std::vector<std::string> links;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // Socket tables hold a row per connection, so they get a larger limit than the files of one
    // process. A missing table, as without IPv6, is just skipped.
    auto text = readAt(AT_FDCWD, table, std::size_t{64} << 20);
    if (!text) continue;
    for (unsigned long inode : listeningInodes(*text, port)) links.push_back("socket:[" + std::to_string(inode) + "]");
  }
  // Nothing listens: no need to look at anyone's descriptors.
  if (links.empty()) return found;
  char target[64];
  for (int pid : listedPids()) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) continue;  // another user's, or gone
    DIR* dir = fdopendir(dirFd);
    // Only a successful fdopendir takes over the descriptor; after that closedir() closes it, and
    // closing it here as well would be wrong.
    if (!dir) {
      close(dirFd);
      continue;
    }
    bool holds = false;
    // Stops at the first match, so a process with several matching sockets is reported once.
    // Processes sharing one inherited socket are each reported.
    while (!holds) {
      dirent* entry = readdir(dir);
      if (!entry) break;
      if (entry->d_name[0] == '.') continue;
      ssize_t n = readlinkat(dirFd, entry->d_name, target, sizeof target - 1);
      if (n <= 0 || std::memcmp(target, "socket:[", 8) != 0) continue;
      // readlinkat adds no terminating NUL, so the length must come from n.
      std::string_view link(target, static_cast<std::size_t>(n));
      holds = std::find(links.begin(), links.end(), link) != links.end();
    }
    closedir(dir);
    if (holds) found.push_back(pid);
  }
  return found;
}

}  // namespace harbright::proc
