#pragma once

// One plain libsoup GET, run to its end on the default main context: the
// floor that the benchmarks hold the program's HTTP work against.

#include <glib.h>
#include <libsoup/soup.h>

#include <string>

namespace harbright::bench {

inline void plainSoupGet(SoupSession* session, const std::string& url) {
  SoupMessage* message = soup_message_new("GET", url.c_str());
  bool done = false;
  soup_session_send_and_read_async(
      session, message, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
        if (bytes) g_bytes_unref(bytes);
        *static_cast<bool*>(data) = true;
      },
      &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(message);
}

}  // namespace harbright::bench
