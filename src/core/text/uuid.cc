/*
 * Copies GLib's allocated UUID text into a std::string and frees it.
 */
#include "core/text/uuid.h"

#include <glib.h>

namespace harbright::text {

std::string randomUuid() {
  gchar* uuid = g_uuid_string_random();
  std::string out(uuid);
  g_free(uuid);
  return out;
}

}  // namespace harbright::text
