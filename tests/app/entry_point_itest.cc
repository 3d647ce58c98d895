// The start-up order of the entry point, without a display: in-memory window
// and tray, the real lifecycle service and lock, the controller over scripted
// services.

#include "main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes/controller/scripted_services.h"
#include "fakes/fake_tray.h"
#include "fakes/fake_window_control.h"
#include "support/loop.h"
#include "support/ports.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;

// Whether want appears in log in this order (other entries may lie between).
::testing::AssertionResult inOrder(const std::vector<std::string>& log, const std::vector<std::string>& want) {
  // Counts the wanted entries matched so far. For a, b in a log of a, c, b it goes 1, 1, 2, and
  // reaching the size of want means success.
  std::size_t at = 0;
  for (const auto& entry : log) {
    if (at < want.size() && entry == want[at]) ++at;
  }
  if (at == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& entry : log) all += entry + "\n";
  // want[at] is in range here, because at equal to the size has already returned; it names the
  // first entry not found in its place.
  return ::testing::AssertionFailure() << "missing or out of order: " << want[at] << "\nlog:\n" << all;
}

bool contains(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

class EntryPointTest : public ::testing::Test {
 protected:
  // Wires each start-up step to write its name into one shared log before it does its work, so a
  // step that fails is still recorded. The scripted services are mirrored into the same log, which
  // lets a test compare steps and service calls in a single order.
  EntryPointTest() {
    services.log.mirrorTo(log);
    deps.clock = &clock;
    deps.bootstrapUpdates = [this] { log->push_back("main.bootstrapUpdates"); };
    deps.initializeToolkit = [this] { log->push_back("main.initializeToolkit"); };
    deps.initializeWindowControl = [this] {
      log->push_back("main.initializeWindowControl");
      // This failure comes back as a failed task, while the controller step below throws directly,
      // so the two flags cover both ways a step can fail.
      if (failWindowControl) return Task<void>::fromError(std::make_exception_ptr(StateError("No window.")));
      return completedTask();
    };
    deps.acquireLock = [this](SingleInstanceService::Activation activation) {
      log->push_back("main.acquireLock");
      // A copy is kept before the original is moved on, so that a test can call the activation
      // itself, as a second start would cause it to be called.
      activate = activation;
      return SingleInstanceService::acquire(std::move(activation), port);
    };
    deps.endSecondStart = [this] {
      log->push_back("main.endSecondStart");
      return completedTask();
    };
    deps.buildLifecycle = [this] {
      log->push_back("main.buildLifecycle");
      DesktopLifecycleService::Options options;
      options.executablePath = fixedExecutablePath("/opt/harbright/harbright-launcher");
      options.firstFrame = [this](bool hidden) { log->push_back(hidden ? "firstFrame(hidden)" : "firstFrame(shown)"); };
      options.clock = &clock;
      options.quitApplication = [this] { log->push_back("quit"); };
      return std::make_shared<DesktopLifecycleService>(std::make_shared<NotificationService>(nullptr), window, tray,
                                                       std::move(options));
    };
    deps.buildController = [this](DesktopLifecycleService& lifecycle) {
      log->push_back("main.buildController");
      if (failController) throw StateError("The controller could not be built.");
      ControllerServices bundle = services.bundle();
      // The bundle's lifecycle is replaced by one made from the real service, so that exit and
      // window events pass between it and the controller.
      bundle.lifecycle = desktopLifecycle(lifecycle);
      return std::make_shared<AppController>(std::move(bundle));
    };
    deps.showRootView = [this](AppController&) { log->push_back("main.showRootView"); };
    deps.endApplication = [this](int status) { log->push_back("main.endApplication(" + std::to_string(status) + ")"); };
  }

  ~EntryPointTest() override {
    // The holders are reached by reference and outlive the fixture, so they are emptied for the
    // next test. The lock is disposed of first to give up its port; it is already empty after an
    // exit or a failed start.
    EntryPointHolders& held = entryPointHolders();
    if (held.lock) test::await(held.lock->dispose());
    held = EntryPointHolders{};
  }

  void run(std::vector<std::string> args = {}) {
    Task<void> main = harbrightMain(deps, std::move(args));
    ASSERT_TRUE(test::runUntil([&] { return main.done(); }, 10000));
    main.result();
    // Lets work still queued on the main context run, so that tests see its entries in the log.
    drainMainContext();
  }

  void exit() {
    // Steps the virtual clock by up to 300 × 100 ms, or 30 seconds. The context is drained before
    // each step so that pending callbacks can set their timers before time moves on.
    Task<void> exiting = entryPointHolders().lifecycle->exitApplication();
    for (int i = 0; i < 300 && !exiting.done(); ++i) {
      drainMainContext();
      clock.advance(100ms);
    }
    ASSERT_TRUE(exiting.done());
  }

  // The port stands for the lock: it counts as free when nothing accepts connections on it.
  bool portFree() const { return !test::acceptsConnections(port); }

  VirtualClock clock;
  // The log is declared before the window and the tray because members are initialized in order
  // and both take it.
  test::PluginCallLog log = test::newPluginCallLog();
  std::shared_ptr<test::FakeWindowControl> window = std::make_shared<test::FakeWindowControl>(log);
  std::shared_ptr<test::FakeTray> tray = std::make_shared<test::FakeTray>(log);
  test::ScriptedControllerServices services{clock};
  EntryPointDeps deps;
  SingleInstanceService::Activation activate;
  uint16_t port = test::freeLoopbackPort();
  bool failWindowControl = false;
  bool failController = false;
};

TEST_F(EntryPointTest, StepsRunInOrder) {
  run();
  EXPECT_EQ(log->front(), "main.bootstrapUpdates");
  EXPECT_TRUE(inOrder(*log, {"main.bootstrapUpdates", "main.initializeToolkit", "main.initializeWindowControl",
                             "main.acquireLock", "main.buildLifecycle", "main.buildController", "main.showRootView",
                             "window.prepare", "firstFrame(shown)", "supervisor.startMonitoring"}));
  EXPECT_TRUE(entryPointHolders().lock);
  EXPECT_FALSE(portFree());
  EXPECT_EQ(entryPointHolders().controller->statusMessage(), "Loading manager state in background...");
  // The ready step reports the window shown; the controller keeps its pages.
  EXPECT_TRUE(entryPointHolders().controller->windowVisible());
}

TEST_F(EntryPointTest, AHiddenStartTellsTheControllerTheWindowIsHidden) {
  // The upper case is deliberate input: the flag has to work in any case, and another test passes
  // it in lower case.
  run({"--BACKGROUND"});
  EXPECT_TRUE(contains(*log, "firstFrame(hidden)"));
  EXPECT_FALSE(entryPointHolders().controller->windowVisible());
  EXPECT_FALSE(window->visible);
}

TEST_F(EntryPointTest, ASecondStartBuildsNothing) {
  // The test takes the lock on the fixture's port itself, so the entry point finds it held and
  // goes down the second-start path.
  auto holder = test::await(SingleInstanceService::acquire([] { return completedTask(); }, port));
  ASSERT_TRUE(holder);
  run();
  // A second start runs the update library's start-up hook too.
  EXPECT_TRUE(inOrder(*log, {"main.bootstrapUpdates", "main.acquireLock", "main.endSecondStart"}));
  EXPECT_FALSE(contains(*log, "main.buildLifecycle"));
  EXPECT_FALSE(entryPointHolders().lock);
  EXPECT_FALSE(entryPointHolders().controller);
  // Disposed of here because the fixture's destructor releases only a lock kept in the holders.
  test::await(holder->dispose());
}

TEST_F(EntryPointTest, AFailureBeforeTheFirstFrameReleasesTheLockAndEndsWithAStatus) {
  // The first pass fails at the window control, before the lock is taken; the second fails at the
  // controller, when it is already held. Both must end with status 1 and a free port.
  for (bool afterLock : {false, true}) {
    SCOPED_TRACE(afterLock);
    log->clear();
    failWindowControl = !afterLock;
    failController = afterLock;
    run();
    EXPECT_TRUE(contains(*log, "main.endApplication(1)"));
    EXPECT_FALSE(contains(*log, "window.prepare"));
    EXPECT_FALSE(entryPointHolders().lock);
    EXPECT_TRUE(portFree());
    // Clears what the first pass left, so that the second starts from empty holders.
    entryPointHolders() = EntryPointHolders{};
  }
}

TEST_F(EntryPointTest, AnEarlyActivationIsHeldUntilTheWindowIsReady) {
  // Holding prepare stops the start after the lock is taken but before the window is ready, which
  // is the gap in which an early activation can arrive.
  window->holding.insert("prepare");
  Task<void> main = harbrightMain(deps, {"--background"});
  ASSERT_TRUE(test::runUntil([&] { return window->heldCount("prepare") == 1; }));
  ASSERT_TRUE(activate);
  Task<void> activation = activate();
  drainMainContext();
  EXPECT_FALSE(window->visible);
  window->release("prepare");
  ASSERT_TRUE(test::runUntil([&] { return main.done() && activation.done(); }));
  drainMainContext();
  // The activation wins over the hidden start: once released, the window is shown despite
  // --background.
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(entryPointHolders().controller->windowVisible());
}

TEST_F(EntryPointTest, ExitShutsTheControllerDownThenReleasesTheLock) {
  run();
  exit();
  EXPECT_TRUE(inOrder(*log, {"profiles.dispose", "supervisor.dispose", "window.close"}));
  EXPECT_TRUE(portFree());
  EXPECT_FALSE(entryPointHolders().lock);
}

TEST_F(EntryPointTest, AThrowingShutdownStillReleasesTheLock) {
  services.profiles->disposeThrows = true;
  run();
  exit();
  // supervisor.dispose must still follow although profiles.dispose threw, so one failing step does
  // not cut the shutdown short.
  EXPECT_TRUE(inOrder(*log, {"profiles.dispose", "supervisor.dispose", "window.close"}));
  EXPECT_TRUE(portFree());
}

TEST_F(EntryPointTest, AHangingShutdownIsAbandonedAndTheLockReleasedInTime) {
  auto held = services.profiles->disposals.hold();
  run();
  Task<void> exiting = entryPointHolders().lifecycle->exitApplication();
  // After 149 × 100 ms, or 14.9 seconds of virtual time, the lock must still be held; the next
  // loop allows at most 2 seconds more for its release.
  for (int i = 0; i < 149; ++i) {
    drainMainContext();
    clock.advance(100ms);
  }
  EXPECT_FALSE(portFree());
  for (int i = 0; i < 20 && !portFree(); ++i) {
    drainMainContext();
    clock.advance(100ms);
  }
  EXPECT_TRUE(portFree());
  ASSERT_TRUE(test::runUntil([&] { return exiting.done(); }, 5000));
  EXPECT_TRUE(contains(*log, "window.close"));
  // The supervisor's turn comes after the profiles, whose disposal never finished, so it is not
  // reached.
  EXPECT_FALSE(contains(*log, "supervisor.dispose"));
  held.complete();
}

TEST_F(EntryPointTest, NoInitializeOnceTheExitBegan) {
  window->holding.insert("prepare");
  Task<void> main = harbrightMain(deps, {});
  ASSERT_TRUE(test::runUntil([&] { return window->heldCount("prepare") == 1; }));
  // The exit begins while prepare is still held. Once released, the start-up task has to finish,
  // but without going on to start the monitoring.
  Task<void> exiting = entryPointHolders().lifecycle->exitApplication();
  window->release("prepare");
  ASSERT_TRUE(test::runUntil([&] { return main.done(); }));
  drainMainContext();
  EXPECT_FALSE(contains(*log, "supervisor.startMonitoring"));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
