#include "core/process/output_file.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Bytes [from, end of file) of fd; advances from.
std::string readFrom(int fd, uint64_t& from) {
  std::string out;
  char buffer[kFollowChunk];
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    from += static_cast<uint64_t>(n);
  }
  return out;
}

}  // namespace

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

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Past the limit: the content so far goes to the ".1" sibling and the file
  // is cut back.  Whatever arrived meanwhile is read first, so only bytes
  // written in the moment between that read and the cut can be lost.
  void rotate(std::vector<std::string>& lines) {
    for (auto& line : splitter.feed(readFrom(fd, offset))) lines.push_back(std::move(line));
    try {
      uint64_t from = 0;
      writeFileAtomically(path + ".1", readFrom(fd, from), 0600);
    } catch (const std::exception&) {
      // The copy is a courtesy; the bound matters more.
    }
    for (auto& line : splitter.feed(readFrom(fd, offset))) lines.push_back(std::move(line));
    int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool cut = writer >= 0 && ::ftruncate(writer, 0) == 0;
    if (writer >= 0) ::close(writer);
    if (cut) {
      offset = 0;
    } else {
      maxBytes = UINT64_MAX;  // not ours to cut: no copy on every read
    }
  }

  void read(bool final) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) < offset) {
      // Cut back by someone else following the same file.
      offset = 0;
      splitter = LineSplitter();
    }
    std::vector<std::string> lines = splitter.feed(readFrom(fd, offset));
    if (offset > maxBytes) rotate(lines);
    if (final) {
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    }
    for (const auto& line : lines) {
      if (!alive) return;
      if (onLine) onLine(line);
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
  if (_state->offset > _state->maxBytes) {
    std::vector<std::string> ignored;
    _state->rotate(ignored);
  }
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
