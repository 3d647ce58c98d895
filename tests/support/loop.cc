/*
 * Turns the default GLib main context by hand so that tests can wait for asynchronous work, and
 * offers scratch directories, scoped environment variables and whole-file reads and writes. The
 * waiting functions share one loop: runFor hands runUntil a predicate that watches the clock. The
 * scope types make their change in the constructor and undo it in the destructor.
 */
#include "support/loop.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harbright::test {

bool runUntil(const std::function<bool()>& pred, int timeoutMs) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutMs) * 1000;
  while (!pred()) {
    // One last check, so a condition met just as the time ran out still counts.
    if (g_get_monotonic_time() >= deadline) return pred();
    // Wake at least every 10 ms so the deadline is honoured.
    guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // If another source woke the loop first, the timer is still attached; without this, one would
    // pile up on each turn.
    if (GSource* s = g_main_context_find_source_by_id(nullptr, wake)) g_source_destroy(s);
  }
  return true;
}

void runFor(int ms) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
  // The extra second keeps runUntil's own limit behind this deadline: runFor(50) ends at about 50
  // ms, under a limit of 1050.
  runUntil([&] { return g_get_monotonic_time() >= deadline; }, ms + 1000);
}

namespace {
void removeTree(const std::string& path) {
  GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir) {
    while (const char* name = g_dir_read_name(dir)) {
      std::string child = path + "/" + name;
      // The directory test follows symbolic links, so a link is ruled out and unlinked itself;
      // otherwise the removal would run into its target outside the tree.
      if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK)) {
        removeTree(child);
      } else {
        g_unlink(child.c_str());
      }
    }
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}
}  // namespace

TempDir::TempDir() {
  gchar* made = g_dir_make_tmp("harbright-test-XXXXXX", nullptr);
  if (!made) throw std::runtime_error("Could not create a temporary directory.");
  _path = made;
  g_free(made);
}

TempDir::~TempDir() { removeTree(_path); }

ScopedEnv::ScopedEnv(std::string name, const char* value) : _name(std::move(name)) {
  const char* old = std::getenv(_name.c_str());
  _had = old != nullptr;
  // Copied before the change below, because setenv may invalidate the pointer getenv gave.
  if (old) _old = old;
  if (value) {
    setenv(_name.c_str(), value, 1);
  } else {
    unsetenv(_name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (_had) {
    setenv(_name.c_str(), _old.c_str(), 1);
  } else {
    unsetenv(_name.c_str());
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace harbright::test
