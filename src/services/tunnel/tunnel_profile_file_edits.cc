// Editing profile files: the whole text, or the few lines the configuration
// form owns.  Every other byte of the file, line endings included, stays.

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "core/storage/bounded_reader.h"
#include "core/storage/file_system.h"
#include "core/storage/path_text.h"
#include "core/text/regex.h"
#include "core/text/text.h"
#include "services/tunnel/tunnel_profile_file_writes.h"
#include "services/tunnel/tunnel_profile_service.h"

namespace harbright {

namespace {

const char* const kInvalidName = "Profile name must be a valid file name without .yaml or path separators.";
const char* const kInvalidHealthAddress =
    "Health listen address must contain a valid port, for example 127.0.0.1:18080.";
const char* const kInvalidMcpUrl = "Serena MCP URL must be a valid local http URL.";

// Key part, value, tail.  Blank space is [ \t] and no value class admits a
// line end, so a match never runs into the next line.
const char* const kListenAddressLine =
    R"(^([ \t]*listen_addr[ \t]*:[ \t]*)("[^"\r\n]*"|'[^'\r\n]*'|[^#\r\n]*?)([ \t]*(?:#[^\r\n]*)?)$)";
const char* const kUrlLine = R"(^([ \t]*url[ \t]*:[ \t]*)("[^"\r\n]*"|'[^'\r\n]*'|[^#\r\n]*?)([ \t]*(?:#[^\r\n]*)?)$)";
// Only a double-quoted value matches, with backslash escapes inside it. A plain or single-quoted
// command gives no match, which updateConfiguration reports as an error.
const char* const kCommandLine = R"(^([ \t]*command[ \t]*:[ \t]*)("(?:\\[^\r\n]|[^"\\\r\n])*")([ \t]*(?:#[^\r\n]*)?)$)";
// The argument is either a quoted string, which may hold blanks and escaped quotes, or a run of
// characters up to the next blank.
const char* const kProjectArgument = R"((--project[ \t]+)("(?:\\.|[^"\\])*"|[^ \t]+))";

struct ParsedUri {
  std::string scheme;
  std::string host;
  int port = -1;  // -1 when the text names none
};

// Nothing when GLib cannot parse the text. Missing parts become an empty string or port -1, and
// the scheme is lower-cased so callers can compare it directly.
std::optional<ParsedUri> parseUri(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  ParsedUri out;
  out.scheme = text::toLower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  out.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  out.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return out;
}

bool validHealthAddress(const std::string& address) {
  if (address.empty() || text::hasControlCharacter(address)) return false;
  std::string candidate = address.find("://") == std::string::npos ? "http://" + address : address;
  std::optional<ParsedUri> uri = parseUri(candidate);
  return uri && uri->port >= 1 && uri->port <= 65535;
}

bool validMcpUrl(const std::string& url) {
  if (text::hasControlCharacter(url)) return false;
  std::optional<ParsedUri> uri = parseUri(url);
  if (!uri || uri->host.empty() || uri->scheme != "http") return false;
  // An http URL without a port means port 80, so it passes; an explicit port 0 does not.
  int port = uri->port < 0 ? 80 : uri->port;
  return port >= 1;
}

// Replaces the value of the first line that matches pattern; nothing when
// no line does.
std::optional<std::string> rewriteFirstLine(const std::string& text, const char* pattern, const std::string& value) {
  std::optional<text::RegexMatch> match = text::Regex(pattern, {.multiLine = true}).firstMatch(text);
  if (!match) return std::nullopt;
  std::string tail = match->group(3);
  // A comment right after the closing quote would no longer read as one.
  if (!tail.empty() && tail.front() == '#') tail = " " + tail;
  std::string out = text.substr(0, match->start());
  out += match->group(1);
  out += "\"" + TunnelProfileService::_escapeYaml(value) + "\"";
  out += tail;
  out += text.substr(match->end());
  return out;
}

std::string readProfileText(const std::string& path) {
  std::optional<std::string> bytes = readBoundedUtf8File(path, profile_files::kMaxFileBytes);
  if (!bytes) throw AppError("Profile file was not found: " + path);
  return *bytes;
}

}  // namespace

// Escapes for a double-quoted YAML value in a single pass, so added backslashes are not escaped
// again: a\"b becomes a\\\"b. Control characters pass through unchanged; updateConfiguration
// refuses them before it gets here.
std::string TunnelProfileService::_escapeYaml(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces the whole text of an existing profile. Ownership is confirmed before the disk is
// touched, and the profile is taken by value so that the path reference stays valid across each
// co_await.
Task<TunnelProfile> TunnelProfileService::saveYaml(TunnelProfile profile, std::string yaml) {
  Lifetime life = _life.lifetime();
  Task<void> guardCheck = _guard.ensureExclusiveOwnership();
  co_await guardCheck;
  _ensureAlive(life);

  if (text::isBlank(yaml)) throw AppError("Profile YAML cannot be empty.");
  const std::string& path = profile.path();
  struct stat info {};
  // Saving never creates a profile: the path must already lead to a regular file.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw AppError("Profile file was not found: " + path);
  }
  // The backup must come first, while the path still holds the old text; it replaces the previous
  // .bak.
  profile_files::copyWithMode(path, path + ".bak", _clock);
  profile_files::writeThroughTemporary(path, yaml, profile_files::modeOf(path), _clock);

  Task<TunnelProfile> parsing = _observer->parseProfileYaml(path, profile.name(), yaml);
  TunnelProfile parsed = co_await parsing;
  _ensureAlive(life);
  // What the YAML describes comes from the fresh parse. State, console text and AI activity are
  // not part of the text, so they are carried over from the profile passed in.
  TunnelProfile::Fields fields{
      .name = parsed.name(),
      .path = parsed.path(),
      .rawYaml = parsed.rawYaml(),
      .healthAddress = parsed.healthAddress(),
      .command = parsed.command(),
      .mcpServerUrl = parsed.mcpServerUrl(),
      .projectPath = parsed.projectPath(),
      .tunnelId = parsed.tunnelId(),
      .state = profile.state(),
      .lastMessage = "Profile saved (backup created)",
      .pid = parsed.pid(),
      .isBusy = parsed.isBusy(),
      .consoleText = profile.consoleText(),
      .isAiConnected = profile.isAiConnected(),
      .isAiActive = profile.isAiActive(),
      .lastAiActivityAt = profile.lastAiActivityAt(),
      .aiClientName = profile.aiClientName(),
  };
  co_return TunnelProfile(std::move(fields));
}

// Checks all input and builds the new text in memory before the first write, so a refused value or
// a missing line leaves the file as it was. Writing then either replaces the file in place or
// creates one under the new name and removes the old.
Task<TunnelProfile> TunnelProfileService::updateConfiguration(ConfigurationUpdate update) {
  Lifetime life = _life.lifetime();
  Task<void> guardCheck = _guard.ensureExclusiveOwnership();
  co_await guardCheck;
  _ensureAlive(life);

  const TunnelProfile& profile = update.profile;
  std::string name = text::trim(update.name);
  std::string projectPath = text::trim(update.projectPath);
  std::string healthAddress = text::trim(update.healthListenAddress);
  std::string mcpCommand = text::trim(update.mcpCommand);

  // The name becomes a file name beside the old one: a separator would lead to another folder, and
  // a typed ".yaml" would be doubled.
  if (name.empty() || text::endsWith(text::toLower(name), ".yaml") || name.find_first_of("/\\") != std::string::npos ||
      text::hasControlCharacter(name)) {
    throw AppError(kInvalidName);
  }
  if (projectPath.empty() || text::hasControlCharacter(projectPath) || !isDirectory(projectPath)) {
    throw AppError("Serena project folder does not exist: " + projectPath);
  }
  if (!validHealthAddress(healthAddress)) throw AppError(kInvalidHealthAddress);

  std::string requestedUrl = text::trim(update.mcpServerUrl);
  // A profile that already has a URL stays in URL mode: an empty request keeps the present address
  // and does not switch to the command.
  bool urlMode = !requestedUrl.empty() || !text::isBlank(profile.mcpServerUrl());
  std::string url;
  std::string command;
  if (urlMode) {
    url = requestedUrl.empty() ? text::trim(profile.mcpServerUrl()) : requestedUrl;
    if (!validMcpUrl(url)) throw AppError(kInvalidMcpUrl);
  } else {
    if (mcpCommand.empty() || text::hasControlCharacter(mcpCommand)) throw AppError("MCP command is required.");
    std::string folder = absoluteForwardSlashes(projectPath);
    std::optional<text::RegexMatch> project = text::Regex(kProjectArgument, {.caseless = true}).firstMatch(mcpCommand);
    if (!project) throw AppError("MCP command does not contain --project.");
    std::string quoted = folder;
    // The search resumes two characters on, past the backslash and the quote just written;
    // resuming sooner would find the same quote again and never end.
    for (std::size_t at = quoted.find('"'); at != std::string::npos; at = quoted.find('"', at + 2)) {
      quoted.replace(at, 1, "\\\"");
    }
    // Only the folder is exchanged: with /new/app, "run --project /old --x" becomes "run --project
    // "/new/app" --x".
    command = mcpCommand.substr(0, project->start()) + project->group(1) + "\"" + quoted + "\"" +
              mcpCommand.substr(project->end());
  }

  // The file as it is now: a port repair or an outside editor may have
  // changed it since the profile was read, and those changes must stay.
  const std::string& oldPath = profile.path();
  std::string text = readProfileText(oldPath);

  std::optional<std::string> edited = rewriteFirstLine(text, kListenAddressLine, healthAddress);
  if (!edited) throw AppError("Profile YAML does not contain health.listen_addr.");
  if (urlMode) {
    edited = rewriteFirstLine(*edited, kUrlLine, url);
    if (!edited) throw AppError("Profile YAML does not contain mcp.server_urls.url.");
  } else {
    edited = rewriteFirstLine(*edited, kCommandLine, command);
    if (!edited) throw AppError("Profile YAML does not contain a quoted mcp command.");
  }
  const std::string& newText = *edited;

  std::string newPath = directoryOf(oldPath) + "/" + name + ".yaml";
  // Paths that differ only in letter case count as the same place, so such a rename is not
  // mistaken for a clash with another profile.
  bool samePlace = text::equalsIgnoreCase(newPath, oldPath);
  // Stops a known clash before a backup is made. A file may still appear after this check, which
  // is why the write below also refuses to replace one.
  if (!samePlace && entryExists(newPath)) throw AppError("Profile '" + name + "' already exists.");

  mode_t mode = profile_files::modeOf(oldPath);
  profile_files::copyWithMode(oldPath, oldPath + ".bak", _clock);
  std::string writtenPath = oldPath;
  if (samePlace) {
    // Also a change of letter case only: the file keeps its name.
    profile_files::writeThroughTemporary(oldPath, newText, mode, _clock);
  } else {
    if (!profile_files::writeThroughTemporary(newPath, newText, mode, _clock, /*noReplace=*/true)) {
      throw AppError("Profile '" + name + "' already exists.");
    }
    // The old file is deleted only after the new one is in place, so the profile exists under at
    // least one name throughout. Its .bak keeps the old name.
    if (::unlink(oldPath.c_str()) != 0) {
      throw AppError("Could not delete " + oldPath + ": " + g_strerror(errno) + ".");
    }
    writtenPath = newPath;
  }

  Task<TunnelProfile> parsing = _observer->parseProfileYaml(writtenPath, name, newText);
  TunnelProfile parsed = co_await parsing;
  _ensureAlive(life);
  co_return parsed.copyWith({.lastMessage = "Profile configuration saved"});
}

}  // namespace harbright
