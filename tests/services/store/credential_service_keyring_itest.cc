// The credential service through the real keyring: gnome-keyring in the
// private D-Bus session of scripts/test-session, reached by the libsecret
// secret-storage plug-in.

#include <gtest/gtest.h>
#include <unistd.h>

#include "services/store/credential_service.h"
#include "support/loop.h"

#if __has_include("secret_storage_plugin.h")
#include "secret_storage_plugin.h"
#include "support/plugin_test_support.h"
#define HARBRIGHT_HAS_SECRET_STORAGE_PLUGIN 1
#endif

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

#ifdef HARBRIGHT_HAS_SECRET_STORAGE_PLUGIN

using test::await;

TEST(CredentialServiceKeyringTest, SavesRecoversResolvesAndDeletesThroughTheKeyring) {
  host::PluginRegistry registry;
  auto keyring = test::registerPlugin<host::SecretStorage>(registry, host::kSecretStoragePlugin,
                                                           harbright_secret_storage_plugin_register_with_registrar);
  ASSERT_NE(keyring, nullptr);
  test::ScopedEnv noEnvironmentKey("CONTROL_PLANE_API_KEY", nullptr);
  test::TempDir dir;
  AppPaths paths(dir.path());
  // Suites share the keyring and may run side by side: ids of our own.
  const std::string id = "cred-itest-" + std::to_string(getpid());
  CredentialService service(paths, *keyring, systemClock(), [&] { return id; });
  auto ours = [&](const std::vector<RuntimeCredential>& list) {
    std::vector<RuntimeCredential> out;
    for (const auto& c : list) {
      if (c.id() == id) out.push_back(c);
    }
    return out;
  };

  auto saved = await(service.save(" OpenAI ", " Keyring ", "  sk-keyring-secret-1234  "));
  EXPECT_EQ(saved.id(), id);
  EXPECT_EQ(await(service.resolveSecret(id)), "sk-keyring-secret-1234");
  EXPECT_EQ(test::readFile(service.metadataPath()).find("sk-keyring-secret-1234"), std::string::npos);

  auto listed = ours(await(service.list()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name(), "Keyring");
  EXPECT_TRUE(listed[0].hasSecret());

  // The metadata is lost; the keyring still holds the secret.
  ASSERT_EQ(unlink(service.metadataPath().c_str()), 0);
  auto recovered = ours(await(service.list()));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].name(), "Recovered " + id.substr(0, 8));
  EXPECT_EQ(recovered[0].platform(), "OpenAI");

  await(service.deleteCredential(id));
  EXPECT_EQ(await(service.resolveSecret(id)), std::nullopt);
  EXPECT_TRUE(ours(await(service.list())).empty());
}

#else

TEST(CredentialServiceKeyringTest, SavesRecoversResolvesAndDeletesThroughTheKeyring) {
  GTEST_SKIP() << "The secret-storage plug-in is not part of this build.";
}

#endif

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
