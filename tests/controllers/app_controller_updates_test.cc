/*
 * Checks how the controller drives its update service: the status after start-up and after a
 * manual check, the end of the update timers at shutdown, and the block on applying an update
 * while a tunnel is in use by AI. Each test builds its controller through the fixture, which puts
 * a real update service with chosen options among scripted ones. Time is virtual, so timers fire
 * only when a test advances the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "fakes/controller/scripted_services.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;

TunnelProfile profile(const std::string& name, bool aiActive) {
  TunnelProfile::Fields fields;
  fields.name = name;
  fields.path = "/profiles/" + name + ".yaml";
  fields.state = TunnelProfileState::ready;
  fields.isAiActive = aiActive;
  return TunnelProfile(fields);
}

class AppControllerUpdatesTest : public ::testing::Test {
 protected:
  AppControllerUpdatesTest() : services(clock) {}

  // feed and library: what the update service is built with.
  AppController& build(std::string feed = "", std::string library = "") {
    // The bundle is changed before the controller takes it over. The factory holds its own copies
    // of both strings, so it does not depend on the arguments of this call.
    ControllerServices bundle = services.bundle();
    bundle.updateService = [feed, library] {
      VelopackUpdateService::Options options;
      options.libraryPath = library;
      // Every variable reads as unset, so the settings of the machine running the tests cannot
      // change the result.
      options.environment = [](const std::string&) { return std::nullopt; };
      return std::make_unique<VelopackUpdateService>(feed, options);
    };
    controller = std::make_unique<AppController>(std::move(bundle));
    listening = controller->addListener([this] { ++notifications; });
    return *controller;
  }

  VirtualClock clock;
  test::ScriptedControllerServices services;
  test::TempDir dir;
  std::unique_ptr<AppController> controller;
  Subscription listening;
  int notifications = 0;
};

TEST_F(AppControllerUpdatesTest, InitializeSetsTheStatusAndAManualCheckRepeatsIt) {
  auto& c = build();
  EXPECT_EQ(c.updateStatus().phase(), UpdatePhase::idle);
  test::await(c.initialize());
  EXPECT_EQ(c.updateStatus().phase(), UpdatePhase::disabled);
  EXPECT_EQ(c.updateStatus().message(), "Update feed is not configured.");
  // The message is the same before and after the check, so only the count can show that it ran:
  // exactly one more notification.
  int before = notifications;
  test::await(c.checkForUpdates(false));
  EXPECT_EQ(c.updateStatus().message(), "Update feed is not configured.");
  EXPECT_EQ(notifications, before + 1);
  test::await(c.shutdown());
  // After shutdown a check is refused with an exception and not with a status.
  EXPECT_THROW(test::await(c.checkForUpdates(false)), StateError);
}

TEST_F(AppControllerUpdatesTest, ShutdownCancelsTheUpdateTimers) {
  // A regular file under the library's name arms the timers; it is never
  // loaded here, because the check at 2 s never comes.
  std::string library = dir.file("velopack_libc_linux_x64_gnu.so");
  test::writeFile(library, "not loaded\n");
  auto& c = build("https://updates.example/feed", library);
  test::await(c.initialize());
  EXPECT_EQ(c.updateStatus().phase(), UpdatePhase::idle);
  EXPECT_EQ(c.updateStatus().feedUrl(), "https://updates.example/feed");
  // Stops at 1 s, before the first check is due at 2 s, so shutdown meets a timer that is still
  // waiting.
  clock.advance(1s);
  test::await(c.shutdown());
  // Goes far past the 2 s mark; a timer left alive would fire here and could move the phase away
  // from idle.
  clock.advance(1h);
  EXPECT_EQ(c.updateStatus().phase(), UpdatePhase::idle);
}

TEST_F(AppControllerUpdatesTest, AnApplyIsBlockedWhileAProfileIsAiActive) {
  services.profiles->discoveries.setFallback(
      TunnelObserverResult{{profile("alpha", false)}, std::nullopt, std::nullopt});
  auto& c = build();
  EXPECT_FALSE(c.updateApplyBlocked());  // no snapshot yet
  test::await(c.refreshRuntime(Notify::no));
  EXPECT_FALSE(c.updateApplyBlocked());
  EXPECT_EQ(c.updateApplyBlockReason(), "");

  // One active profile among several is enough to block, and the change counts only once the next
  // refresh has read it.
  services.profiles->discoveries.setFallback(
      TunnelObserverResult{{profile("alpha", false), profile("beta", true)}, std::nullopt, std::nullopt});
  test::await(c.refreshRuntime(Notify::no));
  EXPECT_TRUE(c.updateApplyBlocked());
  EXPECT_EQ(c.updateApplyBlockReason(),
            "AI is active on at least one tunnel. Restart & Update will be available when AI activity becomes idle.");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
