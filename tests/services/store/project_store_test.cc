/*
 * Runs the project list and the project log against real files in a temporary directory. The store
 * tests write raw text to the projects file and load it, or save and update lists and compare the
 * bytes left on disk. Updates are queued as tasks, so several tests hold tasks back and await them
 * out of order to see which list each one received. The log tests set a time zone and a wall time
 * first, because the expected stamps are literal local times.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/errors.h"
#include "services/store/project_log.h"
#include "services/store/project_store.h"
#include "support/loop.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono;
using test::await;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Goes through fromJson, so fields not given here take their defaults. Expected values built this
// way therefore equal a loaded profile only if loading fills in the same defaults.
ProjectProfile named(std::string name, std::string id) {
  Json object = {{"Id", std::move(id)}, {"Name", std::move(name)}};
  return ProjectProfile::fromJson(object);
}

class ProjectStoreTest : public ::testing::Test {
 protected:
  // Declared first because paths is built from it and store from paths; members are initialised in
  // declaration order and destroyed in reverse.
  TempDir dir;
  AppPaths paths{dir.file("config/HarbrightDesktop")};
  ProjectStore store{paths};
};

TEST_F(ProjectStoreTest, MissingFileLoadsEmptyAndCreatesTheDirectories) {
  EXPECT_TRUE(await(store.load()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(paths.logsDirectory()));
  EXPECT_FALSE(std::filesystem::exists(paths.projectsFile()));
}

TEST_F(ProjectStoreTest, ShapesOtherThanAnArrayOfObjects) {
  // No load or save has run yet, so the directory must be made before the test writes the file
  // itself.
  await(paths.ensureCreated());
  struct Case {
    const char* content;
    std::vector<std::string> names;
  };
  // Valid JSON of the wrong shape is not an error. A top level other than an array gives an empty
  // list, and inside an array the elements that are not objects are skipped. In the last case six
  // elements leave two, and both "Name" and "name" are read.
  const std::vector<Case> cases = {
      {R"({"Name":"A"})", {}},
      {"5", {}},
      {"null", {}},
      {R"([1, {"Name":"A"}, "x", null, [], {"name":"B"}])", {"A", "B"}},
  };
  for (const auto& c : cases) {
    writeFile(paths.projectsFile(), c.content);
    std::vector<std::string> names;
    for (const auto& p : await(store.load())) names.push_back(p.name());
    EXPECT_EQ(names, c.names) << c.content;
  }
  writeFile(paths.projectsFile(), R"([1, {"Name":"A"}])");
  ProjectProfile only = await(store.load()).at(0);
  // An absent Id reads the same as an empty one, and the next two lines pin two of the defaults.
  EXPECT_EQ(only, named("A", ""));
  EXPECT_EQ(only.tunnelProfile(), "serena-local");
  EXPECT_TRUE(only.autoStart());
}

TEST_F(ProjectStoreTest, InvalidJsonFailsNamingTheFileAndLeavesItUntouched) {
  await(paths.ensureCreated());
  // A trailing comma, a byte that is not UTF-8, an empty file, a number too large, and brackets
  // nested 100000 deep. The last text is balanced, so it is the depth alone that has to be
  // refused.
  const std::vector<std::string> contents = {
      "[{\"Name\": \"A\",}\n",
      "\xFF[]",
      "",
      // Out of range for a double.
      R"([{"Name":"A","StartupDelaySeconds":1e999}])",
      "[{\"Name\": " + std::string(100000, '[') + std::string(100000, ']') + "}]",
  };
  const std::string prefix = "Could not read " + paths.projectsFile() + ". Invalid JSON: ";
  for (const std::string& content : contents) {
    // Cut to 60 bytes so that the 200000 brackets stay out of a failure report.
    SCOPED_TRACE(content.substr(0, 60));
    writeFile(paths.projectsFile(), content);
    // Loaded twice to show that a failed load leaves nothing behind that changes the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        (void)await(store.load());
        ADD_FAILURE() << "loaded";
      } catch (const AppError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(prefix)) << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not the store's error: " << e.what();
      }
    }
    EXPECT_EQ(readFile(paths.projectsFile()), content);
  }
}

TEST_F(ProjectStoreTest, SaveWritesTheExactTextInOrder) {
  await(store.save({}));
  EXPECT_EQ(readFile(paths.projectsFile()), "[]");

  // The accented letter must come out as its raw UTF-8 bytes while the quotes are escaped. Saving
  // b before a would expose any sorting by name or id.
  ProjectProfile b = named("B\xC3\xA9 \"q\"", "2");
  ProjectProfile a = named("A", "1");
  await(store.save({b, a}));
  const std::string text = readFile(paths.projectsFile());
  const std::string firstElement =
      "[\n"
      "  {\n"
      "    \"Id\": \"2\",\n"
      "    \"Name\": \"B\xC3\xA9 \\\"q\\\"\",\n"
      "    \"ProjectPath\": \"\",\n"
      "    \"LaunchSerenaSeparately\": false,\n"
      "    \"SerenaExecutable\": \"serena\",\n"
      "    \"SerenaArguments\": \"\",\n"
      "    \"SerenaMcpUrl\": \"\",\n"
      "    \"TunnelExecutable\": \"tunnel-client\",\n"
      "    \"TunnelProfile\": \"serena-local\",\n"
      "    \"TunnelArguments\": \"run --profile {profile}\",\n"
      "    \"WorkingDirectory\": \"\",\n"
      "    \"AutoStart\": true,\n"
      "    \"AutoRestart\": true,\n"
      "    \"StartupDelaySeconds\": 2,\n"
      "    \"AiPlatform\": \"OpenAI\",\n"
      "    \"AiClient\": \"ChatGPT\",\n"
      "    \"RuntimeCredentialId\": \"\"\n"
      "  },\n"
      "  {\n"
      "    \"Id\": \"1\",\n";
  // Compares the whole first element and the start of the second; the next check covers the end of
  // the text, which has no final newline.
  EXPECT_EQ(text.substr(0, firstElement.size()), firstElement);
  EXPECT_TRUE(text.ends_with("    \"RuntimeCredentialId\": \"\"\n  }\n]")) << text;
  EXPECT_EQ(await(store.load()), (std::vector<ProjectProfile>{b, a}));
  // Only projects.json is left in the data directory besides logs.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(paths.directory())) entries.push_back(e.path().filename());
  // A directory iterator gives entries in no particular order. A temporary file left by the save
  // would show up as a third entry.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"logs", "projects.json"}));
}

TEST_F(ProjectStoreTest, SaveReplacesAnInvalidFileAndFailureKeepsTheOldOne) {
  await(paths.ensureCreated());
  writeFile(paths.projectsFile(), "not json");
  await(store.save({named("A", "1")}));
  EXPECT_EQ(await(store.load()).size(), 1u);

  // A data directory that cannot be written: the save fails, the file stays.
  const std::string before = readFile(paths.projectsFile());
  // Mode 0500 forbids creating entries in the directory, while projects.json keeps its own mode.
  // An in-place write could still succeed, so the expected failure rests on the save needing a new
  // entry.
  ASSERT_EQ(::chmod(paths.directory().c_str(), 0500), 0);
  bool writable = ::access(paths.directory().c_str(), W_OK) == 0;  // root ignores modes
  if (!writable) {
    EXPECT_THROW(await(store.save({})), AppError);
  }
  ::chmod(paths.directory().c_str(), 0755);
  EXPECT_EQ(readFile(paths.projectsFile()), before);
}

std::vector<std::string> namesOf(const std::vector<ProjectProfile>& projects) {
  std::vector<std::string> names;
  for (const auto& project : projects) names.push_back(project.name());
  return names;
}

// Updates asked back to back run one after another in the order asked, each
// on the list the previous one saved, so none is lost.
TEST_F(ProjectStoreTest, UpdatesRunInOrderEachOnTheSavedList) {
  // Records the list each callback was handed, which shows the order of the runs and what each one
  // started from.
  std::vector<std::vector<std::string>> seen;
  std::vector<Task<std::vector<ProjectProfile>>> updates;
  for (std::string name : {"A", "B", "C"}) {
    // The name is captured by value because the loop variable is gone before a queued callback may
    // run; seen outlives all three tasks.
    updates.push_back(store.update([&seen, name](std::vector<ProjectProfile> projects) {
      seen.push_back(namesOf(projects));
      projects.push_back(named(name, name));
      return projects;
    }));
  }
  // Awaiting the last task first shows that it carries the earlier ones along, and that each task
  // keeps its own result.
  EXPECT_EQ(namesOf(await(updates[2])), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(namesOf(await(updates[0])), (std::vector<std::string>{"A"}));
  EXPECT_EQ(namesOf(await(updates[1])), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{}, {"A"}, {"A", "B"}}));
  EXPECT_EQ(namesOf(await(store.load())), (std::vector<std::string>{"A", "B", "C"}));
  // A copy of the store queues behind the original.
  ProjectStore copy = store;
  // Removes C while the copy appends D. With a queue of its own the copy could start from A, B, C
  // and one change would be lost; the expected A, B, D needs both in order.
  Task<std::vector<ProjectProfile>> first = store.update([](std::vector<ProjectProfile> projects) {
    projects.pop_back();
    return projects;
  });
  Task<std::vector<ProjectProfile>> second = copy.update([](std::vector<ProjectProfile> projects) {
    projects.push_back(named("D", "D"));
    return projects;
  });
  EXPECT_EQ(namesOf(await(second)), (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_TRUE(first.done());
}

TEST_F(ProjectStoreTest, AFailingUpdateFailsAloneAndWritesNothing) {
  await(store.save({named("A", "1")}));
  const std::string saved = readFile(paths.projectsFile());
  // Queued together with the next update, so the failure has to pass the queue on. The following
  // update must start from the list last saved, which holds only A.
  Task<std::vector<ProjectProfile>> throwing = store.update(
      [](std::vector<ProjectProfile>) -> std::vector<ProjectProfile> { throw StateError("no"); });
  Task<std::vector<ProjectProfile>> next = store.update([](std::vector<ProjectProfile> projects) {
    projects.push_back(named("B", "2"));
    return projects;
  });
  EXPECT_THROW(await(throwing), StateError);
  EXPECT_EQ(namesOf(await(next)), (std::vector<std::string>{"A", "B"}));

  // Invalid JSON fails the update with the load's error and leaves the file.
  writeFile(paths.projectsFile(), "[{");
  // Stays false because the load fails before there is a list to hand to the callback.
  bool called = false;
  Task<std::vector<ProjectProfile>> invalid = store.update([&called](std::vector<ProjectProfile> projects) {
    called = true;
    return projects;
  });
  EXPECT_THROW(await(invalid), AppError);
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(paths.projectsFile()), "[{");
  EXPECT_NE(saved, "[{");
}

TEST_F(ProjectStoreTest, AnUpdateThatChangesNothingDoesNotWrite) {
  await(paths.ensureCreated());
  // Valid but not in the store's own layout: a write would show.
  const std::string content = R"([{"Id":"1","Name":"A"}])";
  writeFile(paths.projectsFile(), content);
  auto same = await(store.update([](std::vector<ProjectProfile> projects) { return projects; }));
  EXPECT_EQ(namesOf(same), (std::vector<std::string>{"A"}));
  EXPECT_EQ(readFile(paths.projectsFile()), content);
  // A missing file left empty stays missing.
  std::filesystem::remove(paths.projectsFile());
  EXPECT_TRUE(await(store.update([](std::vector<ProjectProfile> projects) { return projects; })).empty());
  EXPECT_FALSE(std::filesystem::exists(paths.projectsFile()));
}

TEST_F(ProjectStoreTest, LogFileNames) {
  struct Case {
    std::string name;
    std::string id;
    std::string file;
  };
  // Characters unfit for a file name become "_", outer spaces go, and "-" is dropped from the id:
  // " a/b:c " with "12-34" gives a_b_c-1234.log. A name left empty becomes "project" and an id
  // left empty "runtime", as with "---".
  const std::vector<Case> cases = {
      {" a/b:c ", "12-34", "a_b_c-1234.log"},
      {"***", "---", "___-runtime.log"},
      {"", "x", "project-x.log"},
      {"   ", "", "project-runtime.log"},
      {"<>\"\\|?", "a:b", "______-a_b.log"},
      {"tab\there\n", " 9 ", "tab_here_-9.log"},  // control characters become "_" before trimming
      {"caf\xC3\xA9", "id", "caf\xC3\xA9-id.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.getLogFile(named(c.name, c.id)), paths.logsDirectory() + "/" + c.file) << c.name;
  }
}

TEST(ProjectLogTest, LineFormatInLocalTime) {
  test::ScopedTimeZone zone("XYZ-2");  // two hours ahead of UTC
  // 07:05:07 UTC, which is 09:05:07 in the zone above; in this notation a minus sign means east of
  // UTC.
  const auto base = sys_days{2025y / 3 / 4} + 7h + 5min + 7s;
  struct Case {
    system_clock::duration offset;
    const char* stamp;
  };
  // Whole milliseconds, zero included, print three digits and anything finer prints six. Adding
  // 14:54:52 gives 21:59:59 UTC, or 23:59:59 local, and one second more moves the local date on.
  const std::vector<Case> cases = {
      {123ms, "2025-03-04T09:05:07.123"},
      {123456us, "2025-03-04T09:05:07.123456"},
      {0ms, "2025-03-04T09:05:07.000"},
      {5us, "2025-03-04T09:05:07.000005"},
      {14h + 54min + 52s + 999999us, "2025-03-04T23:59:59.999999"},
      {14h + 54min + 53s, "2025-03-05T00:00:00.000"},  // still March 4th in UTC
  };
  for (const auto& c : cases) {
    // A line break inside the message is kept as it is; the formatter adds one newline at the end.
    EXPECT_EQ(ProjectLog::formatLine(base + c.offset, "MANAGER", "two\nlines"),
              std::string(c.stamp) + " [MANAGER] two\nlines\n");
  }
}

TEST(ProjectLogTest, AppendsCreatingTheDirectoryAndSwallowsFailures) {
  test::ScopedTimeZone zone("UTC0");
  TempDir dir;
  ProjectStore store(AppPaths(dir.file("data")));
  VirtualClock clock;
  clock.setWallTime(sys_days{2025y / 1 / 2} + 3h + 4min + 5s + 6ms);
  ProjectLog log(store, clock);
  ProjectProfile project = named("P", "1-2");
  log.append(project, LogTag::serena, "hello");
  log.append(project, LogTag::serenaErr, "oops");
  EXPECT_EQ(readFile(dir.file("data/logs/P-12.log")),
            "2025-01-02T03:04:05.006 [SERENA] hello\n2025-01-02T03:04:05.006 [SERENA-ERR] oops\n");

  // A regular file stands where a parent directory is needed, so creating the log directory fails
  // even for root, whom file modes would not stop.
  writeFile(dir.file("blocker"), "x");
  ProjectLog blocked(ProjectStore(AppPaths(dir.file("blocker/data"))), clock);
  EXPECT_NO_THROW(blocked.append(project, LogTag::error, "lost"));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
