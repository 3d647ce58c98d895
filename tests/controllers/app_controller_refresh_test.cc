#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "fakes/controller/scripted_services.h"
#include "support/loop.h"

namespace harbright {
namespace {

using namespace std::chrono_literals;
using test::ScriptedControllerServices;

ProjectProfile project(const std::string& id, const std::string& profile, const std::string& mcpUrl = "") {
  return ProjectProfile(ProjectProfile::Fields{id, id, "/work/" + id, false, "serena", "", mcpUrl, "tunnel-client",
                                               profile, "run --profile {profile}", "/work/" + id, false, false, 2,
                                               "OpenAI", "ChatGPT", ""});
}

std::vector<std::string> idsOf(const std::vector<ProjectProfile>& projects) {
  std::vector<std::string> ids;
  for (const auto& p : projects) ids.push_back(p.id());
  return ids;
}

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : services(clock) {}

  AppController& build() {
    controller = std::make_unique<AppController>(services.bundle());
    listening = controller->addListener([this] { ++notifications; });
    return *controller;
  }
  std::vector<std::string> publishedIds() const {
    return controller->snapshot() ? idsOf(controller->snapshot()->projects()) : std::vector<std::string>{};
  }

  VirtualClock clock;
  ScriptedControllerServices services;
  std::unique_ptr<AppController> controller;
  Subscription listening;
  int notifications = 0;
};

// Joined callers share the running refresh; fresh callers get one more that
// begins after the running one, shared by all of them, and one that arrives
// while that one runs gets yet another.
TEST_F(RefreshTest, FreshCallersShareOneMoreRefresh) {
  auto firstLoad = services.store->loads.hold();
  auto secondLoad = services.store->loads.hold();
  auto thirdLoad = services.store->loads.hold();
  build();
  auto plain = controller->refreshRuntime(false);
  auto fresh1 = controller->refreshRuntimeFresh(false);
  auto fresh2 = controller->refreshRuntimeFresh(false);
  auto joined = controller->refreshRuntime(false);
  EXPECT_EQ(services.log.count("store.load"), 1u);

  // The running refresh fails for its own callers only.
  firstLoad.fail(std::make_exception_ptr(AppError("Could not read projects.json.")));
  EXPECT_THROW(test::await(plain), AppError);
  EXPECT_THROW(test::await(joined), AppError);
  ASSERT_TRUE(test::runUntil([&] { return services.log.count("store.load") == 2; }));
  EXPECT_FALSE(fresh1.done());

  // Arriving while the follow-up runs: a plain caller joins it, a fresh one
  // waits for a third.
  auto lateFresh = controller->refreshRuntimeFresh(false);
  auto lateJoined = controller->refreshRuntime(false);
  secondLoad.complete({project("p2", "beta")});
  test::await(fresh1);
  test::await(fresh2);
  test::await(lateJoined);
  EXPECT_EQ(publishedIds(), (std::vector<std::string>{"p2"}));
  ASSERT_TRUE(test::runUntil([&] { return services.log.count("store.load") == 3; }));
  EXPECT_FALSE(lateFresh.done());
  thirdLoad.complete({project("p3", "gamma")});
  test::await(lateFresh);
  EXPECT_EQ(publishedIds(), (std::vector<std::string>{"p3"}));
  EXPECT_EQ(services.log.count("store.load"), 3u);
}

TEST_F(RefreshTest, AFreshCallerWithNothingRunningStartsARefreshOthersJoin) {
  auto load = services.store->loads.hold();
  build();
  auto fresh = controller->refreshRuntimeFresh(false);
  auto joined = controller->refreshRuntime(false);
  load.complete({project("p1", "alpha")});
  test::await(fresh);
  test::await(joined);
  EXPECT_EQ(services.log.count("store.load"), 1u);
  EXPECT_EQ(publishedIds(), (std::vector<std::string>{"p1"}));
}

TEST_F(RefreshTest, AFreshFollowUpDoesNotRunAfterShutdown) {
  auto load = services.store->loads.hold();
  build();
  test::await(controller->initialize());
  auto running = controller->refreshRuntime(false);
  auto fresh = controller->refreshRuntimeFresh(false);
  auto stopping = controller->shutdown();
  load.complete({});
  test::await(stopping);
  EXPECT_THROW(test::await(fresh), CancelledError);
  EXPECT_EQ(services.log.count("store.load"), 1u);
}

}  // namespace
}  // namespace harbright
