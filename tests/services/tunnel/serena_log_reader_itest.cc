/*
 * Exercises SerenaLogReader against real log files in a temporary home and, where it matters, real
 * child processes. A test writes logs with chosen modification times, moves a virtual clock and
 * checks what the reader finds: the candidate listing, the log chosen for a project, its records,
 * the live tail, token totals and the last activity. Two lifetimes govern what a reader that has
 * already looked can see: 30 seconds for the listing and 12 for the chosen log. Tests therefore
 * advance the clock past them before expecting a new file to be noticed.
 */
#include "services/tunnel/serena_log_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/process/process.h"
#include "fakes/fake_programs.h"
#include "support/loop.h"
#include "support/serena_log_fixture.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using test::await;
using test::SerenaLogFixture;

// 2024-05-01T12:00:00Z; the tests run in UTC.
const WallTime kNow = WallTime(seconds(1714564800));
const std::string kDay = "2024-05-01";

// The project path is what the reader matches logs against. The name matters for the token totals,
// which are keyed by it.
TunnelProfile profileFor(const std::string& project, const std::string& name = "alpha") {
  return TunnelProfile::fromFile(name, "/profiles/" + name + ".yaml", "", "127.0.0.1:1", "", "", project, "");
}

// Whole numbered lines are added until the size is reached, so the result ends with a line break
// and may exceed bytes by less than one line. Tests that need an exact size cut it afterwards.
std::string filler(WallTime time, std::size_t bytes, const std::string& tag = "filler") {
  std::string out;
  int n = 0;
  while (out.size() < bytes) out += SerenaLogFixture::line(time, "serena.x:y:1", tag + " " + std::to_string(n++));
  return out;
}

// Member order matters: home is built from dir, and both logs and the HOME override are built from
// home, so dir must be declared first. USERPROFILE is removed because it takes precedence over
// HOME, and a value from the machine would send the reader to other logs.
class SerenaLogReaderTest : public ::testing::Test {
 protected:
  SerenaLogReaderTest()
      : home(dir.file("home")), logs(home), _home("HOME", home.c_str()), _profile("USERPROFILE", nullptr) {
    clock.setWallTime(kNow);
  }
  ~SerenaLogReaderTest() override {
    // Children are killed and waited for before the members holding the temporary folder are torn
    // down. The wait is bounded and its result ignored.
    for (auto& child : children) {
      child->sendSignal(SIGKILL);
      (void)test::runUntil([&] { return !child->running(); }, 5000);
    }
  }

  // Every call gives a reader with empty caches. A test of caching must therefore keep one reader,
  // while a test that wants a fresh look calls this again. The options carry a pointer to clock,
  // so the reader follows each advance.
  std::unique_ptr<SerenaLogReader> reader(WallTime sessionStart = kNow) {
    return std::make_unique<SerenaLogReader>(SerenaLogReader::Options{&clock, sessionStart});
  }

  // A running fake Serena server, for a pid that is a Serena.
  int runningSerena() {
    int port = test::freeLoopbackPort();
    CommandSpec spec{
        test::fakeProgram("serena"),
        {"start-mcp-server", "--transport", "streamable-http", "--host", "127.0.0.1", "--port", std::to_string(port)},
        std::nullopt,
        {{"FAKE_SERENA_SCENARIO", dir.file("no-scenario.json")}},
        {}};
    children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    // The pid is handed out after waiting for the server to listen, so the process has become a
    // Serena by then. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    EXPECT_TRUE(test::waitForListener(port));
    return children.back()->pid();
  }
  // A running process that is not a Serena.
  int runningOther() {
    CommandSpec spec{"sleep", {"60"}, std::nullopt, {}, {}};
    children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    return children.back()->pid();
  }
  // The pid of a process that has ended and been reaped.
  int exitedPid() {
    CommandSpec spec{"true", {}, std::nullopt, {}, {}};
    auto child = ChildProcess::start(spec, nullptr, nullptr, nullptr);
    int pid = child->pid();
    // Waiting for the exit matters: returned earlier, the pid could still name a live process.
    await(child->exited());
    return pid;
  }

  // Logs written this way share the folder of kDay, so their rank in the listing comes from the
  // modified time and not from the day.
  std::string log(const std::string& name, std::optional<int> pid, const std::string& text, WallTime modified) {
    return logs.writeLog(kDay, name, pid, text, modified);
  }

  test::TempDir dir;
  std::string home;
  SerenaLogFixture logs;
  test::ScopedEnv _home;
  test::ScopedEnv _profile;
  test::ScopedTimeZone utc{"UTC"};
  VirtualClock clock;
  std::vector<std::unique_ptr<ChildProcess>> children;
};

// ---- candidates ----

TEST_F(SerenaLogReaderTest, LogsAreLookedForUnderUserProfileElseHome) {
  std::string path = log("20240501-120000", 1, "x\n", kNow);
  EXPECT_EQ(await(reader()->_recentSerenaLogCandidates()), std::vector<std::string>{path});
  {
    // A USERPROFILE made of blanks still counts as set: the listing is empty although HOME holds a
    // log, so there is no fallback to HOME.
    test::ScopedEnv blank("USERPROFILE", "   ");
    EXPECT_TRUE(await(reader()->_recentSerenaLogCandidates()).empty());
  }
  {
    // With both variables set, USERPROFILE wins alone; the log under HOME is not listed beside it.
    SerenaLogFixture other(dir.file("other"));
    std::string there = other.writeLog(kDay, "20240501-130000", 2, "x\n", kNow);
    test::ScopedEnv profileHome("USERPROFILE", other.home().c_str());
    EXPECT_EQ(await(reader()->_recentSerenaLogCandidates()), std::vector<std::string>{there});
  }
  test::ScopedEnv noHome("HOME", nullptr);
  EXPECT_TRUE(await(reader()->_recentSerenaLogCandidates()).empty());
}

TEST_F(SerenaLogReaderTest, CandidatesAreTheNewestFilesOfTheFourNewestFolders) {
  // The oldest of five folders holds the most recently modified file, yet is
  // not searched.
  std::string skipped = logs.writeLog("2024-04-27", "20240427-000000", 1, "x\n", kNow + minutes(10));
  std::vector<std::pair<WallTime, std::string>> expected;
  const char* days[] = {"2024-04-28", "2024-04-29", "2024-04-30", "2024-05-01"};
  // The hundred files go to the four folders in turn, 25 in each, with times 7 seconds apart.
  // Neighbours in the expected order thus lie in different folders, and a listing that merely
  // joined one folder's files to the next would fail the comparison.
  for (int i = 0; i < 100; ++i) {
    WallTime modified = kNow - seconds(i * 7);
    std::string name = "2024-x-" + std::to_string(i);
    expected.emplace_back(modified, logs.writeLog(days[i % 4], name, 1000 + i, "x\n", modified));
  }
  // This newest file is removed again before the listing is taken. The entries after it each miss
  // one condition: the .txt ending, the mcp_ prefix, or being a file and not a folder.
  logs.writeLog(kDay, "ignored", 5, "x\n", kNow + minutes(20));
  test::writeFile(logs.folder(kDay) + "/mcp_20240501_6.log", "x\n");
  test::writeFile(logs.folder(kDay) + "/other_20240501_7.txt", "x\n");
  ASSERT_EQ(::mkdir((logs.folder(kDay) + "/mcp_dir.txt").c_str(), 0700), 0);
  ::unlink((logs.folder(kDay) + "/mcp_ignored_5.txt").c_str());

  std::vector<std::string> candidates = await(reader()->_recentSerenaLogCandidates());
  // Of the 100 files the newest 96 are kept. Those with i from 96 to 99, dated 672 to 693 seconds
  // before kNow, fall off the end.
  ASSERT_EQ(candidates.size(), 96u);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(candidates[i], expected[i].second) << i;
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), skipped), 0);
}

TEST_F(SerenaLogReaderTest, ListingIsReusedForThirtySecondsUnlessItFoundNoFolder) {
  // The folder can be removed because no log has been written yet; rmdir fails on a folder with
  // entries.
  ASSERT_EQ(::rmdir(logs.logsDir().c_str()), 0);
  auto r = reader();
  EXPECT_TRUE(await(r->_recentSerenaLogCandidates()).empty());
  std::string first = log("20240501-120000", 1, "x\n", kNow);  // creates the folder again
  // The empty result for a missing folder was not cached, so the new log is seen without any
  // advance of the clock.
  EXPECT_EQ(await(r->_recentSerenaLogCandidates()), std::vector<std::string>{first});
  std::string second = log("20240501-120500", 2, "x\n", kNow + seconds(5));
  // The listing was taken at 0 s. At 29 s it is still reused and hides the second log; at 30 s it
  // is renewed, and the second log comes first because it is 5 seconds newer.
  clock.advance(seconds(29));
  EXPECT_EQ(await(r->_recentSerenaLogCandidates()), std::vector<std::string>{first});
  clock.advance(seconds(1));
  EXPECT_EQ(await(r->_recentSerenaLogCandidates()), (std::vector<std::string>{second, first}));
}

TEST_F(SerenaLogReaderTest, CachesOfLogsThatLeftTheListingAreDropped) {
  std::string a = log("20240501-120000", 1, SerenaLogFixture::activation(kNow, "/src/a"), kNow);
  std::string b = log("20240501-120100", 2, SerenaLogFixture::activation(kNow, "/src/b"), kNow + seconds(1));
  auto r = reader();
  EXPECT_TRUE(await(r->_serenaLogMatchesProject(a, "/src/a")));
  EXPECT_TRUE(await(r->_serenaLogMatchesProject(b, "/src/b")));
  EXPECT_EQ(r->_cachedLogPathCount(), 2u);
  // This listing still contains both logs, so nothing is dropped yet. The cleanup goes with taking
  // a new listing, which is why the file is deleted and the clock moved by the full 30 seconds
  // before the next call.
  await(r->_recentSerenaLogCandidates());
  ::unlink(a.c_str());
  clock.advance(seconds(30));
  await(r->_recentSerenaLogCandidates());
  EXPECT_EQ(r->_cachedLogPathCount(), 1u);
}

// ---- owner, current project and the log choice ----

TEST_F(SerenaLogReaderTest, OwnerDecidesAloneAndTheBelongsRuleTakesSubfolders) {
  auto r = reader();
  std::string sub = log("1", 1, SerenaLogFixture::activation(kNow, "/src/app/sub"), kNow);
  std::string apple = log("2", 2, SerenaLogFixture::activation(kNow, "/src/apple"), kNow);
  std::string windows = log("3", 3, SerenaLogFixture::activation(kNow, "C:\\\\Work\\App"), kNow);
  // Owned by another project, even though it later switches to /src/app.
  std::string other = log(
      "4", 4, SerenaLogFixture::activation(kNow, "/src/other") + SerenaLogFixture::activation(kNow, "/src/app"), kNow);
  // Belonging means the same folder or one below it: /src/app/sub matches /src/app, while
  // /src/apple merely shares its first letters. For the drive path, letter case, the kind of slash
  // and doubled separators make no difference.
  EXPECT_TRUE(await(r->_serenaLogMatchesProject(sub, "/src/app")));
  EXPECT_FALSE(await(r->_serenaLogMatchesProject(apple, "/src/app")));
  EXPECT_TRUE(await(r->_serenaLogMatchesProject(windows, "c:/work/app")));
  EXPECT_FALSE(await(r->_serenaLogMatchesProject(other, "/src/app")));
  // A log that does not exist is a plain mismatch and not an error, which matters because a file
  // can vanish between listing and reading.
  EXPECT_FALSE(await(r->_serenaLogMatchesProject(dir.file("missing.txt"), "/src/app")));
}

TEST_F(SerenaLogReaderTest, LogWithoutOwnerMatchesOnceTheScanSawItsActivation) {
  auto r = reader();
  // A large log without activation or project root in its head.
  std::string big = log("1", 1, filler(kNow, 200000), kNow);
  // This false answer must not be remembered as final. The log has no owner, so the answer depends
  // on what the scan has seen so far, and the activation appended next turns it into true.
  EXPECT_FALSE(await(r->_serenaLogMatchesProject(big, "/src/app")));
  logs.append(big, SerenaLogFixture::activation(kNow, "/src/app") + filler(kNow, 1000, "after"));
  EXPECT_TRUE(await(r->_serenaLogMatchesProject(big, "/src/app")));
  // A fresh reader sees the activation in its first look at the tail.
  EXPECT_TRUE(await(reader()->_serenaLogMatchesProject(big, "/src/app")));
  // The activation line only half written yet is not read as a whole one.
  std::string young = log("2", 2, filler(kNow, 100), kNow);
  EXPECT_EQ(await(r->_currentSerenaProjectPath(young)), std::nullopt);
  std::string activation = SerenaLogFixture::activation(kNow, "/src/app");
  // The last five characters, line break included, are held back. A scan that moved past this
  // fragment would later see just the end of the line and miss the switch to /src/app.
  logs.append(young, activation.substr(0, activation.size() - 5));
  EXPECT_EQ(await(r->_currentSerenaProjectPath(young)), std::nullopt);
  logs.append(young, activation.substr(activation.size() - 5));
  EXPECT_EQ(await(r->_currentSerenaProjectPath(young)), "/src/app");
}

TEST_F(SerenaLogReaderTest, ScanStartsAgainWhenTheLogShrinks) {
  auto r = reader();
  std::string path = log("1", 1, filler(kNow, 500) + SerenaLogFixture::activation(kNow, "/src/a") + filler(kNow, 500),
                         kNow);
  EXPECT_EQ(await(r->_currentSerenaProjectPath(path)), "/src/a");
  // The latest activation wins, and it is found by reading on from the earlier position.
  logs.append(path, SerenaLogFixture::activation(kNow, "/src/b"));
  EXPECT_EQ(await(r->_currentSerenaProjectPath(path)), "/src/b");
  // Rotated in place: shorter, without any activation.
  test::writeFile(path, "INFO  short\n");
  // The file is now shorter than the position already reached. Position and remembered project
  // must both be discarded: keeping the project would still report /src/b, and keeping the
  // position would miss the activation appended next.
  EXPECT_EQ(await(r->_currentSerenaProjectPath(path)), std::nullopt);
  logs.append(path, SerenaLogFixture::activation(kNow, "/src/c"));
  EXPECT_EQ(await(r->_currentSerenaProjectPath(path)), "/src/c");
}

TEST_F(SerenaLogReaderTest, LogOfARunningSerenaIsPreferred) {
  int serena = runningSerena();
  int other = runningOther();
  int gone = exitedPid();
  const std::string activation = SerenaLogFixture::activation(kNow, "/src/app");
  struct Case {
    const char* what;
    std::optional<int> newerPid;
    std::optional<int> olderPid;
    bool expectNewer;
  };
  // The newest matching log whose pid belongs to a live Serena wins; if there is none, the newest
  // matching log is taken. A newer file without a pid therefore loses to an older one whose server
  // still runs.
  const std::vector<Case> cases = {
      {"newer exited, older running", gone, serena, false},
      {"neither running", gone, gone, true},
      {"older's pid runs but is no Serena", gone, other, true},
      {"newer without a pid", std::nullopt, serena, false},
  };
  for (const auto& c : cases) {
    // A home of its own for each case keeps the logs of earlier rows out of the listing.
    test::TempDir caseHome;
    SerenaLogFixture fixture(caseHome.file("home"));
    test::ScopedEnv homeEnv("HOME", fixture.home().c_str());
    std::string older = fixture.writeLog(kDay, "older", c.olderPid, activation, kNow - minutes(5));
    std::string newer = fixture.writeLog(kDay, "newer", c.newerPid, activation, kNow);
    // The newest file of all names a running Serena but another project, so neither age nor a live
    // process may outweigh the project match.
    fixture.writeLog(kDay, "unrelated", serena, SerenaLogFixture::activation(kNow, "/src/x"), kNow + minutes(1));
    EXPECT_EQ(await(reader()->_findSerenaNativeLog(profileFor(" /src/app "))), c.expectNewer ? newer : older) << c.what;
  }
  // A blank project path finds no log, although the reader could otherwise match by process or
  // age.
  EXPECT_EQ(await(reader()->_findSerenaNativeLog(profileFor(""))), std::nullopt);
}

TEST_F(SerenaLogReaderTest, ChosenLogIsKeptTwelveSecondsAndAFruitlessLookupIsNotRepeated) {
  int serena = runningSerena();
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  // Finding nothing is remembered like a hit. The lookup at 0 s fails, so the one at 11 s returns
  // the same without seeing the first log; at 31 s both the 12-second choice and the 30-second
  // listing have run out.
  EXPECT_EQ(await(r->_findSerenaNativeLog(profile)), std::nullopt);
  std::string first = log("first", serena, SerenaLogFixture::activation(kNow, "/src/app"), kNow);
  clock.advance(seconds(11));
  EXPECT_EQ(await(r->_findSerenaNativeLog(profile)), std::nullopt);  // no look within 12 s
  clock.advance(seconds(20));                                        // and the listing is renewed
  EXPECT_EQ(await(r->_findSerenaNativeLog(profile)), first);
  // A newer running log is seen only at the next full lookup.
  std::string second = log("second", serena, SerenaLogFixture::activation(kNow, "/src/app"), kNow + minutes(1));
  // The clock now stands at 62 s, past both lifetimes counted from 31 s. Both logs carry the same
  // live pid, so the newer one is taken.
  clock.advance(seconds(31));
  EXPECT_EQ(await(r->_findSerenaNativeLog(profile)), second);
  // A remembered log that vanished is replaced once the listing is renewed.
  ::unlink(second.c_str());
  // The listing dates from 62 s and is exactly 30 seconds old at 92 s, the age at which it is
  // renewed, so the deleted file is no longer a candidate.
  clock.advance(seconds(30));
  EXPECT_EQ(await(r->_findSerenaNativeLog(profile)), first);
}

// ---- records ----

TEST_F(SerenaLogReaderTest, RecordsFollowTheProjectSwitchesOfTheWindow) {
  auto line = [](int second, const std::string& text) {
    return SerenaLogFixture::line(kNow + seconds(second), "serena.x:y:1", text);
  };
  // Nine lines go in and five come out. An activation decides for itself and for the lines after
  // it, so the switch to /src/other and its line are left out. The opening line goes because no
  // activation precedes it in a window that has some, and the blank line is dropped as well.
  std::string text = line(0, "before any activation") + SerenaLogFixture::activation(kNow + seconds(1), "/src/app") +
                     line(2, "mine") + "   continuation without stamp\r\n" + "\n" +
                     SerenaLogFixture::activation(kNow + seconds(3), "/src/other") + line(4, "theirs") +
                     SerenaLogFixture::activation(kNow + seconds(5), "/src/app/sub") + line(6, "mine again");
  log("1", std::nullopt, text, kNow);
  auto r = reader();
  std::vector<TunnelConsoleRecord> records = await(r->_readSerenaNativeRecords(profileFor("/src/app")));
  std::vector<std::string> lines;
  for (const auto& record : records) lines.push_back(record.line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("Activating app at /src/app"), std::string::npos);
  EXPECT_NE(lines[1].find("mine"), std::string::npos);
  // The carriage return is stripped, but the leading blanks stay.
  EXPECT_EQ(lines[2], "   continuation without stamp");
  EXPECT_NE(lines[3].find("Activating sub at /src/app/sub"), std::string::npos);
  EXPECT_NE(lines[4].find("mine again"), std::string::npos);
  EXPECT_EQ(records[2].time, kNow + seconds(2));  // the time of the line before
  // The order counts the records kept, not the lines of the file: the last line is at index 8 of
  // the text but is the fifth record, hence 1000004.
  EXPECT_EQ(records[0].order, 1000000);
  EXPECT_EQ(records[4].order, 1000004);
}

TEST_F(SerenaLogReaderTest, WindowWithoutActivationBelongsToTheLogsCurrentProject) {
  // Owned by /src/app and switched to /src/other, then more than 220000
  // bytes of /src/other's lines: those are not the owner's.
  std::string path = log("1", std::nullopt,
                         SerenaLogFixture::activation(kNow, "/src/app") + filler(kNow, 1000) +
                             SerenaLogFixture::activation(kNow, "/src/other") + filler(kNow, 1000, "other's"),
                         kNow);
  auto r = reader();
  // While both activations lie in the window they mark off the owner's part, so the expected count
  // is the number of line breaks in that part, rebuilt here: one activation plus the filler lines.
  std::string head = SerenaLogFixture::activation(kNow, "/src/app") + filler(kNow, 1000);
  EXPECT_EQ(await(r->_readSerenaNativeRecords(profileFor("/src/app"))).size(),
            static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')));
  // The growth pushes both activations out of the window. The reader must then go by the project
  // the log is in now, /src/other; going by the owner would hand these lines to /src/app.
  logs.append(path, filler(kNow, 300000, "other's"));
  EXPECT_TRUE(await(r->_readSerenaNativeRecords(profileFor("/src/app"))).empty());
  // Once the log comes back to the project, the window has an activation.
  logs.append(path, SerenaLogFixture::activation(kNow, "/src/app") + SerenaLogFixture::line(kNow, "a:b:1", "mine"));
  // The two records are the activation and the line after it. The lines of /src/other that still
  // precede them in the window stay out.
  EXPECT_EQ(await(r->_readSerenaNativeRecords(profileFor("/src/app"))).size(), 2u);

  // A log that never switched: every line of the window, and a first line
  // without a stamp takes the epoch and is no tool marker.
  std::string plain = log("2", std::nullopt,
                          SerenaLogFixture::activation(kNow, "/src/plain") + "  first line without a stamp\n" +
                              filler(kNow, 230000) + "  Scheduling task-1:ReadFileTool\n",
                          kNow + seconds(1));
  (void)plain;
  // The second log was written after the listing had been taken, so it becomes visible once the 30
  // seconds are over.
  clock.advance(seconds(30));
  std::vector<TunnelConsoleRecord> records = await(r->_readSerenaNativeRecords(profileFor("/src/plain")));
  // The window holds more lines than the limit, and the newest are kept: the last line of the file
  // is still there, with kNow taken over from the filler line before it.
  ASSERT_EQ(records.size(), SerenaLogReader::kRecordLimit);
  EXPECT_EQ(records.back().line, "  Scheduling task-1:ReadFileTool");
  EXPECT_EQ(records.back().time, kNow);
  SerenaPresenceInputs inputs = await(r->readPresenceInputs(profileFor("/src/plain")));
  // The Scheduling line counts as a marker although it has no stamp of its own, and with no result
  // after it the tool is taken to be running.
  ASSERT_TRUE(inputs.newestToolMarker);
  EXPECT_TRUE(inputs.newestToolMarker->toolRunning);
}

TEST_F(SerenaLogReaderTest, RecordsAreRereadOnlyWhenTheLengthChanges) {
  std::string path = log("1", std::nullopt,
                         SerenaLogFixture::activation(kNow, "/src/app") +
                             SerenaLogFixture::toolResult(kNow + seconds(1), "{\"text\": \"a\\nb\"}"),
                         kNow);
  auto r = reader();
  std::vector<TunnelConsoleRecord> first = await(r->_readSerenaNativeRecords(profileFor("/src/app")));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[1].line.find("\"a\nb\""), std::string::npos);  // raw layout restored
  std::string text = test::readFile(path);
  // Four characters replace four, so the length stays the same and the cached records are returned
  // although the file was written again. Length is a sufficient sign of change for a log that
  // grows by appending.
  text.replace(text.find("a\\nb"), 4, "c\\nd");  // same length
  test::writeFile(path, text);
  EXPECT_EQ(await(r->_readSerenaNativeRecords(profileFor("/src/app")))[1].line, first[1].line);
  logs.append(path, SerenaLogFixture::line(kNow, "a:b:1", "more"));
  std::vector<TunnelConsoleRecord> reread = await(r->_readSerenaNativeRecords(profileFor("/src/app")));
  // The new length causes a full reread, so the altered second record shows up as well and not
  // just the appended line.
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_NE(reread[1].line.find("\"c\nd\""), std::string::npos);
  // No log any more: no records, and the cache is dropped.
  ::unlink(path.c_str());
  // Until its lifetime ends, the listing can still name the deleted path.
  clock.advance(seconds(30));
  EXPECT_TRUE(await(r->_readSerenaNativeRecords(profileFor("/src/app"))).empty());
}

// ---- live tail ----

TEST_F(SerenaLogReaderTest, PrimedTailStartsAtTheFirstWholeLineOfTheLastWindow) {
  std::string head = SerenaLogFixture::activation(kNow, "/src/app") + filler(kNow, 80000);
  // The sizes place one line across the start of the window. The head is 79990 bytes plus a line
  // break, the next line fills bytes 79991 to 80021, and the rest brings the file to exactly
  // 300000. A window of 220000 bytes thus starts at 80000, inside that line, and the first whole
  // line begins at 80022.
  head.resize(80000 - 10, 'x');
  head += "\n";
  std::string straddling = std::string(30, 'y') + "\n";  // covers byte 80000
  std::string rest = filler(kNow, 300000 - head.size() - straddling.size(), "rest");
  rest.resize(300000 - head.size() - straddling.size() - 1);
  rest += "\n";
  std::string path = log("1", std::nullopt, head + straddling + rest, kNow);
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  // Priming hands back no text itself: the first poll delivers the lines of the window, and the
  // second finds nothing new.
  ASSERT_TRUE(await(r->primeLiveTail(profile)));
  std::string delta = await(r->readLiveDelta(profile));
  EXPECT_EQ(delta, rest);
  EXPECT_EQ(await(r->readLiveDelta(profile)), "");
  // Half a line is kept until it is finished.
  std::string line = SerenaLogFixture::line(kNow, "a:b:1", "finished later \xE2\x82\xAC");
  // The cut falls inside the three-byte euro sign: its first byte is written now, the other two
  // and the line break later. The unfinished line has to be kept as bytes, since decoding the
  // piece by itself would spoil the character.
  logs.append(path, line.substr(0, line.size() - 3));
  EXPECT_EQ(await(r->readLiveDelta(profile)), "");
  logs.append(path, line.substr(line.size() - 3));
  EXPECT_EQ(await(r->readLiveDelta(profile)), line);
  // Another project's lines are left out; blank lines of ours pass.
  logs.append(path, "\r\n" + SerenaLogFixture::activation(kNow, "/src/other") + "theirs\n" +
                        SerenaLogFixture::activation(kNow, "/src/app") + "ours\n");
  EXPECT_EQ(await(r->readLiveDelta(profile)), "\n" + SerenaLogFixture::activation(kNow, "/src/app") + "ours\n");
  // Cut in place: read again from its start.
  test::writeFile(path, "again\n");
  EXPECT_EQ(await(r->readLiveDelta(profile)), "again\n");
  // Without a matching log priming reports false, and a blank project path gives an empty delta.
  EXPECT_FALSE(await(r->primeLiveTail(profileFor("/src/none"))));
  EXPECT_EQ(await(r->readLiveDelta(profileFor(""))), "");
}

TEST_F(SerenaLogReaderTest, TailNeverReturnsAPartOfALineAsAWholeOne) {
  // Priming lands inside a line whose end is not written yet.
  std::string path = log("1", std::nullopt, SerenaLogFixture::activation(kNow, "/src/app") + std::string(250000, 'p'),
                         kNow);
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  // Priming succeeds although the window contains no line break. The reader has to remember that
  // it stands inside a line, so that the text up to the next break is dropped and the line after
  // it is the first one returned.
  ASSERT_TRUE(await(r->primeLiveTail(profile)));
  EXPECT_EQ(await(r->readLiveDelta(profile)), "");
  logs.append(path, "ppp end of that line\nnext\n");
  EXPECT_EQ(await(r->readLiveDelta(profile)), "next\n");
  // An unterminated line above the cap is dropped up to its end.
  logs.append(path, std::string(SerenaLogReader::kMaxPartialLineBytes + 10, 'q'));
  EXPECT_EQ(await(r->readLiveDelta(profile)), "");
  logs.append(path, "qqq\nafter\n");
  EXPECT_EQ(await(r->readLiveDelta(profile)), "after\n");
}

TEST_F(SerenaLogReaderTest, LargeGrowthComesInBoundedPolls) {
  std::string path = log("1", std::nullopt, SerenaLogFixture::activation(kNow, "/src/app"), kNow);
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  ASSERT_TRUE(await(r->primeLiveTail(profile)));
  // This poll takes up the line already in the file, so the counting below concerns the growth
  // alone.
  EXPECT_EQ(await(r->readLiveDelta(profile)), SerenaLogFixture::activation(kNow, "/src/app"));
  // Three full chunks and a remainder of about 5000 bytes make four polls that return text; the
  // fifth returns nothing and ends the loop.
  std::string growth = filler(kNow, 3 * SerenaLogReader::kChunkBytes + 5000, "grown");
  logs.append(path, growth);
  std::string collected;
  int polls = 0;
  for (std::string delta; !(delta = await(r->readLiveDelta(profile))).empty(); ++polls) {
    // A poll adds one chunk at most, but the unfinished line held back by the poll before is put
    // in front of it. A delta can therefore exceed the chunk size by up to the cap for partial
    // lines.
    EXPECT_LE(delta.size(), SerenaLogReader::kChunkBytes + SerenaLogReader::kMaxPartialLineBytes);
    collected += delta;
  }
  EXPECT_EQ(polls, 4);
  EXPECT_EQ(collected, growth);
}

TEST_F(SerenaLogReaderTest, BacklogPastFourMebibytesSkipsToTheLastWindowAtALineStart) {
  std::string path = log("1", std::nullopt, SerenaLogFixture::activation(kNow, "/src/app"), kNow);
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  ASSERT_TRUE(await(r->primeLiveTail(profile)));
  EXPECT_EQ(await(r->readLiveDelta(profile)), SerenaLogFixture::activation(kNow, "/src/app"));
  // Exactly at the bound the backlog still comes whole, chunk by chunk.
  std::string growth = filler(kNow, SerenaLogReader::kLiveSkipAheadBytes, "kept");
  // Cut to one byte less and closed with a line break, the growth is exactly kLiveSkipAheadBytes
  // long, the largest backlog from which nothing may be skipped.
  growth.resize(SerenaLogReader::kLiveSkipAheadBytes - 1);
  growth += "\n";
  logs.append(path, growth);
  std::string collected;
  for (std::string delta; !(delta = await(r->readLiveDelta(profile))).empty();) collected += delta;
  EXPECT_EQ(collected, growth);

  // This backlog is at least one byte above the bound, so the reader gives it up and jumps to the
  // last window.
  std::string backlog = filler(kNow, SerenaLogReader::kLiveSkipAheadBytes + 1, "behind");
  logs.append(path, backlog);
  std::string delta = await(r->readLiveDelta(profile));
  ASSERT_LT(delta.size(), SerenaLogReader::kRecordWindowBytes);
  // The backlog is the end of the file, so its last kRecordWindowBytes bytes are the window. The
  // search starts there and steps past a line break, so at least one byte is dropped and the delta
  // is strictly shorter than the window.
  std::size_t windowStart = backlog.size() - SerenaLogReader::kRecordWindowBytes;
  std::size_t firstWhole = backlog.find('\n', windowStart) + 1;
  EXPECT_EQ(delta, backlog.substr(firstWhole));
  EXPECT_EQ(await(r->readLiveDelta(profile)), "");
  logs.append(path, "next\n");
  EXPECT_EQ(await(r->readLiveDelta(profile)), "next\n");
}

TEST_F(SerenaLogReaderTest, TailMovesToANewerLogAtTheNextLookup) {
  int serena = runningSerena();
  std::string oldLog = log("old", serena, SerenaLogFixture::activation(kNow, "/src/app"), kNow - minutes(1));
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  ASSERT_TRUE(await(r->primeLiveTail(profile)));
  EXPECT_NE(await(r->readLiveDelta(profile)), "");
  std::string newLog = log("new", serena, SerenaLogFixture::activation(kNow, "/src/app") + "fresh\n", kNow);
  logs.append(oldLog, "old more\n");
  // Appending can give the file a modification time later than kNow, which would let the old log
  // win the next lookup. Putting the old time back keeps the new log the newest.
  logs.setModified(oldLog, kNow - minutes(1));
  // The choice of log is still within its 12 seconds, so the tail stays with the old file although
  // a newer one exists.
  EXPECT_EQ(await(r->readLiveDelta(profile)), "old more\n");
  clock.advance(seconds(31));  // lookup and listing renewed
  EXPECT_EQ(await(r->readLiveDelta(profile)), SerenaLogFixture::activation(kNow, "/src/app") + "fresh\n");
  ::unlink(newLog.c_str());
  EXPECT_EQ(await(r->readLiveDelta(profile)), "");  // gone: forgotten
  clock.advance(seconds(31));
  // The old log comes whole again, including lines returned before, because the tail kept no
  // position for it after moving away. Token totals work differently and resume a log where they
  // stopped.
  EXPECT_EQ(await(r->readLiveDelta(profile)), test::readFile(oldLog));
}

// ---- token estimates ----

TEST_F(SerenaLogReaderTest, TokensCountResultsOfTheProjectSinceTheSessionStart) {
  const std::string payload = std::string(40, 'a');  // 10 tokens
  // Four characters make one token. The result one second before the session start is left out and
  // the one at exactly kNow counts, so the bound is inclusive and the total is 10.
  std::string path = log("1", std::nullopt,
                         SerenaLogFixture::activation(kNow - minutes(5), "/src/app") +
                             SerenaLogFixture::toolResult(kNow - seconds(1), payload) +  // before the start
                             SerenaLogFixture::toolResult(kNow, payload),
                         kNow);
  auto r = reader();
  std::vector<TunnelProfile> profiles = {profileFor("/src/app", "Alpha"), profileFor(" /SRC/App ", "beta"),
                                         profileFor("", "gamma")};
  auto totals = await(r->estimateSessionTokens(profiles));
  // The keys are profile names in lower case. Letter case matters in this kind of path, so
  // /SRC/App finds no log, and a profile without a log gets no entry instead of a zero.
  EXPECT_EQ(totals, (std::map<std::string, int64_t>{{"alpha", 10}}));
  // The stamped result adds 10 and the four characters on the unstamped line after it add 1, while
  // the result following the switch to /src/other adds nothing: 10 + 10 + 1 = 21.
  logs.append(path, SerenaLogFixture::toolResult(kNow + seconds(1), payload) + "   continued - Result: abcd\n" +
                        SerenaLogFixture::activation(kNow + seconds(2), "/src/other") +
                        SerenaLogFixture::toolResult(kNow + seconds(3), payload));
  EXPECT_EQ(await(r->estimateSessionTokens(profiles))["alpha"], 21);
  // A half-written result line counts once, when it is complete.
  logs.append(path, SerenaLogFixture::activation(kNow + seconds(4), "/src/app"));
  std::string line = SerenaLogFixture::toolResult(kNow + seconds(5), payload);
  // Without its last 20 characters the line has no line break yet. Counting the piece now would
  // give a wrong share of its 10 tokens, or count them twice once the rest arrives.
  logs.append(path, line.substr(0, line.size() - 20));
  EXPECT_EQ(await(r->estimateSessionTokens(profiles))["alpha"], 21);
  logs.append(path, line.substr(line.size() - 20));
  EXPECT_EQ(await(r->estimateSessionTokens(profiles))["alpha"], 31);
  // The figure is a running total held by the reader, so a call without new text leaves it
  // unchanged.
  EXPECT_EQ(await(r->estimateSessionTokens(profiles))["alpha"], 31);
  EXPECT_TRUE(await(r->estimateSessionTokens({})).empty());
}

TEST_F(SerenaLogReaderTest, FirstLogIsCountedFromItsLastHalfMegabyteAndLaterLogsWhole) {
  int serena = runningSerena();
  const std::string payload = std::string(400, 'b');  // 100 tokens each
  std::string big = SerenaLogFixture::activation(kNow, "/src/app");
  while (big.size() < 2 * 1024 * 1024) big += SerenaLogFixture::toolResult(kNow + seconds(1), payload);
  std::string first = log("first", std::nullopt, big, kNow - minutes(1));
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  // The measured line length gives the bounds. The first read may begin in the middle of a line,
  // so the number of whole lines in it is one of two neighbouring values, each line being worth
  // 100 tokens.
  int64_t lineSize = static_cast<int64_t>(SerenaLogFixture::toolResult(kNow, payload).size());
  int64_t wholeLines = (static_cast<int64_t>(SerenaLogReader::kFirstTokenReadBytes) - 1) / lineSize;
  int64_t counted = await(r->_updateSessionTokenEstimate(profile));
  EXPECT_GE(counted, wholeLines * 100);
  EXPECT_LE(counted, (wholeLines + 1) * 100);

  // A replacement log (Serena restarted) is read from its start; its lines
  // from before the session start add nothing.
  std::string second = log("second", serena,
                           SerenaLogFixture::activation(kNow - minutes(10), "/src/app") +
                               SerenaLogFixture::toolResult(kNow - minutes(9), payload) +
                               SerenaLogFixture::toolResult(kNow + seconds(2), payload),
                           kNow);
  // Both the choice and the listing are out of date after 31 seconds, so the newer log with the
  // live pid is found. One of its two results predates the session, hence a rise of 100 and not
  // 200.
  clock.advance(seconds(31));
  EXPECT_EQ(await(r->_updateSessionTokenEstimate(profile)), counted + 100);
  // Back to the first log (the second one's Serena is gone): it goes on
  // where it stopped instead of counting it again.
  children.back()->sendSignal(SIGKILL);
  ASSERT_TRUE(test::runUntil([&] { return !children.back()->running(); }));
  ::unlink(second.c_str());
  logs.append(first, SerenaLogFixture::toolResult(kNow + seconds(3), payload));
  clock.advance(seconds(31));
  // The 100 from the second log stay in the total and the line just appended adds another 100.
  // Reading the first log afresh from its last part would add roughly the whole of counted once
  // more.
  EXPECT_EQ(await(r->_updateSessionTokenEstimate(profile)), counted + 200);
}

TEST_F(SerenaLogReaderTest, ConcurrentEstimatesOfOneProjectShareOneRead) {
  std::string path = log("1", std::nullopt, SerenaLogFixture::activation(kNow, "/src/app"), kNow);
  auto r = reader();
  TunnelProfile profile = profileFor("/src/app");
  // This first read puts the position behind the activation. Without it the growth would fall
  // under the limit for a first read and might not be counted in full.
  EXPECT_EQ(await(r->_updateSessionTokenEstimate(profile)), 0);
  // Growth of several chunks, read with the loop running in between.
  const std::string payload = std::string(4000, 'c');  // 1000 tokens
  std::string growth;
  int64_t expected = 0;
  // Several chunks make the read give way to the loop in between, which lets the second call start
  // while the first is under way.
  while (growth.size() < 3 * SerenaLogReader::kChunkBytes) {
    growth += SerenaLogFixture::toolResult(kNow + seconds(1), payload);
    expected += 1000;
  }
  logs.append(path, growth);
  Task<std::map<std::string, int64_t>> one = r->estimateSessionTokens({profile});
  // The path is the same but the name differs: the read is shared by project, and each caller gets
  // the total under its own profile's name.
  Task<std::map<std::string, int64_t>> two = r->estimateSessionTokens({profileFor("/src/app", "other")});
  // If the first call were already finished here, the test would say nothing about sharing.
  EXPECT_FALSE(one.done());
  EXPECT_EQ(await(one)["alpha"], expected);
  EXPECT_EQ(await(two)["other"], expected);
  // Two separate reads would have added the growth twice; a total still equal to expected shows
  // that each line was counted once.
  EXPECT_EQ(await(r->_updateSessionTokenEstimate(profile)), expected);
}

// ---- historical last activity ----

TEST_F(SerenaLogReaderTest, HistoryTakesTheNewestToolResultOfTheNewestMatchingLogs) {
  const std::string activation = SerenaLogFixture::activation(kNow - minutes(60), "/src/app");
  auto r = reader();
  // 24 newer matching logs without a tool result, then one with results.
  std::string older = log("older", 1,
                          activation + SerenaLogFixture::toolResult(kNow - minutes(50), "x") +
                              SerenaLogFixture::toolCall(kNow - minutes(40), "find_symbol: x") +
                              SerenaLogFixture::line(kNow - minutes(30), "serena.x:y:1", "later noise"),
                          kNow - minutes(30));
  // The quiet logs are dated about 20 minutes back and so rank ahead of the older one, dated 30
  // minutes back. They fill the 24 places searched, which makes the older log the 25th match, and
  // its activity goes unseen.
  for (int i = 0; i < 24; ++i) {
    log("quiet" + std::to_string(i), 100 + i, activation, kNow - minutes(20) + seconds(i));
  }
  // The newest log of all belongs to another project and must not use up one of the 24 places. The
  // last check depends on that: 23 quiet logs and the older one make exactly 24.
  log("unrelated", 99, SerenaLogFixture::activation(kNow, "/src/x") + SerenaLogFixture::toolResult(kNow, "y"), kNow);
  EXPECT_EQ(await(r->_recoverHistoricalLastActivity(profileFor("/src/app"))), std::nullopt);
  // With one quiet log fewer the older one is reached.
  ::unlink((logs.folder(kDay) + "/mcp_quiet0_100.txt").c_str());
  clock.advance(seconds(30));
  // The answer is the tool call of 40 minutes ago, not the result of 50 minutes ago. The plain
  // line at 30 minutes is no activity, and neither is the modification time of the file, which is
  // the same.
  EXPECT_EQ(await(r->historicalLastActivity(profileFor("/src/app"))), kNow - minutes(40));
  (void)older;
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
