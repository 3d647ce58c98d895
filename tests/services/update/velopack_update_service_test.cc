#include "services/update/velopack_update_service.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "fakes/velopack/fake_velopack_control.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using nlohmann::json;
using ::testing::ElementsAre;

constexpr const char kFeed[] = "https://updates.example/harbright";

long mainThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

class VelopackUpdateServiceTest : public ::testing::Test {
 protected:
  VelopackUpdateServiceTest() : fake(dir.path()) {}

  std::unique_ptr<VelopackUpdateService> service(const std::string& feed = kFeed,
                                                 const std::string& library = test::fakeVelopackLibrary(),
                                                 bool allowLoopback = false) {
    VelopackUpdateService::Options options;
    options.libraryPath = library;
    options.environment = [allowLoopback](const std::string& name) -> std::optional<std::string> {
      if (allowLoopback && name == VelopackUpdateService::kAllowLoopbackFeedVariable) return "1";
      return std::nullopt;
    };
    return std::make_unique<VelopackUpdateService>(feed, options);
  }

  VelopackCheckResult check(VelopackUpdateService& s) { return test::await(s.checkForUpdates()); }
  VelopackCheckResult download(VelopackUpdateService& s) { return test::await(s.downloadAvailableUpdate()); }

  test::TempDir dir;
  test::FakeVelopack fake;
};

struct ResultCase {
  const char* name;
  json scenario;
  VelopackCheckResult check;
  VelopackCheckResult download;
};

TEST_F(VelopackUpdateServiceTest, CheckAndDownloadResults) {
  const std::string silent = "The update library reported a failure without saying why.";
  const ResultCase cases[] = {
      {"manager refused",
       {{"manager", "false"}, {"lastError", "feed unreachable"}},
       {false, std::nullopt, "feed unreachable"},
       {false, std::nullopt, "feed unreachable"}},
      {"manager refused silently",
       {{"manager", "false"}},
       {false, std::nullopt, silent},
       {false, std::nullopt, silent}},
      {"no manager handle",
       {{"manager", "null"}},
       {false, std::nullopt, "Velopack manager unavailable."},
       {false, std::nullopt, "Velopack manager unavailable."}},
      {"update",
       {{"checkCode", 0}, {"version", "2.0.1"}},
       {true, "2.0.1", std::nullopt},
       {true, "2.0.1", std::nullopt}},
      {"update without a version",
       {{"checkCode", 0}, {"version", nullptr}},
       {true, std::nullopt, std::nullopt},
       {true, std::nullopt, std::nullopt}},
      {"update without a record",
       {{"checkCode", 0}, {"record", false}},
       {true, std::nullopt, std::nullopt},
       {false, std::nullopt, "Update metadata is empty."}},
      {"download fails",
       {{"checkCode", 0}, {"version", "2.0.1"}, {"download", false}, {"lastError", "disk full"}},
       {true, "2.0.1", std::nullopt},
       {true, "2.0.1", "disk full"}},
      {"no update", {{"checkCode", 1}}, {false, std::nullopt, std::nullopt}, {false, std::nullopt, std::nullopt}},
      {"no update, remote",
       {{"checkCode", 2}, {"record", "always"}},
       {false, std::nullopt, std::nullopt},
       {false, std::nullopt, std::nullopt}},
      {"check error",
       {{"checkCode", 3}, {"lastError", "bad feed"}, {"record", "always"}},
       {false, std::nullopt, "bad feed"},
       {false, std::nullopt, "bad feed"}},
      {"check error code 255",
       {{"checkCode", 255}, {"lastError", "bad"}},
       {false, std::nullopt, "bad"},
       {false, std::nullopt, "bad"}},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setScenario(c.scenario);
    fake.clearLog();
    EXPECT_EQ(check(*s), c.check);
    EXPECT_EQ(download(*s), c.download);
    EXPECT_TRUE(fake.allReleasedOnce()) << fake.calls().size();
  }
}

TEST_F(VelopackUpdateServiceTest, TheCallsAndTheirArguments) {
  fake.setScenario({{"checkCode", 0}, {"version", "3.1.0"}});
  auto s = service();
  download(*s);
  auto calls = fake.calls();
  EXPECT_THAT(fake.functions(),
              ElementsAre("vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_download_updates",
                          "vpkc_free_update_info", "vpkc_free_update_manager"));
  EXPECT_EQ(calls[0]["url"], kFeed);
  EXPECT_EQ(calls[0]["options"], "null");
  EXPECT_EQ(calls[0]["locator"], "null");
  EXPECT_EQ(calls[0]["cellWasZero"], true);
  EXPECT_EQ(calls[1]["cellWasZero"], true);
  EXPECT_EQ(calls[2]["progress"], "null");
  EXPECT_EQ(calls[2]["userData"], "null");
  EXPECT_EQ(calls[2]["update"], calls[1]["handed"]);
  EXPECT_TRUE(fake.allReleasedOnce());
}

TEST_F(VelopackUpdateServiceTest, TheLibraryRunsOnAWorkerAndTheReplyComesBackToTheMainThread) {
  fake.setScenario({{"checkCode", 0}, {"checkDelayMs", 50}});
  auto s = service();
  std::thread::id resumedOn;
  auto probe = [](VelopackUpdateService& service, std::thread::id& resumed) -> Task<VelopackCheckResult> {
    VelopackCheckResult result = co_await service.checkForUpdates();
    resumed = std::this_thread::get_id();
    co_return result;
  };
  Task<VelopackCheckResult> task = probe(*s, resumedOn);
  EXPECT_FALSE(task.done());
  EXPECT_TRUE(test::await(task).available);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  auto calls = fake.calls();
  ASSERT_FALSE(calls.empty());
  long worker = calls.front()["thread"].get<long>();
  EXPECT_NE(worker, mainThreadId());
  for (const auto& call : calls) EXPECT_EQ(call["thread"].get<long>(), worker) << call.dump();
}

TEST_F(VelopackUpdateServiceTest, AReplyAfterTheServiceWentIsDropped) {
  fake.setScenario({{"checkCode", 0}, {"checkDelayMs", 100}});
  auto s = service();
  Task<VelopackCheckResult> task = s->checkForUpdates();
  s.reset();
  ASSERT_TRUE(test::runUntil([&] { return task.done(); }));
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_TRUE(fake.allReleasedOnce());
}

TEST_F(VelopackUpdateServiceTest, EarlyAnswersLoadNothing) {
  test::writeFile(dir.file("velopack_libc_linux_x64_gnu.so"), "not a library\n");
  std::string directory = dir.file("folder.so");
  ASSERT_EQ(g_mkdir_with_parents(directory.c_str(), 0700), 0);
  struct Case {
    const char* feed;
    std::string library;
    bool allowLoopback;
    const char* error;
  };
  const std::string library = test::fakeVelopackLibrary();
  const Case cases[] = {
      {"", library, false, "Update feed is not configured."},
      {"   ", library, false, "Update feed is not configured."},
      {"http://updates.example/feed", library, false, "Update feed must use HTTPS."},
      {"http://127.0.0.1:8080/feed", library, false, "Update feed must use HTTPS."},
      {"file:///srv/feed", library, true, "Update feed must use HTTPS."},
      {"/srv/feed", library, true, "Update feed must use HTTPS."},
      {"https://", library, false, "Update feed must use HTTPS."},
      {"https://updates.example/feed", dir.file("missing.so"), false,
       "Velopack native library is not bundled in this build."},
      {"https://updates.example/feed", directory, false, "Velopack native library is not bundled in this build."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    auto s = service(c.feed, c.library, c.allowLoopback);
    EXPECT_EQ(check(*s), (VelopackCheckResult{false, std::nullopt, c.error}));
    EXPECT_EQ(download(*s), (VelopackCheckResult{false, std::nullopt, c.error}));
    EXPECT_FALSE(s->prepareApplyAndRestart());
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(VelopackUpdateServiceTest, ALoopbackHttpFeedNeedsTheTestVariable) {
  fake.setScenario({{"checkCode", 1}});
  auto s = service("http://127.0.0.1:8080/feed", test::fakeVelopackLibrary(), true);
  EXPECT_EQ(check(*s), (VelopackCheckResult{false, std::nullopt, std::nullopt}));
  EXPECT_FALSE(fake.calls().empty());
}

TEST_F(VelopackUpdateServiceTest, ALibraryThatCannotBeUsedAnswersWithTheFailure) {
  std::string text = dir.file("velopack_libc_linux_x64_gnu.so");
  test::writeFile(text, "not a library\n");
  auto s = service(kFeed, text);
  EXPECT_TRUE(s->nativeLibraryAvailable());
  VelopackCheckResult result = check(*s);
  EXPECT_FALSE(result.available);
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, ::testing::StartsWith("The update library could not be loaded: "));
  EXPECT_THROW(s->prepareApplyAndRestart(), StateError);

  // A library without one of the functions is never called.
  auto lacking = service(kFeed, test::fakeVelopackLibrary("without-symbol"));
  EXPECT_EQ(check(*lacking),
            (VelopackCheckResult{false, std::nullopt, "The update library has no function vpkc_get_last_error."}));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(VelopackUpdateServiceTest, TheLastErrorIsReadFromAZeroedBufferOfItsSize) {
  fake.setScenario({{"manager", "false"}, {"lastError", "abc"}, {"fillErrorBuffer", true}});
  auto s = service();
  VelopackCheckResult result = check(*s);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->size(), 4096u);
  EXPECT_EQ(result.error->substr(0, 6), "abcabc");
  auto calls = fake.calls();
  auto last = std::find_if(calls.begin(), calls.end(), [](const json& c) { return c["fn"] == "vpkc_get_last_error"; });
  ASSERT_NE(last, calls.end());
  EXPECT_EQ((*last)["length"], 4096);
  EXPECT_EQ((*last)["bufferWasZero"], true);
}

TEST_F(VelopackUpdateServiceTest, PrepareApplyAndRestart) {
  struct Case {
    const char* name;
    json scenario;
    std::optional<bool> answer;  // none: raises
    const char* error;
  };
  const Case cases[] = {
      {"scheduled", {{"pending", "asset"}}, true, ""},
      {"manager refused", {{"manager", "false"}, {"lastError", "locked"}}, std::nullopt, "Bad state: locked"},
      {"no manager handle", {{"manager", "null"}}, false, ""},
      {"nothing pending", {{"pending", "none"}}, false, ""},
      {"pending without an asset", {{"pending", "null"}}, false, ""},
      {"apply refused", {{"apply", false}, {"lastError", "no space"}}, std::nullopt, "Bad state: no space"},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setScenario(c.scenario);
    fake.clearLog();
    if (c.answer) {
      EXPECT_EQ(s->prepareApplyAndRestart(), *c.answer);
    } else {
      try {
        s->prepareApplyAndRestart();
        ADD_FAILURE() << "no error";
      } catch (const StateError& error) {
        EXPECT_STREQ(error.what(), c.error);
      }
    }
    EXPECT_TRUE(fake.allReleasedOnce());
    for (const auto& call : fake.calls()) EXPECT_EQ(call["thread"].get<long>(), mainThreadId());
  }
  fake.setScenario(json::object());
  fake.clearLog();
  ASSERT_TRUE(s->prepareApplyAndRestart());
  auto calls = fake.calls();
  EXPECT_THAT(fake.functions(),
              ElementsAre("vpkc_new_update_manager", "vpkc_update_pending_restart", "vpkc_wait_exit_then_apply_updates",
                          "vpkc_free_asset", "vpkc_free_update_manager"));
  EXPECT_EQ(calls[2]["asset"], calls[1]["handed"]);
  EXPECT_EQ(calls[2]["silent"], true);
  EXPECT_EQ(calls[2]["restart"], true);
  EXPECT_EQ(calls[2]["restartArgs"], "null");
  EXPECT_EQ(calls[2]["restartArgsCount"], 0);
}

TEST_F(VelopackUpdateServiceTest, TheFeedIsShownWithoutItsSecrets) {
  struct Case {
    const char* feed;
    const char* shown;
  };
  const Case cases[] = {
      {"https://updates.example/feed", "https://updates.example/feed"},
      {"https://user:secret@updates.example/feed", "https://\u2022\u2022\u2022\u2022@updates.example/feed"},
      {"https://updates.example/feed?token=abc&x=1", "https://updates.example/feed?\u2022\u2022\u2022\u2022"},
      {"https://a@b@updates.example:8443/f?t=1#top",
       "https://\u2022\u2022\u2022\u2022@updates.example:8443/f?\u2022\u2022\u2022\u2022#top"},
      {"https://updates.example/a@b", "https://updates.example/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VelopackUpdateService::displayedFeedUrl(c.feed), c.shown) << c.feed;

  const std::string feed = "https://user:secret@updates.example/feed?token=abc";
  fake.setScenario({{"checkCode", 5}, {"lastError", "could not fetch " + feed + " (401)"}});
  auto s = service(feed);
  EXPECT_EQ(s->feedUrl(), feed);
  EXPECT_EQ(*check(*s).error,
            "could not fetch https://\u2022\u2022\u2022\u2022@updates.example/feed?\u2022\u2022\u2022\u2022 (401)");
  EXPECT_EQ(fake.calls().front()["url"], feed);
}

TEST_F(VelopackUpdateServiceTest, TheConfiguredFeed) {
  struct Case {
    const char* build;
    std::optional<std::string> environment;
    const char* feed;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"", "  https://env.example/feed  ", "https://env.example/feed"},
      {"", "   ", ""},
      {" https://build.example/feed ", "https://env.example/feed", "https://build.example/feed"},
      {"   ", "https://env.example/feed", "https://env.example/feed"},
  };
  for (const auto& c : cases) {
    auto environment = [&](const std::string& name) -> std::optional<std::string> {
      return name == "HARBRIGHT_UPDATE_URL" ? c.environment : std::nullopt;
    };
    EXPECT_EQ(VelopackUpdateService::configuredFeedUrl(c.build, environment), c.feed) << c.build;
  }
  EXPECT_EQ(VelopackUpdateService("  https://x.example/f \n").feedUrl(), "https://x.example/f");
}

// Runs bootstrap in a child process, as the entry point does first thing;
// the child's exit status is its answer.
bool bootstrapInChild(const std::string& library) {
  pid_t child = fork();
  if (child == 0) _exit(VelopackUpdateService::bootstrap(library) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(VelopackUpdateServiceTest, Bootstrap) {
  EXPECT_TRUE(bootstrapInChild(test::fakeVelopackLibrary()));
  auto calls = fake.calls();
  EXPECT_THAT(fake.functions(), ElementsAre("vpkc_app_set_auto_apply_on_startup", "vpkc_app_run"));
  EXPECT_EQ(calls[0]["autoApply"], false);
  EXPECT_EQ(calls[1]["userData"], "null");
  EXPECT_NE(calls[0]["pid"].get<long>(), static_cast<long>(getpid()));

  fake.clearLog();
  std::string text = dir.file("velopack_libc_linux_x64_gnu.so");
  test::writeFile(text, "not a library\n");
  EXPECT_FALSE(bootstrapInChild(text));
  EXPECT_FALSE(bootstrapInChild(dir.file("missing.so")));
  EXPECT_FALSE(bootstrapInChild(test::fakeVelopackLibrary("without-symbol")));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(VelopackUpdateServiceTest, TheLibraryIsLookedForBesideTheExecutable) {
  VelopackUpdateService::Options options;
  options.executablePath = fixedExecutablePath("/opt/harbright/harbright-launcher");
  VelopackUpdateService s(kFeed, options);
  EXPECT_EQ(s.libraryPath(), "/opt/harbright/velopack_libc_linux_x64_gnu.so");
  EXPECT_FALSE(s.nativeLibraryAvailable());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
