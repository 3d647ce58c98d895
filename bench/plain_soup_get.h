#pragma once

// One plain libsoup GET, run to its end on the default main context: the
// floor that the benchmarks hold the program's HTTP work against.  Whether an
// answer came: a GET that fails costs a fraction of one answered, so a floor
// made of failures is no floor.

#include <glib.h>
#include <libsoup/soup.h>

#include <string>

namespace harbright::bench {

inline bool plainSoupGet(SoupSession* session, const std::string& url) {
  SoupMessage* message = soup_message_new("GET", url.c_str());
  struct Outcome {
    bool done = false;
    bool answered = false;
  } outcome;
  soup_session_send_and_read_async(
      session, message, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
        auto* outcome = static_cast<Outcome*>(data);
        outcome->answered = bytes != nullptr;
        if (bytes) g_bytes_unref(bytes);
        outcome->done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(message);
  return outcome.answered;
}

}  // namespace harbright::bench
