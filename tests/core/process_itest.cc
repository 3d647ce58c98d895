/*
 * Runs real child processes, mostly small shell scripts, and checks what comes back from them:
 * output, exit codes, errors and the traces they leave in /proc. Results arrive through the event
 * loop, so the tests turn it with await, runUntil or runFor before they look. Commands run to
 * their end, children followed line by line, children writing to files, followers of such files
 * and detached children each have their tests. Many of them also check that an ended child has
 * been reaped, which its /proc entry shows.
 */
#include "core/process/process.h"

#include "core/process/output_file.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::runFor;
using test::runUntil;

// The three empty fields are the working directory, the added environment and the removed
// environment, in that order.
CommandSpec shell(const std::string& script) { return CommandSpec{"/bin/sh", {"-c", script}, {}, {}, {}}; }

// The /proc entry goes only when the process has been reaped; a zombie keeps it.
bool procEntryExists(pid_t pid) { return g_file_test(("/proc/" + std::to_string(pid)).c_str(), G_FILE_TEST_EXISTS); }

// readlink does not end its result with a NUL, so the string is built from the returned length. A
// link that cannot be read gives an empty string, which callers polling for a target take as not
// there yet.
std::string linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Sorted because a directory is read in no promised order, while callers compare with a fixed
// list. A process whose fd directory cannot be opened gives an empty list.
std::vector<int> openDescriptors(pid_t pid) {
  std::vector<int> fds;
  GDir* dir = g_dir_open(("/proc/" + std::to_string(pid) + "/fd").c_str(), 0, nullptr);
  if (!dir) return fds;
  while (const char* name = g_dir_read_name(dir)) fds.push_back(std::atoi(name));
  g_dir_close(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The links in /proc show resolved paths, so a temporary directory reached through a symlink would
// not compare equal without this. An unresolvable path comes back as it was given.
std::string realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  free(resolved);
  return out;
}

// Waits for content, not for the file: the shell creates the file when it opens the redirection, a
// moment before echo writes the number into it.
pid_t readPid(const std::string& file) {
  runUntil([&] { return !test::readFile(file).empty(); }, 5000);
  return static_cast<pid_t>(std::atol(test::readFile(file).c_str()));
}

TEST(RunCommandTest, CapturesExitCodeAndBothStreams) {
  struct Case {
    const char* script;
    int exitCode;
    std::string out;
    std::string err;
  };
  // A child ended by a signal has no exit code and is reported as -1. In the last case the byte
  // 0xFF becomes U+FFFD (EF BF BD) and the NUL is dropped. The expected literal is cut after \xBD
  // because the "b" behind it would be read as another hex digit.
  const std::vector<Case> cases = {
      {"printf out; printf err >&2", 0, "out", "err"},
      {"echo line; exit 3", 3, "line\n", ""},
      {"kill -TERM $$", -1, "", ""},
      {"printf 'a\\377b\\000c'", 0,
       "a\xEF\xBF\xBD"
       "bc",
       ""},
  };
  for (const auto& c : cases) {
    auto result = await(runCommand(shell(c.script), 10000));
    EXPECT_EQ(result.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(result.stdoutText, c.out) << c.script;
    EXPECT_EQ(result.stderrText, c.err) << c.script;
  }
}

// Both halves write at the same time, so a reader that emptied one pipe to its end before touching
// the other would leave one writer blocked on a full pipe. The final wait keeps the shell alive
// until the background half is done.
TEST(RunCommandTest, ReadsLargeOutputOnBothStreamsToTheEnd) {
  // Larger than a pipe buffer on both streams at once.
  auto result = await(runCommand(
      shell("head -c 300000 /dev/zero | tr '\\000' a & head -c 200000 /dev/zero | tr '\\000' b >&2; wait"), 10000));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdoutText, std::string(300000, 'a'));
  EXPECT_EQ(result.stderrText, std::string(200000, 'b'));
}

TEST(RunCommandTest, AppliesEnvironmentAndWorkingDirectory) {
  test::TempDir dir;
  test::ScopedEnv kept("HARBRIGHT_TEST_KEPT", "kept");
  test::ScopedEnv dropped("HARBRIGHT_TEST_DROPPED", "dropped");
  test::ScopedEnv replaced("HARBRIGHT_TEST_REPLACED", "old");
  // ${NAME-unset} gives "unset" only for a variable that does not exist, so this tells a removed
  // variable from one set to an empty value.
  CommandSpec spec = shell(
      "printf '%s|%s|%s|%s|%s' \"$HARBRIGHT_TEST_KEPT\" \"${HARBRIGHT_TEST_DROPPED-unset}\" "
      "\"$HARBRIGHT_TEST_REPLACED\" \"$HARBRIGHT_TEST_ADDED\" \"$(pwd -P)\"");
  spec.workingDirectory = dir.path();
  spec.extraEnvironment = {{"HARBRIGHT_TEST_REPLACED", "new"}, {"HARBRIGHT_TEST_ADDED", "a b=c"}};
  spec.removedEnvironment = {"HARBRIGHT_TEST_DROPPED"};
  auto result = await(runCommand(spec, 10000));
  // pwd -P prints the directory with symlinks resolved, hence realPath on the expected side.
  EXPECT_EQ(result.stdoutText, "kept|unset|new|a b=c|" + realPath(dir.path()));
}

TEST(RunCommandTest, ArgumentsReachTheProgramUnsplit) {
  // printf repeats its format for each argument left, so every pair of brackets shows one argument
  // as it arrived. With a shell in between, "a b" would become two, $HOME would be expanded and
  // the quotes would vanish.
  auto result = await(runCommand(CommandSpec{"printf", {"[%s]", "a b", "$HOME", "'q'"}, {}, {}, {}}, 10000));
  EXPECT_EQ(result.stdoutText, "[a b][$HOME]['q']");
}

TEST(RunCommandTest, AProgramThatCannotStartFailsWithASentence) {
  test::TempDir dir;
  // Three ways to fail at the start: a path that does not exist, a bare name that is not found,
  // and a program that exists but is given a missing working directory.
  std::vector<CommandSpec> specs = {CommandSpec{"/nonexistent/harbright-nothing", {}, {}, {}, {}},
                                    CommandSpec{"harbright-no-such-program", {}, {}, {}, {}},
                                    CommandSpec{"/bin/true", {}, dir.file("missing"), {}, {}}};
  for (const auto& spec : specs) {
    auto task = runCommand(spec, 1000);
    // Checked without a turn of the loop: a failed start has to show in the task as soon as
    // runCommand returns.
    ASSERT_TRUE(task.failed()) << spec.program;
    try {
      task.result();
    } catch (const TimeoutError&) {
      ADD_FAILURE() << "not a time-out";
    } catch (const AppError& error) {
      std::string text = error.what();
      // rfind with position 0 can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(text.rfind("Could not start " + spec.program + ": ", 0), 0u) << text;
      EXPECT_EQ(text.back(), '.') << text;
    }
  }
}

// The script ends in exec, so the pid written as $$ stays that of the process runCommand started.
// The background sleep is a process of its own that inherits the output pipes.
TEST(RunCommandTest, ATimeOutKillsAndReapsTheChild) {
  test::TempDir dir;
  // A grandchild keeps the output pipes open after the child is killed.
  std::string script = "sleep 30 & echo $! > " + dir.file("grandchild") + "; echo $$ > " + dir.file("child") +
                       "; exec sleep 30";
  struct Case {
    std::string message;
    std::string expected;
  };
  // An empty message gives the default sentence with the program and the limit; any other text
  // replaces that sentence as a whole.
  const std::vector<Case> cases = {{"", "/bin/sh did not finish within 500 ms."},
                                   {"The probe took too long.", "The probe took too long."}};
  for (const auto& c : cases) {
    auto task = runCommand(shell(script), 500, c.message);
    pid_t child = readPid(dir.file("child"));
    pid_t grandchild = readPid(dir.file("grandchild"));
    // The grandchild holds the pipes for 30 seconds, so a task that waited for end of file after
    // the kill would not be done within this limit.
    ASSERT_TRUE(runUntil([&] { return task.done(); }, 10000));
    try {
      task.result();
      ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
    // Reaped before the task failed: not even a zombie is left.
    EXPECT_FALSE(processExists(child));
    EXPECT_FALSE(procEntryExists(child));
    // The grandchild is ended here by the test, so that it does not sleep on into the next round.
    kill(grandchild, SIGKILL);
    // Both files go before the next round, or readPid could find the old pids there and return at
    // once.
    unlink(dir.file("child").c_str());
    unlink(dir.file("grandchild").c_str());
  }
}

TEST(ChildProcessTest, FollowsOutputLineByLine) {
  // The sleep makes the CR and its LF arrive in separate reads.
  std::string script =
      "printf 'lf\\ncr\\rcrlf\\r\\nsplit\\r'; sleep 0.2; printf '\\nbad\\377x\\nnul\\000byte\\n\\ntail';"
      "printf 'e1\\r\\ne2' >&2; exit 7";
  // One list takes the events of both streams and the exit, so that the place of the exit among
  // them can be checked.
  std::vector<std::string> events;
  auto child = ChildProcess::start(
      shell(script), [&](const std::string& line) { events.push_back("out:" + line); },
      [&](const std::string& line) { events.push_back("err:" + line); },
      [&](int code) { events.push_back("exit:" + std::to_string(code)); });
  EXPECT_GT(child->pid(), 0);
  auto exited = child->exited();
  EXPECT_EQ(await(exited), 7);
  EXPECT_FALSE(child->running());

  // The two streams are separate pipes and their lines may interleave in different ways from run
  // to run, so order is compared only within each stream.
  std::vector<std::string> out, err;
  for (const auto& e : events) {
    if (e.rfind("out:", 0) == 0) out.push_back(e.substr(4));
    if (e.rfind("err:", 0) == 0) err.push_back(e.substr(4));
  }
  // "split" ends at its CR, and the LF read 0.2 seconds later adds no empty line. The empty entry
  // comes from the two LFs in a row after "byte", and "tail" is given out although no line end
  // follows it.
  EXPECT_EQ(out, (std::vector<std::string>{"lf", "cr", "crlf", "split", "bad\xEF\xBF\xBDx", "nulbyte", "", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "exit:7");  // after every line of both streams
}

TEST(ChildProcessTest, SignalledChildExitsWithMinusOne) {
  int exitCode = 0;
  auto child = ChildProcess::start(CommandSpec{"sleep", {"30"}, {}, {}, {}}, {}, {},
                                   [&](int code) { exitCode = code; });
  EXPECT_TRUE(child->running());
  child->sendSignal(SIGTERM);
  auto exited = child->exited();
  EXPECT_EQ(await(exited), -1);
  EXPECT_EQ(exitCode, -1);
  // Once the child is reaped its pid may go to another process, so a signal sent by number at this
  // point could hit a stranger.
  child->sendSignal(SIGTERM);  // no-op once it has exited
  EXPECT_FALSE(procEntryExists(child->pid()));
}

TEST(ChildProcessTest, DestroyingTheHandleStopsCallbacksButNotTheChild) {
  int lines = 0;
  bool exitCalled = false;
  auto child = ChildProcess::start(
      shell("while :; do echo tick; sleep 0.02; done"), [&](const std::string&) { ++lines; }, {},
      [&](int) { exitCalled = true; });
  pid_t pid = child->pid();
  // Taken before the handle is destroyed, so that the test can see what becomes of a wait that is
  // still pending then.
  auto exited = child->exited();
  ASSERT_TRUE(runUntil([&] { return lines > 0; }));
  child.reset();
  int seen = lines;
  // The child prints about every 20 ms, so several more lines are written in this time and would
  // be counted if the handler were still called.
  runFor(200);
  EXPECT_EQ(lines, seen);
  EXPECT_TRUE(processExists(pid));  // still writing into a pipe that is still read
  EXPECT_TRUE(runUntil([&] { return exited.done(); }));
  // The child is still alive here, so there is no exit code to give; the pending wait ends as
  // cancelled instead.
  EXPECT_THROW(exited.result(), CancelledError);

  kill(pid, SIGKILL);
  // The child is reaped even though no handle is left to ask for its exit.
  EXPECT_TRUE(runUntil([&] { return !procEntryExists(pid); }));
  // Further turns of the loop give a late exit callback the chance to show itself before the flag
  // is checked.
  runFor(50);
  EXPECT_FALSE(exitCalled);
}

// All three lines can arrive in one read, so "b" and "c" may already be at hand when the handler
// for "a" destroys the object that is calling it. They must not be delivered after that.
TEST(ChildProcessTest, AHandlerMayDestroyTheHandle) {
  std::unique_ptr<ChildProcess> child;
  int lines = 0;
  child = ChildProcess::start(shell("printf 'a\\nb\\nc\\n'"),
                              [&](const std::string&) {
                                ++lines;
                                child.reset();
                              },
                              {}, {});
  EXPECT_TRUE(runUntil([&] { return !child; }));
  runFor(100);
  EXPECT_EQ(lines, 1);
}

TEST(ChildProcessTest, AProgramThatCannotStartThrows) {
  // runCommand reports a failed start through its task; start() has no handle to return and throws
  // from the call itself.
  EXPECT_THROW(ChildProcess::start(CommandSpec{"/nonexistent/harbright-nothing", {}, {}, {}, {}}, {}, {}, {}),
               AppError);
}

TEST(ChildProcessTest, OutputKeptInFilesIsFollowedAndNeverDependsOnUs) {
  test::TempDir dir;
  const ChildProcess::OutputFiles files{dir.file("out.log"), dir.file("err.log")};
  // This line shows two things: the file is appended to and not emptied, and following begins
  // after what it already held, since no event for this line is expected.
  test::writeFile(files.stdoutPath, "an earlier writer's line\n");
  std::vector<std::string> events;
  // Alive for a second after its first lines, while it is looked at.
  std::string script = "printf 'one\\rtwo\\r\\n'; printf 'e1\\n' >&2; sleep 1; printf 'tail'; exit 4";
  auto child = ChildProcess::startWithOutputFiles(
      shell(script), files, [&](const std::string& line) { events.push_back("out:" + line); },
      [&](const std::string& line) { events.push_back("err:" + line); },
      [&](int code) { events.push_back("exit:" + std::to_string(code)); });
  const std::string proc = "/proc/" + std::to_string(child->pid());
  ASSERT_TRUE(runUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"out:one", "out:two", "err:e1"}));
  // Its own session and its output in the files: nothing that ends with us.
  EXPECT_EQ(getsid(child->pid()), child->pid());
  // The shell points its fd 1 at fd 2 for the moment of `>&2`, and its line
  // can arrive within that moment.
  EXPECT_TRUE(runUntil([&] { return linkTarget(proc + "/fd/1") == realPath(files.stdoutPath); }, 900))
      << linkTarget(proc + "/fd/1");
  EXPECT_EQ(linkTarget(proc + "/fd/2"), realPath(files.stderrPath));
  EXPECT_EQ(linkTarget(proc + "/fd/0"), "/dev/null");
  auto exited = child->exited();
  EXPECT_EQ(await(exited), 4);
  // The unterminated last line, then the exit.
  EXPECT_EQ(events, (std::vector<std::string>{"out:one", "out:two", "err:e1", "out:tail", "exit:4"}));
  // Splitting concerns only the handlers; the file keeps the child's bytes as written, with the
  // lone CR, the CR LF and the missing last line end.
  EXPECT_EQ(test::readFile(files.stdoutPath), "an earlier writer's line\none\rtwo\r\ntail");
}

TEST(ChildProcessTest, AChildWritingToFilesGoesOnAfterTheHandleIsGone) {
  test::TempDir dir;
  const ChildProcess::OutputFiles files{dir.file("out.log"), dir.file("err.log")};
  int lines = 0;
  auto child = ChildProcess::startWithOutputFiles(shell("while :; do echo tick; sleep 0.02; done"), files,
                                                  [&](const std::string&) { ++lines; }, {}, {});
  pid_t pid = child->pid();
  ASSERT_TRUE(runUntil([&] { return lines > 0; }));
  child.reset();
  const int seen = lines;
  // Measured after the handle is gone, so any growth beyond this size was written by a child
  // nobody follows.
  const std::size_t size = test::readFile(files.stdoutPath).size();
  runFor(200);
  EXPECT_EQ(lines, seen);
  EXPECT_TRUE(processExists(pid));
  EXPECT_GT(test::readFile(files.stdoutPath).size(), size);  // still writing, into its file
  kill(pid, SIGKILL);
  EXPECT_TRUE(runUntil([&] { return !procEntryExists(pid); }));
}

TEST(OutputFileFollowerTest, FollowsFromTheEndAndCutsABoundedFileBackUnderAnAppendingWriter) {
  test::TempDir dir;
  const std::string path = dir.file("out.log");
  test::writeFile(path, "old\n");
  std::vector<std::string> lines;
  // The last argument is the size limit in bytes past which the file is copied to path + ".1" and
  // emptied.
  OutputFileFollower follower(
      path, [&](const std::string& line) { lines.push_back(line); }, 32);
  const int writer = openAppendFile(path);
  auto write = [&](const std::string& text) {
    ASSERT_EQ(::write(writer, text.data(), text.size()), ssize_t(text.size()));
  };
  // The file now holds 4 + 18 = 22 bytes, within the limit of 32. "second " has no line end yet,
  // so only one line is given out.
  write("first line\nsecond ");
  ASSERT_TRUE(runUntil([&] { return lines.size() == 1; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"first line"}));
  // Past 32 bytes: copied aside and cut back; the writer goes on at the start.
  write("half\nthird line that passes the limit\n");
  // The 38 bytes just written bring the file to 60, past the limit. The part held back from the
  // first write is joined with "half" into one line.
  ASSERT_TRUE(runUntil([&] { return lines.size() == 3; }));
  EXPECT_EQ(lines[1], "second half");
  EXPECT_EQ(test::readFile(path + ".1"), "old\nfirst line\nsecond half\nthird line that passes the limit\n");
  // Waited for separately, because the lines may be delivered before the file is emptied.
  ASSERT_TRUE(runUntil([&] { return test::readFile(path).empty(); }));
  write("fourth\n");
  ASSERT_TRUE(runUntil([&] { return lines.size() == 4; }));
  EXPECT_EQ(lines.back(), "fourth");
  // An appending descriptor writes at the current end, which is 0 after the cut. A writer keeping
  // its own offset of 60 would leave a hole of 60 NUL bytes before this line.
  EXPECT_EQ(test::readFile(path), "fourth\n");
  ::close(writer);

  // A file that grew large while nobody followed it is cut back at once.
  test::writeFile(path, std::string(100, 'x') + "\n");
  std::vector<std::string> later;
  OutputFileFollower next(
      path, [&](const std::string& line) { later.push_back(line); }, 32);
  // No turn of the loop lies between, so the cut is made while the follower is constructed.
  EXPECT_TRUE(test::readFile(path).empty());
  // 100 characters and the LF make 101 bytes. The earlier copy of 60 bytes has been replaced;
  // added to, it would now have 161.
  EXPECT_EQ(test::readFile(path + ".1").size(), 101u);
  runFor(50);
  EXPECT_TRUE(later.empty());
}

// The numbers in "n <number>" lines, in order; -1 for any other line.
std::vector<long> numbersIn(const std::vector<std::string>& lines) {
  std::vector<long> out;
  for (const auto& line : lines) {
    // The size check turns a bare "n " into -1, since strtol would give 0 for it, a valid line
    // number.
    out.push_back(line.rfind("n ", 0) == 0 && line.size() > 2 ? std::strtol(line.c_str() + 2, nullptr, 10) : -1);
  }
  return out;
}

// Text after the last LF is left out: "a\nb" gives only "a".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// True for an empty list or a single number, so callers first make sure that there are enough
// lines for the answer to mean something.
bool consecutive(const std::vector<long>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) return false;
  }
  return true;
}

// Another process appends line after line while the file is cut back again
// and again, starting with a follower that finds it already past its limit:
// every line reaches the follower, and the last cut's copy runs on into the
// file without a gap.
TEST(OutputFileFollowerTest, AWriterAppendingThroughTheCutBacksLosesNothing) {
  test::TempDir dir;
  const std::string path = dir.file("out.log");
  // The lines "n 0" to "n 39999" come to 308,890 bytes, more than eighteen times the limit of
  // 16,384, so one cut cannot be enough.
  constexpr long kLines = 40000;
  constexpr uint64_t kLimit = 16 * 1024;
  const pid_t writer = startDetached(shell("i=0; while [ $i -lt " + std::to_string(kLines) +
                                           " ]; do echo \"n $i\"; i=$((i+1)); done >> '" + path + "'"));
  ASSERT_GT(writer, 0);
  // Past 32,768 bytes the file is over the limit before the follower exists, so the first cut
  // meets a writer in full flow.
  ASSERT_TRUE(runUntil([&] { return test::readFile(path).size() > 2 * kLimit; }));
  std::vector<std::string> lines;
  OutputFileFollower follower(
      path, [&](const std::string& line) { lines.push_back(line); }, kLimit);
  EXPECT_TRUE(runUntil([&] { return !procEntryExists(writer); }, 20000));
  if (procEntryExists(writer)) kill(writer, SIGKILL);
  // The writer can be gone before its last lines have been handed over, so the rest is collected
  // here before the list is examined.
  follower.drain(true);

  // The follower starts at the end it found, maybe inside a line.
  ASSERT_GT(lines.size(), 2u);
  // The first line is left out because it may be only the rest of one, such as "23" from "n 4823".
  const std::vector<long> followed = numbersIn({lines.begin() + 1, lines.end()});
  EXPECT_TRUE(consecutive(followed));
  EXPECT_EQ(followed.back(), kLines - 1);
  EXPECT_LT(followed.front(), kLines / 2);  // the cuts came while it wrote

  // Cuts fall on block bounds, so the copy may begin inside a line.
  const std::vector<std::string> keptLines = splitLines(test::readFile(path + ".1") + test::readFile(path));
  ASSERT_GT(keptLines.size(), 2u);
  const std::vector<long> kept = numbersIn({keptLines.begin() + 1, keptLines.end()});
  // The copy and the file are joined before splitting, so a line cut in two between them is whole
  // again, and a lost or doubled piece breaks the count.
  EXPECT_TRUE(consecutive(kept));
  EXPECT_EQ(kept.back(), kLines - 1);
  EXPECT_LT(test::readFile(path).size(), 2 * kLimit);
}

TEST(OutputFileFollowerTest, TwoFollowersOfOneFileShareItsWatch) {
  test::TempDir dir;
  const std::string path = dir.file("out.log");
  std::vector<std::string> first, second;
  // Held by pointer so that it can be destroyed in the middle of the test while the other follower
  // goes on.
  auto one = std::make_unique<OutputFileFollower>(path, [&](const std::string& line) { first.push_back(line); });
  OutputFileFollower two(path, [&](const std::string& line) { second.push_back(line); });
  const int writer = openAppendFile(path);
  ASSERT_EQ(::write(writer, "x\n", 2), 2);
  ASSERT_TRUE(runUntil([&] { return first.size() == 1 && second.size() == 1; }));
  one.reset();  // the other keeps the watch
  ASSERT_EQ(::write(writer, "y\n", 2), 2);
  ASSERT_TRUE(runUntil([&] { return second.size() == 2; }));
  EXPECT_EQ(second, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(first.size(), 1u);
  ::close(writer);
}

TEST(StartDetachedTest, RunsInItsOwnSessionWithNothingOfOurs) {
  test::TempDir dir;
  // Descriptors a careless spawn would hand down: a plain pipe without
  // close-on-exec and a socket.
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  ASSERT_NE(socket, nullptr);

  CommandSpec spec{"sleep", {"30"}, dir.path(), {{"HARBRIGHT_TEST_DETACHED", "yes"}}, {}};
  pid_t pid = startDetached(spec);
  // Closed only after the spawn, so that both ends were open, and could have been inherited, while
  // the child was made.
  close(leaky[0]);
  close(leaky[1]);
  g_object_unref(socket);
  ASSERT_GT(pid, 0);
  // Until exec has happened the child may still look like this test program, so the checks below
  // wait for its exe link to name sleep.
  ASSERT_TRUE(
      runUntil([&] { return linkTarget("/proc/" + std::to_string(pid) + "/exe").find("sleep") != std::string::npos; }));
  runFor(100);
  EXPECT_TRUE(processExists(pid));

  // A session whose id equals the pid is one the child leads itself, so the end of our session
  // does not reach it.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_NE(getsid(pid), getsid(0));
  EXPECT_EQ(openDescriptors(pid), (std::vector<int>{0, 1, 2}));
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/cwd"), realPath(dir.path()));
  std::string environ = test::readFile("/proc/" + std::to_string(pid) + "/environ");
  // The length 28 takes in the 27 characters and the NUL that ends an entry in environ, so a
  // longer value that only starts with "yes" would not match.
  EXPECT_NE(environ.find(std::string("HARBRIGHT_TEST_DETACHED=yes\0", 28)), std::string::npos);

  kill(pid, SIGTERM);
  // Reaped in the background: no zombie stays behind for ps to see.
  EXPECT_TRUE(runUntil([&] { return !procEntryExists(pid); }));
  // ps exits with a non-zero code when it finds no process with the pid asked for.
  auto ps = await(runCommand(CommandSpec{"ps", {"-p", std::to_string(pid)}, {}, {}, {}}, 10000));
  EXPECT_NE(ps.exitCode, 0);
}

TEST(StartDetachedTest, AChildThatEndsByItselfIsReaped) {
  pid_t pid = startDetached(shell("exit 0"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(runUntil([&] { return !procEntryExists(pid); }));
}

TEST(StartDetachedTest, AProgramThatCannotStartThrows) {
  EXPECT_THROW(startDetached(CommandSpec{"/nonexistent/harbright-nothing", {}, {}, {}, {}}), AppError);
}

TEST(ProcessExistsTest, SeesLiveProcessesButNotZombies) {
  EXPECT_TRUE(processExists(getpid()));
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so a
  // bare kill(pid, 0) would answer yes to both.
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(processExists(-1));

  pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) _exit(0);
  std::string stat = "/proc/" + std::to_string(zombie) + "/stat";
  // In stat the state letter follows the name in parentheses. The child stays in state Z until the
  // waitpid below.
  ASSERT_TRUE(runUntil([&] { return test::readFile(stat).find(") Z ") != std::string::npos; }));
  // Shows that signal 0 still reaches a zombie, so processExists needs more than that to tell it
  // from a live process.
  EXPECT_EQ(kill(zombie, 0), 0);
  EXPECT_FALSE(processExists(zombie));
  ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);
  EXPECT_FALSE(processExists(zombie));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
