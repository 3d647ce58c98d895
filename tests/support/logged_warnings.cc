/*
 * Hooks GLib's structured logging with one process-wide writer that copies warnings and criticals
 * into the live recorder, found through a file-level pointer, then passes them on to GLib's
 * default writer.
 */
#include "support/logged_warnings.h"

namespace harbright::test {

namespace {
LoggedWarnings* activeWarnings = nullptr;
}

LoggedWarnings::LoggedWarnings() {
  // GLib takes one writer per process: install ours the first time only.
  static const bool installed = [] {
    g_log_set_writer_func(&LoggedWarnings::write, nullptr, nullptr);
    return true;
  }();
  (void)installed;
  activeWarnings = this;
}

LoggedWarnings::~LoggedWarnings() { activeWarnings = nullptr; }

GLogWriterOutput LoggedWarnings::write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if (activeWarnings && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) {
    for (gsize i = 0; i < count; ++i) {
      // A negative length marks a null-terminated value, which may be read as a C string; a
      // message with an explicit length is not recorded.
      if (std::string(fields[i].key) == "MESSAGE" && fields[i].length < 0) {
        activeWarnings->_messages.emplace_back(static_cast<const char*>(fields[i].value));
      }
    }
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace harbright::test
