/*
 * Turns launch at login on and off by creating, rewriting or removing one desktop entry in the
 * user's autostart directory. Whether that file is there is the whole on/off state: nothing is
 * cached, and the path is worked out from the environment on every call. Enabling and repairing
 * both build the full text from the running executable before the disk is touched, then hand it to
 * the same atomic write.
 */
#include "services/desktop/startup_service.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>

#include "core/errors.h"
#include "core/storage/atomic_file.h"

namespace harbright {
namespace {

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// g_file_test follows links, so a dangling link at the path counts as no entry.
bool exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// Inside a quoted Exec argument, '"', '`', '$' and '\' are escaped with a
// backslash, and '%' is doubled so that it is no field code.
std::string quoteExecArgument(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      // Example: /opt/50%/app becomes "/opt/50%%/app", quotes included.
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string StartupService::_entryPath() const {
  auto home = _options.environment("HOME");
  if (!home || home->empty()) throw StateError("HOME is unavailable.");
  // An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/a alone the result is
  // /home/a/.config/autostart/harbright.desktop.
  auto config = _options.environment("XDG_CONFIG_HOME");
  std::string base = (config && !config->empty()) ? *config : *home + "/.config";
  return base + "/autostart/" + kFileName;
}

std::string StartupService::_entryText(const std::string& executablePath) {
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not negative, which would
  // put them below 0x20 and refuse every non-ASCII path.
  for (unsigned char c : executablePath) {
    if (c < 0x20 || c == 0x7F) {
      throw StateError(
          "The program's path contains a line break or another control character, so it cannot be written into a "
          "launch-at-login entry.");
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Harbright\n"
         "Exec=" +
         quoteExecArgument(executablePath) +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string StartupService::_currentEntryText() const {
  auto executable = _options.executablePath ? _options.executablePath() : std::nullopt;
  if (!executable) throw StateError("The path of the running program could not be read.");
  if (executable->deleted) {
    throw StateError(
        "The running program has been replaced or removed since it started. Start Harbright again to change launch "
        "at login.");
  }
  return _entryText(executable->path);
}

void StartupService::_write(const std::string& path, const std::string& text) {
  std::string directory = parentOf(path);
  if (g_mkdir_with_parents(directory.c_str(), 0777) != 0) {
    // Saved first, because building the message below may change errno.
    int error = errno;
    throw AppError("Could not create the directory " + directory + ": " + g_strerror(error) + ".");
  }
  writeFileAtomically(path, text);
}

Task<bool> StartupService::isEnabled() const { co_return exists(_entryPath()); }

Task<void> StartupService::setEnabled(bool enabled) const {
  std::string path = _entryPath();
  if (enabled) {
    _write(path, _currentEntryText());
    co_return;
  }
  // An entry that is already gone counts as removed, so switching off twice succeeds.
  if (g_remove(path.c_str()) != 0 && errno != ENOENT) {
    int error = errno;
    throw AppError("Could not remove " + path + ": " + g_strerror(error) + ".");
  }
}

Task<bool> StartupService::repairIfEnabled() const {
  std::string path = _entryPath();
  if (!exists(path)) co_return false;
  std::string wanted;
  try {
    wanted = _currentEntryText();
  } catch (const StateError&) {
    // Nothing sound to write now (the program was replaced, say): the entry
    // stays as it is and is repaired by a later start.
    co_return true;
  }
  std::optional<std::string> current;
  try {
    current = readWholeFile(path);
  } catch (const AppError&) {
    // Unreadable counts as different.
  }
  // An empty optional compares unequal to every string, so an unreadable entry is rewritten, while
  // an identical one costs no write.
  if (current != wanted) _write(path, wanted);
  co_return true;
}

}  // namespace harbright
