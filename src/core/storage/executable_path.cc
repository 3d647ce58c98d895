/*
 * Finds an executable's path by reading a /proc exe link and separating the kernel's deletion mark
 * from the real name. Results are handed out as ExecutablePath values, either read live or fixed
 * in advance behind the same function type.
 */
#include "core/storage/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace harbright {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

std::optional<std::string> readLink(const std::string& link) {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // may hold only part of it. The size is then doubled, from 256 up to 65536, and the read
    // repeated.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::string ExecutablePath::directory() const {
  auto slash = path.rfind('/');
  // "app" gives ".", "/app" gives "/" and "/opt/app" gives "/opt".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<ExecutablePath> readExecutableLink(const std::string& link) {
  auto target = readLink(link);
  if (!target || target->empty()) return std::nullopt;
  ExecutablePath out{*target, false};
  // stat on the link reaches the running file itself, even once its name is gone. "/opt/app
  // (deleted)" thus becomes "/opt/app" unless a file with that full name has the same device and
  // inode.
  if (target->size() > kDeletedMark.size() && target->ends_with(kDeletedMark) && !sameFile(*target, link)) {
    out.path.resize(target->size() - kDeletedMark.size());
    out.deleted = true;
  }
  return out;
}

std::optional<ExecutablePath> runningExecutable() { return readExecutableLink("/proc/self/exe"); }

ExecutablePathSource fixedExecutablePath(std::string path, bool deleted) {
  return [path = std::move(path), deleted]() -> std::optional<ExecutablePath> { return ExecutablePath{path, deleted}; };
}

}  // namespace harbright
