/*
 * Checks what a ManagerSnapshot derives from the projects and observed profiles it is built with:
 * names, counts and token figures. Project inputs are parsed from JSON holding just a tunnel
 * profile name, while observed profiles are built from the name, state and two AI flags that the
 * counts are checked against. Each test builds its own snapshot, so nothing carries over between
 * them.
 */
#include <gtest/gtest.h>

#include "models/manager_snapshot.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

ProjectProfile projectNaming(const std::string& tunnelProfile) {
  return ProjectProfile::fromJson(Json{{"TunnelProfile", tunnelProfile}});
}

TunnelProfile profile(const std::string& name, TunnelProfileState state, bool connected, bool active) {
  TunnelProfile::Fields f;
  f.name = name;
  f.state = state;
  f.isAiConnected = connected;
  f.isAiActive = active;
  return TunnelProfile(f);
}

TEST(ManagerSnapshotTest, ConfiguredNamesAreTrimmedDistinctAndInCodeOrderWhenNothingWasObserved) {
  // Six projects leave four names: " a" trims to a duplicate of "a", the empty name is dropped,
  // and "A" stays apart because case counts. Sorting by UTF-8 bytes would swap the last two, since
  // 0xEF is below 0xF0, whereas the UTF-16 unit 0xD83D is below 0xFF41.
  ManagerSnapshot snapshot({.projects = {projectNaming("a"), projectNaming(" a"), projectNaming("A"), projectNaming(""),
                                         projectNaming("\xEF\xBD\x81"), projectNaming("\xF0\x9F\x98\x80")}});
  // U+1F600 (a surrogate pair) sorts before U+FF41 by UTF-16 unit.
  EXPECT_EQ(snapshot.configuredTunnelProfiles(),
            (std::vector<std::string>{"A", "a", "\xF0\x9F\x98\x80", "\xEF\xBD\x81"}));
  // With no observed profiles, the count falls back to the configured names.
  EXPECT_EQ(snapshot.profileCount(), 4);
}

TEST(ManagerSnapshotTest, CountsComeFromTheObservedProfiles) {
  ManagerSnapshot snapshot({
      .projects = {projectNaming("x"), projectNaming("y"), projectNaming("z")},
      .tunnelProfiles = {profile("a", TunnelProfileState::ready, true, true),
                         profile("b", TunnelProfileState::ready, true, false),
                         profile("c", TunnelProfileState::stopped, false, false),
                         profile("d", TunnelProfileState::attention, false, true)},
  });
  // Observed profiles replace the three configured names in the count, so it is 4, not 3 or 7.
  EXPECT_EQ(snapshot.profileCount(), 4);
  EXPECT_EQ(snapshot.readyCount(), 2);
  // These are a and d; d counts although it is neither ready nor connected.
  EXPECT_EQ(snapshot.aiActiveCount(), 2);
  EXPECT_EQ(snapshot.connectedCount(), 1) << "an AI-active profile is not counted as connected";
}

TEST(ManagerSnapshotTest, EstimatedTokensAreLookedUpByProfileKey) {
  ManagerSnapshot snapshot({.totalEstimatedTokens = 12, .estimatedTokensByProfile = {{"serena-local", 12}}});
  // The lookup trims and lower-cases its argument to reach the stored key; an unknown profile
  // reads as 0.
  EXPECT_EQ(snapshot.estimatedTokensForProfile("  Serena-Local "), 12);
  EXPECT_EQ(snapshot.estimatedTokensForProfile("other"), 0);
}

TEST(ManagerSnapshotTest, WithTokensKeepsEveryOtherField) {
  ManagerSnapshot snapshot({.projects = {projectNaming("x")},
                            .tunnelProfiles = {profile("a", TunnelProfileState::ready, true, false)},
                            .dataDirectory = "/data",
                            .tunnelClientPath = "/usr/bin/tunnel-client",
                            .discoveryError = "late",
                            .totalEstimatedTokens = 5,
                            .estimatedTokensByProfile = {{"a", 5}}});
  // The new map replaces the old one instead of merging, so the entry for "a" is gone from the
  // copy.
  ManagerSnapshot copy = snapshot.withTokens(9, {{"b", 9}});
  EXPECT_EQ(copy.projects(), snapshot.projects());
  EXPECT_EQ(copy.tunnelProfiles(), snapshot.tunnelProfiles());
  EXPECT_EQ(copy.dataDirectory(), "/data");
  EXPECT_EQ(copy.tunnelClientPath(), "/usr/bin/tunnel-client");
  EXPECT_EQ(copy.discoveryError(), "late");
  EXPECT_EQ(copy.totalEstimatedTokens(), 9);
  EXPECT_EQ(copy.estimatedTokensByProfile(), (std::map<std::string, std::int64_t>{{"b", 9}}));
  EXPECT_EQ(snapshot.totalEstimatedTokens(), 5);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
