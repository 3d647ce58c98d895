#pragma once

// What a suite that starts the real bundle gives it: a scratch home, so the
// controller's stores and caches never touch the user's, and none of the
// outside addresses or keys that would make it talk to a real server.

#include <gio/gio.h>

#include <string>

namespace harbright::test {

inline void isolateBundleEnvironment(GSubprocessLauncher* launcher, const std::string& home) {
  g_mkdir_with_parents(home.c_str(), 0700);
  g_subprocess_launcher_setenv(launcher, "HOME", home.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CONFIG_HOME", (home + "/.config").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home + "/.local/share").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CACHE_HOME", (home + "/.cache").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_STATE_HOME", (home + "/.local/state").c_str(), TRUE);
  for (const char* name : {"CONTROL_PLANE_API_KEY", "HARBRIGHT_UPDATE_URL", "ORLIMO_PLATFORM_API_URL"}) {
    g_subprocess_launcher_unsetenv(launcher, name);
  }
}

}  // namespace harbright::test
