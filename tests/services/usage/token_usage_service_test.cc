#include "services/usage/token_usage_service.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/text/json.h"
#include "core/text/local_time.h"
#include "core/text/text.h"
#include "support/loop.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono;
using test::await;
using test::TempDir;

constexpr std::int64_t kMaxCount = (std::int64_t{1} << 53) - 1;

system_clock::time_point utc(const std::string& iso) { return *text::parseIsoTime(iso, text::IsoDefaultZone::utc); }

year_month_day date(int y, unsigned m, unsigned d) { return year_month_day{year{y}, month{m}, day{d}}; }

class TokenUsageTest : public ::testing::Test {
 protected:
  // 14:30 in Bangkok (UTC+7, no daylight saving): bucket 4 of 2025-03-01.
  TokenUsageTest() : zone("Asia/Bangkok") { clock.setWallTime(utc("2025-03-01T07:30:00Z")); }

  TokenUsageService service(const std::string& baseUrl = "") {
    TokenUsageService::Options options;
    options.clock = &clock;
    return TokenUsageService(baseUrl, AppPaths(data()), options);
  }

  std::string data() const { return dir.file("data"); }
  std::string file() const { return data() + "/token-usage.json"; }
  std::string backup() const { return data() + "/token-usage.json.bak"; }
  void store(const std::string& content) {
    std::filesystem::create_directories(data());
    test::writeFile(file(), content);
  }
  TokenUsageSnapshot record(TokenUsageService& s, std::map<std::string, std::int64_t> totals) {
    return await(s.recordSessionUsage(std::move(totals)));
  }

  test::ScopedTimeZone zone;
  VirtualClock clock;
  TempDir dir;
};

TEST_F(TokenUsageTest, RecordingsBecomeDeltasAndARestartedSessionCountsWhole) {
  auto s = service();
  s.bindCached(" inst_1 ");
  EXPECT_EQ(record(s, {{"A", 100}}).totalEstimatedTokens(), 100);
  EXPECT_EQ(record(s, {{"A", 150}}).totalEstimatedTokens(), 150);
  // Smaller than before: a new session, whose 20 all count.
  TokenUsageSnapshot snapshot = record(s, {{"A", 20}, {"  ", 9}, {"B", -5}});
  EXPECT_EQ(snapshot.totalEstimatedTokens(), 170);
  EXPECT_EQ(snapshot.estimatedTokensByProfile(), (std::map<std::string, std::int64_t>{{"a", 170}}));
  EXPECT_EQ(snapshot.buckets(), (std::vector<TokenUsageBucketPoint>{{date(2025, 3, 1), 4, 170}}));
  EXPECT_EQ(s.pendingTokenDelta(), 170);
  EXPECT_EQ(s.dirtyProfileKeys().items(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(s.dirtyBucketKeys().items(), (std::vector<std::string>{"2025-03-01|4"}));

  // The same values again add nothing and mark nothing new.
  clock.advance(hours(3));
  snapshot = record(s, {{"A", 20}, {"B", 0}});
  EXPECT_EQ(snapshot.totalEstimatedTokens(), 170);
  EXPECT_EQ(s.dirtyBucketKeys().items(), (std::vector<std::string>{"2025-03-01|4"}));
  // Names equal after trimming and lower-casing are one profile.
  snapshot = record(s, {{" b", 7}, {"C", 1}});
  EXPECT_EQ(snapshot.estimatedTokensByProfile(), (std::map<std::string, std::int64_t>{{"a", 170}, {"b", 7}, {"c", 1}}));
  EXPECT_EQ(s.dirtyProfileKeys().items(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.dirtyBucketKeys().items(), (std::vector<std::string>{"2025-03-01|4", "2025-03-01|5"}));
}

TEST_F(TokenUsageTest, TheBucketIsTheLocalHourDividedByThree) {
  struct Case {
    const char* zone;
    const char* instant;
    std::string bucketKey;
  };
  const std::vector<Case> cases = {
      {"Asia/Bangkok", "2025-03-01T07:30:00Z", "2025-03-01|4"},
      {"Asia/Bangkok", "2025-03-01T16:59:59Z", "2025-03-01|7"},
      {"Asia/Bangkok", "2025-03-01T17:00:00Z", "2025-03-02|0"},
      {"UTC", "2025-03-01T02:59:59Z", "2025-03-01|0"},
      {"UTC", "2025-03-01T03:00:00Z", "2025-03-01|1"},
      {"America/New_York", "2025-03-01T03:00:00Z", "2025-02-28|7"},
      // Leap day in local time only.
      {"Pacific/Kiritimati", "2024-02-28T11:00:00Z", "2024-02-29|0"},
  };
  for (const auto& c : cases) {
    test::ScopedTimeZone local(c.zone);
    clock.setWallTime(utc(c.instant));
    auto s = service();
    s.bindCached("inst_1");
    record(s, {{"p", 3}});
    EXPECT_EQ(s.dirtyBucketKeys().items(), std::vector<std::string>{c.bucketKey}) << c.zone << " " << c.instant;
    std::filesystem::remove_all(data());
  }
}

TEST_F(TokenUsageTest, TheFileHoldsTheKeysInOrderAsCompactJson) {
  auto s = service();
  s.bindCached("inst_1");
  record(s, {{"Alpha", 100}});
  EXPECT_EQ(
      test::readFile(file()),
      R"({"installationId":"inst_1","totalsByProfile":{"alpha":100},"displayNameByProfile":{"alpha":"Alpha"},)"
      R"("bucketByDate":{"2025-03-01":[0,0,0,0,100,0,0,0]},"dirtyProfileKeys":["alpha"],)"
      R"("dirtyBucketKeys":["2025-03-01|4"],"pendingTokenDelta":100,"lastSyncAt":null,"lastRemoteRefreshAt":null})");

  // Names that need escaping, and times, are written as the JSON library
  // writes them.
  store(R"({"installationId":"inst_1","lastSyncAt":"2025-03-01T06:00:00.000250Z",)"
        R"("lastRemoteRefreshAt":"2025-03-01T08:15:00+07:00"})");
  auto t = service();
  t.bindCached("inst_1");
  std::string odd = "Qu\"ote\\ \xC3\xA9 \x01 \xE2\x80\x94 \x7F";
  record(t, {{odd, 5}, {"plain", 1}, {"Bad \xFF byte", 2}});
  // Keyed like the service's maps, which order by bytes.
  std::map<std::string, std::int64_t> totalsByKey;
  std::map<std::string, std::string> namesByKey;
  for (const auto& [name, value] : std::map<std::string, std::int64_t>{{odd, 5}, {"plain", 1}, {"Bad \xFF byte", 2}}) {
    totalsByKey[text::profileKey(name)] = value;
    namesByKey[text::profileKey(name)] = text::trim(name);
  }
  Json expected, totals = Json::object(), names = Json::object();
  for (const auto& [key, value] : totalsByKey) totals[key] = value;
  for (const auto& [key, value] : namesByKey) names[key] = value;
  expected["installationId"] = "inst_1";
  expected["totalsByProfile"] = totals;
  expected["displayNameByProfile"] = names;
  expected["bucketByDate"] = Json{{"2025-03-01", {0, 0, 0, 0, 8, 0, 0, 0}}};
  Json dirty = Json::array();
  for (const auto& key : t.dirtyProfileKeys().items()) dirty.push_back(key);
  expected["dirtyProfileKeys"] = dirty;
  expected["dirtyBucketKeys"] = {"2025-03-01|4"};
  expected["pendingTokenDelta"] = 8;
  expected["lastSyncAt"] = "2025-03-01T06:00:00.000250Z";
  expected["lastRemoteRefreshAt"] = "2025-03-01T01:15:00.000Z";
  EXPECT_EQ(test::readFile(file()), json::dump(expected));
}

TEST_F(TokenUsageTest, WithoutABoundIdNothingIsStored) {
  auto s = service();
  EXPECT_EQ(s.bindCached("  "), TokenUsageSnapshot({0, {}, {}}));
  TokenUsageSnapshot snapshot = record(s, {{"A", 5}, {"a ", 7}, {"B", -3}, {"", 9}});
  // Of two names for one key, the later in the map's order wins.
  EXPECT_EQ(snapshot, TokenUsageSnapshot({7, {{"a", 7}, {"b", 0}}, {}}));
  EXPECT_EQ(record(s, {{"A", 9}}).totalEstimatedTokens(), 9);
  EXPECT_FALSE(std::filesystem::exists(data()));
  EXPECT_TRUE(s.dirtyProfileKeys().empty());
}

TEST_F(TokenUsageTest, EveryKeyOfTheFileIsReadByItsRule) {
  store(R"({"installationId":" inst_1 ",
    "totalsByProfile":{"Alpha ":10.9,"b":null,"c":-1,"":5,"huge":1e300,"big":9007199254740993,"max":18446744073709551615},
    "displayNameByProfile":{" Alpha":" The Alpha ","b":"","c":5,"":"x","d":null},
    "bucketByDate":{"2025-03-01":[1,null,-3,2.7],"2025-02-29":[1],"2025-3-01":[1],"2025-02-31":[1],
                    " 2025-02-28 ":[5,5,5,5,5,5,5,5,5],"2025-02-27":"x","2025-02-26":[1e300]},
    "dirtyProfileKeys":[" A ","",5,null],
    "dirtyBucketKeys":["x|1","nobar"," 2025-03-01|4 "],
    "pendingTokenDelta":12.5,
    "lastSyncAt":"2025-02-28T10:00:00.000Z",
    "lastRemoteRefreshAt":"garbage"})");
  auto s = service();
  TokenUsageSnapshot snapshot = s.bindCached("inst_1");
  EXPECT_EQ(snapshot.estimatedTokensByProfile(),
            (std::map<std::string, std::int64_t>{
                {"alpha", 10}, {"b", 0}, {"big", kMaxCount}, {"huge", kMaxCount}, {"max", kMaxCount}}));
  EXPECT_EQ(snapshot.totalEstimatedTokens(), kMaxCount);  // the sum saturates
  EXPECT_EQ(snapshot.buckets(), (std::vector<TokenUsageBucketPoint>{{date(2025, 2, 26), 0, kMaxCount},
                                                                    {date(2025, 2, 28), 0, 5},
                                                                    {date(2025, 2, 28), 1, 5},
                                                                    {date(2025, 2, 28), 2, 5},
                                                                    {date(2025, 2, 28), 3, 5},
                                                                    {date(2025, 2, 28), 4, 5},
                                                                    {date(2025, 2, 28), 5, 5},
                                                                    {date(2025, 2, 28), 6, 5},
                                                                    {date(2025, 2, 28), 7, 5},
                                                                    {date(2025, 3, 1), 0, 1},
                                                                    {date(2025, 3, 1), 3, 2}}));
  EXPECT_EQ(s.dirtyProfileKeys().items(), (std::vector<std::string>{"a", "5"}));
  EXPECT_EQ(s.dirtyBucketKeys().items(), (std::vector<std::string>{"x|1", "2025-03-01|4"}));
  EXPECT_EQ(s.pendingTokenDelta(), 12);
  EXPECT_EQ(s.lastSyncAt(), utc("2025-02-28T10:00:00Z"));
  EXPECT_EQ(s.lastRemoteRefreshAt(), std::nullopt);

  // Taken whole: the next write replaces it without a backup.
  record(s, {{"alpha", 1}});
  EXPECT_FALSE(std::filesystem::exists(backup()));
  Json written = json::parse(test::readFile(file()));
  EXPECT_EQ(written["displayNameByProfile"], (Json{{"alpha", "alpha"}, {"c", "5"}}));
  EXPECT_EQ(written["totalsByProfile"]["alpha"], 11);
  EXPECT_EQ(written["bucketByDate"]["2025-03-01"], (Json{1, 0, 0, 2, 1, 0, 0, 0}));
}

TEST_F(TokenUsageTest, ARecordingSaturatesAtTheLargestExactCount) {
  store(R"({"installationId":"inst_1","totalsByProfile":{"a":9007199254740990},)"
        R"("bucketByDate":{"2025-03-01":[0,0,0,0,9007199254740990,0,0,0]},"pendingTokenDelta":9007199254740990})");
  auto s = service();
  s.bindCached("inst_1");
  TokenUsageSnapshot snapshot = record(s, {{"a", 100}, {"b", std::numeric_limits<std::int64_t>::max()}});
  EXPECT_EQ(snapshot.estimatedTokensByProfile(),
            (std::map<std::string, std::int64_t>{{"a", kMaxCount}, {"b", kMaxCount}}));
  EXPECT_EQ(snapshot.totalEstimatedTokens(), kMaxCount);
  EXPECT_EQ(snapshot.todayEstimatedTokens(date(2025, 3, 1)), kMaxCount);
  EXPECT_EQ(s.pendingTokenDelta(), kMaxCount);
}

TEST_F(TokenUsageTest, TheOlderDailyFormPutsEachDayInItsMiddayBucket) {
  for (const char* buckets : {"", R"("bucketByDate":[1,2],)", R"("bucketByDate":null,)"}) {
    store(std::string(R"({"installationId":"inst_1",)") + buckets +
          R"("dailyByDateProfile":{"2025-02-20":{"a":3,"b":4.5,"c":null,"d":-2},"2025-02-21":{"a":0},)"
          R"("2025-02-30":{"a":1},"2025-02-22":5,"2025-02-23":{"a":1}}})");
    auto s = service();
    EXPECT_EQ(s.bindCached("inst_1").buckets(),
              (std::vector<TokenUsageBucketPoint>{{date(2025, 2, 20), 4, 7}, {date(2025, 2, 23), 4, 1}}))
        << buckets;
  }
  // A bucketByDate object wins over the older form.
  store(R"({"installationId":"inst_1","bucketByDate":{},"dailyByDateProfile":{"2025-02-20":{"a":3}}})");
  auto s = service();
  EXPECT_TRUE(s.bindCached("inst_1").buckets().empty());
}

TEST_F(TokenUsageTest, AFileNotTakenWholeIsKeptAsTheBackupBeforeTheFirstWrite) {
  struct Case {
    const char* what;
    std::string content;
    std::int64_t totalAfterBind;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"installationId\":", 0},
      {"not an object", "[1,2]", 0},
      {"another installation", R"({"installationId":"inst_2","totalsByProfile":{"a":5}})", 0},
      {"no installation id", R"({"totalsByProfile":{"a":5}})", 0},
      // Read up to the first wrong value: the totals before it stay.
      {"a text where a count belongs", R"({"installationId":"inst_1","totalsByProfile":{"a":5,"b":"x","c":7}})", 5},
  };
  for (const auto& c : cases) {
    store(c.content);
    std::filesystem::remove(backup());
    auto s = service();
    EXPECT_EQ(s.bindCached("inst_1").totalEstimatedTokens(), c.totalAfterBind) << c.what;
    EXPECT_FALSE(std::filesystem::exists(backup())) << c.what;
    record(s, {{"z", 1}});
    EXPECT_EQ(test::readFile(backup()), c.content) << c.what;
    Json written = json::parse(test::readFile(file()));
    EXPECT_EQ(written["installationId"], "inst_1") << c.what;
    EXPECT_EQ(written["totalsByProfile"]["z"], 1) << c.what;
    // Only the first write moves it.
    record(s, {{"z", 2}});
    EXPECT_EQ(test::readFile(backup()), c.content) << c.what;
  }
}

TEST_F(TokenUsageTest, AReadThatStopsPartWayKeepsWhatCameBeforeAndDoesNotPrune) {
  store(R"({"installationId":"inst_1","totalsByProfile":{"a":5},"displayNameByProfile":{"a":"A"},)"
        R"("bucketByDate":{"2020-01-01":[3],"2025-02-27":[1],"2025-02-28":[2,"x"],"2025-03-01":[4]},)"
        R"("dirtyProfileKeys":["a"],"pendingTokenDelta":9})");
  auto s = service();
  TokenUsageSnapshot snapshot = s.bindCached("inst_1");
  EXPECT_EQ(snapshot.estimatedTokensByProfile(), (std::map<std::string, std::int64_t>{{"a", 5}}));
  // The 2020 row would have been pruned after a whole read.
  EXPECT_EQ(snapshot.buckets(),
            (std::vector<TokenUsageBucketPoint>{{date(2020, 1, 1), 0, 3}, {date(2025, 2, 27), 0, 1}}));
  EXPECT_TRUE(s.dirtyProfileKeys().empty());
  EXPECT_EQ(s.pendingTokenDelta(), 0);
}

TEST_F(TokenUsageTest, PruneDropsDaysBefore400DaysAgoWithTheirDirtyBucketKeys) {
  // 400 days before 2025-03-01 is 2024-01-26.
  store(R"({"installationId":"inst_1","bucketByDate":{"2024-01-25":[1],"2024-01-26":[2],"2024-01-27":[3]},)"
        R"("dirtyBucketKeys":["2024-01-25|0","2024-01-26|0","2024-01-25x|0","2024-01-27|0"]})");
  auto s = service();
  EXPECT_EQ(s.bindCached("inst_1").buckets(),
            (std::vector<TokenUsageBucketPoint>{{date(2024, 1, 26), 0, 2}, {date(2024, 1, 27), 0, 3}}));
  EXPECT_EQ(s.dirtyBucketKeys().items(), (std::vector<std::string>{"2024-01-26|0", "2024-01-25x|0", "2024-01-27|0"}));

  // A day later the next recording with tokens prunes again.
  clock.advance(hours(24));
  EXPECT_EQ(record(s, {{"a", 0}}).buckets().front().day(), date(2024, 1, 26));
  TokenUsageSnapshot snapshot = record(s, {{"a", 4}});
  EXPECT_EQ(snapshot.buckets(),
            (std::vector<TokenUsageBucketPoint>{{date(2024, 1, 27), 0, 3}, {date(2025, 3, 2), 4, 4}}));
  EXPECT_EQ(s.dirtyBucketKeys().items(), (std::vector<std::string>{"2024-01-25x|0", "2024-01-27|0", "2025-03-02|4"}));
}

TEST_F(TokenUsageTest, TheBaseUrlComesFromTheBuildThenTheEnvironment) {
  struct Case {
    std::string build;
    std::optional<std::string> environment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://build.example/api//", "https://env.example", "https://build.example/api"},
      {"  https://build.example  ", std::nullopt, "https://build.example"},
      {" \t ", " https://env.example/// ", "https://env.example"},
      {"", "/", ""},
      {"/", "https://env.example", ""},
      {"", "   ", "https://default.example/"},
      {"", std::nullopt, "https://default.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformApiBaseUrl(c.build, c.environment, "https://default.example/"), c.expected)
        << c.build << " | " << c.environment.value_or("(unset)");
  }
  test::ScopedEnv unset("ORLIMO_PLATFORM_API_URL", nullptr);
  EXPECT_EQ(platformApiBaseUrl(), "");  // this build names no address
  test::ScopedEnv set("ORLIMO_PLATFORM_API_URL", " http://127.0.0.1:8787/ ");
  EXPECT_EQ(platformApiBaseUrl(), "http://127.0.0.1:8787");
}

TEST_F(TokenUsageTest, OnlyHttpsOrPlainHttpToThisMachineIsAnAddress) {
  struct Case {
    std::string configured;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" https://api.example/base// ", "https://api.example/base"},
      {"HTTPS://api.example", "HTTPS://api.example"},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://[::1]:8787", "http://[::1]:8787"},
      {"http://api.example", ""},
      {"http://10.0.0.1", ""},
      {"ftp://api.example", ""},
      {"api.example", ""},
      {"https://", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto s = service(c.configured);
    EXPECT_EQ(s.apiBaseUrl(), c.expected) << c.configured;
    EXPECT_EQ(s.isConfigured(), !c.expected.empty()) << c.configured;
  }
}

TEST_F(TokenUsageTest, UnconfiguredNothingIsSentAndStatisticsAreStillKept) {
  auto s = service("http://api.example");
  s.bindCached("inst_1");
  record(s, {{"a", 5}});
  EXPECT_FALSE(s.syncing());
  Task<void> sync = s.syncNow();
  EXPECT_TRUE(sync.done());
  EXPECT_FALSE(sync.failed());
  Task<TokenUsageSnapshot> pull = s.refreshFromServer();
  ASSERT_TRUE(pull.done());
  EXPECT_EQ(pull.result().totalEstimatedTokens(), 5);
  EXPECT_EQ(s.dirtyProfileKeys().items(), std::vector<std::string>{"a"});
  EXPECT_EQ(json::parse(test::readFile(file()))["totalsByProfile"]["a"], 5);
}

TEST_F(TokenUsageTest, AFailedWriteKeepsTheRecordingAndTheNextOneWritesAgain) {
  auto s = service();
  s.bindCached("inst_1");
  record(s, {{"a", 5}});
  // The data directory becomes unusable: a plain file stands in its place.
  std::filesystem::rename(data(), dir.file("moved"));
  test::writeFile(data(), "x");
  TokenUsageSnapshot snapshot = record(s, {{"a", 8}});
  EXPECT_EQ(snapshot.totalEstimatedTokens(), 8);
  EXPECT_EQ(record(s, {{"a", 9}}).totalEstimatedTokens(), 9);
  EXPECT_EQ(s.dirtyProfileKeys().items(), std::vector<std::string>{"a"});
  std::filesystem::remove(data());
  std::filesystem::rename(dir.file("moved"), data());
  // No new tokens, but what is only in memory is written now.
  record(s, {{"a", 9}});
  Json written = json::parse(test::readFile(file()));
  EXPECT_EQ(written["totalsByProfile"]["a"], 9);
  EXPECT_EQ(written["pendingTokenDelta"], 9);
}

TEST_F(TokenUsageTest, AWallClockSetBackStillWritesAndFutureStoredTimesCountAsNone) {
  auto s = service();
  s.bindCached("inst_1");
  record(s, {{"a", 5}});
  clock.setWallTime(utc("2025-03-01T05:30:00Z"));
  record(s, {{"a", 7}});
  EXPECT_EQ(json::parse(test::readFile(file()))["totalsByProfile"]["a"], 7);

  clock.setWallTime(utc("2025-03-01T07:30:00Z"));
  struct Case {
    const char* stored;
    std::optional<system_clock::time_point> expected;
  };
  const std::vector<Case> cases = {
      {"2025-03-01T07:34:00.000Z", utc("2025-03-01T07:34:00Z")},
      {"2025-03-01T07:35:00.000Z", utc("2025-03-01T07:35:00Z")},
      {"2025-03-01T07:35:00.001Z", std::nullopt},
      {"2026-03-01T07:30:00.000Z", std::nullopt},
  };
  for (const auto& c : cases) {
    store(std::string(R"({"installationId":"inst_1","lastSyncAt":")") + c.stored + R"(","lastRemoteRefreshAt":")" +
          c.stored + "\"}");
    auto t = service();
    t.bindCached("inst_1");
    EXPECT_EQ(t.lastSyncAt(), c.expected) << c.stored;
    EXPECT_EQ(t.lastRemoteRefreshAt(), c.expected) << c.stored;
  }
}

TEST_F(TokenUsageTest, BindingAgainStartsFromTheFileOfThatId) {
  auto s = service();
  s.bindCached("inst_1");
  record(s, {{"a", 5}});
  EXPECT_EQ(s.bindCached("inst_1").totalEstimatedTokens(), 5);
  // The session total seen before binding is forgotten: 5 is new again.
  EXPECT_EQ(record(s, {{"a", 5}}).totalEstimatedTokens(), 10);
  EXPECT_EQ(s.bindCached("inst_2").totalEstimatedTokens(), 0);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
