/*
 * Tests the secret storage plug-in against a real keyring: storing, replacing, reading, listing
 * and removing entries, and leaving other programs' items out. The fixture's helpers turn the
 * plug-in's replies into plain return values and put a prefix unique to the test in front of each
 * key. The tests therefore use short names, and TearDown removes whatever the listing still finds
 * under that prefix.
 */
#include "secret_storage_plugin.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/secret_storage.h"
#include "support/plugin_test_support.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Entries = std::map<std::string, std::string>;
using host::Reply;
using test::call;

class SecretStoragePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring = test::registerPlugin<host::SecretStorage>(registry, host::kSecretStoragePlugin,
                                                        harbright_secret_storage_plugin_register_with_registrar);
    ASSERT_NE(keyring, nullptr);
    // Suites share one keyring and may run side by side: each test keeps to
    // keys of its own.
    prefix = "harbright.runtime." + std::to_string(getpid()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".";
  }

  void TearDown() override {
    // readAll() returns a copy with the prefix cut off and remove() adds it again, so entries can
    // be deleted while looping, and only those of this test are touched.
    for (const auto& [key, value] : readAll()) remove(key);
  }

  void write(const std::string& key, const std::string& value) {
    auto r = call<void>([&](Reply<void> reply) { keyring->write(prefix + key, value, reply); });
    ASSERT_TRUE(r.ok()) << r.error;
  }
  // A missing key is a successful reply with no value. A failed reply also returns nullopt, but
  // marks the test as failed first.
  std::optional<std::string> read(const std::string& key) {
    auto r = call<std::optional<std::string>>([&](auto reply) { keyring->read(prefix + key, reply); });
    EXPECT_TRUE(r.ok()) << r.error;
    return r.ok() ? *r.value : std::nullopt;
  }
  // Our entries of this test, keyed without the prefix.
  Entries readAll() {
    auto r = call<Entries>([&](auto reply) { keyring->readAll(reply); });
    EXPECT_TRUE(r.ok()) << r.error;
    Entries mine;
    if (r.ok()) {
      for (const auto& [key, value] : *r.value) {
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test. A key of prefix + "one" is listed as "one"; keys of other tests are
        // skipped.
        if (key.rfind(prefix, 0) == 0) mine[key.substr(prefix.size())] = value;
      }
    }
    return mine;
  }
  void remove(const std::string& key) {
    auto r = call<void>([&](Reply<void> reply) { keyring->remove(prefix + key, reply); });
    ASSERT_TRUE(r.ok()) << r.error;
  }

  host::PluginRegistry registry;
  std::shared_ptr<host::SecretStorage> keyring;
  std::string prefix;
};

TEST_F(SecretStoragePluginTest, RoundTripsKeysThroughTheKeyring) {
  EXPECT_EQ(read("one"), std::nullopt);
  write("one", "sk-first");
  write("two", "sk-second \xE2\x80\x94 with text");
  write("one", "sk-replaced");  // a second write replaces, never adds

  EXPECT_EQ(read("one"), "sk-replaced");
  EXPECT_EQ(readAll(), (Entries{{"one", "sk-replaced"}, {"two", "sk-second \xE2\x80\x94 with text"}}));

  remove("one");
  remove("one");  // deleting a missing key is no error
  EXPECT_EQ(read("one"), std::nullopt);
  EXPECT_EQ(readAll(), (Entries{{"two", "sk-second \xE2\x80\x94 with text"}}));
}

TEST_F(SecretStoragePluginTest, ReadAllLeavesOtherProgramsEntriesAlone) {
  // Another program's item in the same keyring, with a "key" attribute too.
  int status = 0;
  // The foreign item carries this test's own prefix in its "key" attribute, so the filter in
  // readAll() would let it through. It stays hidden only if the plug-in itself tells its entries
  // from others.
  std::string store = "printf other-secret | secret-tool store --label=other key " + prefix + "x";
  gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), store.data(), nullptr};
  // A true result only says that the shell was started and waited for; whether the item was stored
  // shows in the exit status checked next.
  ASSERT_TRUE(
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status, nullptr));
  ASSERT_EQ(status, 0);
  write("mine", "sk-mine");
  EXPECT_EQ(readAll(), (Entries{{"mine", "sk-mine"}}));
  // Asking for the foreign key by name must find nothing either, not only the listing.
  EXPECT_EQ(read("x"), std::nullopt);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
