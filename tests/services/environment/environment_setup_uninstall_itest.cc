/*
 * Runs the three uninstall operations against fake programs and checks their result or error, the
 * steps they report and the files left on disk. Each operation first finds out what is installed
 * and who manages it, refuses when removal would break something or touch a foreign installation,
 * then deletes and looks again. The step lists are compared whole, so both their wording and their
 * order are part of the contract. The last test drives the shared file deletion on a virtual
 * clock.
 */
#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "support/environment_setup_fixture.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

class ToolUninstallTest : public test::EnvironmentSetupFixture {
 protected:
  // A failed operation leaves result unset and fills error; a successful one leaves error empty.
  // The steps are kept in both cases, as an operation may report work done before it fails.
  struct Outcome {
    std::optional<std::string> result;
    std::string error;
    std::vector<std::string> steps;
  };
  // Takes a callable that receives the step callback and returns the task, so one helper serves
  // operations with different result types, provided the result converts to a string.
  template <typename Operation>
  Outcome run(Operation operation) {
    Outcome out;
    // Writes into the local out, so the task has to end before this function returns.
    auto onStep = [&out](const std::string& line) { out.steps.push_back(line); };
    auto task = operation(onStep);
    test::runUntil([&] { return task.done(); }, 30000);
    if (task.failed()) {
      out.error = errorText(task.error());
    } else {
      out.result = task.result();
    }
    return out;
  }
  void serenaAgentInstalled(bool installed) {
    nlohmann::json scenario = {{"argLog", scratch.file("uv.log")},
                               {"stateFile", scratch.file("serena-agent.state")},
                               {"launcherDir", launcherDir()},
                               {"serenaBinary", test::fakeProgram("serena")}};
    test::writeScenario(uvScenario(), scenario);
    // With false nothing is written and nothing is removed. A test that needs the package absent
    // must not have marked it as installed earlier.
    if (installed) test::writeFile(scratch.file("serena-agent.state"), "serena-agent\n");
  }
};

TEST_F(ToolUninstallTest, UvIsKeptWhileUvListsSerenaAgent) {
  std::string uv = place("uv", launcherDir() + "/uv");
  serenaAgentInstalled(true);
  // uv itself is asked for its tools, so the question has to come before any binary is deleted.
  // Removing uv first would leave Serena Agent without the program that can uninstall it.
  auto out = run([&](auto onStep) { return service().uninstallUv(onStep); });
  EXPECT_EQ(out.error, "Serena Agent is still installed as a uv tool. Uninstall Serena Agent before removing uv.");
  EXPECT_TRUE(exists(uv));
}

TEST_F(ToolUninstallTest, StandaloneUvAndUvxAreRemovedInOrder) {
  std::string uv = place("uv", launcherDir() + "/uv");
  // uvx is the same fake program under a second name; only its place and name matter for the
  // removal.
  std::string uvx = place("uv", launcherDir() + "/uvx");
  std::string cargoUv = place("uv", home() + "/.cargo/bin/uv");
  serenaAgentInstalled(false);
  auto out = run([&](auto onStep) { return service().uninstallUv(onStep); });
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.result, "Uninstalled uv (" + uv + ", " + uvx + ", " + cargoUv + ").");
  // The dependency check comes first, then the launcher folder with uv before uvx, then the cargo
  // folder, and the final search last. That search can only confirm the removal once every known
  // place has been cleared.
  EXPECT_EQ(out.steps,
            (std::vector<std::string>{"uv tool list confirms that serena-agent is not installed.",
                                      "Removed standalone binary: " + uv, "Removed standalone binary: " + uvx,
                                      "Removed standalone binary: " + cargoUv,
                                      "Verified that uv is no longer available to the manager."}));
  EXPECT_FALSE(exists(uv) || exists(uvx) || exists(cargoUv));
}

TEST_F(ToolUninstallTest, UvElsewhereOnPathIsReportedAndAStaleLauncherIsCleanedWhenUvCannotTell) {
  place("uv", pathBin() + "/uv");
  // Exit code 2 means that uv cannot say whether Serena is installed. The operation then judges by
  // the launcher itself, which here cannot run and so does not block the removal.
  test::writeScenario(uvScenario(), {{"argLog", scratch.file("uv.log")},
                                     {"commands", {{"tool list", {{"exitCode", 2}, {"stderr", "broken"}}}}}});
  std::string launcher = placeBroken(launcherDir() + "/serena");
  auto out = run([&](auto onStep) { return service().uninstallUv(onStep); });
  // The steps end without the "Verified" line because the final search still finds the uv on PATH.
  // The cleaned launcher is reported even though the operation as a whole fails.
  EXPECT_EQ(out.steps,
            (std::vector<std::string>{"Serena launcher exists but is not runnable; uv tool state could not be read.",
                                      "Removed stale Serena launcher: " + launcher,
                                      "No standalone uv binaries remained in the official installer locations."}));
  EXPECT_EQ(out.error,
            "The standalone uv installation was removed where possible, but another uv executable is still available "
            "at " +
                pathBin() + "/uv. Remove that external installation with its original package manager.");
  EXPECT_FALSE(exists(launcher));
}

TEST_F(ToolUninstallTest, UvWithoutUvButWithARunnableSerenaIsRefused) {
  place("serena", pathBin() + "/serena");
  auto out = run([&](auto onStep) { return service().uninstallUv(onStep); });
  // No uv is present to list its tools, so a Serena that runs is the only evidence left, and it is
  // enough to refuse.
  EXPECT_EQ(out.error, "Serena Agent is still available. Uninstall Serena Agent before removing uv.");
  ::unlink((pathBin() + "/serena").c_str());
  auto none = run([&](auto onStep) { return service().uninstallUv(onStep); });
  // Having nothing to remove is a success, so the operation can be repeated without an error.
  EXPECT_EQ(none.result, "uv is no longer installed.");
  EXPECT_EQ(none.steps,
            (std::vector<std::string>{"Serena dependency check passed; Serena Agent is not installed.",
                                      "No standalone uv binaries remained in the official installer locations.",
                                      "Verified that uv is no longer available to the manager."}));
}

TEST_F(ToolUninstallTest, SerenaWithoutUvRemovesOnlyABrokenLauncher) {
  // The launcher cannot start, which marks it as stale. Only then may it be deleted directly,
  // without uv.
  std::string launcher = placeBroken(launcherDir() + "/serena");
  auto out = run([&](auto onStep) { return service().uninstallSerena(onStep); });
  EXPECT_EQ(out.result, "Serena Agent was already uninstalled. Removed a stale Serena launcher.");
  EXPECT_EQ(out.steps, std::vector<std::string>{"Removed stale Serena launcher: " + launcher});
  EXPECT_FALSE(exists(launcher));

  // A launcher that is only slow is never deleted.
  place("serena", launcher);
  test::writeScenario(serenaScenario(), {{"version", {{"hang", true}}}});
  auto o = options();
  // A short limit makes the hanging probe time out quickly. The time-out must lead to the request
  // for uv and not to a deletion, as the launcher may belong to a working installation.
  o.commandLimits.versionProbe = 300;
  rebuild(o);
  auto slow = run([&](auto onStep) { return service().uninstallSerena(onStep); });
  EXPECT_EQ(slow.error,
            "uv is required to uninstall this Serena Agent installation safely. Install uv, then try again.");
  EXPECT_TRUE(exists(launcher));

  ::unlink(launcher.c_str());
  auto gone = run([&](auto onStep) { return service().uninstallSerena(onStep); });
  EXPECT_EQ(gone.result, "Serena Agent is already uninstalled.");
  EXPECT_EQ(gone.steps, std::vector<std::string>{"Serena Agent was already uninstalled."});
}

TEST_F(ToolUninstallTest, SerenaIsRemovedWithUvAndVerified) {
  std::string uv = place("uv", pathBin() + "/uv");
  serenaAgentInstalled(true);
  std::string launcher = place("serena", launcherDir() + "/serena");
  auto out = run([&](auto onStep) { return service().uninstallSerena(onStep); });
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.result, "Uninstalled 1 executable: serena");
  // Serena and uv are both located before the uninstall command runs. Success is claimed only
  // after another search finds no Serena, so an exit code of zero from uv is not taken as proof.
  EXPECT_EQ(out.steps, (std::vector<std::string>{
                           "Resolved Serena Agent at " + launcher + ".",
                           "Using uv at " + uv + " to remove the serena-agent tool package.",
                           "uv tool uninstall serena-agent completed successfully.",
                           "Verified that Serena Agent is no longer available to the manager.",
                           "Project folders, .serena configuration, memories, and runtime keys were kept."}));
  // The uninstall is the last logged uv command, so the check that follows it does not call uv
  // again.
  EXPECT_EQ(uvRuns().back(), (std::vector<std::string>{"tool", "uninstall", "serena-agent"}));
}

TEST_F(ToolUninstallTest, SerenaOutsideUvIsNeverDeleted) {
  place("uv", pathBin() + "/uv");
  // uv works but does not list the package, so running its uninstall could not remove this
  // executable. The operation must stop with an error that names the path.
  serenaAgentInstalled(false);
  std::string external = place("serena", pathBin() + "/serena");
  auto out = run([&](auto onStep) { return service().uninstallSerena(onStep); });
  EXPECT_EQ(out.error, "Serena executable is available at " + external +
                           ", but uv does not manage a serena-agent tool package there. Remove that external Serena "
                           "installation with its original package manager.");
  EXPECT_TRUE(exists(external));
}

TEST_F(ToolUninstallTest, TunnelClientOutsideTheManagedPlacesIsLeftAlone) {
  std::string external = place("tunnel-client", pathBin() + "/tunnel-client");
  // A plug-in folder is present on purpose: the refusal must come before the plug-in step, or the
  // user would lose the plug-in while the binary stays.
  std::filesystem::create_directories(home() + "/.codex/plugins/tunnel-mcp");
  auto out = run([&](auto onStep) { return service().uninstallTunnelClient(onStep); });
  EXPECT_EQ(out.error, "tunnel-client was detected at " + external +
                           ", which is outside the app/user-managed locations. It was not deleted automatically. "
                           "Remove that binary using the method that originally installed it.");
  EXPECT_TRUE(out.steps.empty());
  EXPECT_TRUE(logLines(scratch.file("tunnel.log")).empty()) << "no plug-in removal ran";

  // A PATH entry that climbs out of a managed place does not make it one.
  test::ScopedEnv path("PATH", (dataDir() + "/../path-bin:/usr/bin:/bin").c_str());
  auto climbed = run([&](auto onStep) { return service().uninstallTunnelClient(onStep); });
  // Only part of the message is compared, since the path it reports depends on how the climbing
  // PATH entry is written.
  EXPECT_NE(climbed.error.find("outside the app/user-managed locations"), std::string::npos) << climbed.error;
  EXPECT_TRUE(exists(external));
}

// The plug-in is uninstalled by a command of tunnel-client itself, so it has to go while a binary
// is still there to run it. Its failure or time-out changes the step and the note but does not
// stop the removal of the binaries.
TEST_F(ToolUninstallTest, ManagedCopiesGoInTwoPassesAfterThePlugin) {
  struct Case {
    const char* label;
    nlohmann::json plugin;
    const char* step;
    const char* note;
  } cases[] = {
      {"removed",
       {{"exitCode", 0}},
       "Codex tunnel plugin removed successfully.",
       " Codex tunnel plugin was removed first."},
      {"error",
       {{"exitCode", 1}, {"stderr", "nope"}},
       "Codex tunnel plugin uninstall reported an error; continuing with the managed binary removal.",
       " Codex tunnel plugin uninstall reported an error; the tunnel-client binary was still removed."},
      {"hangs",
       {{"hang", true}},
       "Codex tunnel plugin uninstall could not complete; continuing with the managed binary removal.",
       " Codex tunnel plugin uninstall could not be completed; the tunnel-client binary was still removed."},
  };
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "sk-test");
  for (const auto& c : cases) {
    auto o = options();
    // Only the hanging case gets the short limit; the other two keep the fixture's limit, so a
    // slow start is not mistaken for a hang.
    if (std::string(c.label) == "hangs") o.commandLimits.codexPluginUninstall = 300;
    rebuild(o);
    // Every round places both copies again, as the round before has deleted them. The copy beside
    // the app is the one resolved first, yet the one in the data folder must go as well, or the
    // final search would still find it.
    std::string besideApp = place("tunnel-client", appDir() + "/tunnel-client");
    std::string managed = place("tunnel-client", dataDir() + "/bin/tunnel-client");
    std::filesystem::create_directories(home() + "/.codex/plugins/cache/tunnel-mcp");
    test::writeScenario(tunnelScenario(),
                        {{"provisioningLog", scratch.file("tunnel.log")}, {"codexPluginUninstall", c.plugin}});
    auto out = run([&](auto onStep) { return service().uninstallTunnelClient(onStep); });
    EXPECT_EQ(out.result,
              std::string("Uninstalled tunnel-client.") + c.note + " Profiles, runtime state, and API keys were kept.")
        << c.label << ": " << out.error;
    EXPECT_EQ(out.steps, (std::vector<std::string>{"Resolved app/user-managed tunnel-client at " + besideApp + ".",
                                                   "Detected Codex tunnel plugin; removing it before the binary.",
                                                   c.step, "Removed managed tunnel-client binary: " + besideApp,
                                                   "Removed managed tunnel-client binary: " + managed,
                                                   "Verified that tunnel-client is no longer available to the manager.",
                                                   "Profiles, runtime state, and API keys were kept."}))
        << c.label;
    EXPECT_FALSE(exists(besideApp) || exists(managed)) << c.label;
  }
  // All rounds share this log file, so it holds the commands of every case; the first entry is the
  // one checked.
  auto runs = logLines(scratch.file("tunnel.log"));
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["args"], nlohmann::json({"codex", "plugin", "uninstall"}));
  EXPECT_TRUE(runs[0]["runtimeKey"].get<bool>()) << "the tunnel client's own command keeps the key";

  // Nothing is placed after the last round, so this takes the path where no client is found, and a
  // single step is reported.
  auto none = run([&](auto onStep) { return service().uninstallTunnelClient(onStep); });
  EXPECT_EQ(none.result, "tunnel-client is already uninstalled.");
  EXPECT_EQ(none.steps, std::vector<std::string>{"tunnel-client was already uninstalled."});
}

TEST_F(ToolUninstallTest, DeletionRetriesWaitTwoSecondsInAllBeforeFailing) {
  // Time moves only when the test advances it, so the two seconds of waiting cost no real time and
  // the boundary can be checked to the millisecond.
  VirtualClock clock;
  auto o = options();
  o.clock = &clock;
  rebuild(o);
  // A directory where the executable should be cannot be unlinked.
  std::string stuck = scratch.file("stuck");
  std::filesystem::create_directories(stuck);
  auto task = service()._deleteFileWithRetries(stuck);
  // Lets the first attempt run and reach its wait before time is moved.
  drainMainContext();
  EXPECT_FALSE(task.done());
  // The waits add up to 200 + 400 + 600 + 800 = 2000 ms. At 1999 ms the last one is still open,
  // and one more millisecond ends it.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(task.done()) << "waits 200, 400, 600 and 800 ms";
  clock.advance(std::chrono::milliseconds(1));
  // The 2000 here limits real time for the main loop to finish the task; it has nothing to do with
  // the virtual clock.
  ASSERT_TRUE(test::runUntil([&] { return task.done(); }, 2000));
  EXPECT_EQ(errorText(task.error()), "Could not remove executable after stopping related processes. Path: " + stuck);

  std::string gone = scratch.file("gone");
  // A file that is already gone counts as deleted. The clock is not advanced here, so the task
  // must succeed without any wait.
  auto missing = service()._deleteFileWithRetries(gone);
  EXPECT_TRUE(test::runUntil([&] { return missing.done(); }, 2000));
  EXPECT_FALSE(missing.failed());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
