/*
 * Runs a token usage service against a fake HTTP server, a virtual clock and a temporary
 * directory, and checks what it sends, stores and reports. A test binds a service to an
 * installation id and records totals; a recording starts a push when one is due. Changed profiles
 * and time buckets stay dirty until a push delivers them, and a pull merges the server's history
 * into the same state. Intervals are exact because the clock moves when a test advances it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/errors.h"
#include "core/text/json.h"
#include "core/text/local_time.h"
#include "services/usage/token_usage_service.h"
#include "support/fake_platform_api.h"
#include "support/loop.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono;
using test::await;
using test::FakePlatformApi;
using test::runUntil;
using test::TempDir;

constexpr const char kSyncPath[] = "/v1/apps/harbright/installations/inst_1/token-usage/sync";
constexpr const char kHistoryPath[] = "/v1/apps/harbright/installations/inst_1/token-usage";

system_clock::time_point utc(const std::string& iso) { return *text::parseIsoTime(iso, text::IsoDefaultZone::utc); }

year_month_day date(int y, unsigned m, unsigned d) { return year_month_day{year{y}, month{m}, day{d}}; }

// Waits for the task to end, then lets result() rethrow its failure and turns that into text.
// Success gives "no error", so one string comparison covers both outcomes.
template <typename T>
std::string failureText(const Task<T>& task) {
  EXPECT_TRUE(runUntil([&] { return task.done(); }, 20000));
  try {
    task.result();
  } catch (const std::exception& error) {
    return errorText(error);
  }
  return "no error";
}

// The zone is declared first, so it is switched before the constructor body sets the clock. A
// bucket is three hours of the local day, numbered 0 to 7: 07:30Z is 14:30 at UTC+7, and 14 / 3
// gives bucket 4.
class TokenUsageSyncTest : public ::testing::Test {
 protected:
  // 14:30 in Bangkok: bucket 4 of 2025-03-01.
  TokenUsageSyncTest() : zone("Asia/Bangkok") { clock.setWallTime(utc("2025-03-01T07:30:00Z")); }

  // Services made with the same folder share one state file, which lets a test mimic a restart.
  // They hold a pointer to the fixture's clock, so advancing it reaches services already made.
  TokenUsageService service(const std::string& folder = "data",
                            HttpLimits limits = TokenUsageService::Options{}.limits) {
    TokenUsageService::Options options;
    options.clock = &clock;
    options.limits = limits;
    return TokenUsageService(api.baseUrl(), AppPaths(dir.file(folder)), options);
  }

  // Totals are cumulative, not increments: 100 and then 150 for one profile adds 50 to the current
  // bucket. The task ends without waiting for a push that the recording started.
  TokenUsageSnapshot record(TokenUsageService& s, std::map<std::string, std::int64_t> totals) {
    return await(s.recordSessionUsage(std::move(totals)));
  }
  // Waits for the push that a recording started.
  void settlePush(TokenUsageService& s) {
    // A recording that starts a push has set syncing() by the time it ends, so this can't return
    // too early. A failed push ends the wait too, without an error here.
    ASSERT_TRUE(runUntil([&] { return !s.syncing(); }));
  }
  std::size_t requests() const { return api.requests().size(); }
  std::string file(const std::string& folder = "data") const { return dir.file(folder) + "/token-usage.json"; }

  test::ScopedTimeZone zone;
  VirtualClock clock;
  TempDir dir;
  FakePlatformApi api;
};

TEST_F(TokenUsageSyncTest, ThePushAndThePullSendExactlyThis) {
  auto s = service();
  s.bindCached("inst_1");
  // Nothing recorded yet: no push is due and none is sent.
  await(s.syncNow());
  EXPECT_EQ(requests(), 0u);

  // With no earlier sync known, the first recording is pushed at once. Names go out in lower case,
  // and the bucket row carries the sum 100 + 5 = 105.
  record(s, {{"Alpha", 100}, {"beta", 5}});
  settlePush(s);
  ASSERT_EQ(requests(), 1u);
  const auto& push = api.requests()[0];
  EXPECT_EQ(push.method, "POST");
  EXPECT_EQ(push.path, kSyncPath);
  EXPECT_EQ(push.query, "");
  EXPECT_EQ(push.body, R"({"p":[["alpha",100],["beta",5]],"b":[["2025-03-01",4,105]]})");
  EXPECT_EQ(push.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(push.headers.at("accept"), "application/json");
  EXPECT_EQ(push.headers.at("connection"), "keep-alive");
  EXPECT_EQ(push.headers.count("authorization"), 0u);

  EXPECT_TRUE(s.dirtyProfileKeys().empty());
  EXPECT_TRUE(s.dirtyBucketKeys().empty());
  EXPECT_EQ(s.pendingTokenDelta(), 0);
  EXPECT_EQ(s.lastSyncAt(), clock.wallNow());
  Json written = json::parse(test::readFile(file()));
  EXPECT_EQ(written["lastSyncAt"], "2025-03-01T07:30:00.000Z");
  EXPECT_EQ(written["dirtyProfileKeys"], Json::array());
  EXPECT_EQ(api.records("inst_1").totals, (std::map<std::string, int64_t>{{"alpha", 100}, {"beta", 5}}));

  await(s.refreshFromServer());
  ASSERT_EQ(requests(), 2u);
  const auto& pull = api.requests()[1];
  EXPECT_EQ(pull.method, "GET");
  EXPECT_EQ(pull.path, kHistoryPath);
  EXPECT_EQ(pull.query, "days=370&compact=1");
  EXPECT_EQ(pull.body, "");
  EXPECT_EQ(pull.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(pull.headers.at("accept"), "application/json");
  EXPECT_EQ(pull.headers.at("connection"), "keep-alive");
  EXPECT_EQ(pull.headers.count("authorization"), 0u);
  EXPECT_EQ(json::parse(test::readFile(file()))["lastRemoteRefreshAt"], "2025-03-01T07:30:00.000Z");
}

TEST_F(TokenUsageSyncTest, TheInstallationIdIsOnePathSegment) {
  auto s = service();
  // Unescaped, the "?" would end the path at "inst a" and move the rest into the query, and the
  // "%" would start an escape, so both must be percent-encoded.
  s.bindCached("inst a?c%");
  record(s, {{"a", 1}});
  settlePush(s);
  ASSERT_EQ(requests(), 1u);
  // The server sees the path decoded; the "?" did not start a query.
  EXPECT_EQ(api.requests()[0].path, "/v1/apps/harbright/installations/inst a?c%/token-usage/sync");
  EXPECT_EQ(api.requests()[0].query, "");
  EXPECT_EQ(api.records("inst a?c%").totals["a"], 1);
}

TEST_F(TokenUsageSyncTest, WhatChangesWhileAPushIsOutStaysDirty) {
  auto s = service();
  s.bindCached("inst_1");
  // The held reply keeps the push out; waiting for heldCount makes sure the request left before A
  // rises to 150.
  api.setMode(FakePlatformApi::Mode::hold);
  record(s, {{"A", 100}, {"B", 50}, {"C", 10}});
  ASSERT_TRUE(runUntil([&] { return api.heldCount() == 1; }));
  record(s, {{"A", 150}, {"B", 50}, {"C", 10}});
  // A second caller joins the push that is out.
  Task<void> joined = s.syncNow();
  EXPECT_FALSE(joined.done());
  api.release();
  await(joined);
  settlePush(s);
  // Joining sent no second request. Keys whose values still match what was sent are cleared, here
  // b and c; a (150 against 100) and the bucket (160 + 50 = 210 against 160) stay dirty.
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(api.requests()[0].body, R"({"p":[["a",100],["b",50],["c",10]],"b":[["2025-03-01",4,160]]})");
  EXPECT_EQ(s.dirtyProfileKeys().items(), std::vector<std::string>{"a"});
  EXPECT_EQ(s.dirtyBucketKeys().items(), std::vector<std::string>{"2025-03-01|4"});
  EXPECT_EQ(s.pendingTokenDelta(), 0);  // what came in meanwhile is still dirty, not pending

  // The total is unchanged, so no tokens are added; the leftover dirty keys are enough for a push
  // after 600 s. It carries their absolute values, 150 and 210, not the differences.
  clock.advance(seconds(600));
  record(s, {{"A", 150}});
  settlePush(s);
  ASSERT_EQ(requests(), 2u);
  EXPECT_EQ(api.requests()[1].body, R"({"p":[["a",150]],"b":[["2025-03-01",4,210]]})");
  EXPECT_TRUE(s.dirtyProfileKeys().empty());
}

// The interval runs from the last attempt and its end is inclusive: 599 s is too early, 600 s is
// due. The steps record after advancing because the recording checks whether a push is due.
TEST_F(TokenUsageSyncTest, PushesAreDueAfter600SecondsOr60WithAMillionPending) {
  auto s = service();
  s.bindCached("inst_1");
  record(s, {{"a", 10}});
  settlePush(s);
  ASSERT_EQ(requests(), 1u);

  clock.advance(seconds(599));
  record(s, {{"a", 20}});
  EXPECT_FALSE(s.syncing());
  EXPECT_EQ(requests(), 1u);
  clock.advance(seconds(1));
  record(s, {{"a", 30}});
  settlePush(s);
  EXPECT_EQ(requests(), 2u);

  // A failed push is retried no sooner than 600 s after its attempt.
  api.queueReply({500, R"({"message":"Try later"})"});
  // The failed attempt leaves 40 - 30 = 10 pending and restarts the interval, so the total of 50
  // recorded 599 s later still waits.
  clock.advance(seconds(600));
  record(s, {{"a", 40}});
  settlePush(s);
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(s.dirtyProfileKeys().items(), std::vector<std::string>{"a"});
  EXPECT_EQ(s.pendingTokenDelta(), 10);
  clock.advance(seconds(599));
  record(s, {{"a", 50}});
  EXPECT_EQ(requests(), 3u);
  clock.advance(seconds(1));
  record(s, {{"a", 60}});
  settlePush(s);
  EXPECT_EQ(requests(), 4u);
  EXPECT_EQ(s.pendingTokenDelta(), 0);
  EXPECT_EQ(api.records("inst_1").totals.at("a"), 60);

  // With a million or more pending, 60 s are enough.
  clock.advance(seconds(59));
  // Pending becomes 1,200,060 - 60 = 1,200,000, past the million, but 59 s is one second short of
  // the lower limit.
  record(s, {{"a", 1'200'060}});
  EXPECT_EQ(requests(), 4u);
  clock.advance(seconds(1));
  record(s, {{"a", 1'200'061}});
  settlePush(s);
  EXPECT_EQ(requests(), 5u);
}

TEST_F(TokenUsageSyncTest, TheStoredLastSyncIsTheReferenceUntilTheFirstAttempt) {
  std::filesystem::create_directories(dir.file("data"));
  // The stored sync is 300 s behind the clock, so the first recording waits; another 300 s make
  // 600 and the next one is pushed.
  test::writeFile(file(), R"({"installationId":"inst_1","lastSyncAt":"2025-03-01T07:25:00.000Z"})");
  auto s = service();
  s.bindCached("inst_1");
  record(s, {{"a", 10}});
  EXPECT_EQ(requests(), 0u);
  clock.advance(seconds(300));
  record(s, {{"a", 11}});
  settlePush(s);
  EXPECT_EQ(requests(), 1u);

  // Written under a clock far ahead: it counts as none, so a push is due.
  std::filesystem::create_directories(dir.file("other"));
  // The clock stands at 2025-03-01 07:35 here; measured against this stored time, no push would be
  // due for a year.
  test::writeFile(file("other"), R"({"installationId":"inst_1","lastSyncAt":"2026-03-01T07:25:00.000Z"})");
  auto t = service("other");
  t.bindCached("inst_1");
  record(t, {{"a", 1}});
  settlePush(t);
  EXPECT_EQ(requests(), 2u);
}

TEST_F(TokenUsageSyncTest, APullMergesByMaximumAndSkipsWhatDoesNotFit) {
  std::filesystem::create_directories(dir.file("data"));
  test::writeFile(file(), R"({"installationId":"inst_1","totalsByProfile":{"alpha":100,"gamma":70},)"
                          R"("displayNameByProfile":{"gamma":"Gamma"},)"
                          R"("bucketByDate":{"2025-03-01":[5,5,5,5,5,5,5,5]}})");
  auto s = service();
  s.bindCached("inst_1");
  // Wrong shapes, blank names, negative totals and impossible dates such as February 30 are
  // dropped without failing the pull, while null counts as 0. Tomorrow, 2025-03-02, is kept, but
  // the day after it and 2023-01-01 are out of range. A ninth bucket value is ignored.
  api.queueReply({200, R"({
    "p":[["Alpha",500],["gamma",10],5,["short"],["  ",3],["neg",-1],["Delta",null]],
    "b":[["2025-03-01",[1,9]],["2025-02-28",[1,2]],[" 2025-02-27 ",[1,2,3,4,5,6,7,8,9]],["2025-02-30",[1]],
         ["2025-02-26",5],"x",["2025-03-02",[4]],["2025-03-03",[4]],["2023-01-01",[4]]],
    "profiles":[{"profileName":"  Alpha  ","totalEstimatedTokens":10},{"profileName":"Epsilon","totalEstimatedTokens":3.9},
                {"totalEstimatedTokens":5},7,{"profileName":"Zeta","totalEstimatedTokens":-2}]})"});
  TokenUsageSnapshot snapshot = await(s.refreshFromServer());
  // Alpha takes max(100, 500) = 500, which the 10 under "profiles" can't lower; gamma keeps
  // max(70, 10) = 70. Epsilon's 3.9 is cut to 3.
  EXPECT_EQ(snapshot.estimatedTokensByProfile(),
            (std::map<std::string, std::int64_t>{{"alpha", 500}, {"delta", 0}, {"epsilon", 3}, {"gamma", 70}}));
  // The maximum is taken slot by slot: [1,9] over the stored fives gives 5, 9 and six more fives.
  // Zero slots yield no point, so 2025-02-28 has two.
  EXPECT_EQ(snapshot.buckets(), (std::vector<TokenUsageBucketPoint>{{date(2025, 2, 27), 0, 1},
                                                                    {date(2025, 2, 27), 1, 2},
                                                                    {date(2025, 2, 27), 2, 3},
                                                                    {date(2025, 2, 27), 3, 4},
                                                                    {date(2025, 2, 27), 4, 5},
                                                                    {date(2025, 2, 27), 5, 6},
                                                                    {date(2025, 2, 27), 6, 7},
                                                                    {date(2025, 2, 27), 7, 8},
                                                                    {date(2025, 2, 28), 0, 1},
                                                                    {date(2025, 2, 28), 1, 2},
                                                                    {date(2025, 3, 1), 0, 5},
                                                                    {date(2025, 3, 1), 1, 9},
                                                                    {date(2025, 3, 1), 2, 5},
                                                                    {date(2025, 3, 1), 3, 5},
                                                                    {date(2025, 3, 1), 4, 5},
                                                                    {date(2025, 3, 1), 5, 5},
                                                                    {date(2025, 3, 1), 6, 5},
                                                                    {date(2025, 3, 1), 7, 5},
                                                                    {date(2025, 3, 2), 0, 4}}));
  // Merged values are the server's already: nothing becomes dirty.
  EXPECT_TRUE(s.dirtyProfileKeys().empty());
  EXPECT_TRUE(s.dirtyBucketKeys().empty());
  Json written = json::parse(test::readFile(file()));
  // Names from "profiles" are trimmed and keep their case. Delta appears in "p" alone and is shown
  // by its lower-case key; gamma keeps its stored name.
  EXPECT_EQ(written["displayNameByProfile"],
            (Json{{"alpha", "Alpha"}, {"delta", "delta"}, {"epsilon", "Epsilon"}, {"gamma", "Gamma"}}));
  EXPECT_EQ(written["lastRemoteRefreshAt"], "2025-03-01T07:30:00.000Z");
}

TEST_F(TokenUsageSyncTest, AValueThatIsNotANumberFailsThePullAfterTheEntriesBeforeIt) {
  auto s = service();
  s.bindCached("inst_1");
  api.queueReply({200, R"({"p":[["a",7],["b","x"],["c",9]]})"});
  // Entries are merged as they are read: a is in memory when b's string stops the pull, and c is
  // not reached. The refresh time is set only by a complete merge.
  EXPECT_EQ(failureText(s.refreshFromServer()), "Invalid JSON: expected a token count, found a string.");
  EXPECT_EQ(s.snapshot().estimatedTokensByProfile(), (std::map<std::string, std::int64_t>{{"a", 7}}));
  EXPECT_EQ(s.lastRemoteRefreshAt(), std::nullopt);
  // Not refreshed, so the next call asks again.
  await(s.refreshFromServer());
  EXPECT_EQ(requests(), 2u);
}

TEST_F(TokenUsageSyncTest, TheHistoryIsPulledAtMostEvery12Hours) {
  auto s = service();
  s.bindCached("inst_1");
  await(s.refreshFromServer());
  EXPECT_EQ(requests(), 1u);
  clock.advance(hours(12) - seconds(1));
  await(s.refreshFromServer());
  EXPECT_EQ(requests(), 1u);
  clock.advance(seconds(1));
  await(s.refreshFromServer());
  EXPECT_EQ(requests(), 2u);

  // The time survives in the file.
  auto t = service();
  t.bindCached("inst_1");
  await(t.refreshFromServer());
  EXPECT_EQ(requests(), 2u);
  // Unbound, nothing is asked.
  auto u = service("other");
  await(u.refreshFromServer());
  EXPECT_EQ(requests(), 2u);
}

TEST_F(TokenUsageSyncTest, FailedRepliesGiveTheServersTextOrTheStatus) {
  struct Case {
    FakePlatformApi::Reply reply;
    std::string error;  // empty: success
  };
  // For a failed status the text is "message", trimmed, then "error" if the message is null or
  // absent, then the body itself. A message that is an object is given as its JSON text. An empty
  // or blank body falls back to the status, while one that isn't JSON gives the parse error, even
  // for a 500.
  const std::vector<Case> cases = {
      {{500, R"({"message":"  Boom  ","error":"no"})"}, "Boom"},
      {{403, R"({"error":"Denied"})"}, "Denied"},
      {{400, R"({"message":null,"error":"E"})"}, "E"},
      {{422, R"({"message":{"why":1}})"}, R"({"why":1})"},
      {{502, "[1,2]"}, "[1,2]"},
      {{404, "{}"}, "{}"},
      {{503, ""}, "Token usage API returned HTTP 503."},
      {{503, " \n ", "text/plain"}, "Token usage API returned HTTP 503."},
      {{500, "gateway down", "text/plain"}, "Invalid JSON: "},
      {{200, "not json", "text/plain"}, "Invalid JSON: "},
      {{200, "\xFF", "text/plain"}, "The token usage service sent a reply that is not valid UTF-8."},
      {{200, "[1]"}, ""},
      {{204, ""}, ""},
  };
  for (const auto& c : cases) {
    auto s = service();
    s.bindCached("inst_1");
    record(s, {{"a", 1}});
    settlePush(s);
    // The recording's own push met the normal answer; this one meets the case.
    record(s, {{"a", 2}});
    // The recording of 2 falls within 600 s of the last attempt and sends nothing, so the queued
    // reply is left for syncNow, which doesn't wait for the interval.
    api.queueReply(c.reply);
    Task<void> push = s.syncNow();
    std::string text = failureText(push);
    if (c.error.empty()) {
      EXPECT_EQ(text, "no error") << c.reply.body;
      EXPECT_TRUE(s.dirtyProfileKeys().empty()) << c.reply.body;
    } else {
      // The comparison covers the start of the text because the parser's own detail follows
      // "Invalid JSON: ".
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.reply.body;
      if (c.error == "Invalid JSON: ") {
        EXPECT_GT(text.size(), c.error.size());
      }
      EXPECT_EQ(s.dirtyProfileKeys().items(), std::vector<std::string>{"a"}) << c.reply.body;
      EXPECT_EQ(s.pendingTokenDelta(), 1) << c.reply.body;
    }
    std::filesystem::remove_all(dir.file("data"));
  }
}

TEST_F(TokenUsageSyncTest, AHeldResponseOrAnEndlessBodyTimesOutAndTheNextPushGoesOut) {
  const HttpLimits normal = TokenUsageService::Options{}.limits;
  HttpLimits shortResponse = normal;
  shortResponse.responseMs = 200;
  HttpLimits shortBody = normal;
  shortBody.bodyMs = 300;
  struct Case {
    FakePlatformApi::Mode mode;
    HttpLimits limits;
    std::string error;
  };
  // The first two cases shorten just the limit they must hit, to keep the test quick. The last
  // keeps normal limits and is stopped by size: 4194304 is 4 * 1024 * 1024 bytes.
  const std::vector<Case> cases = {
      {FakePlatformApi::Mode::hold, shortResponse, "Token usage service timed out."},
      {FakePlatformApi::Mode::drip, shortBody, "Token usage service timed out."},
      {FakePlatformApi::Mode::huge, normal, "is larger than 4194304 bytes."},
  };
  for (const auto& c : cases) {
    auto s = service("data", c.limits);
    s.bindCached("inst_1");
    api.setMode(c.mode);
    Task<TokenUsageSnapshot> recorded = s.recordSessionUsage({{"a", 1}});
    // The push must be out already, so that syncNow below joins it and reports its failure instead
    // of starting another.
    ASSERT_TRUE(recorded.done());
    ASSERT_TRUE(s.syncing());
    std::string text = failureText(s.syncNow());
    EXPECT_NE(text.find(c.error), std::string::npos) << static_cast<int>(c.mode) << ": " << text;
    EXPECT_FALSE(s.syncing());
    api.release();
    // The same service must work again at once: a reply that was cut off may not block later
    // requests.
    EXPECT_EQ(failureText(s.refreshFromServer()), "no error");
    EXPECT_EQ(failureText(s.syncNow()), "no error");
    EXPECT_TRUE(s.dirtyProfileKeys().empty());
    std::filesystem::remove_all(dir.file("data"));
  }
}

TEST_F(TokenUsageSyncTest, APushFromOneInstallationIsPulledIntoAFreshOne) {
  auto first = service("first");
  first.bindCached("inst_1");
  record(first, {{"Alpha", 120}, {"Beta", 30}});
  settlePush(first);
  // The clock moves to 17:40, which is bucket 5 (17 / 3). The growth of 150 - 120 = 30 is counted
  // there, while bucket 4 keeps 120 + 30 = 150.
  clock.advance(hours(3));
  clock.advance(seconds(600));
  record(first, {{"Alpha", 150}, {"Beta", 30}});
  settlePush(first);
  ASSERT_EQ(requests(), 2u);

  auto fresh = service("fresh");
  fresh.bindCached("inst_1");
  TokenUsageSnapshot pulled = await(fresh.refreshFromServer());
  EXPECT_EQ(pulled.estimatedTokensByProfile(), first.snapshot().estimatedTokensByProfile());
  EXPECT_EQ(pulled.buckets(), first.snapshot().buckets());
  EXPECT_EQ(pulled.buckets(),
            (std::vector<TokenUsageBucketPoint>{{date(2025, 3, 1), 4, 150}, {date(2025, 3, 1), 5, 30}}));
  EXPECT_TRUE(fresh.dirtyProfileKeys().empty());
}

TEST_F(TokenUsageSyncTest, AServiceDestroyedWithAPushOutIsLeftAlone) {
  Task<void> push;
  {
    auto s = service();
    s.bindCached("inst_1");
    api.setMode(FakePlatformApi::Mode::hold);
    record(s, {{"a", 1}});
    ASSERT_TRUE(runUntil([&] { return api.heldCount() == 1; }));
    push = s.syncNow();
  }
  api.release();
  // The joined task must end as cancelled and not hang once its service is gone. The request was
  // already out, so the server counts it.
  ASSERT_TRUE(runUntil([&] { return push.done(); }));
  EXPECT_TRUE(isCancellation(push.error()));
  EXPECT_EQ(api.records("inst_1").totals.at("a"), 1);
}

TEST_F(TokenUsageSyncTest, AWriteThatFailsAfterTheRequestStillFailsThePushAndThePull) {
  auto s = service();
  s.bindCached("inst_1");
  api.setMode(FakePlatformApi::Mode::hold);
  record(s, {{"a", 1}});
  ASSERT_TRUE(runUntil([&] { return api.heldCount() == 1; }));
  // A plain file in place of the data folder makes creating the directory fail, while the held
  // request can still succeed.
  std::filesystem::remove_all(dir.file("data"));
  test::writeFile(dir.file("data"), "x");
  Task<void> push = s.syncNow();
  api.release();
  std::string text = failureText(push);
  EXPECT_EQ(text.rfind("Could not create the directory ", 0), 0u) << text;
  // The server has it; memory says so already.
  EXPECT_TRUE(s.dirtyProfileKeys().empty());
  EXPECT_EQ(s.lastSyncAt(), clock.wallNow());

  text = failureText(s.refreshFromServer());
  EXPECT_EQ(text.rfind("Could not create the directory ", 0), 0u) << text;
  EXPECT_EQ(s.lastRemoteRefreshAt(), clock.wallNow());

  // Once the directory can be made again, the next recording writes it all.
  std::filesystem::remove(dir.file("data"));
  // The total is unchanged and nothing is dirty, yet this recording must write, because the
  // earlier results exist in memory alone.
  record(s, {{"a", 1}});
  Json written = json::parse(test::readFile(file()));
  EXPECT_EQ(written["lastSyncAt"], "2025-03-01T07:30:00.000Z");
  EXPECT_EQ(written["totalsByProfile"]["a"], 1);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
