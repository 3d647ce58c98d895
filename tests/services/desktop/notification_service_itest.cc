/*
 * Runs NotificationService against fake notify-send and gdbus programs, which follow a scenario
 * file and log their calls, with an in-process facility as the fallback. A notice goes to
 * notify-send first; an id printed there schedules a gdbus close after the display time, while a
 * failed, missing or hung run hands the notice to the fallback. Tests set the scenario before they
 * call show, advance a virtual clock to reach a close, and then wait in real time for its effect.
 * The last test uses the real programs with a fake daemon.
 */
#include "services/desktop/notification_service.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/clock.h"
#include "core/process/process.h"
#include "fakes/fake_programs.h"
#include "host/later.h"
#include "support/fake_notification_daemon.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using host::HostResult;
using host::Reply;
using test::await;
using test::runUntil;
using test::ScopedEnv;
using test::TempDir;

// The in-process facility, recording what it is asked.
class FakeNotifications final : public host::Notifications {
 public:
  struct Shown {
    std::string title, body;
  };
  // Counts down: initialize fails while this is above zero, so 1 gives one failure and then
  // success.
  int failingInitializations = 0;
  bool failShow = false;
  std::vector<std::string> initializedWith;
  std::vector<Shown> shown;
  std::vector<uint32_t> closed;

  void initialize(const std::string& appName, Reply<void> reply) override {
    // Recorded before the outcome is decided, so failed attempts count too: a failure and its
    // retry leave two entries.
    initializedWith.push_back(appName);
    if (failingInitializations > 0) {
      --failingInitializations;
      return host::replyLater(reply, HostResult<void>::failure("The session bus is not available: none."));
    }
    host::replyLater(reply, HostResult<void>::success());
  }
  void show(const std::string& title, const std::string& body, Reply<uint32_t> reply) override {
    // Returns before recording, so shown holds only accepted notices.
    if (failShow)
      return host::replyLater(reply, HostResult<uint32_t>::failure("The notification could not be shown: no."));
    shown.push_back({title, body});
    // The size is taken after the push, so the first notice gets id 101 and the second 102.
    host::replyLater(reply, HostResult<uint32_t>::success(static_cast<uint32_t>(100 + shown.size())));
  }
  void close(uint32_t id, Reply<void> reply) override {
    closed.push_back(id);
    host::replyLater(reply, HostResult<void>::success());
  }
};

// One line of the fake programs' log. The pid stays 0 when the line has none, so tests check it is
// positive before they look for the process.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
  pid_t pid = 0;
};

// Builds UTF-8 text from code points, which keeps the invisible variation selector 0xFE0F visible
// in the expected titles.
std::string glyph(std::initializer_list<gunichar> codePoints) {
  std::string out;
  for (gunichar c : codePoints) {
    char buffer[8];
    // g_unichar_to_utf8 writes at most six bytes and no terminator, so its return value has to
    // bound the append.
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
  }
  return out;
}

// The fixed part of the close command; a test appends the id as the last argument.
const std::vector<std::string> kCloseArguments = {"call",          "--session",
                                                  "--dest",        "org.freedesktop.Notifications",
                                                  "--object-path", "/org/freedesktop/Notifications",
                                                  "--method",      "org.freedesktop.Notifications.CloseNotification"};

class NotificationServiceTest : public ::testing::Test {
 protected:
  NotificationServiceTest() : scenarioEnv("FAKE_DESKTOP_COMMANDS_SCENARIO", dir.file("scenario.json").c_str()) {
    std::filesystem::create_directories(dir.file("bundle/assets"));
    test::writeFile(icon(), "png");
    setScenario(nlohmann::json::object());
  }

  std::string icon() const { return dir.file("bundle/assets/app_icon.png"); }

  void setScenario(const nlohmann::json& notifySend, const nlohmann::json& gdbus = nlohmann::json::object()) {
    // Each call writes both entries, so leaving out gdbus resets it to an empty object.
    test::writeScenario(dir.file("scenario.json"),
                        {{"log", dir.file("log.jsonl")}, {"notify-send", notifySend}, {"gdbus", gdbus}});
  }

  NotificationService::Options options() {
    NotificationService::Options o;
    o.notifySendProgram = test::fakeProgram("desktop/notify-send");
    o.gdbusProgram = test::fakeProgram("desktop/gdbus");
    // The service gets a pointer to the fixture's clock, which tests go on advancing after the
    // service is gone.
    o.clock = &clock;
    // No file is created at this path. It only places the bundle, from which the service is
    // expected to find assets/app_icon.png.
    o.executablePath = fixedExecutablePath(dir.file("bundle/harbright-launcher"));
    return o;
  }

  std::unique_ptr<NotificationService> service(NotificationService::Options o) {
    return std::make_unique<NotificationService>(fallback, std::move(o));
  }

  // Parses the log again from the start on each call, one JSON object per line, so the index
  // follows the order in which the programs logged.
  std::vector<Invocation> invocations() const {
    std::vector<Invocation> out;
    std::istringstream lines(test::readFile(dir.file("log.jsonl")));
    for (std::string line; std::getline(lines, line);) {
      auto json = nlohmann::json::parse(line);
      out.push_back({json["program"], json["args"].get<std::vector<std::string>>(), json.value("pid", 0)});
    }
    return out;
  }

  // Advancing the virtual clock only starts a program; its log line appears some real time later,
  // so the log is polled.
  bool waitForInvocations(std::size_t count) {
    return runUntil([&] { return invocations().size() >= count; });
  }

  // Declared before scenarioEnv, because members are built in this order and the variable's value
  // is a path inside this folder.
  TempDir dir;
  ScopedEnv scenarioEnv;
  VirtualClock clock;
  std::shared_ptr<FakeNotifications> fallback = std::make_shared<FakeNotifications>();
};

TEST_F(NotificationServiceTest, EachKindRunsNotifySendWithItsGlyphAndDisplayTime) {
  struct Case {
    NotificationKind kind;
    std::string glyph;
    std::string ms;
  };
  const std::vector<Case> cases = {
      {NotificationKind::info, glyph({0x2139, 0xFE0F}), "5000"},
      {NotificationKind::ready, glyph({0x2705}), "5000"},
      {NotificationKind::connected, glyph({0x1F50C}), "5000"},
      {NotificationKind::aiActive, glyph({0x1F916}), "5000"},
      {NotificationKind::standby, glyph({0x2615}), "5000"},
      {NotificationKind::warning, glyph({0x26A0, 0xFE0F}), "5000"},
      {NotificationKind::error, glyph({0x274C}), "5000"},
      {NotificationKind::update, glyph({0x2B06, 0xFE0F}), "15000"},
  };
  auto notifications = service(options());
  for (const auto& c : cases) {
    // Each show is awaited before the next one starts, so runs[i] belongs to cases[i].
    await(notifications->show("api-mcp", "Tunnel is ready", c.kind));
  }
  auto runs = invocations();
  ASSERT_EQ(runs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runs[i].program, "notify-send");
    EXPECT_EQ(runs[i].args, (std::vector<std::string>{"-a", "Harbright", "-t", cases[i].ms, "-p", "-i", icon(),
                                                      cases[i].glyph + " api-mcp", "Tunnel is ready"}))
        << i;
  }
  EXPECT_TRUE(fallback->shown.empty());
  // The fallback is set up only when needed: successful runs must not even initialize it.
  EXPECT_TRUE(fallback->initializedWith.empty());
}

TEST_F(NotificationServiceTest, WithoutTheIconFileNoIconIsPassed) {
  // Removed before the service is made. Both "-i" and the path must then disappear, which leaves
  // seven arguments instead of nine.
  std::filesystem::remove(icon());
  await(service(options())->show("t", "b", NotificationKind::info));
  auto runs = invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-a", "Harbright", "-t", "5000", "-p", glyph({0x2139, 0xFE0F}) + " t", "b"}));
}

TEST_F(NotificationServiceTest, TextsThatLookLikeOptionsComeAfterTheEndOfOptions) {
  // The glyph in front keeps the title from starting with a dash, but the body "--version" does
  // start with one. The "--" makes notify-send read it as text; the plain texts in the tests above
  // are passed without it.
  await(service(options())->show("-t", "--version", NotificationKind::ready));
  // The explicit length 8 keeps the text after the NUL, which a plain C string would cut off. The
  // first literal is split so that the "b" of "byte" is not read as part of the hex escape.
  await(
      service(options())->show("bad \xFF"
                               "byte",
                               std::string("nul\0here", 8), NotificationKind::ready));
  auto runs = invocations();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(runs[0].args.end() - 3, runs[0].args.end()),
            (std::vector<std::string>{"--", glyph({0x2705}) + " -t", "--version"}));
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The NUL is dropped,
  // since a program argument would end there and lose "here".
  EXPECT_EQ(std::vector<std::string>(runs[1].args.end() - 2, runs[1].args.end()),
            (std::vector<std::string>{glyph({0x2705}) + " bad \xEF\xBF\xBD"
                                                        "byte",
                                      "nulhere"}));
}

TEST_F(NotificationServiceTest, ANotificationIdClosesTheNoticeAtExactlyItsDisplayTime) {
  struct Case {
    NotificationKind kind;
    int ms;
  };
  for (const auto& c : std::vector<Case>{{NotificationKind::warning, 5000}, {NotificationKind::update, 15000}}) {
    // Starts each case with an empty log, so one entry means notify-send alone and two mean that
    // the close ran as well.
    std::filesystem::remove(dir.file("log.jsonl"));
    setScenario({{"stdout", "42\n"}});
    // The service is gone once the notice is shown: the close holds nothing of it.
    await(service(options())->show("t", "b", c.kind));
    ASSERT_EQ(clock.pendingTimers(), 1u);
    // One millisecond short of the display time: at 4999 of 5000 the timer must still be pending
    // and no close may have run.
    clock.advance(std::chrono::milliseconds(c.ms - 1));
    EXPECT_EQ(clock.pendingTimers(), 1u);
    EXPECT_EQ(invocations().size(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    ASSERT_TRUE(waitForInvocations(2));
    auto close = invocations()[1];
    EXPECT_EQ(close.program, "gdbus");
    auto expected = kCloseArguments;
    expected.push_back("42");
    EXPECT_EQ(close.args, expected);
  }
  EXPECT_TRUE(fallback->shown.empty());
}

TEST_F(NotificationServiceTest, OnlyAPlainDecimalIdSchedulesAClose) {
  struct Case {
    std::string output;
    std::optional<uint32_t> id;
  };
  // Surrounding white space and leading zeros are accepted, but signs, inner blanks, fractions and
  // trailing letters are not. The range is 1 to 4294967295, the largest uint32_t; one more is
  // rejected rather than wrapped. The last case is an Arabic digit four, so only ASCII digits
  // count.
  const std::vector<Case> cases = {
      {"42\n", 42},  {" 7 \r\n", 7},     {"4294967295", 4294967295u},
      {"007", 7},    {"", std::nullopt}, {"abc", {}},
      {"42abc", {}}, {"-1", {}},         {"+5", {}},
      {"0", {}},     {"4294967296", {}}, {"99999999999999999999999", {}},
      {"4 2", {}},   {"1.5", {}},        {"\xD9\xA4", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotificationService::_parseNotificationId(c.output), c.id) << c.output;
  }
  // Output without an id is no failure: the notice stays without a scheduled close and must not be
  // shown again by the fallback.
  setScenario({{"stdout", "notification shown\n"}});
  await(service(options())->show("t", "b", NotificationKind::info));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(fallback->shown.empty());
}

TEST_F(NotificationServiceTest, AFailedOrMissingNotifySendFallsBackToTheInProcessFacility) {
  // The output holds a valid id, but the exit code decides: with 1 the run counts as failed and
  // the fallback is used.
  setScenario({{"exitCode", 1}, {"stdout", "42"}});
  auto notifications = service(options());
  await(notifications->show("api-mcp", "Connected", NotificationKind::connected));
  EXPECT_EQ(fallback->initializedWith, std::vector<std::string>{"Harbright"});
  ASSERT_EQ(fallback->shown.size(), 1u);
  EXPECT_EQ(fallback->shown[0].title, glyph({0x1F50C}) + " api-mcp");
  EXPECT_EQ(fallback->shown[0].body, "Connected");

  auto missing = options();
  // Nothing exists at this path, so the program cannot start at all, unlike the run above that
  // started and failed.
  missing.notifySendProgram = dir.file("no-such-notify-send");
  auto second = std::make_unique<NotificationService>(fallback, missing);
  await(second->initialize());
  // Uses the set-up made by the explicit initialize, so the second service adds only one entry to
  // initializedWith.
  await(second->show("u", "v", NotificationKind::update));
  EXPECT_EQ(fallback->initializedWith.size(), 2u);  // one per service
  ASSERT_EQ(fallback->shown.size(), 2u);

  // Each in-process notice is destroyed after its own display time.
  clock.advance(4999ms);
  EXPECT_TRUE(fallback->closed.empty());
  clock.advance(1ms);
  runUntil([&] { return !fallback->closed.empty(); }, 2000);
  EXPECT_EQ(fallback->closed, std::vector<uint32_t>{101});
  // At 5000 ms only the connected notice, id 101, was due. Another 10000 ms reach 15000, the
  // display time of the update notice, id 102.
  clock.advance(10000ms);
  runUntil([&] { return fallback->closed.size() == 2; }, 2000);
  EXPECT_EQ(fallback->closed, (std::vector<uint32_t>{101, 102}));
  // No gdbus close for in-process notices.
  for (const auto& run : invocations()) EXPECT_EQ(run.program, "notify-send");
}

TEST_F(NotificationServiceTest, AHungNotifySendIsKilledAndTheFallbackShowsTheNotice) {
  setScenario({{"hang", true}});
  auto o = options();
  o.notifySendTimeoutMs = 2000;  // long enough for the fake to start and log, even under load
  await(service(o)->show("t", "b", NotificationKind::error));
  ASSERT_EQ(fallback->shown.size(), 1u);
  auto runs = invocations();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_GT(runs[0].pid, 0);
  // No waiting here: the hung process must already be gone when show completes.
  EXPECT_FALSE(processExists(runs[0].pid));
}

TEST_F(NotificationServiceTest, AHungCloseIsKilledAsWell) {
  setScenario({{"stdout", "42"}}, {{"hang", true}});
  auto o = options();
  o.gdbusTimeoutMs = 2000;
  await(service(o)->show("t", "b", NotificationKind::info));
  // Starts the close, which then hangs. The virtual clock is not advanced again, so the kill after
  // 2000 ms has to come from real time, and the wait of 5000 ms below leaves room for it.
  clock.advance(5000ms);
  ASSERT_TRUE(waitForInvocations(2));
  pid_t closer = invocations()[1].pid;
  ASSERT_GT(closer, 0);
  EXPECT_TRUE(runUntil([&] { return !processExists(closer); }, 5000));
}

TEST_F(NotificationServiceTest, AFailedFallbackSetUpFailsTheNoticeAndIsTriedAgainNextTime) {
  setScenario({{"exitCode", 2}});
  fallback->failingInitializations = 1;
  auto notifications = service(options());
  auto first = notifications->show("t", "b", NotificationKind::info);
  EXPECT_THROW(await(first), AppError);
  EXPECT_TRUE(fallback->shown.empty());
  // A failed set-up is not remembered: this call initializes again, which makes two attempts, and
  // then shows the notice.
  await(notifications->show("t", "b", NotificationKind::info));
  EXPECT_EQ(fallback->initializedWith.size(), 2u);
  EXPECT_EQ(fallback->shown.size(), 1u);
  // After a successful set-up, initialize does nothing more, so the count stays at two.
  await(notifications->initialize());
  EXPECT_EQ(fallback->initializedWith.size(), 2u);

  // The facility is set up by now, so this error comes from the show itself. With notify-send
  // failing too, nothing is left to try and the caller gets it.
  fallback->failShow = true;
  EXPECT_THROW(await(notifications->show("t", "b", NotificationKind::info)), AppError);
}

TEST_F(NotificationServiceTest, APendingDestroyDoesNotOutliveTheFacility) {
  setScenario({{"exitCode", 1}});
  auto notifications = service(options());
  await(notifications->show("t", "b", NotificationKind::info));
  ASSERT_EQ(clock.pendingTimers(), 1u);
  std::weak_ptr<FakeNotifications> weak = fallback;
  // Drops both owners while the close timer is still pending. If the timer held a strong
  // reference, weak would not expire.
  notifications.reset();
  fallback.reset();
  EXPECT_TRUE(weak.expired());
  clock.advance(5000ms);  // must not touch the freed facility
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(NotificationServiceTest, TheRealNotifySendReachesTheDesktopAndIsClosedThroughGdbus) {
  test::FakeNotificationDaemon daemon(true);
  ASSERT_TRUE(daemon.owned());
  auto o = options();
  // Bare names pick the installed programs instead of the fakes.
  o.notifySendProgram = "notify-send";
  o.gdbusProgram = "gdbus";
  // The body starts with a dash, so it arrives as text only if the real notify-send accepts the
  // "--" separator.
  await(service(o)->show("api-mcp", "-ready", NotificationKind::ready));
  ASSERT_EQ(daemon.shown.size(), 1u);
  EXPECT_EQ(daemon.shown[0].appName, "Harbright");
  EXPECT_EQ(daemon.shown[0].title, glyph({0x2705}) + " api-mcp");
  EXPECT_EQ(daemon.shown[0].body, "-ready");
  EXPECT_EQ(daemon.shown[0].expireTimeout, 5000);
  EXPECT_EQ(daemon.shown[0].icon, icon());
  EXPECT_TRUE(fallback->shown.empty());

  clock.advance(5000ms);
  ASSERT_TRUE(runUntil([&] { return !daemon.closed.empty(); }));
  // Covers the id's whole way: the daemon issues it, notify-send prints it, the service parses it
  // and gdbus sends it back.
  EXPECT_EQ(daemon.closed, std::vector<uint32_t>{daemon.shown[0].id});
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
