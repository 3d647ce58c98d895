/*
 * Pins down how AppController refreshes its view of projects and tunnel profiles: which callers
 * share a refresh, when timers start one, what it writes, publishes and announces, and what
 * survives a failure. RefreshTest owns a virtual clock and scripted services; a test queues held,
 * failing or fixed answers, builds the controller on them, triggers refreshes, then reads the
 * snapshot and the call log. Answers must be queued before the call that uses them, and a real
 * store must exist before build(). Timed refreshes also need initialize(). PresenceTest reuses the
 * fixture for notices, while the plain TESTs feed tables to free functions that need no
 * controller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "core/text/text.h"
#include "fakes/controller/scripted_services.h"
#include "services/store/project_store.h"
#include "support/loop.h"
#include "support/project_fixtures.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using test::ScriptedControllerServices;

// Fields is filled by position, so a field added or moved there has to be matched here. The id
// doubles as the display name and gives the path: "p1" lives in "/work/p1", which the linking and
// log assertions below count on.
ProjectProfile project(const std::string& id, const std::string& profile, const std::string& mcpUrl = "") {
  return ProjectProfile(ProjectProfile::Fields{id, id, "/work/" + id, false, "serena", "", mcpUrl, "tunnel-client",
                                               profile, "run --profile {profile}", "/work/" + id, false, false, 2,
                                               "OpenAI", "ChatGPT", ""});
}

// Works on a copy of the fields and builds a new profile from them, so everything but the
// credential id stays as project() set it. The id is stored as given, padding included, which the
// resolver test needs.
ProjectProfile withCredential(ProjectProfile p, const std::string& credentialId) {
  ProjectProfile::Fields f = p.fields();
  f.runtimeCredentialId = credentialId;
  return ProjectProfile(f);
}

// Returns the raw fields so that a test can set more of them before building the profile. Without
// a path the file follows from the name: "alpha" gives "/profiles/alpha.yaml", so two profiles of
// one name share a file unless a path is passed.
TunnelProfile::Fields tunnelFields(const std::string& name, const std::string& mcpUrl = "",
                                   const std::string& projectPath = "", const std::string& path = "") {
  TunnelProfile::Fields f;
  f.name = name;
  f.path = path.empty() ? "/profiles/" + name + ".yaml" : path;
  f.mcpServerUrl = mcpUrl;
  f.projectPath = projectPath;
  return f;
}

TunnelProfile tunnel(const std::string& name, const std::string& mcpUrl = "", const std::string& projectPath = "") {
  return TunnelProfile(tunnelFields(name, mcpUrl, projectPath));
}

// A profile in a given presence, filed under its own profile file.
TunnelProfile inPresence(const std::string& name, TunnelPresenceState presence, const std::string& path = "") {
  // Presence is derived from a profile's state and message, not set directly. Reconnecting is
  // therefore made from a starting profile with the message "Auto-restart scheduled", and
  // attention gets a failed health check as its message.
  std::string file = path.empty() ? "/profiles/" + name + ".yaml" : path;
  TunnelProfile profile = presence == TunnelPresenceState::reconnecting
                              ? test::observedProfile(name, TunnelPresenceState::starting, "Auto-restart scheduled",
                                                      file)
                              : test::observedProfile(
                                    name, presence,
                                    presence == TunnelPresenceState::attention ? "Health check failed" : "", file);
  // Checks the helper itself: if the derivation changed, the presence tests would otherwise go on
  // with profiles in a state they did not ask for.
  EXPECT_EQ(profile.presenceState(), presence);
  return profile;
}

// Reports a client path as well, because synthesised projects take their executable from it; a
// test for the missing path resets the field afterwards.
TunnelObserverResult observedProfiles(std::vector<TunnelProfile> profiles) {
  TunnelObserverResult result;
  result.profiles = std::move(profiles);
  result.executable = "/usr/bin/tunnel-client";
  return result;
}

// Returns the names raw, neither trimmed nor lower-cased, so that a comparison also shows whether
// a padded name was left alone.
std::vector<std::string> profileNames(const std::vector<ProjectProfile>& projects) {
  std::vector<std::string> names;
  for (const auto& p : projects) names.push_back(p.tunnelProfile());
  return names;
}

std::vector<std::string> idsOf(const std::vector<ProjectProfile>& projects) {
  std::vector<std::string> ids;
  for (const auto& p : projects) ids.push_back(p.id());
  return ids;
}

// Fixture for refreshes against scripted services. Nothing runs until a test calls build() or
// start(), which leaves room to queue answers first. Members are destroyed in reverse order, so
// the subscription goes before the controller, and the controller before the store, services and
// clock it was built on.
class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : services(clock) {}

  AppController& build() {
    ControllerServices bundle = services.bundle();
    // The real store replaces the scripted one only if it exists by now, so useRealStore() has to
    // come before build(). With it in place, the scripted store's answers and its "store.load"
    // entries play no part.
    if (realStore) bundle.store = controllerProjectStore(*realStore);
    controller = std::make_unique<AppController>(std::move(bundle));
    listening = controller->addListener([this] { ++notifications; });
    return *controller;
  }
  // Unlike build(), also runs initialize(), after which refreshes come from timers whenever the
  // virtual clock is advanced. Tests that count calls exactly and start their own refreshes mostly
  // use build() alone.
  AppController& start() {
    build();
    test::await(controller->initialize());
    return *controller;
  }
  // Projects from a real store in a scratch folder.
  void useRealStore() {
    realStore.emplace(paths);
    test::await(paths.ensureCreated());
  }
  // Waits for the refresh to end and rethrows its failure, which is what lets tests wrap this call
  // in EXPECT_THROW.
  void refresh() { test::await(controller->refreshRuntime(Notify::no)); }
  void refreshSeeing(std::vector<TunnelProfile> profiles) {
    // Queues the answer for one discovery only. It has to be in place before refresh() starts;
    // later refreshes go back to the fallback.
    services.profiles->discoveries.answer(observedProfiles(std::move(profiles)));
    refresh();
  }
  // The virtual times of the discoveries so far.
  std::vector<int> discoveryTimes() const {
    std::vector<int> out;
    // Each matching entry starts with the virtual time in milliseconds; std::stoi reads that
    // leading number and ignores what may follow it.
    for (const auto& entry : services.log.matching("profiles.discover")) out.push_back(std::stoi(entry));
    return out;
  }
  std::size_t count(const std::string& call) const { return services.log.count(call); }
  std::vector<std::string> publishedIds() const {
    // An empty result stands both for no snapshot and for a snapshot without projects; tests that
    // must tell them apart look at snapshot() itself.
    return controller->snapshot() ? idsOf(controller->snapshot()->projects()) : std::vector<std::string>{};
  }

  // Declaration order matters here: services is constructed from clock, and paths from dir, so
  // each has to follow what it uses.
  VirtualClock clock;
  ScriptedControllerServices services;
  test::TempDir dir;
  AppPaths paths{dir.file("config/HarbrightDesktop")};
  std::optional<ProjectStore> realStore;
  std::unique_ptr<AppController> controller;
  Subscription listening;
  int notifications = 0;
};

// Joined callers share the running refresh; fresh callers get one more that
// begins after the running one, shared by all of them, and one that arrives
// while that one runs gets yet another.
TEST_F(RefreshTest, FreshCallersShareOneMoreRefresh) {
  // Holds are handed out in the order they were queued, one per load, so each of the three
  // refreshes can be ended separately and told apart by the project it loads.
  auto firstLoad = services.store->loads.hold();
  auto secondLoad = services.store->loads.hold();
  auto thirdLoad = services.store->loads.hold();
  build();
  auto plain = controller->refreshRuntime(Notify::no);
  auto fresh1 = controller->refreshRuntimeFresh(Notify::no);
  auto fresh2 = controller->refreshRuntimeFresh(Notify::no);
  // A plain caller joins the refresh that is running, even though two fresh callers already wait
  // for the next one. Four calls have thus caused a single load.
  auto joined = controller->refreshRuntime(Notify::no);
  EXPECT_EQ(services.log.count("store.load"), 1u);

  // The running refresh fails for its own callers only.
  firstLoad.fail(std::make_exception_ptr(AppError("Could not read projects.json.")));
  EXPECT_THROW(test::await(plain), AppError);
  EXPECT_THROW(test::await(joined), AppError);
  // The follow-up starts although the refresh before it failed; the fresh callers do not inherit
  // that error.
  ASSERT_TRUE(test::runUntil([&] { return services.log.count("store.load") == 2; }));
  EXPECT_FALSE(fresh1.done());

  // Arriving while the follow-up runs: a plain caller joins it, a fresh one
  // waits for a third.
  auto lateFresh = controller->refreshRuntimeFresh(Notify::no);
  auto lateJoined = controller->refreshRuntime(Notify::no);
  // Ends the second refresh, which serves both early fresh callers and the late plain one. The
  // published "p2" shows that they got the second load and not the first.
  secondLoad.complete({project("p2", "beta")});
  test::await(fresh1);
  test::await(fresh2);
  test::await(lateJoined);
  EXPECT_EQ(publishedIds(), (std::vector<std::string>{"p2"}));
  ASSERT_TRUE(test::runUntil([&] { return services.log.count("store.load") == 3; }));
  // Still open, because the second refresh had begun before this caller arrived and might have
  // read older state.
  EXPECT_FALSE(lateFresh.done());
  thirdLoad.complete({project("p3", "gamma")});
  test::await(lateFresh);
  EXPECT_EQ(publishedIds(), (std::vector<std::string>{"p3"}));
  // Six callers, three loads: one for the plain pair, one for the first two fresh callers and the
  // late plain one, one for the late fresh caller.
  EXPECT_EQ(services.log.count("store.load"), 3u);
}

// With nothing in flight there is nothing to wait out, so a fresh call starts at once and counts
// as the running refresh: the plain call after it joins, and one load serves both.
TEST_F(RefreshTest, AFreshCallerWithNothingRunningStartsARefreshOthersJoin) {
  auto load = services.store->loads.hold();
  build();
  auto fresh = controller->refreshRuntimeFresh(Notify::no);
  auto joined = controller->refreshRuntime(Notify::no);
  load.complete({project("p1", "alpha")});
  test::await(fresh);
  test::await(joined);
  EXPECT_EQ(services.log.count("store.load"), 1u);
  EXPECT_EQ(publishedIds(), (std::vector<std::string>{"p1"}));
}

// The follow-up is still waiting when shutdown begins. Ending the held load lets shutdown finish,
// and the waiting caller gets CancelledError instead of hanging; the single load proves that its
// refresh never began.
TEST_F(RefreshTest, AFreshFollowUpDoesNotRunAfterShutdown) {
  auto load = services.store->loads.hold();
  build();
  test::await(controller->initialize());
  auto running = controller->refreshRuntime(Notify::no);
  auto fresh = controller->refreshRuntimeFresh(Notify::no);
  auto stopping = controller->shutdown();
  load.complete({});
  test::await(stopping);
  EXPECT_THROW(test::await(fresh), CancelledError);
  EXPECT_EQ(services.log.count("store.load"), 1u);
}

TEST(RefreshFunctionsTest, NormalisedMcpUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" HTTP://Host:9121/MCP// ", "http://host:9121/mcp"},
      {"http://h/mcp", "http://h/mcp"},
      {"///", ""},
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [url, normalised] : cases) EXPECT_EQ(_normalizeManagedMcpUrl(url), normalised) << url;
}

// A project gets a new profile name only if all of these hold: no observed profile has its present
// name, ignoring case and padding; it has a URL; no other project and exactly one profile share
// that URL; and that profile's name is not blank. The new name is trimmed, " Alpha " giving
// "Alpha", while a name that is kept stays as it was, so " ALPHA " keeps its blanks.
TEST(RefreshFunctionsTest, ReconciliationRules) {
  struct Case {
    const char* what;
    std::vector<ProjectProfile> projects;
    std::vector<TunnelProfile> profiles;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"no projects", {}, {tunnel("a", "http://h/a")}, {}},
      {"URL differing in case and trailing slash",
       {project("p1", "old", "http://localhost:9121/mcp")},
       {tunnel(" Alpha ", "HTTP://LOCALHOST:9121/MCP/"), tunnel("beta", "http://localhost:9122/mcp")},
       {"Alpha"}},
      {"empty profile name on the project",
       {project("p1", "", "http://h/a")},
       {tunnel("alpha", "http://h/a")},
       {"alpha"}},
      {"its profile is observed (by key)",
       {project("p1", " ALPHA ", "http://h/b")},
       {tunnel("alpha", "http://h/a"), tunnel("beta", "http://h/b")},
       {" ALPHA "}},
      {"two projects on one URL",
       {project("p1", "x", "http://h/a"), project("p2", "y", "http://h/a/")},
       {tunnel("alpha", "http://h/a")},
       {"x", "y"}},
      {"two profiles on the URL",
       {project("p1", "x", "http://h/a")},
       {tunnel("alpha", "http://h/a"), tunnel("beta", "http://h/a//")},
       {"x"}},
      {"no URL on the project", {project("p1", "x", "")}, {tunnel("alpha", "")}, {"x"}},
      {"blank profile name", {project("p1", "x", "http://h/a")}, {tunnel("  ", "http://h/a")}, {"x"}},
      {"no profile with the URL", {project("p1", "x", "http://h/a")}, {tunnel("alpha", "http://h/b")}, {"x"}},
      {"only the one without a match changes",
       {project("p1", "beta", "http://h/a"), project("p2", "gone", "http://h/c")},
       {tunnel("beta", "http://h/b"), tunnel("gamma", "http://h/c")},
       {"beta", "gamma"}},
  };
  for (const auto& c : cases) {
    std::vector<ProjectProfile> out = reconcileManagedProjectProfileNames(c.projects, c.profiles);
    EXPECT_EQ(profileNames(out), c.names) << c.what;
    // Stops the test before the loop below indexes both lists in step; reconciling must neither
    // add, drop nor reorder projects.
    ASSERT_EQ(out.size(), c.projects.size()) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Nothing but the profile name changes.
      ProjectProfile::Fields expected = c.projects[i].fields();
      // The name was compared above, so it is copied over here to leave only the other fields for
      // the comparison.
      expected.tunnelProfile = out[i].tunnelProfile();
      EXPECT_EQ(out[i].fields(), expected) << c.what;
    }
  }
}

TEST(RefreshFunctionsTest, LinksByNameFirstThenByAUniqueUrl) {
  const std::vector<ProjectProfile> projects = {
      project("p1", "Alpha", "http://h/shared"), project("p2", " alpha ", "http://h/b"),
      project("p3", "gamma", "http://h/shared"), project("p4", "delta", "http://h/Unique/")};
  struct Case {
    TunnelProfile profile;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {tunnel(" ALPHA", "http://h/unique"), "p1"},  // the first by name, whatever the URL
      {tunnel("other", "HTTP://H/UNIQUE"), "p4"},
      {tunnel("", "http://h/unique/"), "p4"},
      {tunnel("other", "http://h/shared"), std::nullopt},  // two projects on it
      {tunnel("other", ""), std::nullopt},
      {tunnel("other", "http://h/none"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto linked = linkedManagedProjectForTunnelProfile(c.profile, projects);
    EXPECT_EQ(linked ? std::optional<std::string>(linked->id()) : std::nullopt, c.id)
        << c.profile.name() << " " << c.profile.mcpServerUrl();
  }

  // Linking gives a profile without a project path its project's.
  std::vector<ProjectProfile> withPaths = {project("p1", "alpha", "http://h/a"), project("p2", "beta", "http://h/b")};
  ProjectProfile::Fields blank = withPaths[1].fields();
  // A path of blanks only has to count as no path, just like an empty one.
  blank.projectPath = "  ";
  withPaths[1] = ProjectProfile(blank);
  ProjectProfile::Fields padded = withPaths[0].fields();
  // The padding is to be gone after linking, as the expected "/work/p1" shows.
  padded.projectPath = " /work/p1 ";
  withPaths[0] = ProjectProfile(padded);
  std::vector<TunnelProfile> linked = linkTunnelProfilesToManagedProjects(
      {tunnel("alpha"), tunnel("alpha", "http://own"), tunnel("alpha", "", "/mine"), tunnel("beta"), tunnel("zeta")},
      withPaths);
  // Guards the fixed indexes below; profiles that link to nothing stay in the list at their place.
  ASSERT_EQ(linked.size(), 5u);
  EXPECT_EQ(linked[0].projectPath(), "/work/p1");
  EXPECT_EQ(linked[0].mcpServerUrl(), "http://h/a");
  // The path and the URL are filled separately: a profile with its own URL still receives the
  // project's path.
  EXPECT_EQ(linked[1].projectPath(), "/work/p1");
  EXPECT_EQ(linked[1].mcpServerUrl(), "http://own");
  // A profile with its own path is left wholly untouched, so its empty URL is not filled from the
  // project either.
  EXPECT_EQ(linked[2], tunnel("alpha", "", "/mine"));
  EXPECT_EQ(linked[3], tunnel("beta"));  // its project has no path
  EXPECT_EQ(linked[4], tunnel("zeta"));
}

// Stored projects come first, then one synthesised project per profile name that no project
// claims. Of p1 and p2, whose names differ only in case and padding, just the first is shown,
// while p3 and p4 without a name both stay. The blank profile adds nothing, and "BETA" adds
// nothing after "Beta" since both give the id "discovered-profile:beta".
TEST_F(RefreshTest, EffectiveProjectsAddOneForEachUnclaimedProfile) {
  build();
  services.store->loads.answer(
      {project("p1", "Alpha"), project("p2", " alpha "), project("p3", ""), project("p4", "")});
  TunnelProfile::Fields beta = tunnelFields("Beta", "http://h/beta", " /home/u/beta/ ");
  beta.aiClientName = " Claude ";
  // Has a Windows path ending in two backslashes. The display name is the last non-empty part, so
  // "Code" is expected and not an empty string.
  TunnelProfile::Fields windows = tunnelFields("Win", "", "C:\\Users\\u\\Code\\\\");
  refreshSeeing(
      {tunnel("alpha"), TunnelProfile(beta), tunnel("Gamma"), tunnel("  "), tunnel("BETA"), TunnelProfile(windows)});
  const auto& shown = controller->effectiveProjects();
  EXPECT_EQ(idsOf(shown), (std::vector<std::string>{"p1", "p3", "p4", "discovered-profile:beta",
                                                    "discovered-profile:gamma", "discovered-profile:win"}));
  // The additions exist only in the effective list; the snapshot keeps the four stored projects,
  // p2 included.
  EXPECT_EQ(controller->snapshot()->projects().size(), 4u);
  // The id uses the lower-cased name, but the profile name keeps its case. The display name "beta"
  // comes from the last folder of the trimmed path, whose trailing slash stays in the path itself.
  // The profile's URL is not carried over, and " Claude " is trimmed.
  EXPECT_EQ(shown[3].fields(),
            (ProjectProfile::Fields{"discovered-profile:beta", "beta", "/home/u/beta/", false, "serena", "", "",
                                    "/usr/bin/tunnel-client", "Beta", "run --profile {profile}", "/home/u/beta/", false,
                                    false, 2, "OpenAI", "Claude", ""}));
  // Without a path the profile's own name is shown, and without a client name the AI client falls
  // back to "ChatGPT".
  EXPECT_EQ(shown[4].name(), "Gamma");
  EXPECT_EQ(shown[4].aiClient(), "ChatGPT");
  EXPECT_EQ(shown[5].name(), "Code");

  // Without a tunnel client path the synthesised one names the program.
  TunnelObserverResult none = observedProfiles({tunnel("solo")});
  none.executable.reset();
  services.profiles->discoveries.answer(none);
  refresh();
  EXPECT_EQ(controller->effectiveProjects().back().tunnelExecutable(), "tunnel-client");
}

TEST_F(RefreshTest, CredentialIdAndProjectPathComeFromTheLinkedProject) {
  build();
  // The three projects cover a padded credential, a blank one, and one reachable only by URL
  // because its project names no profile.
  services.store->loads.setFallback({withCredential(project("p1", "alpha"), " cred-1 "),
                                     withCredential(project("p2", "beta"), "  "),
                                     withCredential(project("p3", "", "http://h/c"), "cred-3")});
  // Nothing linked without a snapshot.
  EXPECT_EQ(controller->profileProjectPath(tunnel("alpha")), "");
  EXPECT_FALSE(controller->linkedManagedProject(tunnel("alpha")));
  services.profiles->discoveries.setFallback(observedProfiles({tunnel("alpha")}));
  refresh();
  // The refresh hands this resolver to the profile service, which can then look up a profile's
  // credential later on; the scripted service keeps it so that the test can call it.
  auto resolver = services.profiles->syncResolver;
  ASSERT_TRUE(resolver);
  // The credential comes back with its padding, yet one of blanks only counts as none. The third
  // lookup finds p3 by URL despite the extra slash.
  EXPECT_EQ(resolver(tunnel("ALPHA")), " cred-1 ");
  EXPECT_EQ(resolver(tunnel("beta")), std::nullopt);
  EXPECT_EQ(resolver(tunnel("x", "http://h/c/")), "cred-3");
  EXPECT_EQ(resolver(tunnel("x")), std::nullopt);
  EXPECT_EQ(controller->profileProjectPath(tunnel("alpha")), "/work/p1");
  // A profile's own path goes before that of the linked project.
  EXPECT_EQ(controller->profileProjectPath(tunnel("alpha", "", "/own")), "/own");
  EXPECT_EQ(controller->linkedManagedProject(tunnel("beta"))->id(), "p2");

  // The detailed tail gets the linked profile.
  services.profiles->primes.answer(true);
  services.profiles->deltas.answer("line\n");
  EXPECT_TRUE(test::await(controller->primeProfileDetailedTail(tunnel("alpha"))));
  EXPECT_EQ(test::await(controller->pollProfileDetailedTail(tunnel("alpha"))), "line\n");
  // The test passed a profile without a path, so "/work/p1" in the log shows that the controller
  // linked it before calling the service.
  EXPECT_EQ(count("profiles.primeSerenaLiveTail alpha@/work/p1"), 1u);
  EXPECT_EQ(count("profiles.readSerenaLiveDelta alpha@/work/p1"), 1u);
}

// The period table, counted through discoveries on the virtual clock.
TEST_F(RefreshTest, TheScheduleFollowsTheWindowAndPage) {
  start();
  EXPECT_EQ(controller->refreshPeriodMs(), 30000u);
  clock.advance(std::chrono::milliseconds(60000));
  // Chain B's first refresh, then every 30 s.
  EXPECT_EQ(discoveryTimes(), (std::vector<int>{650, 30000, 60000}));

  // Becoming live: 3 s from now, and a refresh 250 ms later.
  clock.advance(1000ms);
  // Now at 61000 ms. The change gives an extra refresh at 61250 and restarts the period, so the
  // next ones fall at 64000 and 67000, counted from the change and not from the extra refresh.
  controller->setUiMode(true, false, true);
  EXPECT_EQ(controller->refreshPeriodMs(), 3000u);
  clock.advance(6000ms);
  EXPECT_EQ(discoveryTimes(), (std::vector<int>{650, 30000, 60000, 61250, 64000, 67000}));

  // Another live page, and the same values again: no extra refresh, and the
  // period runs on (only a change restarts it).
  clock.advance(500ms);
  // At 67500 ms this moves from one live page to another, which restarts the 3 s period and makes
  // the next refresh due at 70500 instead of 70000.
  controller->setUiMode(true, true, false);
  clock.advance(1000ms);
  // At 68500 ms the same values come again. Had they restarted the period, the refresh would be
  // due at 71500, after the clock stops at 71000, and the checks below would fail.
  controller->setUiMode(true, true, false);
  clock.advance(2500ms);
  EXPECT_EQ(discoveryTimes().back(), 70500);
  EXPECT_EQ(discoveryTimes().size(), 7u);

  // Hidden: 60 s, nothing at once; still hidden on another page: 60 s anew.
  clock.advance(100ms);
  // Hidden at 71100 ms, so the next refresh is due at 131100. The clock first stops 1 s short of
  // that to show that nothing comes earlier.
  controller->setUiMode(false, true, false);
  EXPECT_EQ(controller->refreshPeriodMs(), 60000u);
  clock.advance(59000ms);
  EXPECT_EQ(discoveryTimes().size(), 7u);
  clock.advance(1000ms);
  EXPECT_EQ(discoveryTimes().back(), 131100);

  // Shown again on a live page: a refresh 250 ms later; left before those
  // 250 ms pass: none.
  controller->setUiMode(true, true, false);
  clock.advance(250ms);
  EXPECT_EQ(discoveryTimes().back(), 131350);
  controller->setUiMode(true, false, false);
  // Becoming live at 131350 ms plans a refresh for 131600. Leaving the page at 131450 cancels it,
  // and the clock then runs to 131650, past the planned time, to prove that.
  controller->setUiMode(true, false, true);
  clock.advance(100ms);
  controller->setUiMode(true, false, false);
  clock.advance(200ms);
  EXPECT_EQ(discoveryTimes().back(), 131350);
  EXPECT_EQ(controller->refreshPeriodMs(), 30000u);
}

// The mode set before initialize() is remembered without starting anything. After initialize() at
// 10000 ms the first refresh comes 650 ms later and the next at 13000, which is the 3 s period of
// a live page. After shutdown() a mode change starts no timer again.
TEST_F(RefreshTest, NoScheduleBeforeStartOrAfterShutdown) {
  build();
  controller->setUiMode(true, false, true);
  clock.advance(10000ms);
  EXPECT_TRUE(discoveryTimes().empty());
  test::await(controller->initialize());
  clock.advance(3000ms);
  EXPECT_EQ(discoveryTimes(), (std::vector<int>{10650, 13000}));
  test::await(controller->shutdown());
  controller->setUiMode(true, true, false);
  clock.advance(120000ms);
  EXPECT_EQ(discoveryTimes().size(), 2u);
}

// Holding the one discovery keeps the first refresh open while the second caller joins it. Both
// get the same error, and as no refresh has succeeded, no snapshot appears.
TEST_F(RefreshTest, JoinedCallersShareOneDiscoveryAndItsFailure) {
  auto discovery = services.profiles->discoveries.hold();
  build();
  auto first = controller->refreshRuntime(Notify::no);
  auto second = controller->refreshRuntime(Notify::no);
  discovery.fail(std::make_exception_ptr(StateError("Discovery broke.")));
  EXPECT_THROW(test::await(first), StateError);
  EXPECT_THROW(test::await(second), StateError);
  EXPECT_EQ(count("profiles.discover"), 1u);
  EXPECT_FALSE(controller->snapshot());
}

TEST_F(RefreshTest, AFailingTimerRefreshIsLoggedOncePerText) {
  start();
  // Gets the first refresh at 650 ms out of the way, so that the queued failures meet only the
  // periodic ones.
  clock.advance(700ms);
  services.profiles->discoveries.setFallback(TunnelObserverResult{});
  std::vector<std::string> warnings;
  // The handler writes to the local vector through a raw pointer, so it has to be removed before
  // that vector goes out of scope.
  auto handler = g_log_set_handler(
      "Harbright", G_LOG_LEVEL_WARNING,
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back(message);
      },
      &warnings);
  // Running on from 700 to 120700 ms gives four refreshes, at 30000, 60000, 90000 and 120000. The
  // first three fail with the same text and log one warning; the fourth has another text and logs
  // its own.
  for (int i = 0; i < 3; ++i) services.store->loads.failWith(AppError("Could not read projects.json."));
  services.store->loads.failWith(AppError("Something else."));
  clock.advance(120000ms);
  g_log_remove_handler("Harbright", handler);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"The manager state could not be refreshed: Could not read projects.json.",
                                      "The manager state could not be refreshed: Something else."}));
}

// A reconciliation held in its discovery while another caller changes the
// store loses nothing: the rename goes onto the list as stored then.
TEST_F(RefreshTest, ReconciliationAppliesRenamesToTheFreshList) {
  useRealStore();
  test::await(realStore->save({project("p1", "old", "http://h/a"), project("p2", "stale", "http://h/b")}));
  build();
  auto discovery = services.profiles->discoveries.hold();
  // This refresh works from the list as it was before the update below: p1 named "old" and p2
  // named "stale", both due for a rename by URL.
  auto refreshing = controller->refreshRuntime(Notify::no);
  // Meanwhile: p2 is renamed by the user, p3 is added.
  test::await(realStore->update([](std::vector<ProjectProfile> projects) {
    projects[1] = projects[1].copyWith({.tunnelProfile = std::string("chosen")});
    projects.push_back(project("p3", "gamma"));
    return projects;
  }));
  // By the old list p2 would become "beta", but the store now says "chosen", so that rename is
  // dropped. Only p1 changes, to "alpha", and the added p3 survives. The published list has to
  // agree with the stored one.
  discovery.complete(observedProfiles({tunnel("alpha", "http://h/a"), tunnel("beta", "http://h/b")}));
  test::await(refreshing);
  std::vector<ProjectProfile> stored = test::await(realStore->load());
  EXPECT_EQ(idsOf(stored), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(profileNames(stored), (std::vector<std::string>{"alpha", "chosen", "gamma"}));
  EXPECT_EQ(profileNames(controller->snapshot()->projects()), (std::vector<std::string>{"alpha", "chosen", "gamma"}));

  // Nothing to rename: no write.
  const std::string before = test::readFile(paths.projectsFile());
  struct stat first {};
  ::stat(paths.projectsFile().c_str(), &first);
  // The profile "chosen" is observed this time, so p2 has a match by name and its URL no longer
  // leads to "beta".
  services.profiles->discoveries.answer(
      observedProfiles({tunnel("alpha", "http://h/a"), tunnel("beta", "http://h/b"), tunnel("chosen")}));
  refresh();
  struct stat second {};
  ::stat(paths.projectsFile().c_str(), &second);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(test::readFile(paths.projectsFile()), before);
}

TEST_F(RefreshTest, InvalidProjectsFileKeepsTheLastSnapshotUntilItIsGood) {
  useRealStore();
  test::await(realStore->save({project("p1", "alpha")}));
  start();
  services.profiles->discoveries.setFallback(observedProfiles({tunnel("alpha")}));
  refresh();
  ASSERT_TRUE(controller->snapshot());
  // Taken as a copy, since the controller's own snapshot may be replaced by the refreshes that
  // follow.
  const ManagerSnapshot before = *controller->snapshot();
  // These counts are the baseline: a refresh that fails while loading must stop before it reaches
  // the auto-restart profiles or the availability of process actions.
  const std::size_t syncs = count("profiles.synchronizeAutoRestartProfiles");
  const std::size_t trays = count("lifecycle.updateProcessActionAvailability");

  test::writeFile(paths.projectsFile(), "[{\"Id\": ");
  // Fails twice in a row to show that one failure does not change how the next one is handled.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(refresh(), AppError);
  EXPECT_EQ(controller->snapshot()->projects(), before.projects());
  EXPECT_EQ(count("profiles.synchronizeAutoRestartProfiles"), syncs);
  EXPECT_EQ(count("lifecycle.updateProcessActionAvailability"), trays);
  // The broken file is left as it is, so a user's half-edited text is not lost to a refresh.
  EXPECT_EQ(test::readFile(paths.projectsFile()), "[{\"Id\": ");

  test::await(realStore->save({project("p1", "alpha"), project("p2", "beta")}));
  refresh();
  EXPECT_EQ(publishedIds(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(count("profiles.synchronizeAutoRestartProfiles"), syncs + 1);
}

TEST_F(RefreshTest, AuxiliaryWriteFailuresDoNotTakeTheRefreshDown) {
  build();
  // The fallback goes on returning the name "old" whatever gets saved, so every refresh in this
  // test has a rename to store.
  services.store->loads.setFallback({project("p1", "old", "http://h/a")});
  services.profiles->discoveries.setFallback(observedProfiles({tunnel("alpha", "http://h/a")}));
  services.profiles->estimates.setFallback({{"alpha", 40}});
  services.tokenUsage->records.answer(test::scriptedTokens({{"alpha", 40}}));
  // Applies to the next update only, which is why the second refresh below is able to save.
  services.store->updateError = std::make_exception_ptr(AppError("Disk full."));
  refresh();
  // The reconciled list is published; the statistics were recorded.
  EXPECT_EQ(profileNames(controller->snapshot()->projects()), (std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(services.store->saved.empty());
  EXPECT_EQ(controller->tokenUsageSnapshot().totalEstimatedTokens(), 40);

  // A failing statistics write keeps the previous token statistics.
  services.tokenUsage->records.failWith(AppError("Could not write token statistics."));
  // The estimate of 90 succeeds but cannot be recorded. The total stays at 40 in the snapshot too,
  // because it is taken from the recorded statistics and not from the raw estimate.
  services.profiles->estimates.answer({{"alpha", 90}});
  refresh();
  EXPECT_EQ(controller->tokenUsageSnapshot().totalEstimatedTokens(), 40);
  EXPECT_EQ(controller->snapshot()->totalEstimatedTokens(), 40);
  // That refresh saved the rename.
  ASSERT_EQ(services.store->saved.size(), 1u);
  EXPECT_EQ(profileNames(services.store->saved[0]), (std::vector<std::string>{"alpha"}));

  // A failing estimate fails the refresh.
  services.profiles->estimates.failWith(AppError("Could not read the Serena log."));
  // Estimating is a required step, unlike the two writes above, so its error reaches the caller.
  EXPECT_THROW(refresh(), AppError);
}

TEST_F(RefreshTest, EstimatesAreSingleFlightAndJoinedWhateverTheirLists) {
  build();
  services.store->loads.setFallback({project("p1", "alpha")});
  services.profiles->discoveries.setFallback(observedProfiles({tunnel("alpha")}));
  // Gives the controller a snapshot first, because without one refreshEstimatedAiTokens() has
  // nothing to estimate. This accounts for one of the two estimate calls counted below.
  refresh();
  auto estimate = services.profiles->estimates.hold();
  auto viaOverview = controller->refreshEstimatedAiTokens();
  services.store->loads.setFallback({project("p1", "alpha"), project("p2", "beta")});
  services.profiles->discoveries.setFallback(observedProfiles({tunnel("alpha"), tunnel("beta")}));
  // This refresh sees alpha and beta, while the running estimate was started for alpha alone. It
  // still joins that estimate instead of starting another, and publishes its result of 12.
  auto viaRefresh = controller->refreshRuntime(Notify::no);
  estimate.complete({{"alpha", 12}});
  test::await(viaOverview);
  test::await(viaRefresh);
  EXPECT_EQ(services.log.count("profiles.estimateSessionTokensByProfile"), 2u);  // the first refresh's and one
  EXPECT_EQ(services.log.matching("profiles.estimateSessionTokensByProfile").back(),
            services.log.matching("profiles.estimateSessionTokensByProfile")[1]);
  EXPECT_EQ(controller->snapshot()->totalEstimatedTokens(), 12);
  EXPECT_EQ(controller->snapshot()->estimatedTokensForProfile("alpha"), 12);
  // The estimate got the profiles linked to their projects.
  EXPECT_EQ(services.log.count("profiles.estimateSessionTokensByProfile alpha@/work/p1"), 2u);
}

// Completes normally instead of failing, and touches neither the estimates nor the recorded usage.
TEST_F(RefreshTest, RefreshEstimatedAiTokensWithoutASnapshotDoesNothing) {
  build();
  test::await(controller->refreshEstimatedAiTokens());
  EXPECT_EQ(count("profiles.estimateSessionTokensByProfile"), 0u);
  EXPECT_EQ(count("tokenUsage.recordSessionUsage"), 0u);
}

// The state before matters as well as the new one: connected reads "Stand by" when it follows
// aiActive but "Connected" when it follows ready. The bytes \xC2\xB7 are the UTF-8 middle dot
// between name and state.
TEST(PresenceNoticeTest, TitlesAndKinds) {
  using P = TunnelPresenceState;
  using K = NotificationKind;
  struct Case {
    P previous;
    P next;
    std::string title;
    K kind;
  };
  const std::vector<Case> cases = {
      {P::aiActive, P::connected, "Alpha \xC2\xB7 Stand by", K::standby},
      {P::offline, P::checking, "Alpha \xC2\xB7 Checking", K::info},
      {P::checking, P::ready, "Alpha \xC2\xB7 Ready", K::ready},
      {P::ready, P::connected, "Alpha \xC2\xB7 Connected", K::connected},
      {P::ready, P::aiActive, "Alpha \xC2\xB7 AI Active", K::aiActive},
      {P::offline, P::starting, "Alpha \xC2\xB7 Starting", K::warning},
      {P::ready, P::reconnecting, "Alpha \xC2\xB7 Reconnecting", K::warning},
      {P::ready, P::attention, "Alpha \xC2\xB7 Attention", K::warning},
      {P::aiActive, P::offline, "Alpha \xC2\xB7 Offline", K::error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presenceNotice(c.previous, c.next, "Alpha"), (PresenceNotice{c.title, c.kind})) << c.title;
  }
}

TEST(PresenceNoticeTest, BodyIsTheDetailCleanedAndCut) {
  // Puts the text in as the last message of an attention profile, whose notice body is built from
  // that message.
  auto attention = [](const std::string& message) {
    TunnelProfile::Fields f = tunnelFields("a");
    f.state = TunnelProfileState::attention;
    f.lastMessage = message;
    return TunnelProfile(f);
  };
  EXPECT_EQ(presenceNoticeBody(inPresence("a", TunnelPresenceState::ready)), "Waiting for AI client");
  // Tab, escape and U+0085 each turn into one blank, while line feeds and carriage returns stay.
  // Only the escape character itself goes; the "[0m" after it is ordinary text.
  EXPECT_EQ(presenceNoticeBody(attention("bad\tthing\x1B[0m\nnext\r\n\xC2\x85x")), "bad thing [0m\nnext\r\n x");
  std::string exact(300, 'e');
  // Exactly 300 units still fit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(presenceNoticeBody(attention(exact)), exact);
  // 299 units and a character of two units: cut before it.
  std::string longer = std::string(299, 'l') + "\xF0\x9F\x98\x80" + "tail";
  EXPECT_EQ(presenceNoticeBody(attention(longer)), std::string(299, 'l') + "\xE2\x80\xA6");
  EXPECT_EQ(presenceNoticeBody(attention(std::string(301, 'x'))), std::string(300, 'x') + "\xE2\x80\xA6");
}

// Fixture for notices. It builds the controller without initialize(), so advancing the clock by 90
// s starts no refresh, and each comparison of presences comes from a see() call in the test.
class PresenceTest : public RefreshTest {
 protected:
  void SetUp() override { build(); }
  void see(std::vector<TunnelProfile> profiles) { refreshSeeing(std::move(profiles)); }
  // Reads what reached the scripted lifecycle service, in order of arrival; notices still queued
  // in the controller do not show up here.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& notice : services.lifecycle->notices) out.push_back(notice.title);
    return out;
  }
};

TEST_F(PresenceTest, FirstSightingIsSilentThenEachChangeIsAnnounced) {
  using P = TunnelPresenceState;
  // A first sighting has nothing to compare with, so even an active profile causes no notice; it
  // only records where each profile stands.
  see({inPresence("alpha", P::ready), inPresence("beta", P::aiActive)});
  EXPECT_TRUE(services.lifecycle->notices.empty());
  see({inPresence("alpha", P::connected), inPresence("beta", P::aiActive)});
  ASSERT_EQ(services.lifecycle->notices.size(), 1u);
  EXPECT_EQ(services.lifecycle->notices[0],
            (test::ScriptedLifecycle::Notice{"alpha \xC2\xB7 Connected", "AI client connected",
                                             NotificationKind::connected}));
  clock.advance(90s);
  see({inPresence("alpha", P::connected), inPresence("beta", P::connected)});
  EXPECT_EQ(titles(), (std::vector<std::string>{"alpha \xC2\xB7 Connected", "beta \xC2\xB7 Stand by"}));
}

// The 90 s run from the last notice shown, not from the last change, so dropped changes do not
// prolong the silence. The limit itself counts as over: dropped at 89.999 s, shown at 90 s.
TEST_F(PresenceTest, AtMostOneNoticePerProfileIn90Seconds) {
  using P = TunnelPresenceState;
  see({inPresence("alpha", P::checking)});
  see({inPresence("alpha", P::ready)});  // announced at 0 s
  clock.advance(30s);
  see({inPresence("alpha", P::offline)});  // dropped, but remembered
  clock.advance(59999ms);
  see({inPresence("alpha", P::ready)});  // 89.999 s: dropped
  clock.advance(1ms);
  see({inPresence("alpha", P::offline)});  // exactly 90 s
  EXPECT_EQ(titles(), (std::vector<std::string>{"alpha \xC2\xB7 Ready", "alpha \xC2\xB7 Offline"}));

  // Offline was remembered: the next change compares with it.
  clock.advance(100s);
  // The wait is long over, but the state is unchanged, so nothing is shown. Time passing alone
  // does not bring a notice; the change to ready right after does.
  see({inPresence("alpha", P::offline)});
  see({inPresence("alpha", P::ready)});
  EXPECT_EQ(titles().back(), "alpha \xC2\xB7 Ready");
  EXPECT_EQ(titles().size(), 3u);
}

TEST_F(PresenceTest, AWallClockSetBackNeverSilencesAProfile) {
  using P = TunnelPresenceState;
  clock.setWallTime(std::chrono::system_clock::now());
  see({inPresence("alpha", P::ready)});
  see({inPresence("alpha", P::connected)});
  // The wall clock jumps back five hours while the virtual clock gains 90 s. An interval measured
  // by wall time would come out negative and hold back the second notice for hours.
  clock.setWallTime(std::chrono::system_clock::now() - std::chrono::hours(5));
  clock.advance(90s);
  see({inPresence("alpha", P::ready)});
  EXPECT_EQ(titles().size(), 2u);
}

TEST_F(PresenceTest, ProfilesAreKeyedByTheirFile) {
  using P = TunnelPresenceState;
  see({inPresence("same", P::ready, "/a.yaml"), inPresence("same", P::offline, "/b.yaml")});
  // Both notices appear at the same moment although the names are equal: last state and 90 s limit
  // are kept per file path.
  see({inPresence("same", P::connected, "/a.yaml"), inPresence("same", P::checking, "/b.yaml")});
  EXPECT_EQ(titles(), (std::vector<std::string>{"same \xC2\xB7 Connected", "same \xC2\xB7 Checking"}));
  // A profile that is gone keeps its entries; seen again changed, it is
  // announced; a new file is a new profile.
  clock.advance(90s);
  // "/a.yaml" is absent from this round, and "/b.yaml" is unchanged, so nothing is announced.
  see({inPresence("same", P::checking, "/b.yaml")});
  // "/a.yaml" is compared with the connected state remembered from before its absence and is
  // announced. "/c.yaml" is seen for the first time and stays silent despite its familiar name,
  // which makes three notices in all.
  see({inPresence("same", P::offline, "/a.yaml"), inPresence("same", P::ready, "/c.yaml")});
  EXPECT_EQ(titles().back(), "same \xC2\xB7 Offline");
  EXPECT_EQ(titles().size(), 3u);
}

TEST_F(PresenceTest, AThrowingOrFailingNotifierNeverFailsTheRefresh) {
  using P = TunnelPresenceState;
  see({inPresence("a", P::ready), inPresence("b", P::ready), inPresence("c", P::ready)});
  // Fails one notification asynchronously, the one for a; b's notice still has to follow it.
  services.lifecycle->notifications.failWith(AppError("notify-send broke."));
  see({inPresence("a", P::offline), inPresence("b", P::offline), inPresence("c", P::ready)});
  EXPECT_EQ(titles(), (std::vector<std::string>{"a \xC2\xB7 Offline", "b \xC2\xB7 Offline"}));
  // From here the call itself throws instead of returning a failed result, a second path that the
  // refresh has to survive. Only c changes in this round, so it alone is announced.
  services.lifecycle->showThrows = true;
  see({inPresence("a", P::offline), inPresence("b", P::offline), inPresence("c", P::offline)});
  EXPECT_EQ(titles().back(), "c \xC2\xB7 Offline");
  EXPECT_TRUE(controller->snapshot());
}

// A hanging notifier holds a refresh 5 s at most; what is queued then is
// shown afterwards, in order, and the token totals published are the ones
// current when the refresh publishes.
TEST_F(PresenceTest, AHangingNotifierHoldsTheRefreshFiveSecondsAtMost) {
  using P = TunnelPresenceState;
  see({inPresence("a", P::ready), inPresence("b", P::ready)});
  // Holds the first notice open. Notices are shown one at a time, so b's has to wait behind a's
  // and only one title is seen at first.
  auto hanging = services.lifecycle->notifications.hold();
  services.profiles->discoveries.answer(observedProfiles({inPresence("a", P::offline), inPresence("b", P::offline)}));
  services.tokenUsage->records.answer(test::scriptedTokens({{"a", 5}}));
  auto refreshing = controller->refreshRuntime(Notify::no);
  EXPECT_EQ(titles(), (std::vector<std::string>{"a \xC2\xB7 Offline"}));
  // The history arrives while the notice hangs.
  EXPECT_EQ(controller->tokenUsageSnapshot().totalEstimatedTokens(), 5);
  clock.advance(4999ms);
  EXPECT_FALSE(refreshing.done());
  // The new state is published only after the wait for notices, so until then readers still see
  // the previous snapshot, while the token statistics are already current.
  EXPECT_EQ(controller->snapshot()->tunnelProfiles()[0].presenceState(), P::ready);
  clock.advance(1ms);
  ASSERT_TRUE(refreshing.done());
  // Rethrows if the refresh had failed; done() alone would be true in that case too.
  refreshing.result();
  EXPECT_EQ(controller->snapshot()->tunnelProfiles()[0].presenceState(), P::offline);
  EXPECT_EQ(controller->snapshot()->totalEstimatedTokens(), 5);

  // The next refresh's notice queues behind; released, both follow in order.
  clock.advance(90s);
  services.profiles->discoveries.answer(observedProfiles({inPresence("a", P::ready), inPresence("b", P::offline)}));
  auto next = controller->refreshRuntime(Notify::no);
  // The first notice still hangs, yet this refresh also waits 5 s at most. The limit holds per
  // refresh and does not depend on the notifier recovering.
  clock.advance(5s);
  ASSERT_TRUE(next.done());
  EXPECT_EQ(titles().size(), 1u);
  hanging.complete();
  ASSERT_TRUE(test::runUntil([&] { return titles().size() == 3u; }));
  EXPECT_EQ(titles(), (std::vector<std::string>{"a \xC2\xB7 Offline", "b \xC2\xB7 Offline", "a \xC2\xB7 Ready"}));
}

TEST_F(PresenceTest, ShutdownDropsTheQueue) {
  using P = TunnelPresenceState;
  // Runs initialize() to bring the controller into its started state before shutdown. The clock is
  // not advanced in this test, so no timed refresh interferes.
  test::await(controller->initialize());
  see({inPresence("a", P::ready), inPresence("b", P::ready)});
  auto hanging = services.lifecycle->notifications.hold();
  services.profiles->discoveries.answer(observedProfiles({inPresence("a", P::offline), inPresence("b", P::offline)}));
  auto refreshing = controller->refreshRuntime(Notify::no);
  // Shutdown comes while a's notice hangs and b's is queued. The waiting refresh is cancelled at
  // once, without the 5 s running out on the virtual clock.
  auto stopping = controller->shutdown();
  ASSERT_TRUE(test::runUntil([&] { return refreshing.done(); }));
  EXPECT_THROW(refreshing.result(), CancelledError);
  hanging.complete();
  test::await(stopping);
  // Keeps the loop running a little longer, so that b's notice would have had time to appear if
  // the queue had outlived the shutdown.
  test::runFor(5);
  EXPECT_EQ(titles(), (std::vector<std::string>{"a \xC2\xB7 Offline"}));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
