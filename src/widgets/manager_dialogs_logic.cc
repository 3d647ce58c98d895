#include "widgets/manager_dialogs_logic.h"

#include <algorithm>

#include "core/text/regex.h"
#include "core/text/text.h"

namespace harbright {

namespace {
bool utf16Less(const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; }
}  // namespace

const std::vector<ProjectLanguageOption>& projectLanguageOptions() {
  static const std::vector<ProjectLanguageOption> options{
      {"dart", "Dart / Flutter"}, {"typescript", "TypeScript / Node.js"},
      {"python", "Python"},       {"go", "Go"},
      {"csharp", "C# / .NET"},    {"rust", "Rust"},
      {"java", "Java"},           {"kotlin", "Kotlin"},
      {"cpp", "C / C++"},         {"swift", "Swift"},
      {"php", "PHP"},             {"ruby", "Ruby"},
      {"elixir", "Elixir"},       {"angular", "Angular"},
      {"svelte", "Svelte"},       {"vue", "Vue"},
      {"deno", "Deno"},           {"html", "HTML"},
      {"bash", "Bash"},           {"powershell", "PowerShell"},
      {"lua", "Lua"},             {"scala", "Scala"},
      {"terraform", "Terraform"}, {"yaml", "YAML"},
      {"json", "JSON"},
  };
  return options;
}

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
  std::sort(custom.begin(), custom.end(), utf16Less);
  return custom;
}

std::vector<std::string> _orderedProjectLanguageIds(const ProjectLanguageSet& selection) {
  std::vector<std::string> ordered;
  for (const auto& option : projectLanguageOptions()) {
    if (selection.contains(option.id)) ordered.emplace_back(option.id);
  }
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
  auto last = slashed.rfind('/');
  return last == std::string::npos ? slashed : slashed.substr(last + 1);
}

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
  pieces.push_back(subject.substr(from));
  std::vector<std::string> added;
  for (const auto& piece : pieces) {
    std::string id = _normalizeProjectLanguageId(piece);
    if (id.empty() || !valid.matches(id)) continue;
    if (chosen.insert(id).second) added.push_back(id);
  }
  return added;
}

ProjectProfile buildEditedProject(const ProjectEditorForm& form, const std::optional<ProjectProfile>& project,
                                  std::int64_t nowMicros) {
  std::string path = text::trim(form.path);
  return ProjectProfile(ProjectProfile::Fields{
      .id = project ? project->id() : std::to_string(nowMicros),
      .name = text::trim(form.name),
      .projectPath = path,
      .launchSerenaSeparately = project ? project->launchSerenaSeparately() : false,
      .serenaExecutable = project ? project->serenaExecutable() : "serena",
      .serenaArguments = project ? project->serenaArguments() : "",
      .serenaMcpUrl = project ? project->serenaMcpUrl() : "",
      .tunnelExecutable = text::trim(form.tunnelExecutable),
      .tunnelProfile = text::trim(form.tunnelProfile),
      .tunnelArguments = "run --profile {profile}",
      .workingDirectory = path,
      .autoStart = form.autoStart,
      .autoRestart = form.autoRestart,
      .startupDelaySeconds = 2,
      .aiPlatform = "OpenAI",
      .aiClient = "ChatGPT",
      .runtimeCredentialId = form.credentialId.value_or(""),
  });
}

std::optional<std::string> tunnelProfileClash(const std::string& profileName, const std::string& projectId,
                                              const std::vector<ProjectProfile>& others) {
  std::string key = text::profileKey(profileName);
  if (key.empty()) return std::nullopt;
  for (const auto& other : others) {
    if (other.id() == projectId || text::profileKey(other.tunnelProfile()) != key) continue;
    return "Tunnel profile '" + text::trim(profileName) + "' is already used by project '" + other.name() + "'.";
  }
  return std::nullopt;
}

}  // namespace harbright
