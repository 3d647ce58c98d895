/*
 * Runs the install and update tasks for tunnel-client, uv and Serena against a fake release
 * server, fake programs and scratch folders. A test publishes a release or writes a scenario for a
 * fake program, starts a task, then compares its message, the files on disk and the logged
 * requests or runs. Options take effect through rebuild, so a test that changes them calls it
 * before asking for the service again. Failing cases also check that an installed program keeps
 * its bytes or that the working folder is gone.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "core/process/process.h"
#include "support/environment_setup_fixture.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// Holds the release publishing and failure helpers that the uv and Serena tests inherit as well.
class ToolInstallTest : public test::EnvironmentSetupFixture {
 protected:
  // Waits for the task to end without await, which would throw, and returns the error's text so a
  // test can compare the exact wording.
  template <typename T>
  std::string failure(const Task<T>& task) {
    test::runUntil([&] { return task.done(); }, 30000);
    EXPECT_TRUE(task.failed());
    return errorText(task.error());
  }

  // A tunnel-client release whose assets are served by the fake server.
  std::string publishRelease(const std::string& content, std::optional<std::string> digest = std::nullopt,
                             const std::vector<test::ArchiveEntry>& extra = {}) {
    // The binary sits inside a folder named after the release, so the installer has to look below
    // the archive's top level.
    std::vector<test::ArchiveEntry> entries = {
        {"tunnel-client-v1.3.0-linux-amd64/", "", test::ArchiveEntry::Kind::directory},
        {"tunnel-client-v1.3.0-linux-amd64/tunnel-client", content}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::string archive = scratch.file("release.zip");
    test::writeArchive(archive, entries);
    // The digest has three states: nullopt computes the true one, other text is published as
    // given, and an empty string leaves the field out of the asset.
    std::string sha = digest.value_or("sha256:" + test::sha256OfFile(archive));
    nlohmann::json asset = {{"name", "tunnel-client-v1.3.0-linux-amd64.zip"},
                            {"browser_download_url", server.base() + "/dl/amd64.zip"}};
    if (!sha.empty()) asset["digest"] = sha;
    // The runtime bundle comes first and its address gets no route, so choosing an asset by
    // position or by a loose name match would go wrong.
    nlohmann::json release = {{"tag_name", "v1.3.0"},
                              {"assets",
                               {{{"name", "tunnel-client-runtime-v1.3.0-linux-amd64.zip"},
                                 {"browser_download_url", server.base() + "/dl/runtime.zip"}},
                                asset}}};
    // The published address only redirects to the final one, so the download works only if
    // redirects are followed.
    server.setRoutes({{"/repos/openai/tunnel-client/releases/latest", {{"body", release}}},
                      {"/dl/amd64.zip", {{"location", "/dl/amd64-final.zip"}}},
                      {"/dl/amd64-final.zip", {{"bodyFile", archive}}}});
    return archive;
  }

  std::string newBinary() const { return "#!/bin/sh\necho tunnel-client 1.3.0\n"; }
};

TEST_F(ToolInstallTest, TunnelClientGoesToTheManagedPlaceWhenNoneIsInstalled) {
  publishRelease(newBinary());
  int beforeReplace = 0;
  // The counter is captured by reference, so it must outlive the task; awaiting the task in this
  // scope ensures that.
  auto task = service().installOrUpdateTunnelClient([&beforeReplace]() -> Task<void> {
    ++beforeReplace;
    return completedTask();
  });
  std::string managed = dataDir() + "/bin/tunnel-client";
  EXPECT_EQ(test::await(task), "Installed tunnel-client 1.3.0: " + managed);
  EXPECT_EQ(beforeReplace, 1);
  EXPECT_EQ(test::readFile(managed), newBinary());
  struct stat info {};
  ASSERT_EQ(::stat(managed.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must let everyone run the
  // client and only its owner change it.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(tmpEntries().empty()) << "the working folder is removed";
  for (const auto& request : server.requests()) EXPECT_EQ(request["headers"]["user-agent"], "Harbright");
}

TEST_F(ToolInstallTest, ArchitectureSelectsThePrimaryBundle) {
  std::string archive = scratch.file("arm.zip");
  // Here the binary lies at the top of the archive without a folder, a layout that must be
  // accepted too.
  test::writeArchive(archive, {{"tunnel-client", newBinary()}});
  std::string sha = "sha256:" + test::sha256OfFile(archive);
  // All assets carry the digest of the single archive, so the digest cannot reveal a wrong choice;
  // the requested paths do that.
  auto asset = [&](const std::string& name) {
    return nlohmann::json{{"name", name}, {"browser_download_url", server.base() + "/dl/" + name}, {"digest", sha}};
  };
  // A list item that is no object must be skipped, as must the runtime bundle and the other
  // architecture. Two names then match arm64 when case is ignored, and the first of them wins. The
  // tag has no "v" here although the asset names do.
  nlohmann::json release = {
      {"tag_name", "1.3.0"},
      {"assets",
       {"not an object", asset("tunnel-client-runtime-v1.3.0-linux-arm64.zip"),
        asset("tunnel-client-v1.3.0-linux-amd64.zip"), asset("Tunnel-Client-V1.3.0-Linux-ARM64.zip"),
        asset("tunnel-client-v1.3.0-linux-arm64.zip")}}};
  server.setRoutes({{"/repos/openai/tunnel-client/releases/latest", {{"body", release}}},
                    {"/dl/Tunnel-Client-V1.3.0-Linux-ARM64.zip", {{"bodyFile", archive}}}});
  auto o = options();
  o.architecture = "arm64";
  rebuild(o);
  test::await(service().installOrUpdateTunnelClient());
  std::vector<std::string> downloads;
  for (const auto& request : server.requests()) {
    std::string path = request["path"];
    // Keeps only download requests; the query for the latest release is logged as well.
    if (path.rfind("/dl/", 0) == 0) downloads.push_back(path);
  }
  EXPECT_EQ(downloads, std::vector<std::string>{"/dl/Tunnel-Client-V1.3.0-Linux-ARM64.zip"});

  o.architecture = std::nullopt;  // asked from uname: this machine is x86-64
  rebuild(o);
  EXPECT_EQ(test::await(service()._releaseArchitecture()), "amd64");

  // The service now works for amd64, and the only asset is for another system, so the error names
  // the linux-amd64 bundle it looked for.
  server.setRoutes(
      {{"/repos/openai/tunnel-client/releases/latest",
        {{"body", {{"tag_name", "1.3.0"}, {"assets", {asset("tunnel-client-v1.3.0-darwin-arm64.zip")}}}}}}});
  EXPECT_EQ(failure(service().installOrUpdateTunnelClient()),
            "No tunnel-client release asset matches the primary linux-amd64 bundle. Use Install / Replace to select a "
            "binary manually.");
  // A release with no assets field gets its own message, distinct from one whose assets do not
  // match.
  server.setRoutes({{"/repos/openai/tunnel-client/releases/latest", {{"body", {{"tag_name", "1.3.0"}}}}}});
  EXPECT_EQ(failure(service().installOrUpdateTunnelClient()),
            "The tunnel-client release does not contain downloadable assets.");
}

TEST_F(ToolInstallTest, AnArchiveIsUsedOnlyWhenItMatchesItsPublishedDigest) {
  // An installed client gives each case something to lose: its bytes must survive every refused
  // download.
  std::string installed = place("tunnel-client", appDir() + "/tunnel-client");
  std::string before = test::readFile(installed);
  struct Case {
    const char* label;
    std::string digest;
  } cases[] = {
      {"wrong digest", "sha256:" + std::string(64, 'a')},
      {"no digest", ""},
      {"not sha256", "md5:0123"},
  };
  for (const auto& c : cases) {
    publishRelease(newBinary(), c.digest);
    bool called = false;
    auto task = service().installOrUpdateTunnelClient([&called]() -> Task<void> {
      called = true;
      return completedTask();
    });
    std::string error = failure(task);
    EXPECT_TRUE(error.find("SHA-256") != std::string::npos) << c.label << ": " << error;
    // The callback announces the replacement, so it must not run before the archive has passed the
    // digest check.
    EXPECT_FALSE(called) << c.label;
    EXPECT_EQ(test::readFile(installed), before) << c.label;
    EXPECT_TRUE(tmpEntries().empty()) << c.label;
  }
}

TEST_F(ToolInstallTest, HostileOrIncompleteArchivesChangeNothing) {
  std::string installed = place("tunnel-client", dataDir() + "/bin/tunnel-client");
  std::string before = test::readFile(installed);
  struct Case {
    const char* label;
    std::vector<test::ArchiveEntry> extra;
    const char* error;
  } cases[] = {
      {"escaping entry", {{"../../../outside/evil", "x"}}, "Could not extract tunnel-client release."},
      {"link",
       {{"tunnel-client-link", "/etc/passwd", test::ArchiveEntry::Kind::symlink}},
       "Could not extract tunnel-client release."},
  };
  for (const auto& c : cases) {
    publishRelease(newBinary(), std::nullopt, c.extra);
    EXPECT_EQ(failure(service().installOrUpdateTunnelClient()), c.error) << c.label;
    EXPECT_EQ(test::readFile(installed), before) << c.label;
    // The first entry's path climbs out of the extraction folder towards a folder named outside,
    // so this one must stay empty.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.file("outside"))) << c.label;
    EXPECT_TRUE(tmpEntries().empty()) << c.label;
  }

  std::string archive = scratch.file("empty.zip");
  // This archive has a matching digest and extracts without trouble, so the error can only come
  // from the search for the binary.
  test::writeArchive(archive, {{"README", "no binary here"}});
  server.setRoutes({{"/repos/openai/tunnel-client/releases/latest",
                     {{"body",
                       {{"tag_name", "x"},
                        {"assets",
                         {{{"name", "tunnel-client-vx-linux-amd64.zip"},
                           {"browser_download_url", server.base() + "/dl/e.zip"},
                           {"digest", "sha256:" + test::sha256OfFile(archive)}}}}}}}},
                    {"/dl/e.zip", {{"bodyFile", archive}}}});
  EXPECT_EQ(failure(service().installOrUpdateTunnelClient()),
            "Downloaded tunnel-client archive did not contain the expected executable.");
  EXPECT_EQ(test::readFile(installed), before);
}

TEST_F(ToolInstallTest, ReplacementKeepsARunningClientAndReplacesALinkInsteadOfWritingThroughIt) {
  // The old client runs from the managed place while it is replaced.
  std::string managed = place("tunnel-client", dataDir() + "/bin/tunnel-client");
  // The scenario makes "profiles list" hang, which keeps the old client alive during the
  // replacement.
  test::writeScenario(tunnelScenario(), {{"profilesList", {{"hang", true}}}});
  CommandSpec spec;
  spec.program = managed;
  spec.args = {"profiles", "list"};
  auto running = ChildProcess::start(spec, {}, {}, {});
  ASSERT_TRUE(running->running());
  publishRelease(newBinary());
  // Linux refuses to open a running program for writing, whereas a new file put in its place
  // leaves the process with the old one.
  EXPECT_EQ(test::await(service().installOrUpdateTunnelClient()), "Installed tunnel-client 1.3.0: " + managed);
  EXPECT_EQ(test::readFile(managed), newBinary());
  // Gives the old client time to exit, so that the next check would notice a late crash.
  test::runFor(100);
  EXPECT_TRUE(running->running()) << "the running client keeps its old file";
  running->sendSignal(SIGKILL);
  test::runUntil([&] { return !running->running(); });

  // A link beside the application is replaced, its target left as it was.
  std::string target = place("tunnel-client", scratch.file("outside/real-tunnel-client"));
  std::string original = test::readFile(target);
  std::string link = appDir() + "/tunnel-client";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A managed client exists from the first half of the test, yet the one beside the application is
  // the one updated, so that place takes precedence.
  EXPECT_EQ(test::await(service().installOrUpdateTunnelClient()), "Installed tunnel-client 1.3.0: " + link);
  struct stat info {};
  // lstat looks at the link itself; stat would follow it and report a regular file even if the
  // link were still there.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(test::readFile(link), newBinary());
  EXPECT_EQ(test::readFile(target), original);
}

TEST_F(ToolInstallTest, AClientOutsideTheManagedPlacesIsNotOverwritten) {
  // The client on the search path is found but not owned by the application, so the new one goes
  // to the managed place.
  std::string external = place("tunnel-client", pathBin() + "/tunnel-client");
  std::string before = test::readFile(external);
  publishRelease(newBinary());
  EXPECT_EQ(test::await(service().installOrUpdateTunnelClient()),
            "Installed tunnel-client 1.3.0: " + dataDir() + "/bin/tunnel-client");
  EXPECT_EQ(test::readFile(external), before);
  // Once both exist, the managed client must win, or the fresh install would never be used.
  EXPECT_EQ(*service().resolver().resolveTunnelClient(), dataDir() + "/bin/tunnel-client");
}

TEST_F(ToolInstallTest, InstallFromFileNeedsARegularFile) {
  // An empty path, a missing file and a folder all get the same message.
  for (const std::string& path : {std::string(""), scratch.file("missing"), scratch.file("outside")}) {
    EXPECT_EQ(failure(service().installManagedTunnelClientFrom(path)), "Select a valid tunnel-client executable first.")
        << path;
  }
  std::string chosen = scratch.file("chosen");
  // The content is plain text, which shows that a file picked by hand needs neither a digest nor a
  // program format.
  test::writeFile(chosen, "binary");
  EXPECT_EQ(test::await(service().installManagedTunnelClientFrom(chosen)), dataDir() + "/bin/tunnel-client");
  EXPECT_EQ(test::readFile(dataDir() + "/bin/tunnel-client"), "binary");
}

// Adds a published uv installer script to the release helpers; the Serena tests use this fixture
// too.
class UvInstallTest : public ToolInstallTest {
 protected:
  // An installer script that puts the fake uv into the home's launcher
  // folder and records whether the runtime key reached it.
  std::string publishInstaller(std::optional<std::string> digest = std::nullopt, const std::string& extra = "") {
    // The "-unset" form writes "unset" only if the variable does not exist; an empty one would
    // give a blank line. The key file also proves that the script ran. The extra lines follow the
    // copy, so uv is already in place when they hang or fail.
    std::string script = "#!/bin/sh\nset -e\necho \"${CONTROL_PLANE_API_KEY-unset}\" > " +
                         scratch.file("installer.key") + "\nmkdir -p \"$HOME/.local/bin\"\ncp " +
                         test::fakeProgram("uv") + " \"$HOME/.local/bin/uv\"\n" + extra + "echo installed uv\n";
    test::writeFile(scratch.file("uv-installer.sh"), script);
    nlohmann::json asset = {{"name", "uv-installer.sh"},
                            {"browser_download_url", server.base() + "/dl/uv-installer.sh"}};
    // Digest states work as in publishRelease: computed, given, or left out when empty.
    std::string sha = digest.value_or("sha256:" + test::sha256OfFile(scratch.file("uv-installer.sh")));
    if (!sha.empty()) asset["digest"] = sha;
    // The first asset has a name but no download address, and it must not disturb the search for
    // the installer.
    server.setRoutes({{"/repos/astral-sh/uv/releases/latest",
                       {{"body", {{"tag_name", "0.6.0"}, {"assets", {{{"name", "uv-x86_64.tar.gz"}}, asset}}}}}},
                      {"/dl/uv-installer.sh", {{"bodyFile", scratch.file("uv-installer.sh")}}}});
    return script;
  }
};

TEST_F(UvInstallTest, AVerifiedInstallerIsRunWithoutTheRuntimeKey) {
  // The key is set in the test's own environment, which a child process would inherit unless it is
  // removed.
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "sk-secret");
  publishInstaller();
  EXPECT_EQ(test::await(service().installOrUpdateUv()), "Installed uv: " + launcherDir() + "/uv");
  EXPECT_EQ(test::readFile(scratch.file("installer.key")), "unset\n");
  EXPECT_TRUE(tmpEntries().empty());

  // Installed: updated through uv itself.
  EXPECT_EQ(test::await(service().installOrUpdateUv()), "success: You're on the latest version of uv (v0.5.1)");
  // The same call now finds uv and lets it update itself, so the last logged run is a self update,
  // again without the key.
  EXPECT_EQ(uvRuns().back(), (std::vector<std::string>{"self", "update", "--color", "never"}));
  EXPECT_FALSE(logLines(scratch.file("uv.log")).back()["runtimeKey"].get<bool>());
}

TEST_F(UvInstallTest, AnUnverifiedInstallerIsNeverRun) {
  // A digest that does not match and one that is absent are treated alike.
  for (const std::string& digest : {"sha256:" + std::string(64, '0'), std::string()}) {
    publishInstaller(digest);
    std::string error = failure(service().installOrUpdateUv());
    EXPECT_NE(error.find("SHA-256"), std::string::npos) << error;
    // The script's first action is to write this file, so its absence shows that not even the
    // start was run.
    EXPECT_FALSE(exists(scratch.file("installer.key"))) << "the script ran";
    EXPECT_TRUE(tmpEntries().empty());
  }
}

TEST_F(UvInstallTest, AFailedUpdateFallsBackToTheInstallerAndAHungInstallerIsKilledWithItsHelpers) {
  place("uv", launcherDir() + "/uv");
  // The failing self update must not end the task; the installer is tried next, and the message
  // speaks of an update because uv was there before.
  test::writeScenario(uvScenario(),
                      {{"argLog", scratch.file("uv.log")},
                       {"commands", {{"self update", {{"exitCode", 1}, {"stderr", "self update is disabled"}}}}}});
  publishInstaller();
  EXPECT_EQ(test::await(service().installOrUpdateUv()), "uv installation/update completed: " + launcherDir() + "/uv");

  ::unlink((launcherDir() + "/uv").c_str());
  // The script starts a background sleep, stores its process number and waits for it. Since uv was
  // removed just above, the task goes straight to this installer and hangs there.
  publishInstaller(std::nullopt, "sleep 300 &\necho $! > " + scratch.file("helper.pid") + "\nwait\n");
  auto o = options();
  // The limit is far below the 10000 allowed for the wait that follows, so the task fails by its
  // own timeout.
  o.commandLimits.installerScript = 1500;
  rebuild(o);
  auto task = service().installOrUpdateUv();
  test::runUntil([&] { return task.done(); }, 10000);
  ASSERT_TRUE(task.failed());
  EXPECT_THROW(task.result(), TimeoutError);
  pid_t helper = std::stoi(test::readFile(scratch.file("helper.pid")));
  // The sleep would last 300 seconds, so its early end shows that the kill reached the helper and
  // not just the shell.
  EXPECT_TRUE(test::runUntil([helper] { return !processExists(helper); }, 5000));

  // Standard error becomes the error text without its line feed. The hung script had already
  // copied uv, so that copy is removed again before the call; otherwise uv would be asked to
  // update itself.
  publishInstaller(std::nullopt, "echo 'no space left' >&2\nexit 3\n");
  rebuild(options());
  ::unlink((launcherDir() + "/uv").c_str());
  EXPECT_EQ(failure(service().installOrUpdateUv()), "no space left");
}

TEST_F(UvInstallTest, SerenaIsInstalledWithPython313WhenUvCannotListToolsAndUpgradedOnceInstalled) {
  place("uv", pathBin() + "/uv");
  // With "tool list" exiting with 2, the service cannot learn whether Serena is present and must
  // choose a full install.
  nlohmann::json scenario = {{"argLog", scratch.file("uv.log")},
                             {"stateFile", scratch.file("serena-agent.state")},
                             {"launcherDir", launcherDir()},
                             {"serenaBinary", test::fakeProgram("serena")},
                             {"commands", {{"tool list", {{"exitCode", 2}}}}}};
  test::writeScenario(uvScenario(), scenario);
  int lifecycle = 0;
  auto o = options();
  // The callback's text becomes the second line of the result, after uv's own output.
  o.ensureSerenaLifecycleTools = [&lifecycle]() -> Task<std::string> {
    ++lifecycle;
    return Task<std::string>::fromValue("Serena lifecycle tools installed.");
  };
  rebuild(o);
  EXPECT_EQ(test::await(service().installOrUpdateSerena()),
            "Installed 1 executable: serena\nSerena lifecycle tools installed.");
  EXPECT_EQ(uvRuns().back(), (std::vector<std::string>{"tool", "install", "-p", "3.13", "serena-agent"}));
  EXPECT_TRUE(exists(launcherDir() + "/serena"));
  EXPECT_EQ(lifecycle, 1);

  // Without the forced failure the tool list works and shows the earlier install, so the next call
  // upgrades.
  scenario.erase("commands");
  test::writeScenario(uvScenario(), scenario);
  test::await(service().installOrUpdateSerena());
  EXPECT_EQ(uvRuns().back(), (std::vector<std::string>{"tool", "upgrade", "serena-agent"}));
  EXPECT_EQ(lifecycle, 2);

  // The upgrade's error is passed on and the callback is skipped, leaving the count at 2 from the
  // two successful calls.
  scenario["commands"] = {{"tool upgrade", {{"exitCode", 1}, {"stderr", "resolution failed"}}}};
  test::writeScenario(uvScenario(), scenario);
  EXPECT_EQ(failure(service().installOrUpdateSerena()), "resolution failed");
  EXPECT_EQ(lifecycle, 2) << "no lifecycle tools after a failed install";
}

TEST_F(UvInstallTest, AStaleLauncherIsClearedBeforeSerenaIsInstalled) {
  place("uv", pathBin() + "/uv");
  // The fake uv puts its launcher in another folder, so nothing new appears at the stale path and
  // its absence proves that it was removed.
  test::writeScenario(uvScenario(), {{"argLog", scratch.file("uv.log")},
                                     {"stateFile", scratch.file("serena-agent.state")},
                                     {"launcherDir", scratch.file("elsewhere")},
                                     {"serenaBinary", test::fakeProgram("serena")}});
  std::string stale = placeBroken(launcherDir() + "/serena");
  test::await(service().installOrUpdateSerena());
  EXPECT_FALSE(exists(stale));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
