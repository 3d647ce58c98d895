/*
 * Copies a Python tool module into the Serena environment that uv manages, adds its import to the
 * package init and rewrites the ChatGPT context, and puts these three files back when a step
 * fails. ensureInstalled chains its runs through _lastRun, so two installs of one service do not
 * mix their writes. _ensureInstalledNow switches the dashboard off first, which no rollback
 * undoes, then finds the environment, compares the disk with what the patches would give, and
 * hands _install a plan when something differs or a requested registry probe fails. Apart from
 * that, a marker file holds the generation string last marked, for isRuntimeRefreshRequired to
 * compare.
 */
#include "services/environment/serena_lifecycle_extension_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/errors.h"
#include "core/process/bounded_command.h"
#include "core/storage/atomic_file.h"
#include "core/storage/bounded_reader.h"
#include "core/storage/file_system.h"
#include "core/storage/file_tree.h"
#include "core/text/text.h"
#include "models/runtime_credential.h"

namespace harbright {

namespace {

namespace fs = std::filesystem;

// Tells nested lines from top-level ones. An empty line has no leading blank, so a caller that
// wants to pass over empty lines must test text::isBlank as well.
bool hasLeadingBlank(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// CRLF and lone CR become LF; the result split at LF.
std::vector<std::string> normalizedLines(const std::string& text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized.push_back('\n');
      // A CRLF pair counts as one break: "a\r\n\r\nb" gives three lines. Without the skip it would
      // give five.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized.push_back(text[i]);
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = normalized.find('\n', start);
    if (end == std::string::npos) {
      // The last piece is kept even when empty, so "" gives one empty line and "a\n" gives "a" and
      // "". Joining the lines with LF therefore keeps a final line break.
      lines.push_back(normalized.substr(start));
      break;
    }
    lines.push_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Takes at most one quote from each end and does not ask that they match: "a' gives a. A piece
// that is a lone quote is empty after the first step, hence the second empty test before back().
std::string stripOneQuote(std::string piece) {
  if (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.erase(0, 1);
  if (!piece.empty() && (piece.back() == '"' || piece.back() == '\'')) piece.pop_back();
  return piece;
}

// A probe program for the patched context: YAML when the tool Python has a
// YAML module, else at least valid UTF-8.  A failure ends with the error on
// one line of its own (a YAML error spans several), never a traceback.
constexpr const char* kContextCheckProgram =
    "import sys\n"
    "try:\n"
    "    text = open(sys.argv[1], encoding='utf-8').read()\n"
    "    try:\n"
    "        import yaml\n"
    "    except Exception:\n"
    "        yaml = None\n"
    "    if yaml is not None:\n"
    "        yaml.safe_load(text)\n"
    "except Exception as error:\n"
    "    sys.stderr.write(type(error).__name__ + ': ' + ' '.join(str(error).split()) + '\\n')\n"
    "    sys.exit(1)\n";

// The most a refusal quotes of the tool Python's error.
constexpr std::size_t kQuotedErrorUnits = 300;

// The last non-blank line: where Python puts the error itself, after any
// traceback.
std::optional<std::string> lastUsefulLine(const std::string& value) {
  // A command's stderr may hold bytes that are not UTF-8, so it is decoded leniently before its
  // length is measured and it goes into an error message.
  std::vector<std::string> lines = normalizedLines(text::decodeLenient(value));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (text::isBlank(*line)) continue;
    std::string trimmed = text::trim(*line);
    if (text::utf16Length(trimmed) <= kQuotedErrorUnits) return trimmed;
    // Cut one unit short of the limit, because the ellipsis is itself one UTF-16 unit: a 400-unit
    // line becomes 299 units plus the ellipsis, 300 in all.
    return text::utf16Prefix(trimmed, kQuotedErrorUnits - 1) + "\u2026";
  }
  return std::nullopt;
}

}  // namespace

// The registry probe and the result messages are both built from this list. The names are pasted
// between single quotes into a Python program, so a name must hold no quote or backslash.
const std::vector<std::string>& SerenaLifecycleExtensionService::toolNames() {
  static const std::vector<std::string> names{"process_start", "process_stop", "process_restart", "process_status",
                                              "process_logs"};
  return names;
}

// Searched for verbatim in the package init. Changing any part of it, even the trailing Python
// comment, makes an init that was patched before look unpatched, and a second import line is then
// appended.
const std::string& SerenaLifecycleExtensionService::importLine() {
  static const std::string line = "from .lifecycle_tools import *  # Harbright lifecycle tools";
  return line;
}

// Must stay a single line, since it is inserted as one indented line and found again by a verbatim
// search. With new wording the search misses, and the new hint is added while the old one stays.
const std::string& SerenaLifecycleExtensionService::usageHint() {
  static const std::string hint =
      "Harbright: To avoid connector timeouts, use process_start for servers and for finite shell commands expected "
      "to run longer than about 20 seconds (for example full tests, builds, or packaging), then inspect progress with "
      "process_status/process_logs instead of blocking execute_shell_command. process_start defaults to "
      "window_mode=hidden; use window_mode=visible only when the user explicitly needs an interactive Windows "
      "console.";
  return hint;
}

// These join whatever the context already excludes. Taking a name out of this list does not bring
// the tool back in a context that was patched earlier, because names found there are kept.
const std::vector<std::string>& SerenaLifecycleExtensionService::defaultExclusions() {
  static const std::vector<std::string> names{"open_dashboard", "onboarding", "activate_project", "delete_memory",
                                              "rename_memory"};
  return names;
}

// A new string here makes isRuntimeRefreshRequired answer true until markRuntimeRefreshed has
// written it to the marker file.
const std::string& SerenaLifecycleExtensionService::runtimeGeneration() {
  static const std::string generation = "chatgpt-lifecycle-v5";
  return generation;
}

SerenaLifecycleExtensionService::SerenaLifecycleExtensionService(const ExecutableResolver& resolver, AppPaths paths)
    : SerenaLifecycleExtensionService(resolver, std::move(paths), Options()) {}

SerenaLifecycleExtensionService::SerenaLifecycleExtensionService(const ExecutableResolver& resolver, AppPaths paths,
                                                                 Options options)
    : _resolver(resolver), _paths(std::move(paths)), _options(std::move(options)) {}

std::string SerenaLifecycleExtensionService::_assetFile() const {
  if (_options.assetFile) return *_options.assetFile;
  std::error_code error;
  // The link names the running binary wherever it was started from: /opt/x/bin/app leads to
  // /opt/x/bin/assets/serena/lifecycle_tools.py. If the link cannot be read, the path is relative
  // to the working directory.
  auto exe = fs::read_symlink("/proc/self/exe", error);
  std::string dir = error ? std::string(".") : exe.parent_path().string();
  return dir + "/assets/serena/lifecycle_tools.py";
}

// For files that must be there: absence is an error here, while callers of readBoundedUtf8File
// itself get an empty result to test.
std::string SerenaLifecycleExtensionService::_readText(const std::string& path) const {
  auto text = readBoundedUtf8File(path, _options.maxFileBytes);
  if (!text) throw AppError("Could not read " + path + ": the file was not found.");
  return *text;
}

// A non-zero exit code is handed back as a plain result, so each caller tests exitCode and words
// its own error. Output is bounded by maxOutputBytes and the run by timeoutMs.
Task<CommandResult> SerenaLifecycleExtensionService::_run(std::string program, std::vector<std::string> args,
                                                          uint32_t timeoutMs, bool inDataDirectory) {
  CommandSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  // The runtime key is for the tunnel client alone.
  spec.removedEnvironment.push_back(RuntimeCredential::environmentVariable);
  // The tool Python puts its working directory first on sys.path; a serena/
  // folder in ours must never be the one imported.
  if (inDataDirectory) spec.workingDirectory = _paths.directory();
  return runBoundedCommand(std::move(spec), BoundedCommandLimits{timeoutMs, _options.maxOutputBytes});
}

// ---- the patches ------------------------------------------------------------

std::string SerenaLifecycleExtensionService::patchChatGptContext(const std::string& context) {
  // One CRLF anywhere makes the whole result CRLF. A file with mixed endings thus comes out
  // uniform, differs from its input and is written once more.
  bool crlf = context.find("\r\n") != std::string::npos;
  std::vector<std::string> lines = normalizedLines(context);

  std::size_t key = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!hasLeadingBlank(lines[i]) && text::startsWith(lines[i], "excluded_tools:")) {
      key = i;
      break;
    }
  }
  // Patching runs before _install, so a refusal here leaves the module, the init and the context
  // as they were.
  if (key == lines.size()) throw AppError("Serena ChatGPT context does not define excluded_tools.");

  // A vector with a search, not a set: names keep the order in which they were first seen, so an
  // unchanged list is written back in the same order and compares equal.
  std::vector<std::string> names;
  auto add = [&names](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  std::string inlineValue = text::trim(lines[key].substr(std::string("excluded_tools:").size()));
  // The inline form. For ["a", b] the inside is split at the comma; the first piece loses its
  // quotes and gives a, the second is trimmed and gives b. An empty [] adds nothing.
  if (inlineValue.size() >= 2 && inlineValue.front() == '[' && inlineValue.back() == ']') {
    std::string inside = inlineValue.substr(1, inlineValue.size() - 2);
    if (!text::isBlank(inside)) {
      std::size_t start = 0;
      while (true) {
        auto comma = inside.find(',', start);
        add(stripOneQuote(
            text::trim(inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }

  std::size_t end = key + 1;
  // The block form. Blank and indented lines after the key count as the old entry and give way to
  // the new one; the first line that starts in column one ends it and is kept with all that
  // follows.
  while (end < lines.size() && (text::isBlank(lines[end]) || hasLeadingBlank(lines[end]))) {
    std::string trimmed = text::trim(lines[end]);
    if (text::startsWith(trimmed, "- ")) add(text::trim(trimmed.substr(2)));
    ++end;
  }
  // Added last, so names already in the file stay in front, and add() drops those it has seen. A
  // file listing onboarding and x gives onboarding, x, open_dashboard, activate_project and so on.
  for (const auto& name : defaultExclusions()) add(name);

  std::vector<std::string> replacement{"excluded_tools:"};
  for (const auto& name : names) replacement.push_back("  - " + name);

  std::string normalized = text::join(lines, "\n");
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(key));
  // The hint goes right above the key. Its two leading blanks keep it from being a top-level line,
  // so it continues the entry before excluded_tools. Skipping it when present keeps repeated
  // installs from piling up copies.
  if (normalized.find(usageHint()) == std::string::npos) {
    out.push_back("  " + usageHint());
    out.push_back("");
  }
  out.insert(out.end(), replacement.begin(), replacement.end());
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  return text::join(out, crlf ? "\r\n" : "\n");
}

std::string SerenaLifecycleExtensionService::patchSerenaGlobalConfig(const std::string& config) {
  bool crlf = config.find("\r\n") != std::string::npos;
  std::vector<std::string> lines = normalizedLines(config);
  // Empty text splits into one empty line. Dropping it lets the first added key open the file
  // rather than follow a blank line.
  if (lines.size() == 1 && lines[0].empty()) lines.clear();
  for (std::string key : {"web_dashboard", "web_dashboard_open_on_launch"}) {
    bool found = false;
    for (auto& line : lines) {
      // The colon is part of the test because web_dashboard is also the beginning of
      // web_dashboard_open_on_launch; without it the first key could overwrite the second one's
      // line.
      if (!hasLeadingBlank(line) && text::startsWith(line, key + ":")) {
        line = key + ": false";
        found = true;
        break;
      }
    }
    if (found) continue;
    // Leaves one blank line before an added key whether or not the text ended with a line break:
    // "a: 1" and "a: 1\n" both become "a: 1\n\nweb_dashboard: false" after the first key.
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(key + ": false");
  }
  return text::join(lines, crlf ? "\r\n" : "\n");
}

// Takes the first line, where lastUsefulLine takes the last: here it reads the path printed by uv,
// and trimming also removes the line break that would otherwise end up inside the path.
std::optional<std::string> SerenaLifecycleExtensionService::_firstUsefulLine(const std::string& value) {
  for (const auto& line : normalizedLines(value)) {
    if (!text::isBlank(line)) return text::trim(line);
  }
  return std::nullopt;
}

// ---- places -------------------------------------------------------------------

std::optional<std::string> SerenaLifecycleExtensionService::_serenaHome() {
  if (const char* serenaHome = std::getenv("SERENA_HOME")) {
    std::string trimmed = text::trim(serenaHome);
    if (!trimmed.empty()) return trimmed;
  }
  if (const char* home = std::getenv("HOME")) {
    std::string trimmed = text::trim(home);
    if (!trimmed.empty()) return trimmed + "/.serena";
  }
  return std::nullopt;
}

std::optional<std::string> SerenaLifecycleExtensionService::_findSerenaToolsDirectory(const std::string& environment) {
  std::string windowsLayout = environment + "/Lib/site-packages/serena/tools";
  if (existsAsFile(windowsLayout + "/tools_base.py")) return windowsLayout;
  std::error_code error;
  std::vector<std::string> entries;
  // A missing or unreadable lib folder sets the error code instead of throwing. The loop then ends
  // and the search goes on with the entries gathered so far, possibly none.
  for (fs::directory_iterator it(environment + "/lib", error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path().string());
  }
  // Listing order is the file system's; sorted, the pick does not vary.
  std::sort(entries.begin(), entries.end());
  // The first entry with tools_base.py wins, in text order: python3.12 sorts before python3.9. The
  // file test also passes over folders that hold no Serena package.
  for (const auto& entry : entries) {
    std::string tools = entry + "/site-packages/serena/tools";
    if (existsAsFile(tools + "/tools_base.py")) return tools;
  }
  return std::nullopt;
}

// The interpreter must come from this environment, because the registry probe imports serena,
// which another Python on the machine need not have.
std::optional<std::string> SerenaLifecycleExtensionService::_findToolPython(const std::string& environment) {
  for (const char* name : {"python", "python3"}) {
    std::string candidate = environment + "/bin/" + name;
    if (existsAsFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// ---- commands -----------------------------------------------------------------

Task<void> SerenaLifecycleExtensionService::_ensureWebDashboardDisabled(std::string serena) {
  auto home = _serenaHome();
  if (!home) throw AppError("Unable to resolve Serena home directory.");
  std::string config = *home + "/serena_config.yml";
  if (!existsAsFile(config)) {
    Task<CommandResult> running = _run(serena, {"init", "--language-backend", "LSP"},
                                       _options.commandLimits.serenaInit);
    CommandResult init = co_await running;
    // Exit code 0 alone is not enough: the file is read right below, so it must really exist after
    // the init command.
    if (init.exitCode != 0 || !existsAsFile(config)) {
      throw AppError("Unable to initialize Serena global configuration: " + init.stderrText);
    }
  }
  std::string text = _readText(config);
  std::string patched = patchSerenaGlobalConfig(text);
  if (patched != text) writeFileAtomically(config, patched);
}

// py_compile compiles the module without running it, so a syntax error shows up before the package
// init is made to import it.
Task<void> SerenaLifecycleExtensionService::_compileExtension(std::string python, std::string extensionFile) {
  // The data directory serves as the working directory of the run, so it has to exist before the
  // process starts.
  co_await _paths.ensureCreated();
  Task<CommandResult> running = _run(python, {"-m", "py_compile", extensionFile}, _options.commandLimits.compile, true);
  CommandResult result = co_await running;
  if (result.exitCode != 0) {
    throw AppError("Serena lifecycle extension failed Python syntax validation: " + result.stderrText);
  }
}

// Asks a fresh Python process, which loads the package as it now stands on disk. A directory that
// cannot be created, a run that fails or times out and a non-zero exit all come back as false, not
// as an exception.
Task<bool> SerenaLifecycleExtensionService::_verifyRegistry(std::string python) {
  std::string expected;
  for (const auto& name : toolNames()) {
    if (!expected.empty()) expected += ",";
    expected += "'" + name + "'";
  }
  std::string program =
      "from serena.tools import ToolRegistry; names=set(ToolRegistry().get_tool_names()); expected={" + expected +
      "}; missing=sorted(expected-names); print(\"OK\" if not missing else \"MISSING:\"+\",\".join(missing))";
  auto created = co_await settle(_paths.ensureCreated());
  if (!created.ok()) co_return false;
  Task<CommandResult> running = _run(python, {"-c", program}, _options.commandLimits.registryProbe, true);
  auto run = co_await settle(running);
  if (!run.ok()) co_return false;
  // The program exits with 0 even when tools are missing, so its output decides. Only the end is
  // compared, which lets lines printed during the import pass; a MISSING line ends with a tool
  // name and so cannot match.
  co_return run.value->exitCode == 0 && text::endsWith(text::trim(run.value->stdoutText), "OK");
}

Task<void> SerenaLifecycleExtensionService::_checkContextParses(std::string python, std::string patched) {
  co_await _paths.ensureCreated();
  // The patched text is tried out in a directory of its own, so the real context is not touched
  // until the check has passed.
  std::string dir = makeTemporaryDirectory(_paths.directory(), ".chatgpt-context-");
  std::string file = dir + "/chatgpt.yml";
  Settled<CommandResult> run;
  try {
    writeFileAtomically(file, patched, 0600);
  } catch (...) {
    // Held back rather than thrown, so that the temporary directory is removed first. The same
    // holds for a failed run, which settle() stores in the same place.
    run.error = std::current_exception();
  }
  if (run.ok()) {
    Task<CommandResult> running = _run(python, {"-c", kContextCheckProgram, file}, _options.commandLimits.contextCheck,
                                       true);
    run = co_await settle(running);
  }
  removeTreeNoFollow(dir);
  // A run that did not complete, by timeout for example, keeps its own error. Only a completed run
  // with a non-zero exit is reported as invalid YAML.
  if (!run.ok()) std::rethrow_exception(run.error);
  if (run.value->exitCode != 0) {
    std::string why = lastUsefulLine(run.value->stderrText).value_or("the tool Python could not read it");
    throw AppError("Serena ChatGPT context would not be valid YAML after patching: " + why);
  }
}

// ---- ensureInstalled ------------------------------------------------------------

Task<std::string> SerenaLifecycleExtensionService::ensureInstalled(bool verifyUnchangedRegistry) {
  // A plain function, not a coroutine: _lastRun is swapped within the call itself, so the next
  // caller already finds this run. The old task must be read before the swap, or the new run could
  // not wait for it.
  Task<std::string> previous = _lastRun;
  Task<std::string> run = _ensureAfter(previous, verifyUnchangedRegistry);
  _lastRun = run;
  return run;
}

Task<std::string> SerenaLifecycleExtensionService::_ensureAfter(Task<std::string> previous,
                                                                bool verifyUnchangedRegistry) {
  Lifetime life = _life.lifetime();
  if (previous.valid() && !previous.done()) {
    // settle() absorbs a failure of the earlier run, which belongs to its own caller; this run
    // still gets its turn. The service may have gone during the wait, hence the life test before a
    // member is used.
    co_await settle(previous);
    if (!life) throw CancelledError();
  }
  co_return co_await _ensureInstalledNow(verifyUnchangedRegistry);
}

Task<std::optional<std::string>> SerenaLifecycleExtensionService::ensureInstalledIfSerenaPresent() {
  if (!_resolver.resolveSerena()) co_return std::nullopt;
  std::string result = co_await ensureInstalled(false);
  co_return result;
}

// Looks up and reads everything before _install makes the first write to the package, so errors up
// to there need no rollback. The life tests after the waits guard the later use of members.
Task<std::string> SerenaLifecycleExtensionService::_ensureInstalledNow(bool verifyUnchangedRegistry) {
  Lifetime life = _life.lifetime();
  auto serena = _resolver.resolveSerena();
  if (!serena) throw AppError("Serena executable was not found.");
  auto uv = _resolver.resolveUv();
  if (!uv) throw AppError("uv executable was not found.");

  co_await _ensureWebDashboardDisabled(*serena);
  if (!life) throw CancelledError();

  Task<CommandResult> toolDirTask = _run(*uv, {"tool", "dir"}, _options.commandLimits.uvToolDir);
  CommandResult toolDirRun = co_await toolDirTask;
  if (!life) throw CancelledError();
  if (toolDirRun.exitCode != 0) throw AppError("Unable to locate the uv tool directory: " + toolDirRun.stderrText);
  auto toolDir = _firstUsefulLine(toolDirRun.stdoutText);
  if (!toolDir) throw AppError("uv returned an empty tool directory.");

  // uv keeps each tool in a folder named after its package, so /home/u/tools becomes
  // /home/u/tools/serena-agent.
  std::string environment = *toolDir + "/serena-agent";
  if (!isDirectory(environment)) throw AppError("The Serena uv environment was not found at " + environment + ".");
  auto tools = _findSerenaToolsDirectory(environment);
  if (!tools) throw AppError("Unable to locate Serena site-packages/serena/tools in " + environment + ".");
  auto python = _findToolPython(environment);
  if (!python) throw AppError("Unable to locate the Python runtime used by the Serena uv tool.");

  std::string assetPath = _assetFile();
  auto asset = readBoundedUtf8File(assetPath, _options.maxFileBytes);
  if (!asset) throw AppError("The Serena lifecycle tools asset was not found at " + assetPath + ".");

  std::string initFile = *tools + "/__init__.py";
  std::string extensionFile = *tools + "/lifecycle_tools.py";
  // The contexts sit beside the tools package: from .../serena/tools this goes up to .../serena
  // and down into resources.
  std::string contextFile = fs::path(*tools).parent_path().string() + "/resources/config/contexts/chatgpt.yml";
  if (!existsAsFile(initFile)) throw AppError("Serena tools __init__.py was not found.");
  if (!existsAsFile(contextFile)) throw AppError("Serena ChatGPT context was not found at " + contextFile + ".");

  // Both are rewritten only as valid UTF-8 text; the raw bytes are what a
  // rollback puts back.
  std::string initText = _readText(initFile);
  std::string contextText = _readText(contextFile);
  std::string patchedContext = patchChatGptContext(contextText);
  // Read as raw bytes, since the old module is only compared and perhaps put back. An empty result
  // means there was none, and the rollback then deletes the new one.
  std::optional<std::string> previousExtension = readBoundedFile(extensionFile, _options.maxFileBytes);
  bool hasImport = initText.find(importLine()) != std::string::npos;

  std::string names = text::join(toolNames(), ", ");
  // All three must match for the install to be skipped. If the files match but the probe fails,
  // control falls through: _install writes and compiles the module afresh, and a second failed
  // probe becomes the error.
  if (previousExtension == *asset && hasImport && patchedContext == contextText) {
    std::string already = "Serena lifecycle tools already installed and ChatGPT tool budget configured: " + names + ".";
    if (!verifyUnchangedRegistry) co_return already;
    bool registered = co_await _verifyRegistry(*python);
    if (!life) throw CancelledError();
    if (registered) co_return already;
  }

  InstallPlan plan{*python,     *asset,      extensionFile,  initFile, initText,
                   contextFile, contextText, patchedContext, hasImport};
  // Shared with the coroutine because a failed task returns no value; this is how the rollback
  // learns which files may have changed.
  auto progress = std::make_shared<InstallProgress>();
  Task<void> installing = _install(plan, progress);
  auto install = co_await settle(installing);
  if (!install.ok()) {
    // Put back exactly what was read; the first failure is the one reported.
    auto restore = [](const std::function<void()>& step) {
      // A failed restore is swallowed so that the remaining files still get their turn and the
      // install error stays the one thrown.
      try {
        step();
      } catch (const std::exception&) {
      }
    };
    if (progress->wroteInit) restore([&] { writeFileAtomically(initFile, initText); });
    if (progress->wroteContext) restore([&] { writeFileAtomically(contextFile, contextText); });
    // The module has no progress flag: _install writes it before anything else, so it is put back
    // or deleted after every failure.
    if (previousExtension) {
      restore([&] { writeFileAtomically(extensionFile, *previousExtension); });
    } else {
      ::unlink(extensionFile.c_str());
    }
    std::rethrow_exception(install.error);
  }
  co_return "Serena lifecycle tools installed and ChatGPT tool budget configured: " + names + ".";
}

// The order matters: the module is written and compiled before the init imports it, so the init
// does not name a module that is absent or has a syntax error. The registry probe comes last, as
// it needs all of it in place.
Task<void> SerenaLifecycleExtensionService::_install(InstallPlan plan, std::shared_ptr<InstallProgress> progress) {
  writeFileAtomically(plan.extensionFile, plan.asset);
  co_await _compileExtension(plan.python, plan.extensionFile);
  if (!plan.hasImport) {
    std::string updated = plan.initText;
    // Without this break an init that ends in "x = 1" would get the import glued onto that same
    // line.
    if (!updated.empty() && updated.back() != '\n') updated += "\n";
    updated += importLine() + "\n";
    // Set before the write, so a write that throws is rolled back too. Restoring a file that did
    // not change merely writes the same text again.
    progress->wroteInit = true;
    writeFileAtomically(plan.initFile, updated);
  }
  if (plan.patchedContext != plan.contextText) {
    co_await _checkContextParses(plan.python, plan.patchedContext);
    progress->wroteContext = true;
    writeFileAtomically(plan.contextFile, plan.patchedContext);
  }
  bool registered = co_await _verifyRegistry(plan.python);
  if (!registered) throw AppError("Serena loaded, but one or more lifecycle tools were not registered.");
}

// ---- the generation marker --------------------------------------------------------

Task<void> SerenaLifecycleExtensionService::markRuntimeRefreshed() {
  co_await _paths.ensureCreated();
  writeFileAtomically(markerFile(), runtimeGeneration() + "\n");
}

Task<bool> SerenaLifecycleExtensionService::isRuntimeRefreshRequired() {
  // Outside the try block: a data directory that cannot be created is an error for the caller,
  // whereas a marker that is missing, unreadable or too large just counts as out of date.
  co_await _paths.ensureCreated();
  try {
    auto text = readBoundedFile(markerFile(), 64 * 1024);
    if (!text) co_return true;
    // The local variable does not hide the namespace: a name in front of :: is looked up among
    // namespaces and types only. Trimming removes the line break that markRuntimeRefreshed writes.
    co_return text::trim(*text) != runtimeGeneration();
  } catch (const std::exception&) {
    co_return true;
  }
}

}  // namespace harbright
