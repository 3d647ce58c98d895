/*
 * Works out what the project, credential, profile and required-tools dialogs show or save, using
 * plain values and no widgets. One static language table feeds the id set, the labels and every
 * ordering, so a change to that table reaches the picker and provisioning alike. Nothing is
 * remembered between calls except constants built on first use; a caller that needs memory, such
 * as the last suggested profile name or the chosen languages, passes it in by reference. Typed
 * text is trimmed here before it is judged or stored, and an absent optional means "no answer" as
 * distinct from an empty one.
 */
#include "widgets/manager_dialogs_logic.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/text/regex.h"
#include "core/text/text.h"

namespace harbright {

namespace {
// A strict less-than for std::sort. The order differs from the set's byte order beyond the basic
// plane: U+1F600 starts with surrogate D83D and so sorts before U+FF5E, while its UTF-8 bytes sort
// after.
bool utf16Less(const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; }
}  // namespace

const std::vector<ProjectLanguageOption>& projectLanguageOptions() {
  static const std::vector<ProjectLanguageOption> options{
      {"dart", "Dart / Flutter"},
      {"typescript", "TypeScript / Node.js"},
      {"python", "Python"},
      {"go", "Go"},
      {"csharp", "C# / .NET"},
      {"rust", "Rust"},
      {"java", "Java"},
      {"kotlin", "Kotlin"},
      {"cpp", "C / C++"},
      {"swift", "Swift"},
      {"php", "PHP"},
      {"ruby", "Ruby"},
      {"elixir", "Elixir"},
      {"angular", "Angular"},
      {"svelte", "Svelte"},
      {"vue", "Vue"},
      {"deno", "Deno"},
      {"html", "HTML"},
      {"bash", "Bash"},
      {"powershell", "PowerShell"},
      {"lua", "Lua"},
      {"scala", "Scala"},
      {"terraform", "Terraform"},
      {"yaml", "YAML"},
      {"json", "JSON"},
  };
  return options;
}

// Built from the option table on first use, so the two cannot drift apart.
const std::set<std::string>& _knownProjectLanguageIds() {
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    for (const auto& option : projectLanguageOptions()) out.insert(option.id);
    return out;
  }();
  return ids;
}

std::vector<std::string> customProjectLanguageIds(const ProjectLanguageSet& selection) {
  std::vector<std::string> custom;
  for (const auto& id : selection) {
    if (!_knownProjectLanguageIds().contains(id)) custom.push_back(id);
  }
  // The set iterates in byte order, so the ids still have to be sorted.
  std::sort(custom.begin(), custom.end(), utf16Less);
  return custom;
}

// The order in which the user picked is not kept, as a set does not record it. For example {"zig",
// "go", "dart"} gives dart, go, zig: two ids in table order, then the custom one.
std::vector<std::string> _orderedProjectLanguageIds(const ProjectLanguageSet& selection) {
  std::vector<std::string> ordered;
  for (const auto& option : projectLanguageOptions()) {
    if (selection.contains(option.id)) ordered.emplace_back(option.id);
  }
  // The list is a temporary that lives until the loop ends, so its strings can be moved out.
  for (auto& id : customProjectLanguageIds(selection)) ordered.push_back(std::move(id));
  return ordered;
}

std::string projectLanguageLabel(const std::string& id) {
  for (const auto& option : projectLanguageOptions()) {
    if (id == option.id) return option.label;
  }
  return id;
}

std::string _normalizeProjectLanguageId(std::string_view value) { return text::toLower(text::trim(value)); }

std::optional<std::string> _folderName(const std::optional<std::string>& path) {
  if (!path || text::isBlank(*path)) return std::nullopt;
  std::string slashed = *path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
  // "C:\work\app\" has become "C:/work/app" by now and gives "app". The root "/" has been stripped
  // to nothing, so no separator is found and the empty text is returned, not none.
  auto last = slashed.rfind('/');
  return last == std::string::npos ? slashed : slashed.substr(last + 1);
}

// Typing " Zig, C++ ,zig" yields the pieces "", "Zig", "C++" and "zig"; the empty one is skipped,
// the repeat is not added twice, and the result is zig, c++. Known ids are accepted here as well
// as custom ones.
std::vector<std::string> addCustomLanguages(std::string_view typed, ProjectLanguageSet& chosen) {
  static const text::Regex separators("[,\\s]+");
  static const text::Regex valid("^[a-z0-9_+-]+$");
  std::string subject = text::decodeLenient(typed);
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (const auto& match : separators.allMatches(subject)) {
    pieces.push_back(subject.substr(from, match.start() - from));
    from = match.end();
  }
  // The text after the last separator, or the whole text when there was none.
  pieces.push_back(subject.substr(from));
  std::vector<std::string> added;
  for (const auto& piece : pieces) {
    std::string id = _normalizeProjectLanguageId(piece);
    if (id.empty() || !valid.matches(id)) continue;
    // insert() reports false for an id that was already chosen, so the result lists new ids only.
    if (chosen.insert(id).second) added.push_back(id);
  }
  return added;
}

ProjectProfile buildEditedProject(const ProjectEditorForm& form, const std::optional<ProjectProfile>& project,
                                  std::int64_t nowMicros) {
  // Starting from the defaults gives a value to each field that is not assigned below.
  ProjectProfile::Fields fields = ProjectProfile::defaults();
  // The form does not show how Serena runs: an edited project keeps it.
  if (project) {
    fields.id = project->id();
    fields.launchSerenaSeparately = project->launchSerenaSeparately();
    fields.serenaExecutable = project->serenaExecutable();
    fields.serenaArguments = project->serenaArguments();
    fields.serenaMcpUrl = project->serenaMcpUrl();
  } else {
    fields.id = std::to_string(nowMicros);
  }
  fields.name = text::trim(form.name);
  fields.projectPath = text::trim(form.path);
  // The working directory follows the project path; the form has no field of its own for it.
  fields.workingDirectory = fields.projectPath;
  fields.tunnelExecutable = text::trim(form.tunnelExecutable);
  fields.tunnelProfile = text::trim(form.tunnelProfile);
  fields.autoStart = form.autoStart;
  fields.autoRestart = form.autoRestart;
  fields.runtimeCredentialId = form.credentialId.value_or("");
  return ProjectProfile(std::move(fields));
}

std::optional<std::string> tunnelProfileClash(const std::string& profileName, const std::string& projectId,
                                              const std::vector<ProjectProfile>& others) {
  std::string key = text::profileKey(profileName);
  if (key.empty()) return std::nullopt;
  for (const auto& other : others) {
    // The project's own record is skipped, so saving it again under its present name is not
    // refused. The first match in list order is the one named in the message.
    if (other.id() == projectId || text::profileKey(other.tunnelProfile()) != key) continue;
    return "Tunnel profile '" + text::trim(profileName) + "' is already used by project '" + other.name() + "'.";
  }
  return std::nullopt;
}

// --- New MCP project -------------------------------------------------------

std::string _suggestTunnelProfileName(std::string_view name) {
  std::string lowered = text::toLower(text::trim(name));
  std::string out;
  bool inRun = false;
  // Bytes of a multi-byte character are never a-z or 0-9, so a run of bytes
  // is a run of characters.
  for (char ch : lowered) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (keep) {
      out.push_back(ch);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  // " My App (v2)! " has become "my-app-v2-" here; cutting the dashes at the ends and adding the
  // suffix gives "my-app-v2-mcp".
  auto first = out.find_first_not_of('-');
  // Without this, a name with no usable character would suggest a bare "-mcp".
  if (first == std::string::npos) return "";
  auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1) + "-mcp";
}

std::string suggestedProfileNameAfterEdit(std::string_view projectName, const std::string& profileName,
                                          std::string& lastSuggested) {
  std::string suggestion = _suggestTunnelProfileName(projectName);
  // With "shop-mcp" as the last suggestion and still in the field, renaming the project to "Shop
  // 2" gives "shop-2-mcp". A typed "mine" stays, and lastSuggested stays "shop-mcp" too. Clearing
  // the field lets suggestions resume.
  if (!text::isBlank(profileName) && profileName != lastSuggested) return profileName;
  lastSuggested = suggestion;
  return suggestion;
}

std::optional<int> parseHealthPort(std::string_view typed) {
  std::string value = text::trim(typed);
  std::string_view rest = value;
  bool negative = false;
  // The sign is taken off before the prefix is looked for, so "-0x10" reads as -16.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  unsigned base = 10;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  }
  // Reached by empty input, a lone sign and a bare "0x".
  if (rest.empty()) return std::nullopt;
  // The magnitude a signed 64-bit value can hold on this side of zero.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char ch : rest) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Dividing first keeps the next line from wrapping. In decimal, 922337203685477580 may be
    // followed by 7, which reaches the positive limit exactly, but not by 8.
    if (magnitude > (limit - digit) / base) return std::nullopt;  // does not fit 64 bits
    magnitude = magnitude * base + digit;
  }
  constexpr auto intMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // The negation is done in 64 bits because the magnitude may be 2^31, which int holds only as a
  // negative number.
  if (negative) {
    if (magnitude > intMax + 1) return std::numeric_limits<int>::min();
    return static_cast<int>(-static_cast<std::int64_t>(magnitude));
  }
  // A plain cast would turn 4294967376 into port 80; this gives 2147483647 instead.
  if (magnitude > intMax) return std::numeric_limits<int>::max();
  return static_cast<int>(magnitude);
}

// A selection holding only custom ids gives an empty list, which is not the same answer as none.
std::optional<std::vector<std::string>> provisionLanguages(const std::optional<ProjectLanguageSet>& selection) {
  if (!selection) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& option : projectLanguageOptions()) {
    if (selection->contains(option.id)) out.emplace_back(option.id);
  }
  return out;
}

// The progress panel makes one row per entry and later updates its rows by index, so this order
// decides which row is which.
const std::vector<ProvisionStage>& provisionStagesInOrder() {
  static const std::vector<ProvisionStage> stages{
      ProvisionStage::prepareSerena, ProvisionStage::initializeProfile,  ProvisionStage::validateProfile,
      ProvisionStage::startTunnel,   ProvisionStage::verifyControlPlane, ProvisionStage::registerProject,
  };
  return stages;
}

ProvisionSummary provisionSummary(const std::vector<ProvisionProgress>& rows, bool busy) {
  int passed = 0, warnings = 0;
  bool failed = false;
  for (const auto& row : rows) {
    passed += row.state() == ProvisionStageState::passed ? 1 : 0;
    warnings += row.state() == ProvisionStageState::warning ? 1 : 0;
    failed = failed || row.state() == ProvisionStageState::failed;
  }
  const int total = static_cast<int>(rows.size());
  // A warning counts as a finished step. With two passed and one warning out of six, a busy run
  // reads "Validating step 4 of 6..." and an idle one "3 of 6 checks complete."
  const int complete = passed + warnings;
  ProvisionSummary summary{.text = {}, .mark = ProvisionMark::incomplete, .failed = failed};
  // A failure outranks the counts and the busy flag, here and in the mark below.
  if (failed) {
    summary.text = "Validation stopped \xE2\x80\x94 resolve the failed step and retry.";
  } else if (complete == total && warnings >= 1) {
    summary.text = "Validation completed with " + std::to_string(warnings) + " warning" + (warnings == 1 ? "" : "s") +
                   ".";
  } else if (complete == total) {
    summary.text = "All validation steps passed.";
  } else if (busy) {
    summary.text = "Validating step " + std::to_string(complete + 1) + " of " + std::to_string(total) + "...";
  } else {
    summary.text = "Ready to validate \xC2\xB7 " + std::to_string(complete) + " of " + std::to_string(total) +
                   " checks complete.";
  }
  // Busy is tested before completeness, so the spinner stays until the run ends even when the text
  // already says that all steps passed.
  if (busy && !failed) {
    summary.mark = ProvisionMark::spinner;
  } else if (failed) {
    summary.mark = ProvisionMark::failed;
  } else if (complete < total) {
    summary.mark = ProvisionMark::incomplete;
  } else {
    summary.mark = warnings == 0 ? ProvisionMark::complete : ProvisionMark::completeWithWarnings;
  }
  return summary;
}

ProvisionStepLook provisionStepLook(ProvisionStageState state) {
  switch (state) {
    case ProvisionStageState::pending:
      return {"radio-unchecked", false, "hb-step-pending"};
    case ProvisionStageState::running:
      return {"pending", false, "hb-step-running"};
    case ProvisionStageState::passed:
      return {"check-circle", true, "hb-step-passed"};
    case ProvisionStageState::warning:
      return {"warning", false, "hb-step-warning"};
    case ProvisionStageState::failed:
      return {"cancel", false, "hb-step-failed"};
  }
  // Reached only by a value outside the enumerators; it looks like a pending step.
  return {"radio-unchecked", false, "hb-step-pending"};
}

int provisionMessageLines(ProvisionStageState state) {
  return state == ProvisionStageState::failed || state == ProvisionStageState::warning ? 4 : 2;
}

// --- Credential dialog -----------------------------------------------------

const std::vector<std::string>& credentialPlatforms() {
  // credentialPlatform() compares with the literal "Other", so the two spellings must stay the
  // same.
  static const std::vector<std::string> platforms{"OpenAI", "Claude", "Gemini", "Grok", "Meta", "Other"};
  return platforms;
}

std::optional<std::string> credentialPlatform(const std::string& chosen, std::string_view otherName) {
  std::string platform = chosen == "Other" ? text::trim(otherName) : chosen;
  if (platform.empty()) return std::nullopt;
  return platform;
}

bool credentialFormComplete(const std::string& chosen, std::string_view otherName, std::string_view alias,
                            std::string_view key) {
  // The optional counts as true when a platform is present, so "Other" with a blank name is
  // incomplete.
  return credentialPlatform(chosen, otherName) && !text::isBlank(alias) && !text::isBlank(key);
}

// --- Profile configuration dialog -----------------------------------------

ProfileConfigInitial profileConfigInitial(const TunnelProfile& profile, const std::optional<ProjectProfile>& linked,
                                          const std::vector<RuntimeCredential>& credentials) {
  ProfileConfigInitial out;
  out.profileName = profile.name();
  if (!text::isBlank(profile.projectPath())) {
    out.projectPath = profile.projectPath();
  } else if (linked) {
    out.projectPath = linked->projectPath();
  }
  out.healthAddress = profile.healthAddress();
  out.command = profile.command();
  out.mcpServerUrl = profile.mcpServerUrl();
  // The mode is not stored: a profile with a server URL opens in URL mode, any other in command
  // mode.
  out.urlMode = !text::isBlank(profile.mcpServerUrl());
  if (!linked) {
    if (!credentials.empty()) out.credentialId = credentials.front().id();
  } else {
    // When the linked project's credential is no longer in the list, credentialId stays empty;
    // falling back to the first entry would move the project to another key on saving.
    for (const auto& credential : credentials) {
      if (credential.id() == linked->runtimeCredentialId()) {
        out.credentialId = credential.id();
        break;
      }
    }
  }
  return out;
}

// --- Required tools --------------------------------------------------------

std::vector<RequiredToolRow> requiredToolRows(const EnvironmentStatus& status) {
  std::vector<RequiredToolRow> rows;
  // This list sets the order of the rows. anyRequiredToolMissing() names the same three tools, so
  // a new tool has to be added in both places.
  for (const ToolStatus* tool : {&status.uv(), &status.serena(), &status.tunnelClient()}) {
    if (tool->installed()) continue;
    std::string version = text::trim(tool->latestVersion());
    rows.push_back({tool->name(), version.empty() ? std::string("Latest stable") : version});
  }
  return rows;
}

bool anyRequiredToolMissing(const EnvironmentStatus& status) {
  return !status.uv().installed() || !status.serena().installed() || !status.tunnelClient().installed();
}

}  // namespace harbright
