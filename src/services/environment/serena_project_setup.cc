/*
 * Creates and edits the project.yml that Serena keeps for a project folder, and picks the
 * languages from the folder's files when the caller names none. prepareSerenaProject installs the
 * lifecycle tools, moves an old configuration aside if it is to be replaced, runs Serena's create
 * command and then its health check. updateSerenaProjectLanguages rewrites the language_servers
 * entry of an existing file and turns to preparation when there is no file. Reading and rewriting
 * use byte positions in the raw text, not a YAML parser, so what lies outside the entry stays as
 * it was. _replaceLanguageServers and _parseLanguageServers share the line helpers and should keep
 * the same idea of where a list ends.
 */
#include "services/environment/serena_project_setup.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/errors.h"
#include "core/process/bounded_command.h"
#include "core/storage/atomic_file.h"
#include "core/storage/bounded_reader.h"
#include "core/storage/file_system.h"
#include "core/text/regex.h"
#include "core/text/text.h"
#include "models/runtime_credential.h"

namespace harbright {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrepareDetectionFailed =
    "Could not detect project languages automatically. Add a standard project file such as package.json, *.csproj, "
    "pyproject.toml, go.mod or pubspec.yaml, or choose one or more languages explicitly.";
constexpr const char* kUpdateDetectionFailed =
    "Could not detect project languages automatically. Choose one or more languages explicitly.";

void addOnce(std::vector<std::string>& to, const std::string& value) {
  if (std::find(to.begin(), to.end(), value) == to.end()) to.push_back(value);
}

// One line of a file's raw bytes: [start, contentEnd) is the text without its
// line break, [contentEnd, end) the break ("\n" or "\r\n"; empty on a last
// line without one).
struct LineSpan {
  std::size_t start = 0;
  std::size_t contentEnd = 0;
  std::size_t end = 0;
  bool terminated() const { return end > contentEnd; }
};

// "a\r\nb" gives {0,1,3} and {3,4,4}. The spans join without gaps, so text cut at a start or an
// end can be put together again byte for byte. A lone CR is not a break, and empty text gives one
// empty line.
std::vector<LineSpan> lineSpans(const std::string& text) {
  std::vector<LineSpan> lines;
  std::size_t start = 0;
  while (true) {
    auto lf = text.find('\n', start);
    if (lf == std::string::npos) {
      // A text that ends with a line feed has no empty last piece.
      if (start < text.size() || lines.empty()) lines.push_back({start, text.size(), text.size()});
      break;
    }
    // The lf > start test keeps the look back inside this line; for a line feed at position 0 the
    // index would otherwise wrap around.
    std::size_t contentEnd = (lf > start && text[lf - 1] == '\r') ? lf - 1 : lf;
    lines.push_back({start, contentEnd, lf + 1});
    start = lf + 1;
  }
  return lines;
}

bool isYamlBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

// A view into the text, not a copy: it is valid only while the string lives and is not changed.
std::string_view contentOf(const std::string& text, const LineSpan& line) {
  return std::string_view(text).substr(line.start, line.contentEnd - line.start);
}

std::size_t leadingBlank(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && isYamlBlank(line[n])) ++n;
  return n;
}

bool blankLine(std::string_view line) { return leadingBlank(line) == line.size(); }

// "^\s*key\s*:" on one line; the position after the colon.
std::optional<std::size_t> keyValueStart(std::string_view line, std::string_view key) {
  // The key must be followed by blanks and a colon, so a longer key that merely starts the same is
  // refused. For "  key : v" the key starts at 2, the colon is at 6 and the result is 7.
  std::size_t at = leadingBlank(line);
  if (line.substr(at, key.size()) != key) return std::nullopt;
  at += key.size();
  while (at < line.size() && isYamlBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != ':') return std::nullopt;
  return at + 1;
}

// The first match wins at whatever indentation it stands, which is why the callers measure the
// key's own indent before they judge the lines below it.
std::optional<std::size_t> findKeyLine(const std::string& text, const std::vector<LineSpan>& lines,
                                       std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (keyValueStart(contentOf(text, lines[i]), key)) return i;
  }
  return std::nullopt;
}

// The blank after the dash is required, so neither "---" nor a lone "-" passes for an item.
bool isListItem(std::string_view stripped) {
  return stripped.size() >= 2 && stripped[0] == '-' && isYamlBlank(stripped[1]);
}

// The text before a YAML comment (" #" or a leading "#").
std::string withoutComment(std::string_view value) {
  // A # inside a word opens no comment: "c#" stays whole, while "go, rust # main" gives "go,
  // rust".
  std::string trimmed = text::trim(value);
  if (text::startsWith(trimmed, "#")) return {};
  auto hash = trimmed.find(" #");
  if (hash != std::string::npos) trimmed = text::trim(trimmed.substr(0, hash));
  return trimmed;
}

// For a key line whose value opens an inline list that is not closed on the
// same line: the line that closes it.
std::optional<std::size_t> inlineListEnd(const std::string& text, const std::vector<LineSpan>& lines, std::size_t key,
                                         std::size_t valueStart) {
  std::string value = text::trim(contentOf(text, lines[key]).substr(valueStart));
  // Empty when the value is no inline list or is already closed on its own line; the search below
  // adds the case of a list that is not closed at all. Callers then go on with their rules for the
  // other forms.
  if (!text::startsWith(value, "[") || value.find(']') != std::string::npos) return std::nullopt;
  for (std::size_t i = key + 1; i < lines.size(); ++i) {
    if (contentOf(text, lines[i]).find(']') != std::string_view::npos) return i;
  }
  return std::nullopt;
}

bool hasFile(const std::set<std::string>& files, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (files.count(name)) return true;
  }
  return false;
}

bool anyEndsWith(const std::vector<std::string>& names, std::initializer_list<const char*> suffixes) {
  for (const auto& name : names) {
    for (const char* suffix : suffixes) {
      if (!name.empty() && text::endsWith(name, suffix)) return true;
    }
  }
  return false;
}

}  // namespace

SerenaProjectSetup::SerenaProjectSetup(const ExecutableResolver& resolver, SerenaLifecycleExtensionService& lifecycle)
    : SerenaProjectSetup(resolver, lifecycle, Options()) {}

SerenaProjectSetup::SerenaProjectSetup(const ExecutableResolver& resolver, SerenaLifecycleExtensionService& lifecycle,
                                       Options options)
    : _resolver(resolver), _lifecycle(lifecycle), _options(std::move(options)) {}

// The first text that is not blank wins, trimmed; the fallback is returned just as given. Callers
// put stderr first for failures and stdout first for success.
std::string SerenaProjectSetup::_useful(const std::string& first, const std::string& second,
                                        const std::string& fallback) {
  std::string a = text::trim(first);
  if (!a.empty()) return a;
  std::string b = text::trim(second);
  if (!b.empty()) return b;
  return fallback;
}

// ---- languages ------------------------------------------------------------------

std::string SerenaProjectSetup::_normalizeLanguageId(const std::string& value) {
  // The comment goes first, since it would hide the closing quote: "Python" # main becomes
  // "Python" in quotes and then python. Quotes are removed only as a matching pair, and a value
  // that was nothing but quotes ends up empty, which callers skip.
  std::string id = text::trim(value);
  auto hash = id.find(" #");
  if (hash != std::string::npos) id = text::trim(id.substr(0, hash));
  if (id.size() >= 2 && ((id.front() == '"' && id.back() == '"') || (id.front() == '\'' && id.back() == '\''))) {
    id = text::trim(id.substr(1, id.size() - 2));
  }
  return text::toLower(id);
}

// Looks at the top level of the folder only. The order of the result comes from the tests below,
// not from the listing, and an unreadable folder gives an empty list rather than an error.
std::vector<std::string> SerenaProjectSetup::_detectLanguages(const std::string& directory) {
  std::vector<std::string> names;  // a directory's name is empty
  std::set<std::string> files;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      names.emplace_back();
      continue;
    }
    std::string name = it->path().filename().string();
    names.push_back(name);
    files.insert(name);
  }

  std::vector<std::string> ids;
  // The first match wins, so a folder with angular.json and package.json counts as angular and not
  // also as typescript on account of package.json.
  if (hasFile(files, {"angular.json"})) {
    addOnce(ids, "angular");
  } else if (hasFile(files, {"svelte.config.js", "svelte.config.ts"})) {
    addOnce(ids, "svelte");
  } else if (hasFile(files, {"deno.json", "deno.jsonc"})) {
    addOnce(ids, "deno");
  } else if (hasFile(files, {"package.json", "tsconfig.json", "jsconfig.json"})) {
    addOnce(ids, "typescript");
  }
  if (anyEndsWith(names, {".csproj", ".sln"})) addOnce(ids, "csharp");
  if (hasFile(files, {"pyproject.toml", "requirements.txt"}) || anyEndsWith(names, {".py"})) addOnce(ids, "python");
  if (hasFile(files, {"pubspec.yaml"})) addOnce(ids, "dart");
  if (hasFile(files, {"go.mod"})) addOnce(ids, "go");
  if (hasFile(files, {"Cargo.toml"})) addOnce(ids, "rust");
  if (hasFile(files, {"pom.xml", "build.gradle", "build.gradle.kts"})) addOnce(ids, "java");
  if (hasFile(files, {"composer.json"})) addOnce(ids, "php");
  if (hasFile(files, {"Gemfile"})) addOnce(ids, "ruby");
  if (hasFile(files, {"mix.exs"})) addOnce(ids, "elixir");
  if (hasFile(files, {"CMakeLists.txt"}) || anyEndsWith(names, {".cpp", ".cc", ".c", ".h"})) addOnce(ids, "cpp");
  if (anyEndsWith(names, {".swift"})) addOnce(ids, "swift");
  // Independent of the chain above: svelte.config.js itself ends in .js, so such a folder gives
  // svelte and typescript. addOnce keeps typescript from appearing twice when package.json has
  // already brought it in.
  if (anyEndsWith(names, {".ts", ".tsx", ".js", ".jsx"})) addOnce(ids, "typescript");
  return ids;
}

// ---- the language_servers entry ---------------------------------------------------

std::string SerenaProjectSetup::_replaceLanguageServers(const std::string& text,
                                                        const std::vector<std::string>& languages) {
  // New lines follow the file's style: one CRLF anywhere makes the added breaks CRLF. Existing
  // lines are not converted.
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<LineSpan> lines = lineSpans(text);

  auto key = findKeyLine(text, lines, "language_servers");
  if (!key) {
    std::string items = "language_servers:" + eol;
    for (const auto& id : languages) items += "  - " + id + eol;
    // A missing entry goes right below project_name, or to the very top without one. For
    // "project_name: x\nfoo: 1\n" and go the result is "project_name: x\n\nlanguage_servers:\n  -
    // go\n\nfoo: 1\n".
    auto name = findKeyLine(text, lines, "project_name");
    if (!name) return items + eol + text;
    const LineSpan& line = lines[*name];
    // A project-name line at the very end without a line break gets one.
    std::string inserted = line.terminated() ? eol + items + eol : eol + eol + items;
    return text.substr(0, line.end) + inserted + text.substr(line.end);
  }

  std::string_view keyLine = contentOf(text, lines[*key]);
  std::size_t indentLength = leadingBlank(keyLine);
  // The new entry keeps the indent of the old key, and its items go two blanks deeper than that.
  std::string indent(keyLine.substr(0, indentLength));
  std::size_t last = *key;
  // An inline list spread over several lines is replaced down to the line with its closing
  // bracket; otherwise its tail would be left behind as broken YAML. A list closed on the key line
  // takes the other branch.
  if (auto closing = inlineListEnd(text, lines, *key, *keyValueStart(keyLine, "language_servers"))) {
    last = *closing;
  } else {
    // last moves only over lines that belong to the list. YAML lets items stand in the same column
    // as their key, so equal indent is accepted for items; a comment has to be deeper. In
    // "language_servers:\n- go\n# note" the item is replaced and the note stays.
    for (std::size_t i = *key + 1; i < lines.size(); ++i) {
      std::string_view line = contentOf(text, lines[i]);
      if (blankLine(line)) break;
      std::size_t lead = leadingBlank(line);
      if (lead < indentLength) break;
      std::string_view stripped = line.substr(lead);
      bool item = isListItem(stripped);
      bool comment = !stripped.empty() && stripped[0] == '#' && lead > indentLength;
      if (!item && !comment) break;
      last = i;
    }
  }

  std::string replacement = indent + "language_servers:";
  for (const auto& id : languages) replacement += eol + indent + "  - " + id;
  // The break is added only if the replaced part ended with one, so a file without a final line
  // break stays that way and an unchanged list compares equal.
  if (lines[last].terminated()) replacement += eol;
  return text.substr(0, lines[*key].start) + replacement + text.substr(lines[last].end);
}

// A text without the entry gives an empty list. Inline lists are split at commas; otherwise the
// lines below the key are read as items.
std::vector<std::string> SerenaProjectSetup::_parseLanguageServers(const std::string& text) {
  std::vector<LineSpan> lines = lineSpans(text);
  auto key = findKeyLine(text, lines, "language_servers");
  if (!key) return {};
  std::string_view keyLine = contentOf(text, lines[*key]);
  std::size_t valueStart = *keyValueStart(keyLine, "language_servers");
  std::string value = text::trim(keyLine.substr(valueStart));

  std::optional<std::string> inside;
  if (text::startsWith(value, "[")) {
    auto close = value.find(']');
    if (close != std::string::npos) {
      std::string after = text::trim(value.substr(close + 1));
      // A comment after the list does not hide it.
      if (after.empty() || text::startsWith(after, "#")) inside = value.substr(1, close - 1);
    } else if (auto closing = inlineListEnd(text, lines, *key, valueStart)) {
      // Comments are removed line by line before joining, or the first one would swallow every
      // item after it. "[go, # x" followed by "rust]" gathers "go," and then "go, rust".
      std::string gathered = withoutComment(value.substr(1));
      for (std::size_t i = *key + 1; i <= *closing; ++i) {
        std::string piece(contentOf(text, lines[i]));
        if (i == *closing) piece = piece.substr(0, piece.find(']'));
        gathered += " " + withoutComment(piece);
      }
      inside = gathered;
    }
  }
  std::vector<std::string> ids;
  if (inside) {
    std::size_t start = 0;
    while (true) {
      auto comma = inside->find(',', start);
      std::string id = _normalizeLanguageId(
          inside->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      // Skips the empty piece that an empty list or a trailing comma leaves.
      if (!id.empty()) ids.push_back(id);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return ids;
  }

  // The lazy group leaves trailing blanks outside the captured id. Being static, the expression is
  // built once, at the first call that gets this far.
  static const text::Regex item(R"(^-[ \t]+(.+?)[ \t]*$)");
  std::size_t indentLength = leadingBlank(keyLine);
  for (std::size_t i = *key + 1; i < lines.size(); ++i) {
    std::string_view line = contentOf(text, lines[i]);
    if (blankLine(line)) break;
    std::size_t lead = leadingBlank(line);
    if (lead < indentLength) break;
    std::string_view stripped = line.substr(lead);
    if (!stripped.empty() && stripped[0] == '#') {
      // The same rule as in _replaceLanguageServers: a deeper comment belongs to the list, one in
      // the key's column or further left ends it.
      if (lead > indentLength) continue;
      break;
    }
    auto match = item.firstMatch(stripped);
    if (!match) break;
    std::string id = _normalizeLanguageId(match->group(1));
    if (!id.empty()) addOnce(ids, id);
  }
  return ids;
}

// ---- Serena runs --------------------------------------------------------------------

Task<CommandResult> SerenaProjectSetup::_runSerena(std::string serena, std::vector<std::string> args,
                                                   uint32_t timeoutMs) {
  CommandSpec spec;
  spec.program = std::move(serena);
  spec.args = std::move(args);
  // Makes Python use UTF-8 for files and for its standard streams whatever the locale is, so that
  // names and messages outside ASCII survive both ways.
  spec.extraEnvironment["PYTHONUTF8"] = "1";
  spec.extraEnvironment["PYTHONIOENCODING"] = "utf-8";
  // The runtime key is for the tunnel client alone.  Built in place: g++ 12
  // reports a false out-of-bounds copy for a moved temporary here once the
  // standard headers are precompiled.
  spec.removedEnvironment.emplace_back(RuntimeCredential::environmentVariable);
  return runBoundedCommand(std::move(spec), BoundedCommandLimits{timeoutMs, _options.maxOutputBytes});
}

void SerenaProjectSetup::_restoreBackup(const std::string& config, const std::string& backup) const {
  auto file = BoundedFile::open(backup);
  if (!file) throw AppError("The backup " + backup + " is missing; the previous configuration could not be restored.");
  // The whole backup is in memory before the current file is removed, so a backup that cannot be
  // read or exceeds the limit leaves the configuration in place. The backup file itself is not
  // deleted.
  std::string bytes = file->readAll(_options.maxConfigBytes);
  mode_t mode = file->info().mode;
  // Whatever Serena wrote in the meantime goes; the old bytes come back whole.
  if (::unlink(config.c_str()) != 0 && errno != ENOENT) {
    throw AppError("Could not remove " + config + ": " + std::strerror(errno) + ".");
  }
  writeFileAtomically(config, bytes, mode);
}

// ---- preparation ----------------------------------------------------------------------

Task<std::string> SerenaProjectSetup::prepareSerenaProject(Languages languages, std::string projectName,
                                                           std::string projectPath, bool overwriteExisting) {
  Lifetime life = _life.lifetime();
  auto serena = _resolver.resolveSerena();
  if (!serena) throw AppError("Serena is required before preparing the project.");
  // Runs before the project folder is touched, so a failed tool install leaves the existing
  // configuration alone.
  co_await _lifecycle.ensureInstalled();
  if (!life) throw CancelledError();
  if (!isDirectory(projectPath)) throw AppError("Project folder was not found: " + projectPath);

  std::string config = configFile(projectPath);
  std::string backup = config + ".harbright.bak";
  bool existed = entryExists(config);
  // Records that this very call made the backup. restore() does nothing otherwise, so a backup
  // left by an earlier run is not put over the current file.
  bool movedAside = false;
  if (existed && overwriteExisting) {
    // One rename replaces an older backup and moves the file aside, so there
    // is no moment without a safe copy.
    if (::rename(config.c_str(), backup.c_str()) != 0) {
      throw AppError("Could not back up " + config + ": " + std::strerror(errno) + ".");
    }
    movedAside = true;
  }
  auto restore = [&] {
    if (movedAside) _restoreBackup(config, backup);
  };

  std::string summary;
  // An existing file that may not be replaced is left as it is: the languages passed in are not
  // used, and only the health check below still runs.
  if (existed && !overwriteExisting) {
    summary = "Existing .serena/project.yml detected.";
  } else {
    std::vector<std::string> chosen;
    if (languages) {
      for (const auto& entry : *languages) {
        std::string id = text::trim(entry);
        if (!id.empty()) addOnce(chosen, id);
      }
    }
    // Detection is the second choice: it runs when the caller gave no list or one with nothing but
    // blank entries.
    if (chosen.empty()) chosen = _detectLanguages(projectPath);
    if (chosen.empty()) {
      std::error_code error;
      // An empty folder may go on without a language, as there is nothing to detect yet. A folder
      // with content that no rule recognises is refused, and so is one that cannot be listed; the
      // old file comes back first.
      bool empty = fs::is_empty(projectPath, error);
      if (error || !empty) {
        restore();
        throw AppError(kPrepareDetectionFailed);
      }
    }

    std::vector<std::string> args{"project", "create", fs::absolute(projectPath).string(), "--name", projectName};
    // The option is repeated for each id: go and rust give --language go --language rust.
    for (const auto& id : chosen) {
      args.push_back("--language");
      args.push_back(id);
    }
    Task<CommandResult> creating = _runSerena(*serena, args, _options.commandLimits.projectCreate);
    auto created = co_await settle(creating);
    if (!life) throw CancelledError();
    // A run that threw and a run that exited with an error are brought into one variable, so both
    // take the same path through restore() before the error goes on.
    std::exception_ptr failure = created.error;
    if (!failure && created.value->exitCode != 0) {
      failure = std::make_exception_ptr(AppError(
          _useful(created.value->stderrText, created.value->stdoutText, "Serena project initialization failed.")));
    }
    if (failure) {
      restore();
      std::rethrow_exception(failure);
    }
    summary = existed ? "Existing .serena/project.yml replaced. Serena project configuration recreated for " +
                            text::join(chosen, ", ") + "."
                      : "Serena project configuration created for " + text::join(chosen, ", ") + ".";
  }

  Task<CommandResult> checking = _runSerena(*serena, {"project", "health-check", fs::absolute(projectPath).string()},
                                            _options.commandLimits.healthCheck);
  auto health = co_await settle(checking);
  if (!life) throw CancelledError();
  if (!health.ok()) {
    // A timeout says nothing against the new configuration, so it stays and the caller gets a
    // warning. Other errors of the run itself put the old file back.
    if (isTimeout(health.error)) {
      co_return "WARNING: " + summary + " Health-check exceeded 30 seconds. Tunnel validation can continue.";
    }
    restore();
    std::rethrow_exception(health.error);
  }
  if (health.value->exitCode == 0) {
    co_return _useful(health.value->stdoutText, summary, "Serena project configuration is ready.");
  }
  // A completed check with a non-zero exit also only warns and keeps the configuration. The report
  // may be long, so its first line alone goes into the message; text without a break is taken
  // whole.
  std::string issue = _useful(health.value->stderrText, health.value->stdoutText, "issue");
  auto firstBreak = issue.find_first_of("\r\n");
  std::string firstLine = text::trim(issue.substr(0, firstBreak));
  co_return "WARNING: " + summary + " Health-check reported: " + firstLine;
}

// ---- language updates --------------------------------------------------------------------

Task<std::string> SerenaProjectSetup::updateSerenaProjectLanguages(Languages languages, std::string projectName,
                                                                   std::string projectPath) {
  std::string folder = text::trim(projectPath);
  if (!isDirectory(folder)) throw AppError("Project folder was not found: " + projectPath);

  std::vector<std::string> chosen;
  if (languages) {
    for (const auto& entry : *languages) {
      // Normalized like the ids read from the file, so "Python" and python count as one entry.
      std::string id = _normalizeLanguageId(entry);
      if (!id.empty()) addOnce(chosen, id);
    }
  }
  if (chosen.empty()) chosen = _detectLanguages(folder);
  if (chosen.empty()) throw AppError(kUpdateDetectionFailed);

  std::string config = configFile(folder);
  if (auto file = BoundedFile::open(config)) {
    std::string old = file->readAll(_options.maxConfigBytes);
    mode_t mode = file->info().mode;
    // The edit works on bytes, but the result has to remain text; a file in another encoding is
    // refused before a backup or the file itself is written.
    if (!text::isValidUtf8(old)) {
      throw AppError("The Serena project configuration " + config +
                     " is not valid UTF-8 text; its languages were not changed.");
    }
    std::string updated = _replaceLanguageServers(old, chosen);
    // Returns before the backup is written, so repeating the same choice does not replace an older
    // backup with a copy of the current file.
    if (updated == old) co_return "Project languages already configured: " + text::join(chosen, ", ") + ".";
    std::string backup = config + ".bak";
    // The old text is on disk before the configuration is rewritten. The suffix differs from the
    // .harbright.bak used by prepareSerenaProject, so the two backups do not overwrite each other.
    writeFileAtomically(backup, old, mode);
    ::chmod(backup.c_str(), mode);
    writeFileAtomically(config, updated);
    co_return "Project languages updated: " + text::join(chosen, ", ") + ". Backup created.";
  }

  std::string name = text::trim(projectName);
  // Without a name the last part of the path serves: "/home/u/app/" loses its slash and gives
  // "app". For "/" nothing is left, so the name becomes "project".
  if (name.empty()) {
    std::string trimmedPath = folder;
    while (!trimmedPath.empty() && (trimmedPath.back() == '/' || trimmedPath.back() == '\\')) trimmedPath.pop_back();
    auto slash = trimmedPath.find_last_of("/\\");
    name = slash == std::string::npos ? trimmedPath : trimmedPath.substr(slash + 1);
    if (name.empty()) name = "project";
  }
  // Overwriting is off, so a configuration that appears after the open above is kept. Errors still
  // reach the caller through the wait.
  Task<std::string> preparing = prepareSerenaProject(chosen, name, folder, false);
  co_await preparing;
  co_return "Project languages configured: " + text::join(chosen, ", ") + ".";
}

Task<SerenaProjectSetup::Languages> SerenaProjectSetup::readSerenaProjectLanguages(std::string projectPath) {
  std::string folder = text::trim(projectPath);
  // No value means that the folder or its configuration is not there; an empty list means that the
  // file exists but names no language. Callers can tell the two apart.
  if (!isDirectory(folder)) co_return std::nullopt;
  auto content = readBoundedUtf8File(configFile(folder), _options.maxConfigBytes);
  if (!content) co_return std::nullopt;
  co_return _parseLanguageServers(*content);
}

}  // namespace harbright
