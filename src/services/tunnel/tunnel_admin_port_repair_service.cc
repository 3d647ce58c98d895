/*
 * Gives a tunnel profile another local port by rewriting one line of its file. The repair reads
 * the whole file, finds the listen_addr line by regular expression and goes on only if that port
 * cannot be bound. It then gathers the ports named in neighbouring ".yaml" files, scans the port
 * range from a random start and splices the chosen number into the old text. Disk work follows a
 * fixed order: backup, temporary file, rename over the profile, directory flush. Failures on the
 * way are thrown, and the caller gets an updated profile object with both port numbers.
 */
#include "services/tunnel/tunnel_admin_port_repair_service.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

#include "core/errors.h"
#include "core/http/loopback_port.h"
#include "core/storage/bounded_reader.h"
#include "core/storage/file_system.h"
#include "core/text/regex.h"
#include "core/text/text.h"
#include "services/tunnel/tunnel_profile_file_writes.h"

namespace harbright {

namespace {

// Group 4 is the port; the rest of the line is kept byte for byte.  CR, LF
// and CRLF end lines, so "$" stops before a CR.
const text::Regex& listenAddressLine() {
  static const text::Regex pattern(
      R"re(^([ \t]*listen_addr[ \t]*:[ \t]*)(["']?)(127\.0\.0\.1):([0-9]+)\2([ \t]*(?:#[^\r\n]*)?)$)re",
      {.multiLine = true});
  return pattern;
}

// Checks only that the digits fit an int: 70000 comes back as it is, while 99999999999 gives
// nothing. Callers that need a real port must check the range themselves.
std::optional<int> portOf(const text::RegexMatch& match) {
  const std::string digits = match.group(4);
  int port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

// Uniform in [0, bound] from the kernel's secure source.
uint32_t secureRandomUpTo(uint32_t bound) {
  const uint64_t range = static_cast<uint64_t>(bound) + 1;
  // The largest multiple of range within 2^32; draws at or above it are repeated, because a bare
  // modulo would favour small results. For range 30001 the limit is 4294943160, so the top 24136
  // values are redrawn.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % range);
  for (;;) {
    uint32_t value = 0;
    ssize_t n = getrandom(&value, sizeof value, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof value)) {
      throw AppError(std::string("Could not draw a random port: ") + g_strerror(errno) + ".");
    }
    if (value < limit) return static_cast<uint32_t>(value % range);
  }
}

// The ports of every listen_addr line of the ".yaml" files beside the profile.
std::set<int> siblingPorts(const std::string& profilePath) {
  const std::string dir = directoryOf(profilePath);
  GError* error = nullptr;
  GDir* listing = g_dir_open(dir.c_str(), 0, &error);
  if (!listing) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw AppError("Could not list " + dir + ": " + why + ".");
  }
  // Paths are collected and the directory closed before any file is read, so a read that throws
  // cannot leak the listing.
  std::vector<std::string> files;
  while (const gchar* name = g_dir_read_name(listing)) {
    std::string path = dir + "/" + name;
    if (!text::endsWith(text::toLower(path), ".yaml")) continue;
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
    files.push_back(std::move(path));
  }
  g_dir_close(listing);

  std::set<int> ports;
  for (const std::string& path : files) {
    std::optional<std::string> text = readBoundedUtf8File(path, profile_files::kMaxFileBytes);
    if (!text) continue;  // gone since the listing
    for (const text::RegexMatch& match : listenAddressLine().allMatches(*text)) {
      if (std::optional<int> port = portOf(match)) ports.insert(*port);
    }
  }
  return ports;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw AppError("Could not " + what + " " + path + ": " + g_strerror(error) + ".");
}

// Creates path (which must not exist) with mode, writes bytes and flushes
// them to disk.  A file left half written is removed.
void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // O_EXCL makes an existing name an error, so an earlier backup is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("create", path, errno);
  auto abandon = [&](const char* what) {
    // Saved first, since close and unlink may change errno.
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fail(what, path, error);
  };
  // The umask must not widen or narrow what the source allowed.
  if (::fchmod(fd, mode) != 0) abandon("set the mode of");
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so each pass resumes at done.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("flush");
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    fail("close", path, error);
  }
}

// Best effort: it runs after the rename has taken effect, so a failure here is not reported.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool TunnelAdminPortRepairService::_bindable(int port) const {
  // Checked before either probe, so a supplied portBindable never sees a number outside 1 to
  // 65535.
  if (port < 1 || port > 65535) return false;
  return _options.portBindable ? _options.portBindable(port) : isLoopbackPortBindable(port);
}

Task<bool> TunnelAdminPortRepairService::isPortBindable(int port) const { co_return _bindable(port); }

Task<std::optional<TunnelAdminPortRepairResult>> TunnelAdminPortRepairService::repairIfBlocked(
    TunnelProfile profile) const {
  const std::string path = profile.path();
  std::optional<BoundedFile> file = BoundedFile::open(path);
  if (!file) co_return std::nullopt;
  const mode_t mode = file->info().mode;
  const std::string old = file->readAll(profile_files::kMaxFileBytes);
  file.reset();
  if (!g_utf8_validate_len(old.data(), old.size(), nullptr)) {
    throw AppError("Could not read " + path + ": the file is not valid UTF-8.");
  }

  std::vector<text::RegexMatch> matches = listenAddressLine().allMatches(old);
  if (matches.size() != 1) co_return std::nullopt;
  const text::RegexMatch& line = matches.front();
  std::optional<int> blocked = portOf(line);
  if (!blocked || *blocked < 1 || *blocked > 65535) co_return std::nullopt;
  Task<bool> probing = isPortBindable(*blocked);
  bool free = co_await probing;
  if (free) co_return std::nullopt;

  std::set<int> excluded = siblingPorts(path);
  // Added explicitly, as the port could become free during the scan and be picked again.
  excluded.insert(*blocked);
  constexpr int span = kLastPort - kFirstPort + 1;
  const int start = static_cast<int>(secureRandomUpTo(span - 1));
  std::optional<int> chosen;
  for (int i = 0; i < span && !chosen; ++i) {
    // Wraps past the last port, so every port is tried at most once: with start 30000, i = 0 gives
    // 48000 and i = 1 gives 18000.
    const int candidate = kFirstPort + (start + i) % span;
    if (excluded.count(candidate)) continue;
    Task<bool> trying = isPortBindable(candidate);
    bool bindable = co_await trying;
    if (bindable) chosen = candidate;
  }
  // Thrown before anything is written, so the profile file is untouched.
  if (!chosen) throw StateError("No bindable loopback Admin/Health port is available.");

  // Only the port digits change; every other byte, line ending included, stays.
  const std::string replaced = old.substr(0, line.groups[4]->start) + std::to_string(*chosen) +
                               old.substr(line.groups[4]->end);

  const std::string stamp = std::to_string(g_get_real_time());
  // The backup comes first: if it cannot be written, the profile has not been changed.
  writeNewFile(path + ".bak-admin-port-" + stamp, old, mode);
  // Kept beside the profile so that the rename stays within one directory and replaces the file in
  // a single step.
  const std::string temporary = path + ".tmp-admin-port-" + stamp;
  writeNewFile(temporary, replaced, mode);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail("replace", path, error);
  }
  syncDirectory(directoryOf(path));

  const std::string address = "127.0.0.1:" + std::to_string(*chosen);
  TunnelProfile repaired = profile.copyWith({
      .clearPid = true,
      .healthAddress = address,
      .lastMessage = "Admin/Health port repaired: " + std::to_string(*blocked) + " -> " + std::to_string(*chosen),
      .rawYaml = replaced,
      .state = TunnelProfileState::stopped,
  });
  co_return TunnelAdminPortRepairResult{std::move(repaired), *blocked, *chosen};
}

}  // namespace harbright
