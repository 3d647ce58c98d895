#include "services/usage/installation_identity_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::TempDir;

class InstallationIdentityTest : public ::testing::Test {
 protected:
  // The four machine files, in their order, inside the test's folder.
  std::vector<std::string> machineFiles() const {
    return {dir.file("machine-id"), dir.file("dbus-machine-id"), dir.file("product_uuid"), dir.file("board_serial")};
  }

  InstallationIdentityService::Options options(std::string hostName = "Builder",
                                               std::map<std::string, std::string> environment = {}) const {
    InstallationIdentityService::Options o;
    o.machineFiles = machineFiles();
    o.hostName = [hostName] { return hostName; };
    o.environment = [environment](const std::string& name) -> std::optional<std::string> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }

  std::string dataDir() const { return dir.file("data"); }
  std::string record() const { return dataDir() + "/installation-identity.json"; }
  InstallationIdentityService service() const { return InstallationIdentityService(AppPaths(dataDir()), options()); }

  TempDir dir;
};

TEST_F(InstallationIdentityTest, TheFingerprintComesFromTheMachineFiles) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> contents;  // per machine file; nullopt: absent
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"linked machine ids count once",
       {"0123456789ABCDEF0123456789abcdef\n", "0123456789abcdef0123456789abcdef", std::nullopt, std::nullopt},
       "0123456789abcdef0123456789abcdef"},
      {"None and Unknown are dropped after lower-casing", {"m1", std::nullopt, "None\n", " UNKNOWN "}, "m1"},
      {"sorted by character codes and joined", {"zeta", "Alpha", "\t\n", "beta"}, "alpha|beta|zeta"},
      {"non-ASCII values are lower-cased",
       {std::nullopt, std::nullopt,
        "\xC3\x84"
        "BC",
        std::nullopt},
       "\xC3\xA4"
       "bc"},
      {"nothing usable falls back to the host", {"", " none ", std::nullopt, std::nullopt}, "linux|builder"},
  };
  for (const auto& c : cases) {
    auto files = machineFiles();
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::filesystem::remove(files[i]);
      if (c.contents[i]) test::writeFile(files[i], *c.contents[i]);
    }
    EXPECT_EQ(service()._machineFingerprint(), c.expected) << c.what;
  }
}

TEST_F(InstallationIdentityTest, UnreadableLargeOrNonTextFilesAreSkipped) {
  auto files = machineFiles();
  std::filesystem::create_directories(files[0]);      // cannot be read as a file
  test::writeFile(files[1], std::string(5000, 'a'));  // no machine id is that large
  test::writeFile(files[2],
                  "\xFF\xFE"
                  "uuid");  // not text
  test::writeFile(files[3], "serial-7");
  EXPECT_EQ(service()._machineFingerprint(), "serial-7");
  std::filesystem::remove(files[3]);
  EXPECT_EQ(service()._machineFingerprint(), "linux|builder");
}

TEST_F(InstallationIdentityTest, TheFallbackJoinsTheHostNamesAsTheyAre) {
  struct Case {
    std::string host;
    std::map<std::string, std::string> environment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Builder", {}, "linux|builder"},
      {"Box", {{"COMPUTERNAME", "  "}, {"HOSTNAME", "Box.Local "}}, "linux|box|box.local "},
      {"", {{"COMPUTERNAME", "WIN-PC"}}, "linux|win-pc"},
      {"h", {{"COMPUTERNAME", "c"}, {"HOSTNAME", "h"}}, "linux|h|c|h"},
  };
  for (const auto& c : cases) {
    InstallationIdentityService identity(AppPaths(dataDir()), options(c.host, c.environment));
    EXPECT_EQ(identity._machineFingerprint(), c.expected) << c.host;
  }
}

TEST_F(InstallationIdentityTest, IdsOfGivenFingerprints) {
  struct Case {
    std::string fingerprint, id;
  };
  const std::vector<Case> cases = {
      {"abc", "inst_a1e0a32d05c985ebd7310051477538e7"},
      {"linux|builder", "inst_983d6dad8b472fa22bba2a253496945f"},
      {"0123456789abcdef0123456789abcdef|4c4c4544-0042-3510-8052-b4c04f565931",
       "inst_ccfa6328f57ad8e7025ab4213899eaf3"},
      {"h\xC3\xA9llo", "inst_4cfc55d3457f7cdb4652d578608bba42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallationIdentityService::_installationIdFor(c.fingerprint), c.id) << c.fingerprint;
  }
}

TEST_F(InstallationIdentityTest, TheFirstRequestWritesTheRecordAndLaterOnesReturnTheSameId) {
  test::writeFile(machineFiles()[0], "abc\n");
  auto identity = service();
  EXPECT_EQ(await(identity.getOrCreate()), "inst_a1e0a32d05c985ebd7310051477538e7");
  EXPECT_EQ(
      test::readFile(record()),
      R"({"installationId":"inst_a1e0a32d05c985ebd7310051477538e7","algorithm":"machine-fingerprint-sha256-v1"})");
  // Remembered for the run, whatever the machine says now.
  test::writeFile(machineFiles()[0], "changed");
  EXPECT_EQ(await(identity.getOrCreate()), "inst_a1e0a32d05c985ebd7310051477538e7");
  // A new run computes again: a changed machine id gives a new id and record.
  auto next = service();
  std::string id = await(next.getOrCreate());
  EXPECT_EQ(id, InstallationIdentityService::_installationIdFor("changed"));
  EXPECT_NE(test::readFile(record()).find(id), std::string::npos);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dataDir()), std::filesystem::directory_iterator()), 1);
}

TEST_F(InstallationIdentityTest, TheRecordIsRewrittenOnlyWhenItDoesNotHoldTheComputedId) {
  test::writeFile(machineFiles()[0], "abc");
  const std::string id = "inst_a1e0a32d05c985ebd7310051477538e7";
  const std::string fresh = R"({"installationId":")" + id + R"(","algorithm":"machine-fingerprint-sha256-v1"})";
  struct Case {
    std::string stored;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {R"({ "installationId": "  )" + id + R"( ", "algorithm": "old", "extra": 1 })", false},
      {R"({"installationId":"inst_0123456789abcd"})", true},  // too short: no recorded id
      {R"({"installationId":"inst_ffffffffffffffffffffffffffffffff"})", true},
      {R"({"installationId":42})", true},
      {R"(["installationId"])", true},
      {"not json", true},
      {"", true},
  };
  std::filesystem::create_directories(dataDir());
  for (const auto& c : cases) {
    test::writeFile(record(), c.stored);
    EXPECT_EQ(await(service().getOrCreate()), id);
    EXPECT_EQ(test::readFile(record()), c.rewritten ? fresh : c.stored) << c.stored;
  }
}

TEST_F(InstallationIdentityTest, AFailingDataDirectoryReachesTheCallerAndNothingIsRemembered) {
  test::writeFile(machineFiles()[0], "abc");
  test::writeFile(dir.file("blocker"), "a file where the data directory's parent should be");
  InstallationIdentityService identity(AppPaths(dir.file("blocker/data")), options());
  EXPECT_THROW(await(identity.getOrCreate()), AppError);
  EXPECT_THROW(await(identity.getOrCreate()), AppError);  // tried again, not remembered
  std::filesystem::remove(dir.file("blocker"));
  EXPECT_EQ(await(identity.getOrCreate()), "inst_a1e0a32d05c985ebd7310051477538e7");
  EXPECT_TRUE(std::filesystem::exists(dir.file("blocker/data/installation-identity.json")));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
