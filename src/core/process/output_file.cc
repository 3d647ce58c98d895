#include "core/process/output_file.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/falloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "core/errors.h"
#include "core/process/line_splitter.h"
#include "core/storage/atomic_file.h"

namespace harbright {

namespace {

constexpr std::size_t kFollowChunk = 64 * 1024;

int openOrThrow(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throwFileError("open", path, errno);
  return fd;
}

uint64_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Copies bytes [from, to) of one file to the end of another: in the kernel
// where it can, else through a small buffer, so that memory stays flat
// whatever the size.  False with errno set.
bool copyRange(int in, int out, uint64_t from, uint64_t to) {
  bool kernel = true;
  char buffer[kFollowChunk];
  while (from < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(to - from, 1 << 30));
    ssize_t n = -1;
    if (kernel) {
      auto at = static_cast<loff_t>(from);
      n = ::copy_file_range(in, &at, out, nullptr, want, 0);
      if (n < 0 && errno != EINTR) {
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        kernel = false;
        continue;
      }
    } else {
      n = ::pread(in, buffer, std::min(want, sizeof buffer), static_cast<off_t>(from));
      if (n > 0 && !writeAllToDescriptor(out, std::string(buffer, static_cast<std::size_t>(n)))) return false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // cut back under us
    from += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// The other followers of a file that one of them cut back keep reading at
// the same bytes: cut bytes came off the start (UINT64_MAX: all of them).
static void shiftFollowersOfTheSameFile(const OutputFileFollower::State* cutter, uint64_t cut);

int openAppendFile(const std::string& path) { return openOrThrow(path, O_WRONLY | O_CREAT | O_APPEND); }

struct OutputFileFollower::State {
  std::string path;
  LineHandler onLine;
  uint64_t maxBytes = 0;
  int fd = -1;
  int watch = -1;    // in the shared inotify instance
  guint source = 0;  // the poll, when inotify cannot watch the file
  uint64_t offset = 0;
  LineSplitter splitter;
  bool alive = true;
  bool collapses = true;  // the file system can cut a file from its start

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Hands over the lines; false when the follower has ended meanwhile.
  bool handOver(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (!alive) return false;
      if (onLine) onLine(line);
    }
    return alive;
  }

  // Reads what has arrived since offset, piece by piece, handing over the
  // lines each piece completes (or dropping them when !deliver).
  bool readNew(bool deliver) {
    char buffer[kFollowChunk];
    for (;;) {
      ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      offset += static_cast<uint64_t>(n);
      auto lines = splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (deliver && !handOver(lines)) return false;
    }
  }

  // Past the limit the file is cut back; what is cut goes to the ".1"
  // sibling first.  The writer appends to this same file all the while.
  void rotate(bool deliver) {
    int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) {
      maxBytes = UINT64_MAX;  // not ours to cut: no copy on every read
      return;
    }
    if (!(collapses && cutFromStart(writer))) cutWhole(writer, deliver);
    ::close(writer);
  }

  // Removes the whole blocks already read from the file's start.  An append
  // either lands before the cut and moves down with the rest, or after it:
  // nothing is lost, whenever the writer writes.
  bool cutFromStart(int writer) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    const uint64_t block = info.st_blksize > 0 ? static_cast<uint64_t>(info.st_blksize) : 4096;
    const auto size = static_cast<uint64_t>(info.st_size);
    uint64_t cut = std::min(offset, size) / block * block;
    if (cut == size && cut > 0) cut -= block;  // the end stays: a cut must stop short of it
    if (cut == 0) return false;
    try {
      writeFileAtomicallyWith(
          path + ".1", [&](int out) { return copyRange(fd, out, 0, cut); }, 0600);
    } catch (const std::exception&) {
      // The copy is a courtesy; the bound matters more.
    }
    if (::fallocate(writer, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(cut)) != 0) {
      if (errno == EOPNOTSUPP || errno == EINVAL) collapses = false;
      return false;
    }
    offset -= cut;
    shiftFollowersOfTheSameFile(this, cut);
    return true;
  }

  // Where the file system cannot cut from the start: everything goes to the
  // copy, then what came meanwhile, until a look finds nothing new; the cut
  // follows at once.  Only bytes written in the moment between that last
  // look and the cut can be lost.
  void cutWhole(int writer, bool deliver) {
    if (!readNew(deliver)) return;
    uint64_t copied = 0;
    bool cut = false;
    try {
      writeFileAtomicallyWith(
          path + ".1",
          [&](int out) {
            for (int round = 0; round < 8; ++round) {
              const uint64_t end = sizeOf(fd);
              if (end <= copied) break;
              if (!copyRange(fd, out, copied, end)) return false;
              copied = end;
            }
            cut = ::ftruncate(writer, 0) == 0;
            return true;
          },
          0600);
    } catch (const std::exception&) {
      // The copy is a courtesy; the bound matters more.
      if (!cut) cut = ::ftruncate(writer, 0) == 0;
    }
    if (!cut) {
      maxBytes = UINT64_MAX;
      return;
    }
    // Lines in what was copied after the last read are handed over from the
    // copy: the file no longer has them.
    if (copied > offset && deliver) {
      int kept = ::open((path + ".1").c_str(), O_RDONLY | O_CLOEXEC);
      if (kept >= 0) {
        std::swap(fd, kept);
        bool on = readNew(true);
        std::swap(fd, kept);
        ::close(kept);
        if (!on) return;
      }
    }
    offset = 0;
    shiftFollowersOfTheSameFile(this, UINT64_MAX);
  }

  void read(bool final) {
    if (sizeOf(fd) < offset) {
      // Cut back by someone else following the same file.
      offset = 0;
      splitter = LineSplitter();
    }
    if (!readNew(true)) return;
    if (offset > maxBytes) {
      rotate(true);
      if (!alive) return;
    }
    if (final) {
      if (auto last = splitter.finish()) handOver({*last});
    }
  }
};

namespace {

using StateRef = std::weak_ptr<OutputFileFollower::State>;

// One inotify instance for every follower: a user may have only a few
// instances, and one project has two files.  A file followed twice shares
// its watch descriptor.
struct SharedWatch {
  int fd = -1;
  std::map<int, std::vector<StateRef>> followers;  // by watch descriptor
};

SharedWatch& sharedWatch() {
  static auto* watch = new SharedWatch();  // lives as long as the process
  return *watch;
}

gboolean onWatchReadable(gint fd, GIOCondition, gpointer) {
  std::set<int> changed;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      changed.insert(event->wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  SharedWatch& watch = sharedWatch();
  for (int wd : changed) {
    auto found = watch.followers.find(wd);
    if (found == watch.followers.end()) continue;
    // A copy: a handler may add or end followers.
    const std::vector<StateRef> followers = found->second;
    for (const auto& weak : followers) {
      if (auto state = weak.lock(); state && state->alive) state->read(false);
    }
  }
  return G_SOURCE_CONTINUE;
}

// The watch descriptor, or -1 when inotify cannot watch the file.
int addWatch(const std::shared_ptr<OutputFileFollower::State>& state) {
  SharedWatch& watch = sharedWatch();
  if (watch.fd < 0) {
    watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd < 0) return -1;
    g_unix_fd_add(watch.fd, G_IO_IN, &onWatchReadable, nullptr);
  }
  int wd = inotify_add_watch(watch.fd, state->path.c_str(), IN_MODIFY);
  if (wd >= 0) watch.followers[wd].push_back(state);
  return wd;
}

void removeWatch(int wd, const OutputFileFollower::State* state) {
  SharedWatch& watch = sharedWatch();
  auto found = watch.followers.find(wd);
  if (found == watch.followers.end()) return;
  std::erase_if(found->second, [state](const StateRef& weak) {
    auto locked = weak.lock();
    return !locked || locked.get() == state;
  });
  if (!found->second.empty()) return;
  watch.followers.erase(found);
  inotify_rm_watch(watch.fd, wd);
}

}  // namespace

static void shiftFollowersOfTheSameFile(const OutputFileFollower::State* cutter, uint64_t cut) {
  if (cutter->watch < 0) return;
  auto found = sharedWatch().followers.find(cutter->watch);
  if (found == sharedWatch().followers.end()) return;
  for (const auto& weak : found->second) {
    auto other = weak.lock();
    if (!other || other.get() == cutter) continue;
    if (cut == UINT64_MAX || other->offset < cut) {
      other->offset = 0;
      other->splitter = LineSplitter();
    } else {
      other->offset -= cut;
    }
  }
}

namespace {

// Without inotify the file is looked at every second.
gboolean onPoll(gpointer data) {
  auto state = static_cast<StateRef*>(data)->lock();
  if (!state || !state->alive) return G_SOURCE_REMOVE;
  state->read(false);
  return G_SOURCE_CONTINUE;
}

}  // namespace

OutputFileFollower::OutputFileFollower(std::string path, LineHandler onLine, uint64_t maxBytes)
    : _state(std::make_shared<State>()) {
  _state->path = std::move(path);
  _state->onLine = std::move(onLine);
  _state->maxBytes = maxBytes;
  _state->fd = openOrThrow(_state->path, O_RDONLY | O_CREAT);
  struct stat info {};
  if (::fstat(_state->fd, &info) == 0) _state->offset = static_cast<uint64_t>(info.st_size);
  _state->watch = addWatch(_state);
  if (_state->watch < 0) {
    _state->source = g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, &onPoll, new StateRef(_state),
                                        [](gpointer data) { delete static_cast<StateRef*>(data); });
  }
  // A file that grew large while nobody followed it is cut back at once.
  if (_state->offset > _state->maxBytes) _state->rotate(false);
}

OutputFileFollower::~OutputFileFollower() {
  _state->alive = false;
  if (_state->watch >= 0) removeWatch(_state->watch, _state.get());
  if (_state->source) g_source_remove(_state->source);
}

void OutputFileFollower::drain(bool final) {
  std::shared_ptr<State> state = _state;
  state->read(final);
}

}  // namespace harbright
