/*
 * Runs CredentialService against an in-memory keyring, a metadata file in a temporary directory
 * and a virtual clock. The secrets live only in the keyring, while the file holds id, platform,
 * name and preview; listing joins the two by id and recovers secrets the file does not know. Tests
 * seed one or both sides, await a call and then inspect both. Where they compare the file's text
 * before and after, they show that a call wrote nothing.
 */
#include "services/store/credential_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "fakes/in_memory_secret_storage.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::InMemorySecretStorage;

const std::string kPrefix = CredentialService::secretKeyPrefix;
const std::string kDots = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // four U+2022

// Gives each test an empty keyring, no metadata file and predictable ids. Members are initialised
// in the order they are declared, so dir has to stay above paths, and service comes last because
// it is built from the others.
class CredentialServiceTest : public ::testing::Test {
 protected:
  // The data directory is only named here, not created, so saving into a fresh one is covered as
  // well.
  CredentialServiceTest() : paths(dir.path() + "/data"), service(paths, storage, clock, [this] { return nextId(); }) {}

  // Counts up before use, so the first id handed out is "id-1"; tests read from it how many ids
  // were needed.
  std::string nextId() { return "id-" + std::to_string(++ids); }
  std::string metadataFile() const { return paths.file("runtime-credentials.json"); }
  // Writes the file behind the service's back. The JSON type sorts keys by name, whereas the
  // service writes platform before name, so a rewrite by the service would show as changed text.
  void writeMetadata(const nlohmann::json& json) {
    g_mkdir_with_parents(paths.directory().c_str(), 0700);
    test::writeFile(metadataFile(), json.dump(2));
  }
  nlohmann::json storedMetadata() const { return nlohmann::json::parse(test::readFile(metadataFile())); }
  // Joins name and platform into one string, so one comparison covers the order and both fields.
  std::vector<std::string> names(const std::vector<RuntimeCredential>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name() + "/" + c.platform());
    return out;
  }

  // A key set on the machine would otherwise appear as an extra entry in each list.
  test::ScopedEnv noEnvironmentKey{"CONTROL_PLANE_API_KEY", nullptr};
  test::TempDir dir;
  AppPaths paths;
  InMemorySecretStorage storage;
  VirtualClock clock;
  int ids = 0;
  CredentialService service;
};

TEST_F(CredentialServiceTest, ASecretWithoutMetadataIsRecoveredAndStored) {
  // The second entry lacks the service's prefix. It belongs to another program and must not be
  // listed.
  storage.entries = {{kPrefix + "0123456789abcdef", "sk-live-secret-value"}, {"other.program.key", "theirs"}};
  auto list = await(service.list());
  ASSERT_EQ(list.size(), 1u);
  // The name takes the first eight characters of the id, and the preview the first and last four
  // of the secret. The last argument says that the keyring holds a secret.
  EXPECT_EQ(list[0], RuntimeCredential("0123456789abcdef", "OpenAI", "Recovered 01234567", "sk-l" + kDots + "alue",
                                       false, true));

  // Compared as text because parsing would lose the key order, the indentation and the missing
  // final newline.
  EXPECT_EQ(test::readFile(metadataFile()),
            "[\n  {\n    \"id\": \"0123456789abcdef\",\n    \"platform\": \"OpenAI\",\n    \"name\": \"Recovered "
            "01234567\",\n    \"preview\": \"sk-l" +
                kDots + "alue\"\n  }\n]");
  // Only the owner may read or write the file, although it holds no secret.
  struct stat info {};
  ASSERT_EQ(stat(metadataFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(test::readFile(metadataFile()).find("sk-live-secret-value"), std::string::npos);

  // A short id is used whole; blank values and the bare prefix are not recovered.
  storage.entries = {{kPrefix + "abc", "v1"}, {kPrefix, "v2"}, {kPrefix + "blank", "  "}};
  // Empties the list again, so that the entry recovered above does not return from the file.
  test::writeFile(metadataFile(), "[]");
  EXPECT_EQ(names(await(service.list())), std::vector<std::string>{"Recovered abc/OpenAI"});
}

TEST_F(CredentialServiceTest, RecoverySortsByPlatformThenNameAndSavingByNameOnly) {
  writeMetadata(nlohmann::json::array({{{"id", "w"}, {"platform", "OpenAI"}, {"name", "Zeta"}, {"preview", "p"}},
                                       {{"id", "a"}, {"platform", "azure"}, {"name", "Work"}, {"preview", "p"}}}));
  storage.entries = {{kPrefix + "a", "secret-a"}, {kPrefix + "orphan-id-1", "secret-o"}};
  auto list = await(service.list());
  // Platforms are compared without case: by bytes "OpenAI" would come before "azure". Within
  // OpenAI the name decides, so the recovered entry precedes Zeta.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Work/azure", "Recovered orphan-i/OpenAI", "Zeta/OpenAI"}));
  // Only the keyring decides hasSecret.
  EXPECT_TRUE(list[0].hasSecret());
  EXPECT_TRUE(list[1].hasSecret());
  // Zeta has a preview in the file but no secret in the keyring, and the preview does not count as
  // one.
  EXPECT_FALSE(list[2].hasSecret());

  (void)await(service.save("OpenAI", "Alpha", "secret-alpha"));
  std::vector<std::string> stored;
  for (const auto& c : storedMetadata()) stored.push_back(c["name"].get<std::string>());
  // Saving sorts by name alone, so Work now follows the recovered entry although its platform is
  // azure. The recovered entry is kept.
  EXPECT_EQ(stored, (std::vector<std::string>{"Alpha", "Recovered orphan-i", "Work", "Zeta"}));
}

TEST_F(CredentialServiceTest, WithoutRecoveryTheFileOrderIsKeptAndNothingIsWritten) {
  writeMetadata(nlohmann::json::array({{{"id", "2"}, {"platform", "x"}, {"name", "B"}, {"preview", ""}},
                                       {{"id", "1"}, {"platform", "a"}, {"name", "A"}, {"preview", ""}}}));
  std::string before = test::readFile(metadataFile());
  storage.entries = {{kPrefix + "1", "s"}, {kPrefix + "2", "s"}};
  // The file order is sorted neither by name nor by platform, so any sorting would show.
  EXPECT_EQ(names(await(service.list())), (std::vector<std::string>{"B/x", "A/a"}));
  EXPECT_EQ(test::readFile(metadataFile()), before);
}

TEST_F(CredentialServiceTest, SavingReplacesTheSamePlatformAndNameIgnoringCase) {
  writeMetadata(nlohmann::json::array({{{"id", "kept"}, {"platform", "OpenAI"}, {"name", "main"}, {"preview", "x"}}}));
  storage.entries = {{kPrefix + "kept", "old-secret"}};
  // Platform and name match the stored entry once trimmed and compared without case. Its id is
  // therefore reused and the secret replaced under the same key, while the new spelling of both is
  // taken over.
  auto saved = await(service.save(" openai ", " Main ", "  new-secret-1  "));
  EXPECT_EQ(saved, RuntimeCredential("kept", "openai", "Main", "new-" + kDots + "et-1", false, true));
  EXPECT_EQ(storage.entries[kPrefix + "kept"], "new-secret-1");
  auto stored = storedMetadata();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "Main");
  EXPECT_EQ(stored[0]["platform"], "openai");

  // Another platform is another credential; a blank platform is OpenAI.
  auto other = await(service.save("azure", "main", "s2"));
  // The replacement above used no new id, so the generator starts only here.
  EXPECT_EQ(other.id(), "id-1");
  auto defaulted = await(service.save("  ", "third", "s3"));
  EXPECT_EQ(defaulted.platform(), "OpenAI");
  // The replaced entry and the two new ones; a duplicate would make it four.
  EXPECT_EQ(storedMetadata().size(), 3u);
  EXPECT_EQ(test::readFile(metadataFile()).find("new-secret-1"), std::string::npos);
}

TEST_F(CredentialServiceTest, SavingRefusesBlankNamesAndValuesAndStoresNothing) {
  struct Case {
    std::string name, value, error;
  };
  for (const auto& c : std::vector<Case>{{"  ", "v", "Invalid argument(s): Credential name is required."},
                                         {"n", " \t", "Invalid argument(s): Credential value is required."}}) {
    auto settled = await(settle(service.save("OpenAI", c.name, c.value)));
    EXPECT_EQ(settled.errorText(), c.error);
  }
  EXPECT_TRUE(storage.entries.empty());
  // The check comes before any storage, so not even an empty file is created.
  EXPECT_FALSE(g_file_test(metadataFile().c_str(), G_FILE_TEST_EXISTS));

  // A keyring that refuses the write leaves the metadata alone.
  storage.failWrites = true;
  // The secret is written before the metadata, so a failed write leaves no entry that points to a
  // missing secret.
  auto settled = await(settle(service.save("OpenAI", "n", "v")));
  EXPECT_EQ(settled.errorText(), InMemorySecretStorage::failure);
  EXPECT_FALSE(g_file_test(metadataFile().c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(CredentialServiceTest, Previews) {
  struct Case {
    std::string value, preview;
  };
  // Values are trimmed first. Up to eight characters show only the first two, so "12345678" gives
  // "12" and the dots; from nine on the first and last four appear. Length is counted in
  // characters, not bytes: three two-byte letters show two whole letters.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"   ", ""},
                                         {" a ", "a" + kDots},
                                         {"12345678", "12" + kDots},
                                         {"123456789", "1234" + kDots + "6789"},
                                         {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9" + kDots}}) {
    EXPECT_EQ(CredentialService::previewSecret(c.value), c.preview) << c.value;
  }
}

TEST_F(CredentialServiceTest, TheEnvironmentKeyComesFirstAndCannotBeDeleted) {
  // Overrides the fixture's cleared variable until the end of this test; the blanks show that the
  // value is trimmed.
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "  env-secret-123  ");
  writeMetadata(nlohmann::json::array({{{"id", "s"}, {"platform", "OpenAI"}, {"name", "Saved"}, {"preview", "p"}}}));
  std::string before = test::readFile(metadataFile());
  storage.entries = {{kPrefix + "s", "secret"}};
  auto list = await(service.list());
  ASSERT_EQ(list.size(), 2u);
  // The id is built from a fixed prefix and the variable's name, and it resolves to the variable
  // without a keyring entry. The first of the two flags marks the entry as coming from the
  // environment.
  EXPECT_EQ(list[0], RuntimeCredential("environment:CONTROL_PLANE_API_KEY", "OpenAI", "CONTROL_PLANE_API_KEY",
                                       "env-" + kDots + "-123", true, true));
  EXPECT_EQ(list[0].displayName(), "CONTROL_PLANE_API_KEY (OpenAI \xC2\xB7 environment)");
  EXPECT_EQ(list[1].displayName(), "Saved (OpenAI)");

  auto settled = await(settle(service.deleteCredential("environment:CONTROL_PLANE_API_KEY")));
  EXPECT_EQ(settled.errorText(), "Bad state: Environment credentials are managed outside Harbright.");
  // The refusal comes before anything is removed, so both the file and the keyring are as before.
  EXPECT_EQ(test::readFile(metadataFile()), before);
  EXPECT_EQ(storage.entries.size(), 1u);
  EXPECT_EQ(await(service.resolveSecret("environment:CONTROL_PLANE_API_KEY")), "env-secret-123");

  test::ScopedEnv blank("CONTROL_PLANE_API_KEY", "   ");
  // A blank variable counts as unset, so only the saved credential remains.
  EXPECT_EQ(await(service.list()).size(), 1u);
  EXPECT_EQ(await(service.resolveSecret("environment:CONTROL_PLANE_API_KEY")), std::nullopt);
}

TEST_F(CredentialServiceTest, DeletingRemovesSecretAndMetadataAndKeepsTheOrder) {
  writeMetadata(nlohmann::json::array({{{"id", "c"}, {"platform", "p"}, {"name", "C"}, {"preview", ""}},
                                       {{"id", "a"}, {"platform", "p"}, {"name", "A"}, {"preview", ""}},
                                       {{"id", "b"}, {"platform", "p"}, {"name", "B"}, {"preview", ""}}}));
  storage.entries = {{kPrefix + "a", "1"}, {kPrefix + "b", "2"}, {kPrefix + "c", "3"}};
  await(service.deleteCredential("a"));
  EXPECT_FALSE(storage.entries.count(kPrefix + "a"));
  std::vector<std::string> ids;
  for (const auto& c : storedMetadata()) ids.push_back(c["id"].get<std::string>());
  // The remaining entries keep their places; c before b shows that deleting does not sort.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b"}));
}

TEST_F(CredentialServiceTest, ResolvingGivesTheTrimmedSecretOrNothing) {
  storage.entries = {{kPrefix + "set", "  value  "}, {kPrefix + "blank", "   "}};
  EXPECT_EQ(await(service.resolveSecret("set")), "value");
  // A blank secret is reported like a missing one, so callers need not test for empty text.
  EXPECT_EQ(await(service.resolveSecret("blank")), std::nullopt);
  EXPECT_EQ(await(service.resolveSecret("missing")), std::nullopt);
  int calls = storage.readCalls;
  EXPECT_EQ(await(service.resolveSecret("  ")), std::nullopt);
  // A blank id is answered without asking the keyring at all.
  EXPECT_EQ(storage.readCalls, calls);

  storage.failReads = true;
  // A failed read reaches the caller as an error and is not passed off as "no secret".
  EXPECT_EQ(await(settle(service.resolveSecret("set"))).errorText(), InMemorySecretStorage::failure);
}

TEST_F(CredentialServiceTest, TheFullReadIsRetriedAfter250AndThen750Milliseconds) {
  storage.entries = {{kPrefix + "orphan", "secret"}};
  storage.failingReadAlls = 2;
  auto listing = service.list();
  // The first read has failed once a timer is pending. The clock may move only then, since an
  // earlier advance would not shorten the wait.
  ASSERT_TRUE(test::runUntil([&] { return clock.pendingTimers() == 1; }));
  EXPECT_EQ(storage.readAllCalls, 1);
  clock.advance(std::chrono::milliseconds(249));
  EXPECT_EQ(storage.readAllCalls, 1);
  clock.advance(std::chrono::milliseconds(1));
  // The second read fails as well and starts the longer wait.
  ASSERT_TRUE(test::runUntil([&] { return clock.pendingTimers() == 1; }));
  EXPECT_EQ(storage.readAllCalls, 2);
  clock.advance(std::chrono::milliseconds(749));
  EXPECT_EQ(storage.readAllCalls, 2);
  clock.advance(std::chrono::milliseconds(1));
  auto list = await(listing);
  // Three reads in all, with 250 and then 750 milliseconds between them; the third succeeds and
  // recovery runs as usual.
  EXPECT_EQ(storage.readAllCalls, 3);
  EXPECT_EQ(names(list), std::vector<std::string>{"Recovered orphan/OpenAI"});
}

TEST_F(CredentialServiceTest, WhenEveryFullReadFailsEachKeyIsReadAloneAndNothingIsRecovered) {
  writeMetadata(nlohmann::json::array({{{"id", "a"}, {"platform", "p"}, {"name", "A"}, {"preview", ""}},
                                       {{"id", "b"}, {"platform", "p"}, {"name", "B"}, {"preview", ""}}}));
  std::string before = test::readFile(metadataFile());
  storage.entries = {{kPrefix + "a", "secret"}, {kPrefix + "orphan", "secret"}};
  // Enough failures for the first read and both retries.
  storage.failingReadAlls = 3;
  auto listing = service.list();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(test::runUntil([&] { return clock.pendingTimers() == 1; }));
    // Covers either wait, the first of 250 as well as the second of 750 milliseconds.
    clock.advance(std::chrono::milliseconds(750));
  }
  auto list = await(listing);
  EXPECT_EQ(storage.readAllCalls, 3);
  // One read for each id in the metadata. The orphan's id is known only to the keyring, so it is
  // not asked for and cannot be recovered.
  EXPECT_EQ(storage.readCalls, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].hasSecret());
  EXPECT_FALSE(list[1].hasSecret());
  EXPECT_EQ(test::readFile(metadataFile()), before);
}

TEST_F(CredentialServiceTest, MetadataIsReadTolerantly) {
  writeMetadata(nlohmann::json::array({1,
                                       "text",
                                       {{"id", 7}, {"platform", true}, {"name", nullptr}},
                                       {{"id", ""}, {"name", "no id"}},
                                       {{"name", "absent id"}}}));
  auto list = await(service.list());
  ASSERT_EQ(list.size(), 1u);
  // Only the entry with a usable id survives. Its number and boolean become text, the null name
  // and the missing preview become empty, and no secret is found for it. Entries that are not
  // objects, or whose id is empty or absent, are dropped.
  EXPECT_EQ(list[0], RuntimeCredential("7", "true", "", "", false, false));

  // A valid file whose top level is an object and not a list counts as having no entries.
  writeMetadata(nlohmann::json::object({{"id", "x"}}));
  EXPECT_TRUE(await(service.list()).empty());
}

// Nesting far beyond the parser's limit counts as unparsable: reading the
// name would otherwise recurse once per level and overflow the stack.
TEST_F(CredentialServiceTest, AnUnparsableFileIsKeptAsideInsteadOfOverwrittenAlsoForDeepNesting) {
  const std::string deep = "[{\"id\": \"x\", \"name\": " + std::string(100000, '[') + std::string(100000, ']') + "}]";
  // The first text breaks off in the middle of an object, the second is well formed but too deep;
  // both must be treated alike.
  for (const std::string& content : {std::string("[{\"id\": \"lost\", "), deep}) {
    SCOPED_TRACE(content.substr(0, 40));
    // The second round starts without the secret saved in the first, which would otherwise be
    // recovered as another entry.
    storage.entries.clear();
    g_mkdir_with_parents(paths.directory().c_str(), 0700);
    test::writeFile(metadataFile(), content);
    EXPECT_TRUE(await(service.list()).empty());
    // Listing only reads: the unreadable file stays in place until something has to be saved.
    EXPECT_EQ(test::readFile(metadataFile()), content);

    (void)await(service.save("OpenAI", "New", "secret"));
    // Saving moved the old file aside and began a new list that holds just the new credential.
    EXPECT_EQ(storedMetadata().size(), 1u);
    std::vector<std::string> aside;
    GDir* listing = g_dir_open(paths.directory().c_str(), 0, nullptr);
    while (const char* name = g_dir_read_name(listing)) {
      // The end of the name varies, so the copy is found by its beginning. GLib owns the name and
      // may reuse it on the next read, so it is copied into a string.
      if (g_str_has_prefix(name, "runtime-credentials.json.unreadable-")) aside.push_back(name);
    }
    g_dir_close(listing);
    ASSERT_EQ(aside.size(), 1u);
    // The copy has to match to the byte, so whatever the file held can still be recovered by hand.
    EXPECT_EQ(test::readFile(paths.file(aside[0])), content);
    ::unlink(paths.file(aside[0]).c_str());
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
