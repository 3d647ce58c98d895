#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace harbright::test {

// Records the warnings and criticals GLib logs while it lives (and still
// prints them).  One at a time.
class LoggedWarnings {
 public:
  LoggedWarnings();
  ~LoggedWarnings();
  const std::vector<std::string>& messages() const { return _messages; }

 private:
  static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer);
  std::vector<std::string> _messages;
};

}  // namespace harbright::test
