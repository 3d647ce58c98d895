#pragma once

// Output of a long-running child kept in files of its own instead of pipes
// into us: the child never depends on our reading, so it keeps running and
// writing when we are gone, and whoever runs next can follow the same files.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace harbright {

// Opens (creating, 0600) a file for a child to append to; close-on-exec
// here.  Throws AppError.
int openAppendFile(const std::string& path);

// Follows a file that other processes append to: every complete line added
// after the follower was made is handed over as it arrives (inotify; LF, CR
// and CRLF end a line; invalid UTF-8 is decoded leniently).  The file stays
// bounded: once it holds more than maxBytes, the whole blocks already read
// go to path + ".1" and are cut from the file's start, streaming, while the
// writer keeps appending to the same file: nothing it writes meanwhile is
// lost.  Where the file system cannot cut a file from its start (or less
// than a block was read), the whole file is copied and emptied.
class OutputFileFollower {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  static constexpr uint64_t kDefaultMaxBytes = 2 * 1024 * 1024;

  // Creates the file when missing.  Throws AppError.
  OutputFileFollower(std::string path, LineHandler onLine, uint64_t maxBytes = kDefaultMaxBytes);
  ~OutputFileFollower();
  OutputFileFollower(const OutputFileFollower&) = delete;
  OutputFileFollower& operator=(const OutputFileFollower&) = delete;

  // Hands over what has arrived by now; with final, an unterminated last
  // line too.  The handler may destroy the follower.
  void drain(bool final = false);

  struct State;  // shared with the watch, which may outlive a dispatch

 private:
  std::shared_ptr<State> _state;
};

}  // namespace harbright
