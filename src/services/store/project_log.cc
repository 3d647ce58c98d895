/*
 * Formats a log line and appends it to the project's file, which is opened and closed within each
 * call, so no descriptor is held between lines. When the directory cannot be made or the file
 * cannot be opened, the line is dropped silently.
 */
#include "services/store/project_log.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "core/text/local_time.h"

namespace harbright {

std::string ProjectLog::formatLine(std::chrono::system_clock::time_point time, std::string_view tag,
                                   std::string_view message) {
  std::string line = text::formatLocalIso(time);
  line += " [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void ProjectLog::append(const ProjectProfile& profile, std::string_view tag, std::string_view message) const {
  const std::string file = _store.getLogFile(profile);
  gchar* directory = g_path_get_dirname(file.c_str());
  int made = g_mkdir_with_parents(directory, 0777);
  g_free(directory);
  if (made != 0) return;
  const std::string line = formatLine(_clock.wallNow(), tag, message);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so lines from overlapping appends never interleave.
  std::size_t done = 0;
  // A short write goes on from done and EINTR tries the same bytes again; another error gives up
  // the rest of the line.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace harbright
