#include "core/process/output_file.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  int watchFd = -1;
  guint source = 0;
  uint64_t offset = 0;
  LineSplitter splitter;
  bool alive = true;

  ~State() {
    if (watchFd >= 0) ::close(watchFd);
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
    if (writer < 0) return;
    if (::ftruncate(writer, 0) == 0) offset = 0;
    ::close(writer);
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

gboolean onWatchReadable(gint watchFd, GIOCondition, gpointer data) {
  auto state = static_cast<std::weak_ptr<OutputFileFollower::State>*>(data)->lock();
  if (!state || !state->alive) return G_SOURCE_REMOVE;
  alignas(inotify_event) char events[4096];
  while (::read(watchFd, events, sizeof events) > 0) {
  }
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
  _state->watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (_state->watchFd < 0 || inotify_add_watch(_state->watchFd, _state->path.c_str(), IN_MODIFY) < 0) {
    throwFileError("watch", _state->path, errno);
  }
  _state->source = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, _state->watchFd, G_IO_IN, &onWatchReadable, new std::weak_ptr<State>(_state),
      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  // A file that grew large while nobody followed it is cut back at once.
  if (_state->offset > _state->maxBytes) {
    std::vector<std::string> ignored;
    _state->rotate(ignored);
  }
}

OutputFileFollower::~OutputFileFollower() {
  _state->alive = false;
  if (_state->source) g_source_remove(_state->source);
}

void OutputFileFollower::drain(bool final) {
  std::shared_ptr<State> state = _state;
  state->read(final);
}

}  // namespace harbright
