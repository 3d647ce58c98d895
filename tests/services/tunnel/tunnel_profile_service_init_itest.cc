/*
 * Exercises creating, checking and probing tunnel profiles, with fake programs standing in for the
 * tunnel client and Serena. The fixture points the environment at a scratch home and writes a
 * scenario file that tells the fakes what to print, log and exit with. A test edits that scenario,
 * saves it, starts a service task and runs the loop until it ends, then compares the result with
 * the arguments and key digests the fakes logged. Time is virtual, so waits of a minute or more
 * pass at once, while child processes and some sockets are real.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/text/json.h"
#include "fakes/fake_programs.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;

// The fake logs a digest of the key it received, and this gives the hex digest to compare with it.
// GLib allocates the string, so it is copied before being freed.
std::string sha256(const std::string& value) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, value.c_str(), -1);
  std::string out = digest;
  g_free(digest);
  return out;
}

// The fakes log one JSON value per line for each run, so the number of entries is also the number
// of runs. A log that was never created gives an empty list.
std::vector<Json> jsonLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Call this only for a task that has failed, as an empty pointer must not be rethrown.
std::string failureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A scratch home whose ~/.local/bin holds the fake tunnel client and Serena,
// an in-memory keyring, and the service on a virtual clock.
class TunnelProfileServiceInitTest : public ::testing::Test {
 protected:
  // The environment is set in the initialiser list, after the scratch folder it refers to and
  // before a fake can start. PATH leaves out ~/.local/bin, so the service has to find the fakes
  // through HOME. The API key starts out unset; tests that need one set it for their own scope.
  TunnelProfileServiceInitTest()
      : _home("HOME", dir.file("home").c_str()),
        _config("XDG_CONFIG_HOME", dir.file("config").c_str()),
        _path("PATH", "/usr/bin:/bin"),
        _key("CONTROL_PLANE_API_KEY", nullptr),
        _scenarioEnv("FAKE_TUNNEL_CLIENT_SCENARIO", dir.file("scenario.json").c_str()) {
    g_mkdir_with_parents(bin().c_str(), 0755);
    g_mkdir_with_parents(dir.file("profiles").c_str(), 0755);
    g_mkdir_with_parents(dir.file("project").c_str(), 0755);
    link("tunnel-client");
    link("serena");
    // The starting scenario: init and doctor log their runs, and the profile list prints nothing.
    // Tests replace single entries of it.
    scenario = {{"profilesDir", dir.file("profiles")},
                {"init", {{"log", dir.file("init.log")}}},
                {"doctor", {{"log", dir.file("doctor.log")}}},
                {"profilesList", {{"stdout", ""}}}};
    save();
  }

  std::string bin() const { return dir.file("home") + "/.local/bin"; }
  // The assertion lives in a void helper because fatal GoogleTest assertions cannot be used in a
  // constructor, which is where this is first called. A failure ends only the helper.
  void link(const std::string& program) {
    ASSERT_EQ(::symlink(test::fakeProgram(program).c_str(), (bin() + "/" + program).c_str()), 0);
  }
  // Changing the scenario in memory has no effect on the fakes until this writes it out.
  void save() { test::writeScenario(dir.file("scenario.json"), scenario); }

  // Built on first use, so a test can put its own service with other options in place before
  // anything calls this.
  TunnelProfileService& service() {
    if (!_service) {
      TunnelProfileService::Options options;
      options.clock = &clock;
      _service = std::make_unique<TunnelProfileService>(credentials, guard, options);
    }
    return *_service;
  }

  // The limit is longer than for plain file edits because the request may start child processes.
  // Success is reported as text so that a comparison fails readably.
  std::string ensureFailure(TunnelProfileService::EnsureProfileRequest request) {
    Task<TunnelProfile> task = service().ensureProfile(std::move(request));
    EXPECT_TRUE(test::runUntil([&] { return task.done(); }, 30000));
    if (!task.failed()) return "(no failure)";
    return failureOf(task.error());
  }

  // A request that passes the checks. Without a health port the service picks one itself.
  TunnelProfileService::EnsureProfileRequest request(std::string name = "alpha") {
    return {.force = false,
            .healthPort = std::nullopt,
            .profileName = std::move(name),
            .projectPath = dir.file("project"),
            .tunnelId = "tun_123"};
  }

  // Exists only in memory; no file is written. The doctor tests need no more, since the client is
  // given the profile by name.
  TunnelProfile profileNamed(const std::string& name) {
    return TunnelProfile::fromFile(name, dir.file("profiles/" + name + ".yaml"), "", "127.0.0.1:1", "", "", "", "");
  }

  // Must stay the first member: the scoped variables and the credentials below build their paths
  // from it, and it must outlive them.
  test::TempDir dir;
  test::ScopedEnv _home, _config, _path, _key, _scenarioEnv;
  nlohmann::json scenario;
  VirtualClock clock;
  test::InMemorySecretStorage storage;
  CredentialService credentials{AppPaths(dir.file("config/HarbrightDesktop")), storage, clock};
  OwnershipGuardService guard;
  // Declared last so that it is destroyed before the clock, credentials and guard it was built
  // with.
  std::unique_ptr<TunnelProfileService> _service;
};

// ---- ensureProfile ----

TEST_F(TunnelProfileServiceInitTest, EarlyFailuresComeInOrderAndStartNoProcess) {
  struct Case {
    std::string name, tunnelId, folder;
    std::optional<int> healthPort;
    std::string expected;
  };
  std::string folder = dir.file("project");
  const char* nameSentence = "Profile name must be a valid file name without .yaml or path separators.";
  const char* idSentence = "Tunnel ID must not start with \"-\" or contain blanks or control characters.";
  // The first rows carry several faults, and the expected sentence shows which check comes first:
  // name, then tunnel ID, then folder. A leading "-" is refused because the value would read as an
  // option on the command line. The literal with \x01 is split because a following b would be
  // taken as another hex digit. The folder message keeps its trailing blank, unlike the trimmed
  // one of the configuration form.
  std::vector<Case> cases = {
      {"  ", "", "/missing", std::nullopt, "Tunnel profile name is required."},
      {"a/b", "", "/missing", std::nullopt, nameSentence},
      {"a\\b", "tun", folder, std::nullopt, nameSentence},
      {"-rf", "tun", folder, std::nullopt, nameSentence},
      {"a\x01"
       "b",
       "tun", folder, std::nullopt, nameSentence},
      {"alpha", " \t ", "/missing", std::nullopt, "Tunnel ID is required."},
      {"alpha", "--force", folder, std::nullopt, idSentence},
      {"alpha", "tun 1", folder, std::nullopt, idSentence},
      {"alpha", "tun\x7f", folder, std::nullopt, idSentence},
      {"alpha", "tun", dir.file("missing") + " ", std::nullopt,
       "Project folder was not found: " + dir.file("missing") + " "},
      {"alpha", "tun", folder, 0, "Local port must be between 1 and 65535."},
      {"alpha", "tun", folder, 70000, "Local port must be between 1 and 65535."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.tunnelId);
    EXPECT_EQ(ensureFailure(
                  {.healthPort = c.healthPort, .profileName = c.name, .projectPath = c.folder, .tunnelId = c.tunnelId}),
              c.expected);
  }
  ::unlink((bin() + "/serena").c_str());
  // The programs are looked up only once the values are valid, and this request is valid. The link
  // is put back afterwards so that the next failure can only concern the tunnel client.
  EXPECT_EQ(ensureFailure(request()), "Serena executable was not found.");
  link("serena");
  ::unlink((bin() + "/tunnel-client").c_str());
  EXPECT_EQ(ensureFailure(request()), "tunnel-client executable was not found.");
  // The fake would have created this log on its first init run, so its absence shows that init
  // never started.
  EXPECT_FALSE(g_file_test(dir.file("init.log").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(TunnelProfileServiceInitTest, InitGetsExactArgumentsAndTheResultIsTheDiscoveredProfile) {
  // A relative folder comes back absolute.
  gchar* cwd = g_get_current_dir();
  // The working directory belongs to the whole process, so it is put back as soon as the task is
  // done, before the results are compared.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto first = request("Alpha");
  first.projectPath = "project";
  Task<TunnelProfile> created = service().ensureProfile(first);
  TunnelProfile profile = await(created);
  ASSERT_EQ(::chdir(cwd), 0);
  g_free(cwd);

  std::vector<Json> runs = jsonLines(dir.file("init.log"));
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> args = runs[0].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 8u);  // the fake logs what follows "init"
  EXPECT_EQ(args[0], "--profile");
  EXPECT_EQ(args[1], "Alpha");
  EXPECT_EQ(args[2], "--tunnel-id");
  EXPECT_EQ(args[3], "tun_123");
  EXPECT_EQ(args[4], "--mcp-server-url");
  EXPECT_EQ(args[6], "--health-listen-addr");
  // The ports are picked at random, so they are read back from the arguments. Parsing stops at the
  // slash, and the address is then rebuilt in full, which also checks that "/mcp" and nothing else
  // follows the port.
  int mcpPort = std::stoi(args[5].substr(std::string("http://127.0.0.1:").size()));
  int healthPort = std::stoi(args[7].substr(std::string("127.0.0.1:").size()));
  EXPECT_EQ(args[5], "http://127.0.0.1:" + std::to_string(mcpPort) + "/mcp");
  EXPECT_NE(mcpPort, healthPort);
  // Both ports come from the service's own search range, 18000 to 48000 inclusive.
  for (int port : {mcpPort, healthPort}) {
    EXPECT_GE(port, 18000);
    EXPECT_LE(port, 48000);
  }

  EXPECT_EQ(profile.name(), "Alpha");
  EXPECT_EQ(profile.path(), dir.file("profiles/Alpha.yaml"));
  EXPECT_EQ(profile.projectPath(), dir.file("project"));
  // The URL and health address in the result must equal what init was given, which ties the
  // returned profile to this run.
  EXPECT_EQ(profile.mcpServerUrl(), args[5]);
  EXPECT_EQ(profile.healthAddress(), "127.0.0.1:" + std::to_string(healthPort));
  EXPECT_EQ(profile.tunnelId(), "tun_123");
  EXPECT_EQ(profile.lastMessage(), "Profile initialized with Serena Streamable HTTP");

  // Forced, keeping the health port: ten arguments, the last "--force".
  auto again = request("alpha");
  again.force = true;
  again.healthPort = healthPort;
  // The blanks around the ID are trimmed before it reaches the command line.
  again.tunnelId = "  tun_456 ";
  Task<TunnelProfile> migrated = service().ensureProfile(again);
  TunnelProfile second = await(migrated);
  runs = jsonLines(dir.file("init.log"));
  ASSERT_EQ(runs.size(), 2u);
  args = runs[1].get<std::vector<std::string>>();
  // Nine entries are logged because "init" itself is left out: the same eight as before plus the
  // flag. The health port is the one requested, so a forced run can keep the address already in
  // use.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[1], "alpha");
  EXPECT_EQ(args[3], "tun_456");
  EXPECT_EQ(args[7], "127.0.0.1:" + std::to_string(healthPort));
  EXPECT_EQ(args[8], "--force");
  EXPECT_EQ(second.lastMessage(), "Profile migrated to Serena Streamable HTTP");
}

TEST_F(TunnelProfileServiceInitTest, ForcedInitKeepsTheReplacedFileAsABackupWithItsMode) {
  std::string path = dir.file("profiles/alpha.yaml");
  // The old text has no tunnel ID, so finding tun_123 in the file at the end proves that init
  // wrote a new one.
  test::writeFile(path, "# hand edited\nhealth:\n  listen_addr: 127.0.0.1:1\n");
  ::chmod(path.c_str(), 0640);
  auto forced = request();
  forced.force = true;
  Task<TunnelProfile> task = service().ensureProfile(forced);
  (void)await(task);

  std::vector<std::string> backups;
  GDir* listing = g_dir_open(dir.file("profiles").c_str(), 0, nullptr);
  while (const char* entry = g_dir_read_name(listing)) {
    std::string file = entry;
    // A match at position 0 means the file name starts with the prefix.
    if (file.rfind("alpha.yaml.bak-init-", 0) == 0) backups.push_back(file);
    EXPECT_EQ(file.find(".tmp-"), std::string::npos) << file;
  }
  g_dir_close(listing);
  ASSERT_EQ(backups.size(), 1u);
  std::string digits = backups[0].substr(std::string("alpha.yaml.bak-init-").size());
  // Checked separately because an empty suffix would also pass the digits-only check that follows.
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  std::string backup = dir.file("profiles/" + backups[0]);
  EXPECT_EQ(test::readFile(backup), "# hand edited\nhealth:\n  listen_addr: 127.0.0.1:1\n");
  // The backup must keep mode 0640 from the replaced file, not take a default one.
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_NE(test::readFile(path).find("tun_123"), std::string::npos);
}

TEST_F(TunnelProfileServiceInitTest, InitFailuresGiveTheirTexts) {
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "sk-live-abcdefghijklmnop");
  struct Case {
    nlohmann::json init;
    std::string expected;
  };
  // Output and error text are trimmed and joined by a line break; with neither, the exit code
  // makes the message. The fake fills in the key it received, and the service shows only its first
  // and last four characters: sk-l, four mask characters, mnop. The last row fails without an
  // error exit, because init must also leave a profile that can be found.
  std::vector<Case> cases = {
      {{{"exitCode", 2}, {"stdout", " out \n"}, {"stderr", "\n bad tunnel id \n"}}, "out\nbad tunnel id"},
      {{{"exitCode", 3}}, "tunnel-client init exited with code 3."},
      {{{"exitCode", 1}, {"stderr", "key {CONTROL_PLANE_API_KEY} rejected"}},
       "key sk-l\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2mnop rejected"},
      {{{"writeProfile", false}}, "tunnel-client init completed but the new profile could not be discovered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    scenario["init"] = c.init;
    save();
    EXPECT_EQ(ensureFailure(request()), c.expected);
  }
}

TEST_F(TunnelProfileServiceInitTest, TheMcpPortIsNeverTheHealthPort) {
  // Nothing in the range binds, so every search falls back to a port the
  // system assigns; it keeps handing out the health port.
  std::vector<int> assigned = {40000, 40000, 40000, 40001};
  std::size_t next = 0;
  TunnelProfileService::Options options;
  options.clock = &clock;
  options.portBindable = [](int) { return false; };
  // Once the list is used up, the last entry repeats for as long as the service asks.
  options.systemAssignedPort = [&] { return assigned[std::min(next++, assigned.size() - 1)]; };
  _service = std::make_unique<TunnelProfileService>(credentials, guard, options);

  Task<TunnelProfile> task = service().ensureProfile(request());
  TunnelProfile profile = await(task);
  EXPECT_EQ(profile.healthAddress(), "127.0.0.1:40000");
  EXPECT_EQ(profile.mcpServerUrl(), "http://127.0.0.1:40001/mcp");

  // Now the system never offers another port. The search has to give up with a message after a
  // limited number of tries instead of looping forever.
  assigned = {40000};
  next = 0;
  EXPECT_EQ(ensureFailure(request("beta")),
            "No free local port other than the Admin/Health port 40000 was found for the MCP server.");
}

TEST_F(TunnelProfileServiceInitTest, PortSearchWrapsFromARandomStartAndSkipsExcludedPorts) {
  std::vector<int> tried;
  std::set<int> taken = {48000, 18000};
  TunnelProfileService::Options options;
  // The start is an offset into the range: 18000 + 30000 = 48000, the last port, so the next step
  // has to wrap round to 18000.
  options.portSearchStart = [] { return 30000u; };
  options.portBindable = [&](int port) {
    tried.push_back(port);
    return !taken.count(port);
  };
  TunnelProfileService local(credentials, guard, options);
  EXPECT_EQ(local._getFreeLoopbackPort({18001}), 18002);
  // 18001 is missing from the list because an excluded port is skipped without a bind attempt;
  // 48000 and 18000 were tried and found taken.
  EXPECT_EQ(tried, (std::vector<int>{48000, 18000, 18002}));

  // The replaced check would accept both numbers, since neither is in the taken set. They are
  // refused because the range is checked before it is asked.
  EXPECT_FALSE(local.isLoopbackPortBindable(0));
  EXPECT_FALSE(local.isLoopbackPortBindable(65536));
}

TEST_F(TunnelProfileServiceInitTest, LoopbackPortsAreCheckedForReal) {
  int port = service()._getFreeLoopbackPort();
  EXPECT_GE(port, 18000);
  EXPECT_LE(port, 48000);
  EXPECT_TRUE(service().isLoopbackPortBindable(port));
  // A real listener on the loopback address now holds the port that was bindable a moment ago, so
  // the same check must turn false. Close-on-exec keeps child processes from inheriting the
  // socket.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  EXPECT_FALSE(service().isLoopbackPortBindable(port));
  ::close(server);
}

// ---- doctor ----

TEST_F(TunnelProfileServiceInitTest, DoctorInheritsTheEnvironmentAndReturnsItsTextWhateverTheExit) {
  struct Case {
    nlohmann::json doctor;
    std::string expected;
  };
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "sk-env-0123456789");
  // Exits 3 and 4 still give a result and not a failed task. Error output is used as readily as
  // normal output, and only silence falls back to the sentence with the code.
  std::vector<Case> cases = {
      {{{"exitCode", 0}, {"stdout", "profile ok\n"}}, "profile ok"},
      {{{"exitCode", 4}, {"stderr", "listen_addr missing"}}, "listen_addr missing"},
      {{{"exitCode", 3}}, "doctor exited with code 3"},
      {{{"exitCode", 0}, {"stdout", "key={CONTROL_PLANE_API_KEY}"}},
       "key=sk-e\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
       "6789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    scenario["doctor"] = c.doctor;
    // The case replaced the whole doctor entry, log path included, so the path is added again;
    // otherwise the run count below would be short.
    scenario["doctor"]["log"] = dir.file("doctor.log");
    save();
    Task<std::string> task = service().doctor(profileNamed("alpha"));
    EXPECT_EQ(await(task), c.expected);
  }
  std::vector<Json> runs = jsonLines(dir.file("doctor.log"));
  ASSERT_EQ(runs.size(), cases.size());
  EXPECT_EQ(runs[0]["args"], Json({"--profile", "alpha", "--explain"}));
  // The child received the full key, although the text returned to the caller shows it masked.
  EXPECT_EQ(runs[0]["keyDigest"], sha256("sk-env-0123456789"));
}

TEST_F(TunnelProfileServiceInitTest, ValidationRunsDoctorJsonWithTheCredentialsKey) {
  // The key goes into the in-memory storage. The later check needs only the ID of the saved
  // credential.
  Task<RuntimeCredential> saving = credentials.save("OpenAI", "Main", "sk-proj-secret-value-42");
  RuntimeCredential saved = await(saving);

  scenario["doctor"] = {{"log", dir.file("doctor.log")}, {"stdout", "checked with {CONTROL_PLANE_API_KEY}"}};
  save();
  Task<std::string> passed = service().validateForProvisioning(profileNamed("alpha"), saved.id());
  EXPECT_EQ(await(passed),
            "checked with sk-p\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
            "e-42");

  // Without a credential the application's own key is inherited.
  {
    // The variable lives only in this block, so it cannot supply the key for the failure cases
    // further down.
    test::ScopedEnv key("CONTROL_PLANE_API_KEY", "sk-from-environment");
    // No output is configured and the exit is not an error, which brings out the default sentence.
    scenario["doctor"] = {{"log", dir.file("doctor.log")}};
    save();
    Task<std::string> empty = service().validateForProvisioning(profileNamed("alpha"), std::nullopt);
    EXPECT_EQ(await(empty), "Profile doctor passed.");
  }
  std::vector<Json> runs = jsonLines(dir.file("doctor.log"));
  ASSERT_EQ(runs.size(), 2u);
  // Port 0 asks the system for a free port, so the check is not given the address in the profile.
  EXPECT_EQ(runs[0]["args"],
            Json({"--profile", "alpha", "--explain", "--json", "--health.listen-addr", "127.0.0.1:0"}));
  // The environment held no key during the first run, so this digest can only come from the saved
  // credential.
  EXPECT_EQ(runs[0]["keyDigest"], sha256("sk-proj-secret-value-42"));
  EXPECT_EQ(runs[1]["keyDigest"], sha256("sk-from-environment"));

  struct Case {
    nlohmann::json doctor;
    std::string expected;
  };
  // Unlike the plain doctor call, validation turns a non-zero exit into a failed task, with the
  // output as its message if there is some.
  std::vector<Case> failures = {
      {{{"exitCode", 1}, {"stdout", "missing tunnel id"}}, "missing tunnel id"},
      {{{"exitCode", 1}}, "tunnel-client doctor failed."},
  };
  for (const auto& c : failures) {
    scenario["doctor"] = c.doctor;
    save();
    Task<std::string> failed = service().validateForProvisioning(profileNamed("alpha"), saved.id());
    ASSERT_TRUE(test::runUntil([&] { return failed.done(); }, 30000));
    ASSERT_TRUE(failed.failed());
    EXPECT_EQ(failureOf(failed.error()), c.expected);
  }
}

TEST_F(TunnelProfileServiceInitTest, AnUnreadableCredentialStopsValidationBeforeDoctorRuns) {
  // An ID that was never saved. The service must not fall back to a key from the environment, and
  // the absent log shows that doctor did not run.
  Task<std::string> task = service().validateForProvisioning(profileNamed("alpha"), std::string("no-such-id"));
  ASSERT_TRUE(test::runUntil([&] { return task.done(); }, 30000));
  ASSERT_TRUE(task.failed());
  EXPECT_EQ(failureOf(task.error()), "The selected runtime credential could not be read.");
  EXPECT_FALSE(g_file_test(dir.file("doctor.log").c_str(), G_FILE_TEST_EXISTS));
}

// ---- the ready contract ----

TEST_F(TunnelProfileServiceInitTest, AProfileThatIsNotLocallyReadyFailsWithTheProbesMessage) {
  // Nothing listens on this port, so the local probe fails first and its message becomes the error
  // of the task.
  int port = test::freeLoopbackPort();
  TunnelProfile profile = TunnelProfile::fromFile("alpha", dir.file("profiles/alpha.yaml"), "",
                                                  "127.0.0.1:" + std::to_string(port), "", "", "", "");
  Task<std::string> task = service().verifyReadyContract(profile);
  ASSERT_TRUE(test::runUntil([&] { return task.done(); }, 30000));
  ASSERT_TRUE(task.failed());
  EXPECT_EQ(failureOf(task.error()), "Tunnel is not responding");

  // A blank address counts as not configured and gets its own message.
  TunnelProfile unconfigured = TunnelProfile::fromFile("beta", dir.file("profiles/beta.yaml"), "", " ", "", "", "", "");
  Task<std::string> second = service().verifyReadyContract(unconfigured);
  ASSERT_TRUE(test::runUntil([&] { return second.done(); }, 30000));
  EXPECT_EQ(failureOf(second.error()), "health.listen_addr is not configured");
}

// Adds a real running client to the fixture, so the local probe passes and the tests reach the
// control-plane check that follows it. Its pauses run on the virtual clock, which contract() moves
// forward.
class TunnelReadyContractTest : public TunnelProfileServiceInitTest {
 protected:
  // Runs before the base class removes the scratch folder, so the client is killed and waited for
  // while its files still exist. The wait is limited, and a test that started no client skips it.
  ~TunnelReadyContractTest() override {
    if (_run) {
      _run->sendSignal(SIGKILL);
      (void)test::runUntil([&] { return !_run->running(); }, 5000);
    }
  }

  // A profile whose tunnel client runs and answers ready.
  TunnelProfile runningProfile() {
    // The order matters: the port goes into the profile file before the client starts, and the
    // profile is handed out only once something listens there.
    int port = test::freeLoopbackPort();
    std::string path = dir.file("profiles/alpha.yaml");
    test::writeFile(path, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
    CommandSpec spec{test::fakeProgram("tunnel-client"), {"run", "--profile", "alpha"}, std::nullopt, {}, {}};
    _run = ChildProcess::start(spec, nullptr, nullptr, nullptr);
    EXPECT_TRUE(test::waitForListener(port));
    // The trailing slash is added on purpose; a test below checks that the health command gets the
    // URL without it.
    return TunnelProfile::fromFile("alpha", path, "", "127.0.0.1:" + std::to_string(port) + "/", "", "", "", "");
  }

  // Sets what the next health run prints and exits with. The fake also stores its arguments, one
  // per line, in the given file.
  void answerHealth(int exitCode, const std::string& out, const std::string& err = "") {
    scenario["health"] = {
        {"exitCode", exitCode}, {"stdout", out}, {"stderr", err}, {"argsFile", dir.file("health.args")}};
    save();
  }

  // Runs the contract; before each 1 s pause, onPause(n) may change the
  // answer for run n + 1.  Returns the outcome and the number of runs.
  std::pair<std::string, int> contract(const TunnelProfile& profile, const std::function<void(int)>& onPause = {}) {
    Task<std::string> task = service().verifyReadyContract(profile);
    // The first run starts without a pause, so counting begins at one.
    int runs = 1;
    for (;;) {
      // A pending timer is the sign that a health run has ended and the service is pausing; only
      // then may the clock move. A finished task ends the loop instead.
      EXPECT_TRUE(test::runUntil([&] { return task.done() || clock.pendingTimers() > 0; }, 30000));
      if (task.done()) break;
      // The hook comes before the clock moves, because moving it starts the next run, which must
      // already see the new answer.
      if (onPause) onPause(runs);
      clock.advance(std::chrono::milliseconds(1000));
      ++runs;
    }
    // The prefix keeps a failure apart from a success that returns the same text.
    if (task.failed()) return {"failed: " + failureOf(task.error()), runs};
    return {task.result(), runs};
  }

  std::unique_ptr<ChildProcess> _run;
};

TEST_F(TunnelReadyContractTest, RetriesOnceASecondWhileNoPollWasObservedThenSucceeds) {
  TunnelProfile profile = runningProfile();
  // The phrase is written with capitals and "Control Plane" as two words here, and in lower case
  // with a hyphen in the timeout test. Both must count as a reason to retry.
  answerHealth(1, "", "tunnel ready; No Successful Control Plane Poll Observed yet");
  auto [outcome, runs] = contract(profile, [&](int run) {
    // The answer changes in the pause after run 2, so run 3 is the first to succeed and the count
    // is 3.
    if (run == 2) answerHealth(0, "{\"control_plane_poll\":{\"ok\":true}}");
  });
  EXPECT_EQ(outcome, "{\"control_plane_poll\":{\"ok\":true}}");
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(test::readFile(dir.file("health.args")),
            "health\n--url\nhttp://" + profile.healthAddress().substr(0, profile.healthAddress().size() - 1) +
                "\n--require-control-plane-poll\n--json\n");
}

TEST_F(TunnelReadyContractTest, OtherOutcomesEndAtOnce) {
  TunnelProfile profile = runningProfile();
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "sk-health-1234567890");
  struct Case {
    int exitCode;
    std::string out;
    std::string expected;
  };
  // None of these outputs says that no poll was observed, so even the failures end after a single
  // run. Silence has its own sentence for success and for failure, and a key in the output is
  // masked.
  std::vector<Case> cases = {
      {0, "", "Tunnel is ready and has reached the control plane."},
      {2, "control plane refused the key", "failed: control plane refused the key"},
      {2, "", "failed: Tunnel health contract failed."},
      {3, "key sk-health-1234567890 rejected",
       "failed: key sk-h\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
       "7890 rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    answerHealth(c.exitCode, c.out);
    auto [outcome, runs] = contract(profile);
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(runs, 1);
  }
}

TEST_F(TunnelReadyContractTest, GivesUpAfterSeventyFiveSecondsOnTheMonotonicClock) {
  TunnelProfile profile = runningProfile();
  answerHealth(1, "no successful control-plane poll observed");
  auto started = clock.monotonicNow();
  auto [outcome, runs] = contract(profile, [&](int) {
    // A wall-clock jump neither ends nor stretches the wait.
    clock.setWallTime(clock.wallNow() + std::chrono::hours(1));
  });
  EXPECT_EQ(outcome,
            "failed: Tunnel is locally Ready, but no successful OpenAI control-plane poll was observed within 75 "
            "seconds.");
  // Only the one-second steps move this clock. The wall clock gains an hour at each pause, so
  // measuring with it would end the wait at once.
  EXPECT_EQ(clock.monotonicNow() - started, std::chrono::seconds(75));
  // One run at the start and one after each of the 75 pauses make 76.
  EXPECT_EQ(runs, 76);
}

TEST_F(TunnelReadyContractTest, DisposingTheServiceEndsTheWait) {
  TunnelProfile profile = runningProfile();
  answerHealth(1, "no successful control-plane poll observed");
  Task<std::string> task = service().verifyReadyContract(profile);
  // Waiting for the timer makes sure the service is disposed of in the middle of a pause, not
  // during a health run.
  ASSERT_TRUE(test::runUntil([&] { return clock.pendingTimers() > 0; }, 30000));
  Task<void> disposing = service().dispose();
  await(disposing);
  ASSERT_TRUE(test::runUntil([&] { return task.done(); }, 5000));
  // The caller sees a cancellation, which it can tell apart from a failed contract. The timer of
  // the pause is gone as well, so nothing fires afterwards.
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// ---- console lines ----

TEST_F(TunnelProfileServiceInitTest, ConsoleLinesArriveInOrderUntilTheServiceIsDisposed) {
  std::vector<ProfileConsoleEvent> seen;
  Subscription subscription = service().consoleEvents().listen(
      [&](const ProfileConsoleEvent& e) { seen.push_back(e); });
  // Two lines sent in the same turn, to show that the order is kept although delivery comes later.
  service()._emitConsole({"alpha", "[health] one", false});
  service()._emitConsole({"alpha", "[auto-restart] two", true});
  EXPECT_TRUE(seen.empty());  // delivered in a later turn
  ASSERT_TRUE(test::runUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], (ProfileConsoleEvent{"alpha", "[auto-restart] two", true}));

  Task<void> disposing = service().dispose();
  await(disposing);
  // Emitting after disposal is allowed and the line is dropped. The loop then runs for a while,
  // because a late delivery would otherwise arrive only after the check.
  service()._emitConsole({"alpha", "[health] late", false});
  test::runFor(50);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
