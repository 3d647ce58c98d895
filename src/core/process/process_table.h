#pragma once

// Process facts read straight from /proc, with the answers `ps -p`,
// `ps -o comm=`, `ps -o args=`, `pgrep -x` and `lsof -iTCP:N -sTCP:LISTEN -t`
// give, so that watching running processes starts no program at all.  Only
// what this user may read is seen, as with those tools.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbright::proc {

// A process (not a thread of one) with this pid is listed, zombies included.
bool listed(int pid);

// The process name, as `ps -o comm=` prints it; nothing when not listed.
std::optional<std::string> commandName(int pid);

// The command line, as `ps -o args=` prints it: arguments joined by blanks,
// control characters shown as "?", and "[name]" (with " <defunct>" for a
// zombie) when the process has no command line; nothing when not listed.
std::optional<std::string> commandArgs(int pid);

// /proc/<pid>/cmdline as ps renders it, or nothing when it is empty.
std::optional<std::string> renderCommandLine(std::string_view raw);

// The listed processes whose name is exactly this one, by ascending pid.
std::vector<int> pidsNamed(std::string_view name);

// The processes holding a TCP socket that listens on this local port (IPv4
// or IPv6), by ascending pid.
std::vector<int> listeningPids(int port);

// The inodes of the sockets listening on this port in one /proc/net/tcp
// table's text.
std::vector<unsigned long> listeningInodes(std::string_view table, int port);

}  // namespace harbright::proc
