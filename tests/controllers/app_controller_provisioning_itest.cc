// Provisioning through the real services: the fake Serena, uv and tunnel
// client in a scratch home, the keyring in memory, projects.json on disk.

#include <glib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/process/process.h"
#include "core/text/json.h"
#include "fakes/controller/scripted_services.h"
#include "fakes/fake_programs.h"
#include "fakes/in_memory_secret_storage.h"
#include "support/loop.h"
#include "support/serena_fixture.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::milliseconds;

// Saved through saveCredential() and later compared as a SHA-256 digest with what the tunnel run
// logged.
constexpr const char kSecret[] = "sk-test-provisioning";

// Reads a log with one JSON value per line. A missing file gives an empty list, so callers check
// for emptiness before they use back().
std::vector<Json> jsonLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// The controller and its services run against fake programs whose scenarios and logs lie in the
// scratch directory. A test lays out its files, calls startController(), then moves each flow on
// with driveUntil() and checks the logs and projects.json.
class ProvisioningRealServicesTest : public test::SerenaFixture {
 protected:
  ProvisioningRealServicesTest() {
    place("tunnel-client", launcher("tunnel-client"));
    makeFakeEnvironment();
    // The first holds projects.json, the second is the scenario's profilesDir, and the third is
    // where the tests make their project folders.
    for (const char* sub : {"config/HarbrightDesktop", "profiles", "work"}) {
      std::filesystem::create_directories(scratch.file(sub));
    }
    // Each log proves something by its content or its absence: init.log shows the arguments of
    // init and is missing when init never ran, and runs.log carries the digest of the key a run
    // was given.
    Json tunnel = {{"profilesDir", scratch.file("profiles")},
                   {"init", {{"log", scratch.file("init.log")}}},
                   {"doctor", {{"log", scratch.file("doctor.log")}}},
                   {"health", {{"json", {{"control_plane_poll", {{"ok", true}, {"value", 1714564800}}}}}}},
                   {"callLog", scratch.file("calls.log")},
                   {"runLog", scratch.file("runs.log")}};
    test::writeScenario(scratch.file("tunnel.json"), tunnel);
    test::writeScenario(serenaScenario(), {{"commandLog", scratch.file("serena.log")},
                                           {"startup", {{"recordFile", scratch.file("serena-starts.log")}}}});
  }

  // The controller is null when a test ends before startController(). Shutdown is given at most
  // five seconds, so one that hangs cannot block the teardown.
  ~ProvisioningRealServicesTest() override {
    if (controller) {
      auto done = controller->shutdown();
      (void)test::runUntil([&] { return done.done(); }, 5000);
    }
    // The supervisor leaves its children running at shutdown: end ours.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // Process entries in /proc are named by their number alone; names with other characters are
      // skipped.
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // The arguments in cmdline are separated by NUL bytes, so the whole file is read as bytes
      // and searched as one string. A process that has ended since the listing gives an empty
      // string and no match.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Either mark is enough: a path inside the scratch directory, or the profile name as an
      // argument. The second test's other profile contains that name too, so its client is caught
      // as well.
      if (line.find(scratch.path()) != std::string::npos || line.find(profile) != std::string::npos) {
        kill(std::stoi(pid), SIGKILL);
      }
    }
  }

  // Called by each test once its files are in place. The services take their time from the virtual
  // clock, so a flow that waits moves on only while driveUntil() advances it.
  void startController() {
    RealServiceHosts hosts;
    hosts.secrets = storage;
    hosts.clock = &clock;
    controller = std::make_unique<AppController>(realControllerServices(lifecycleLog, std::move(hosts)));
  }

  // The fakes run in real time, the controller's waits on the virtual clock.
  bool driveUntil(const std::function<bool()>& done, int limitMs = 60000) {
    // Each step gives the fakes 5 ms of real time and the controller 10 ms of virtual time. The
    // default limit is 12000 steps, about 60 s real and 120 s virtual, so a virtual timeout can
    // pass in half its length.
    for (int waited = 0; waited < limitMs; waited += 5) {
      if (done()) return true;
      test::runFor(5);
      clock.advance(milliseconds(10));
    }
    // The last step may have completed the work, so the condition is checked once more.
    return done();
  }

  // The progress callback captures the fixture and appends to reports, so the fixture must outlive
  // the flow. credentialId is read here, so a test that needs a key sets it first.
  ProvisionRequest request(const std::string& folder) {
    ProvisionRequest r;
    r.credentialId = credentialId;
    r.onProgress = [this](const ProvisionProgress& p) { reports.push_back(p); };
    r.profileName = profile;
    r.languages = std::vector<std::string>{"python"};
    r.projectName = "App";
    r.projectPath = folder;
    r.tunnelId = "tunnel_abc";
    return r;
  }

  test::ScopedEnv config{"XDG_CONFIG_HOME", scratch.file("config").c_str()};
  test::ScopedEnv data{"XDG_DATA_HOME", scratch.file("share").c_str()};
  test::ScopedEnv tunnelScenario{"FAKE_TUNNEL_CLIENT_SCENARIO", scratch.file("tunnel.json").c_str()};
  test::ScopedEnv noKey{"CONTROL_PLANE_API_KEY", nullptr};
  test::ScopedEnv noUpdates{"HARBRIGHT_UPDATE_URL", nullptr};
  test::ScopedEnv noPlatform{"ORLIMO_PLATFORM_API_URL", nullptr};
  // The destructor searches the whole machine's processes for this name, so it must be unique to
  // this run. The "-mcp" after the number also keeps prov-12-mcp from matching inside
  // prov-123-mcp.
  const std::string profile = "prov-" + std::to_string(getpid()) + "-mcp";
  std::string credentialId;
  // Order matters from here: log refers to clock, lifecycleLog refers to log, and the controller
  // comes after the objects it uses so that it is destroyed before them.
  VirtualClock clock;
  test::CallLog log{clock};
  std::shared_ptr<test::ScriptedLifecycle> lifecycleLog = std::make_shared<test::ScriptedLifecycle>(log);
  std::shared_ptr<test::InMemorySecretStorage> storage = std::make_shared<test::InMemorySecretStorage>();
  std::unique_ptr<AppController> controller;
  std::vector<ProvisionProgress> reports;
};

// A folder with a quote and a trailing "/": Serena is given its absolute
// form as one argument, the record keeps it as typed.  A refresh that
// overlaps the registration leaves the project registered.
TEST_F(ProvisioningRealServicesTest, AFolderBecomesARunningRegisteredProject) {
  // The ending "/" is part of the value under test; it also lets "main.py" be appended directly
  // below.
  const std::string folder = scratch.file("work/say \"hi\"") + "/";
  std::filesystem::create_directories(folder);
  test::writeFile(folder + "main.py", "print('hi')\n");
  startController();
  test::await(controller->saveCredential("Key", "OpenAI", kSecret));
  ASSERT_EQ(controller->credentials().size(), 1u) << controller->statusMessage();
  credentialId = controller->credentials()[0].id();
  // What the setup page has done before: the scan finds Serena, the
  // snapshot the tunnel client.
  Task<void> scanning = controller->scanEnvironment({.notify = Notify::no});
  // The task is driven, not simply awaited, because a wait on the virtual clock would never end if
  // nothing advanced that clock.
  ASSERT_TRUE(driveUntil([&] { return scanning.done(); }));
  ASSERT_TRUE(controller->environmentStatus());
  EXPECT_EQ(controller->environmentStatus()->serena().path(), launcher("serena"));
  Task<void> refreshing = controller->refreshRuntime(Notify::no);
  ASSERT_TRUE(driveUntil([&] { return refreshing.done(); }));

  // The request's own callback is copied into inner and called first, so reports still records
  // each step while the wrapper adds the overlap.
  ProvisionRequest r = request(folder);
  Task<void> overlapping;
  auto inner = r.onProgress;
  r.onProgress = [&, inner](const ProvisionProgress& p) {
    inner(p);
    // The refresh starts from inside the registration's running report, before the stage has
    // passed. It can therefore read the project list as it was before the save, and must not bring
    // that list back afterwards.
    if (p.stage() == ProvisionStage::registerProject && p.state() == ProvisionStageState::running) {
      overlapping = controller->refreshRuntime(Notify::no);
    }
  };
  Task<bool> flow = controller->provisionProject(std::move(r));
  ASSERT_TRUE(driveUntil([&] { return flow.done(); })) << controller->statusMessage();
  // Joined only to explain a failure of the next assertion, together with the tunnel client's call
  // log.
  std::string trace;
  for (const auto& p : reports) trace += std::string(provisionStageLabel(p.stage())) + ": " + p.message() + "\n";
  ASSERT_TRUE(flow.result()) << trace << test::readFile(scratch.file("calls.log"));
  EXPECT_EQ(controller->statusMessage(), "App provisioned and connected successfully");

  // Running reports are ignored; each stage must end as passed, and the order of those reports is
  // the order of the stages.
  std::vector<ProvisionStage> passed;
  for (const auto& p : reports) {
    if (p.state() == ProvisionStageState::passed) passed.push_back(p.stage());
    EXPECT_NE(p.state(), ProvisionStageState::failed) << p.message();
    EXPECT_NE(p.state(), ProvisionStageState::warning) << p.message();
  }
  EXPECT_EQ(passed, (std::vector<ProvisionStage>{ProvisionStage::prepareSerena, ProvisionStage::initializeProfile,
                                                 ProvisionStage::startTunnel, ProvisionStage::validateProfile,
                                                 ProvisionStage::verifyControlPlane, ProvisionStage::registerProject}));

  Json stored = json::parse(test::readFile(scratch.file("config/HarbrightDesktop/projects.json")));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["Name"], "App");
  // The path is stored as typed, with its quotes and its ending "/".
  EXPECT_EQ(stored[0]["ProjectPath"], folder);
  EXPECT_EQ(stored[0]["WorkingDirectory"], folder);
  EXPECT_EQ(stored[0]["TunnelProfile"], profile);
  EXPECT_EQ(stored[0]["LaunchSerenaSeparately"], true);
  EXPECT_EQ(stored[0]["RuntimeCredentialId"], credentialId);
  EXPECT_EQ(stored[0]["SerenaExecutable"], launcher("serena"));
  EXPECT_EQ(stored[0]["TunnelExecutable"], launcher("tunnel-client"));

  // A new profile: init without --force.
  std::vector<Json> inits = jsonLines(scratch.file("init.log"));
  ASSERT_EQ(inits.size(), 1u);
  // The health address is chosen at run time, so element 7 is compared with itself. The comparison
  // still fixes the first seven elements and the length, which rules out an extra --force.
  EXPECT_EQ(inits[0], Json({"--profile", profile, "--tunnel-id", "tunnel_abc", "--mcp-server-url",
                            stored[0]["SerenaMcpUrl"], "--health-listen-addr", inits[0][7]}));

  // Serena was started with the folder as one argument.
  std::vector<Json> starts = jsonLines(scratch.file("serena-starts.log"));
  ASSERT_FALSE(starts.empty());
  // The last recorded start is examined. The folder is already absolute, so Serena should receive
  // exactly the typed text, with no quotes added or lost.
  std::vector<std::string> argv = starts.back()["argv"].get<std::vector<std::string>>();
  auto at = std::find(argv.begin(), argv.end(), "--project");
  ASSERT_NE(at, argv.end());
  ASSERT_NE(at + 1, argv.end());
  EXPECT_EQ(*(at + 1), folder);

  // The tunnel runs with the credential's key.
  std::vector<Json> runs = jsonLines(scratch.file("runs.log"));
  // The log holds a digest of the key, so the expected value is computed the same way; GLib
  // allocates the string and the caller must free it.
  ASSERT_FALSE(runs.empty());
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, kSecret, -1);
  EXPECT_EQ(runs.back()["keyDigest"], std::string(digest));
  g_free(digest);

  // Valid shows that the callback did start the refresh. It is run to its end before the snapshot
  // is read, so a late result that dropped the project would be seen.
  ASSERT_TRUE(overlapping.valid());
  ASSERT_TRUE(driveUntil([&] { return overlapping.done(); }));
  ASSERT_TRUE(controller->snapshot());
  ASSERT_EQ(controller->snapshot()->projects().size(), 1u);
  EXPECT_EQ(controller->snapshot()->projects()[0].tunnelProfile(), profile);
}

// The requested profile answers ready, but another profile's tunnel client
// serves its address: the stop cannot identify the owner, so the stage fails
// and init never runs.
TEST_F(ProvisioningRealServicesTest, ATunnelWhoseOwnerIsUnknownIsNotReinitialised) {
  // Both profiles name the same port, so a probe of the requested profile is answered by the other
  // one's client.
  const int port = test::freeLoopbackPort();
  const std::string other = profile + "-other";
  for (const std::string& name : {profile, other}) {
    test::writeFile(scratch.file("profiles/" + name + ".yaml"),
                    "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
  }
  // The other name begins with the requested one, so a plain substring match on the command line
  // would take this client for the owner.
  CommandSpec spec{launcher("tunnel-client"), {"run", "--profile", other}, std::nullopt, {}, {}};
  std::unique_ptr<ChildProcess> foreign = ChildProcess::start(spec, nullptr, nullptr, nullptr);
  // The client must be listening before the flow probes the port, or the profile would look
  // stopped and init would go ahead.
  ASSERT_TRUE(test::waitForListener(port));
  const std::string folder = scratch.file("work/app");
  std::filesystem::create_directories(folder);
  startController();

  Task<bool> flow = controller->provisionProject(request(folder));
  ASSERT_TRUE(driveUntil([&] { return flow.done(); })) << controller->statusMessage();
  EXPECT_FALSE(flow.result());
  const std::string failure = "Could not stop " + profile +
                              ": Ready tunnel found, but its owning process could not be safely identified";
  // back() needs at least one report.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), ProvisionProgress(ProvisionStage::initializeProfile, ProvisionStageState::failed, failure));
  EXPECT_EQ(controller->statusMessage(), failure);
  // Init writes this log, so its absence shows that init was not run. The two checks below show
  // that the foreign client was left alone and that no project was saved.
  EXPECT_FALSE(std::filesystem::exists(scratch.file("init.log")));
  EXPECT_TRUE(foreign->running());
  EXPECT_FALSE(std::filesystem::exists(scratch.file("config/HarbrightDesktop/projects.json")));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
