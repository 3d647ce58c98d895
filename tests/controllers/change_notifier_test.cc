/*
 * Pins down when listeners are called and when they stop being called. addListener hands back a
 * Subscription that keeps the listener registered, and dropping or cancelling it takes the
 * listener out, even in the middle of a pass. The tests at the end drive the fake controller,
 * which records calls by name and leaves their tasks pending until complete or fail names the
 * operation.
 */
#include "controllers/change_notifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fakes/fake_app_controller.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

TEST(ChangeNotifierTest, CallsEachListenerOnceSynchronouslyInOrder) {
  ChangeNotifier notifier;
  std::vector<int> seen;
  auto a = notifier.addListener([&] { seen.push_back(1); });
  auto b = notifier.addListener([&] { seen.push_back(2); });
  notifier.notifyListeners();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  notifier.notifyListeners();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1, 2}));
}

TEST(ChangeNotifierTest, ListenerDroppedDuringAPassIsNotCalled) {
  ChangeNotifier notifier;
  int secondCalls = 0;
  // Held by pointer so that the first listener can destroy it during the pass. It is filled only
  // after the first listener is registered, which puts the second one later in the order.
  auto second = std::make_unique<Subscription>();
  auto first = notifier.addListener([&] { second.reset(); });
  *second = notifier.addListener([&] { ++secondCalls; });
  notifier.notifyListeners();
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(notifier.listenerCount(), 1u);
}

TEST(ChangeNotifierTest, ListenerAddedDuringAPassWaitsForTheNext) {
  ChangeNotifier notifier;
  int lateCalls = 0;
  Subscription late;
  auto first = notifier.addListener([&] {
    // Without the active() test the second pass would register again instead of leaving the late
    // listener in place to be called.
    if (!late.active()) late = notifier.addListener([&] { ++lateCalls; });
  });
  notifier.notifyListeners();
  EXPECT_EQ(lateCalls, 0);
  notifier.notifyListeners();
  EXPECT_EQ(lateCalls, 1);
}

TEST(ChangeNotifierTest, SubscriptionOutlivingTheNotifierIsHarmless) {
  Subscription subscription;
  {
    ChangeNotifier notifier;
    subscription = notifier.addListener([] {});
  }
  subscription.cancel();
  EXPECT_FALSE(subscription.active());
}

TEST(FakeAppControllerTest, OperationsStayPendingUntilCompletedByHand) {
  test::FakeAppController fake;
  auto preflight = fake.runStartupToolPreflight();
  auto report = fake.doctorProfile(TunnelProfile(TunnelProfile::Fields{.name = "alpha"}));
  EXPECT_FALSE(preflight.done());
  EXPECT_EQ(fake.callCount("doctorProfile"), 1u);
  EXPECT_EQ(fake.calls.back().detail, "alpha");
  EXPECT_TRUE(fake.complete("runStartupToolPreflight", true));
  ASSERT_TRUE(preflight.done());
  EXPECT_TRUE(preflight.result());
  EXPECT_TRUE(fake.fail("doctorProfile", std::make_exception_ptr(StateError("no"))));
  EXPECT_THROW(report.result(), StateError);
  // The only doctorProfile call has already failed, so nothing is left to complete and the answer
  // is false.
  EXPECT_FALSE(fake.complete("doctorProfile", std::string("x")));
}

TEST(FakeAppControllerTest, PreferenceChangesNotifyAtOnce) {
  test::FakeAppController fake;
  int notified = 0;
  auto subscription = fake.addListener([&] { ++notified; });
  auto task = fake.setLanguage(AppLanguage::thai);
  EXPECT_EQ(fake.language(), AppLanguage::thai);
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(task.done());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
