#pragma once

// Runs a reply in a later turn of the main loop.  Plug-ins send every reply
// and event through here, so a caller is never re-entered from inside its own
// call, and no exception of a reply escapes into GTK's C frames.

#include <glib.h>

#include <exception>
#include <functional>
#include <utility>

namespace harbright::host {

inline void later(std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& error) {
          g_warning("A plug-in reply failed: %s", error.what());
        } catch (...) {
          g_warning("A plug-in reply failed.");
        }
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Sends result to reply in a later turn.
template <typename Result, typename ReplyFn>
void replyLater(ReplyFn reply, Result result) {
  later([reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
}

}  // namespace harbright::host
