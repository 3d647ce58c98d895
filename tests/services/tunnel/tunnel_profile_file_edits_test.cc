/*
 * Runs the profile service's two saving paths, raw YAML text and the configuration form, against
 * real files in a scratch folder, then compares bytes, permission bits, folder listings and error
 * sentences. A test writes a profile to disk, parses it into a profile object, changes a form or
 * text and runs the loop until the service's task ends. The parsed object is a snapshot, so a test
 * can change the file behind it. Folder listings show both which backups exist and that no
 * temporary file stays behind. The last test calls the low-level write directly.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/tunnel/tunnel_profile_file_writes.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;

// An exception_ptr cannot be read directly, so the exception is thrown again and its message
// taken. The pointer must hold an exception; rethrowing a null one is undefined.
std::string failureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Gives only the permission bits, without the file type. A file that cannot be examined gives 0,
// which matches none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// A set makes the comparison independent of directory order. GLib leaves out "." and ".." but
// reports other hidden files, so a forgotten temporary file would show up. The folder must already
// exist.
std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> out;
  GDir* listing = g_dir_open(folder.c_str(), 0, nullptr);
  while (const char* entry = g_dir_read_name(listing)) out.insert(entry);
  g_dir_close(listing);
  return out;
}

// A CRLF profile with quoted, bare and commented values.
const std::string kCrlfProfile =
    "# profile alpha\r\n"
    "tunnel_id: tun_1\r\n"
    "health:\r\n"
    "  listen_addr: \"127.0.0.1:18080\"   # admin port\r\n"
    "mcp:\r\n"
    "  server_urls:\r\n"
    "    url: http://127.0.0.1:9121/mcp # serena\r\n"
    "  command: \"serena start --project \\\"C:\\\\old dir\\\" --x\"\r\n"
    "trailer: keep me\r\n";

// Members are built in declaration order and destroyed in reverse. The folder, clock and storage
// therefore exist before the credentials that use them, and the service goes first at teardown,
// while the clock it was given a pointer to is still alive.
class TunnelProfileFileEditsTest : public ::testing::Test {
 protected:
  TunnelProfileFileEditsTest() {
    g_mkdir_with_parents(dir.file("profiles").c_str(), 0755);
    // The space in the folder name makes the command tests depend on the quotes around the project
    // path.
    g_mkdir_with_parents(dir.file("project dir").c_str(), 0755);
    TunnelProfileService::Options options;
    options.clock = &clock;
    service = std::make_unique<TunnelProfileService>(credentials, guard, options);
  }

  std::string path(const std::string& name = "alpha") { return dir.file("profiles/" + name + ".yaml"); }

  // Puts the text on disk and returns the profile parsed from that same text. The mode is set by a
  // separate chmod, so the process umask cannot alter it.
  TunnelProfile write(const std::string& text, const std::string& name = "alpha", mode_t mode = 0600) {
    test::writeFile(path(name), text);
    ::chmod(path(name).c_str(), mode);
    Task<TunnelProfile> parsing = observer.parseProfileYaml(path(name), name, text);
    return await(parsing);
  }

  // A form that passes validation for a profile with a server URL. Command and URL stay blank: a
  // blank URL falls back to the profile's own, and when the profile has none either, the form is
  // treated as command mode.
  TunnelProfileService::ConfigurationUpdate form(const TunnelProfile& profile) {
    return {.healthListenAddress = "127.0.0.1:18080",
            .mcpCommand = "",
            .mcpServerUrl = "",
            .name = profile.name(),
            .profile = profile,
            .projectPath = dir.file("project dir")};
  }

  // An update that unexpectedly succeeds comes back as "(no failure)", so the test shows a
  // readable mismatch and never rethrows an empty error.
  std::string updateFailure(TunnelProfileService::ConfigurationUpdate update) {
    Task<TunnelProfile> task = service->updateConfiguration(std::move(update));
    EXPECT_TRUE(test::runUntil([&] { return task.done(); }, 10000));
    if (!task.failed()) return "(no failure)";
    return failureOf(task.error());
  }

  TunnelProfile update(TunnelProfileService::ConfigurationUpdate update) {
    Task<TunnelProfile> task = service->updateConfiguration(std::move(update));
    return await(task);
  }

  test::TempDir dir;
  VirtualClock clock;
  test::InMemorySecretStorage storage;
  CredentialService credentials{AppPaths(dir.file("config")), storage, clock};
  OwnershipGuardService guard;
  TunnelObserverService observer;
  std::unique_ptr<TunnelProfileService> service;
};

// ---- saveYaml ----

TEST_F(TunnelProfileFileEditsTest, SaveYamlRefusesBlankTextAndMissingFiles) {
  // Text made only of blanks, tabs and line ends counts as empty.
  TunnelProfile profile = write("a: 1\n");
  Task<TunnelProfile> blank = service->saveYaml(profile, " \r\n\t ");
  ASSERT_TRUE(test::runUntil([&] { return blank.done(); }));
  EXPECT_EQ(failureOf(blank.error()), "Profile YAML cannot be empty.");

  // This profile object names a path that was never written. Saving must not create it, and the
  // listing below also shows that neither refusal left a backup of alpha.
  TunnelProfile ghost = TunnelProfile::fromFile("ghost", path("ghost"), "", "", "", "", "", "");
  Task<TunnelProfile> missing = service->saveYaml(ghost, "a: 2\n");
  ASSERT_TRUE(test::runUntil([&] { return missing.done(); }));
  EXPECT_EQ(failureOf(missing.error()), "Profile file was not found: " + path("ghost"));
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml"}));
}

TEST_F(TunnelProfileFileEditsTest, SaveYamlBacksUpAndWritesTheTextUnchangedKeepingTheMode) {
  // Mode 0640 differs from the helper's usual 0600, so finding it on both the new file and the
  // backup shows that it was carried over.
  TunnelProfile old = write(kCrlfProfile, "alpha", 0640);
  WallTime seen = WallTime(std::chrono::seconds(1714564800));
  // These values describe the running tunnel and do not come from the YAML. They must survive the
  // parse of the new text, except the last message, which the save replaces with its own.
  TunnelProfile live = old.copyWith({.aiClientName = "ChatGPT",
                                     .consoleText = "line",
                                     .isAiActive = true,
                                     .isAiConnected = true,
                                     .lastAiActivityAt = seen,
                                     .lastMessage = "Tunnel is ready",
                                     .state = TunnelProfileState::ready});
  // Bare line feeds and a trailing blank line, where the old file had CRLF: any tidying of line
  // ends would change the bytes compared below.
  std::string text = "health:\n  listen_addr: 127.0.0.1:19000\n\n";
  Task<TunnelProfile> saving = service->saveYaml(live, text);
  TunnelProfile saved = await(saving);

  EXPECT_EQ(test::readFile(path()), text);
  EXPECT_EQ(test::readFile(path() + ".bak"), kCrlfProfile);
  EXPECT_EQ(modeOf(path()), 0640u);
  EXPECT_EQ(modeOf(path() + ".bak"), 0640u);
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml", "alpha.yaml.bak"}));

  EXPECT_EQ(saved.healthAddress(), "127.0.0.1:19000");
  EXPECT_EQ(saved.rawYaml(), text);
  EXPECT_EQ(saved.lastMessage(), "Profile saved (backup created)");
  EXPECT_EQ(saved.state(), TunnelProfileState::ready);
  EXPECT_EQ(saved.consoleText(), "line");
  EXPECT_TRUE(saved.isAiConnected());
  EXPECT_TRUE(saved.isAiActive());
  EXPECT_EQ(saved.lastAiActivityAt(), seen);
  EXPECT_EQ(saved.aiClientName(), "ChatGPT");
}

// ---- updateConfiguration: validation ----

TEST_F(TunnelProfileFileEditsTest, FormValuesAreValidatedInOrderBeforeAnythingIsWritten) {
  TunnelProfile profile = write(kCrlfProfile);
  const std::string nameSentence = "Profile name must be a valid file name without .yaml or path separators.";
  const std::string portSentence = "Health listen address must contain a valid port, for example 127.0.0.1:18080.";
  const std::string urlSentence = "Serena MCP URL must be a valid local http URL.";
  // Each case changes a fresh, otherwise valid form, so the expected sentence belongs to the field
  // the case touches.
  struct Case {
    std::string label;
    std::function<void(TunnelProfileService::ConfigurationUpdate&)> change;
    std::string expected;
  };
  // Control characters sit in the middle of a value, where trimming cannot remove them. Ports 0
  // and 70000 lie outside 1 to 65535. The missing folder is given with blanks around it, yet the
  // message shows it trimmed.
  std::vector<Case> cases = {
      {"blank name",
       [](auto& u) {
         // Name and folder are both wrong here; getting the name sentence proves the name is
         // checked first.
         u.name = "  ";
         u.projectPath = "/missing";
       },
       nameSentence},
      {"yaml suffix", [](auto& u) { u.name = "beta.YAML"; }, nameSentence},
      {"slash", [](auto& u) { u.name = "a/b"; }, nameSentence},
      {"backslash", [](auto& u) { u.name = "a\\b"; }, nameSentence},
      {"control in name", [](auto& u) { u.name = "a\nb"; }, nameSentence},
      {"blank folder",
       [](auto& u) {
         // The address "x" is wrong too, so the folder must be checked before the address. The
         // blank path is trimmed to nothing, which leaves the message ending after the colon and
         // space.
         u.projectPath = " ";
         u.healthListenAddress = "x";
       },
       "Serena project folder does not exist: "},
      {"missing folder", [this](auto& u) { u.projectPath = " " + dir.file("nope") + " "; },
       "Serena project folder does not exist: " + dir.file("nope")},
      {"bare host", [](auto& u) { u.healthListenAddress = "127.0.0.1"; }, portSentence},
      {"port 0", [](auto& u) { u.healthListenAddress = "127.0.0.1:0"; }, portSentence},
      {"port 70000", [](auto& u) { u.healthListenAddress = "127.0.0.1:70000"; }, portSentence},
      {"control in address", [](auto& u) { u.healthListenAddress = "127.0.0.1:1\n2"; }, portSentence},
      {"https", [](auto& u) { u.mcpServerUrl = "https://127.0.0.1:9/mcp"; }, urlSentence},
      {"no host", [](auto& u) { u.mcpServerUrl = "http:///mcp"; }, urlSentence},
      {"not a uri", [](auto& u) { u.mcpServerUrl = "127.0.0.1:9121"; }, urlSentence},
      {"control in url", [](auto& u) { u.mcpServerUrl = "http://127.0.0.1:9/m\rcp"; }, urlSentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto u = form(profile);
    c.change(u);
    EXPECT_EQ(updateFailure(u), c.expected);
  }
  // Checked once after the whole table: a single write or backup by one of the refused forms would
  // show here.
  EXPECT_EQ(test::readFile(path()), kCrlfProfile);
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml"}));
}

TEST_F(TunnelProfileFileEditsTest, CommandModeAndMissingLinesHaveTheirOwnTexts) {
  // Neither the form nor this file has a server URL, so the form needs a command, and the command
  // needs a --project argument for the folder to go into.
  std::string noUrl = "health:\n  listen_addr: 127.0.0.1:1\nmcp:\n  command: \"serena --project old\"\n";
  TunnelProfile commandProfile = write(noUrl);
  auto u = form(commandProfile);
  EXPECT_EQ(updateFailure(u), "MCP command is required.");
  u.mcpCommand = "serena start";
  EXPECT_EQ(updateFailure(u), "MCP command does not contain --project.");

  // The command is a bare value here, and the edit only accepts a quoted one. Supplying a URL
  // afterwards switches the same form to URL mode, which then fails because the file has no URL
  // line to rewrite.
  TunnelProfile bare = write("health:\n  listen_addr: 127.0.0.1:1\nmcp:\n  command: serena --project x\n", "bare");
  u = form(bare);
  u.mcpCommand = "serena --project x";
  EXPECT_EQ(updateFailure(u), "Profile YAML does not contain a quoted mcp command.");
  u.mcpServerUrl = "http://127.0.0.1:9/mcp";
  EXPECT_EQ(updateFailure(u), "Profile YAML does not contain mcp.server_urls.url.");

  // The file has a URL, so the missing listen address is the only thing left to complain about.
  TunnelProfile noListen = write("mcp:\n  url: http://127.0.0.1:9/mcp\n", "nolisten");
  EXPECT_EQ(updateFailure(form(noListen)), "Profile YAML does not contain health.listen_addr.");
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml", "bare.yaml", "nolisten.yaml"}));
}

// ---- updateConfiguration: byte-exact edits ----

TEST_F(TunnelProfileFileEditsTest, UrlModeRewritesOnlyTheTwoValuesKeepingCrlfCommentsAndMode) {
  TunnelProfile profile = write(kCrlfProfile);
  auto u = form(profile);
  // Outer blanks are dropped, but the scheme is accepted and stays part of the stored value.
  u.healthListenAddress = "  http://127.0.0.1:19001 ";
  u.mcpServerUrl = "";  // the profile's current URL is kept
  // In URL mode the command field is ignored, and the file's own command line must come through
  // byte for byte.
  u.mcpCommand = "ignored --project elsewhere";
  TunnelProfile updated = update(u);

  // Both rewritten values end up in double quotes, even the URL that was bare. The gap before each
  // comment and the CRLF line ends stay as they were.
  std::string expected =
      "# profile alpha\r\n"
      "tunnel_id: tun_1\r\n"
      "health:\r\n"
      "  listen_addr: \"http://127.0.0.1:19001\"   # admin port\r\n"
      "mcp:\r\n"
      "  server_urls:\r\n"
      "    url: \"http://127.0.0.1:9121/mcp\" # serena\r\n"
      "  command: \"serena start --project \\\"C:\\\\old dir\\\" --x\"\r\n"
      "trailer: keep me\r\n";
  EXPECT_EQ(test::readFile(path()), expected);
  EXPECT_EQ(test::readFile(path() + ".bak"), kCrlfProfile);
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(path() + ".bak"), 0600u);
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml", "alpha.yaml.bak"}));
  EXPECT_EQ(updated.path(), path());
  EXPECT_EQ(updated.healthAddress(), "http://127.0.0.1:19001");
  EXPECT_EQ(updated.lastMessage(), "Profile configuration saved");
  EXPECT_EQ(updated.state(), TunnelProfileState::unknown);
}

TEST_F(TunnelProfileFileEditsTest, CommandModeReplacesAQuotedProjectWithTheEscapedFolder) {
  // The comment touches the closing quote here. YAML needs white space before a "#" that starts a
  // comment, so the rewritten line gains one space.
  std::string text =
      "health:\n"
      "  listen_addr: '127.0.0.1:18080'#c\n"
      "mcp:\n"
      "  command: \"old\" # keep\n";
  TunnelProfile profile = write(text);
  auto u = form(profile);
  // The flag is matched without regard to case and kept as typed. Its value contains escaped
  // quotes, so its end is the last quote before --transport, not the first one met. The single
  // backslash in "x\y" must stay single.
  u.mcpCommand = R"(serena start-mcp-server --PROJECT "C:\\a \"b\"" --transport "x\y")";
  u.projectPath = dir.file("project dir");
  TunnelProfile updated = update(u);

  std::string command = "serena start-mcp-server --PROJECT \"" + dir.file("project dir") + R"(" --transport "x\y")";
  // The expected text uses the service's own escaping, so this test checks placement; the exact
  // escaping is checked separately below.
  std::string expected = "health:\n  listen_addr: \"127.0.0.1:18080\" #c\nmcp:\n  command: \"" +
                         TunnelProfileService::_escapeYaml(command) + "\" # keep\n";
  EXPECT_EQ(test::readFile(path()), expected);
  // The escaped value reads back as the command.
  EXPECT_EQ(updated.command(), command);
  EXPECT_EQ(updated.projectPath(), dir.file("project dir"));
}

TEST_F(TunnelProfileFileEditsTest, EditsApplyToTheFileOnDiskNotTheCachedText) {
  TunnelProfile profile = write(kCrlfProfile);
  // A port repair moved the admin port and left a note since the last read.
  std::string repaired = kCrlfProfile;
  // From here the file differs from the snapshot in profile: another port, and a note that exists
  // only on disk.
  repaired.replace(repaired.find("18080"), 5, "23456");
  repaired += "# repaired\r\n";
  test::writeFile(path(), repaired);

  auto u = form(profile);
  u.healthListenAddress = "127.0.0.1:23456";
  u.mcpServerUrl = "http://127.0.0.1:9999/mcp";
  (void)update(u);
  std::string written = test::readFile(path());
  EXPECT_NE(written.find("# repaired\r\n"), std::string::npos);
  EXPECT_NE(written.find("    url: \"http://127.0.0.1:9999/mcp\" # serena\r\n"), std::string::npos);
  // The backup also holds the text found on disk, so the repair is not lost from it.
  EXPECT_EQ(test::readFile(path() + ".bak"), repaired);
}

TEST_F(TunnelProfileFileEditsTest, EscapingRoundTripsBackslashesAndQuotes) {
  EXPECT_EQ(TunnelProfileService::_escapeYaml(R"(a\b"c)"), R"(a\\b\"c)");
  TunnelProfile profile = write("health:\n  listen_addr: 127.0.0.1:1\nmcp:\n  command: \"x\"\n");
  auto u = form(profile);
  // The quoted "--project" is left alone and the bare one after it gets the folder. Its old value,
  // escaped quote included, is replaced whole, and the backslash in tail\end survives escaping and
  // parsing.
  u.mcpCommand = R"(run "--project" --project "q\"uote" tail\end)";
  TunnelProfile updated = update(u);
  EXPECT_EQ(updated.command(), R"(run "--project" --project ")" + dir.file("project dir") + R"(" tail\end)");
}

// ---- updateConfiguration: renames ----

TEST_F(TunnelProfileFileEditsTest, RenamingWritesTheNewFileAndKeepsTheOldBackup) {
  // After a rename the old file is left only as alpha.yaml.bak. The new file takes over mode 0640
  // and has no backup of its own.
  TunnelProfile profile = write(kCrlfProfile, "alpha", 0640);
  auto u = form(profile);
  u.name = "beta";
  TunnelProfile renamed = update(u);
  EXPECT_EQ(renamed.path(), path("beta"));
  EXPECT_EQ(renamed.name(), "beta");
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml.bak", "beta.yaml"}));
  EXPECT_EQ(test::readFile(path("alpha") + ".bak"), kCrlfProfile);
  EXPECT_EQ(modeOf(path("beta")), 0640u);
}

TEST_F(TunnelProfileFileEditsTest, RenamingOntoAnotherProfileIsRefused) {
  TunnelProfile profile = write(kCrlfProfile);
  // The text is not a usable profile, so the mere existence of the target is enough to refuse. The
  // refusal comes before alpha is backed up.
  test::writeFile(path("beta"), "other\n");
  auto u = form(profile);
  u.name = "beta";
  EXPECT_EQ(updateFailure(u), "Profile 'beta' already exists.");
  EXPECT_EQ(test::readFile(path("beta")), "other\n");
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml", "beta.yaml"}));
}

TEST_F(TunnelProfileFileEditsTest, ACaseOnlyRenameRewritesTheFileInPlace) {
  TunnelProfile profile = write(kCrlfProfile);
  auto u = form(profile);
  // Only the case differs, so the path stays alpha.yaml while the profile reports ALPHA. Name and
  // file name can therefore differ in case after such an edit.
  u.name = "ALPHA";
  TunnelProfile renamed = update(u);
  EXPECT_EQ(renamed.path(), path("alpha"));
  EXPECT_EQ(renamed.name(), "ALPHA");
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"alpha.yaml", "alpha.yaml.bak"}));
}

// ---- the writes underneath ----

TEST_F(TunnelProfileFileEditsTest, WritesNeverReplaceWhenAskedNotToAndLeaveNoTemporaryFile) {
  std::string target = dir.file("profiles/t.yaml");
  test::writeFile(target, "first\n");
  // The last argument forbids replacing. An existing target is then an ordinary false result, not
  // an exception, and its content stays.
  EXPECT_FALSE(profile_files::writeThroughTemporary(target, "second\n", 0600, clock, true));
  EXPECT_EQ(test::readFile(target), "first\n");

  // A directory in the way makes the rename fail.
  std::string blocked = dir.file("profiles/blocked.yaml");
  // The inner folder keeps the directory from being empty. The failed write must remove its
  // temporary file before the error gets out, as the listing shows.
  g_mkdir_with_parents((blocked + "/inside").c_str(), 0755);
  EXPECT_THROW(profile_files::writeThroughTemporary(blocked, "x", 0600, clock), AppError);
  EXPECT_EQ(filesIn(dir.file("profiles")), (std::set<std::string>{"t.yaml", "blocked.yaml"}));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
