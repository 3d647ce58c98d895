#pragma once

// The project dialogs' rules that need no widget: the languages the picker
// offers and how a selection is ordered and extended, the folder name a new
// project is named after, and the record the project editor saves.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/environment_status.h"
#include "models/project_profile.h"
#include "models/provision_progress.h"
#include "models/runtime_credential.h"
#include "models/tunnel_profile.h"

namespace harbright {

// One language the picker offers.
struct ProjectLanguageOption {
  const char* id;
  const char* label;
};

// The 25 known languages, in the picker's order.
const std::vector<ProjectLanguageOption>& projectLanguageOptions();

// The ids of projectLanguageOptions().
const std::set<std::string>& _knownProjectLanguageIds();

// A chosen set of language ids (known and custom ones).
using ProjectLanguageSet = std::set<std::string>;

// What the picker gives back: automatic detection, or the chosen ids.
struct ProjectLanguageSelection {
  bool autoDetect = true;
  ProjectLanguageSet languages{};
  bool operator==(const ProjectLanguageSelection&) const = default;
};

// The known ids of the selection in the picker's order, then the other ids
// in ascending UTF-16 order.
std::vector<std::string> _orderedProjectLanguageIds(const ProjectLanguageSet& selection);
// The ids of the selection that are not known, in ascending UTF-16 order.
std::vector<std::string> customProjectLanguageIds(const ProjectLanguageSet& selection);
// The label of a known id; the id itself for another one.
std::string projectLanguageLabel(const std::string& id);

// Trimmed and lower-cased.
std::string _normalizeProjectLanguageId(std::string_view text);

// The last segment of a folder path ("/" and "\" both separate, trailing
// separators ignored): none for an absent or blank path, empty for the root.
std::optional<std::string> _folderName(const std::optional<std::string>& path);

// Splits the typed text at runs of commas and white space and adds every
// piece that is a valid language id (normalised) to chosen; other pieces are
// dropped whole.  Gives the ids that were added.
std::vector<std::string> addCustomLanguages(std::string_view typed, ProjectLanguageSet& chosen);

// The editor's fields as the user left them.
struct ProjectEditorForm {
  std::string name;
  std::string path;
  std::string tunnelProfile;
  std::string tunnelExecutable;
  bool autoStart = true;
  bool autoRestart = true;
  std::optional<std::string> credentialId;  // none selected: empty in the record
};

// The record the editor saves: the edited fields trimmed, the project's own
// Serena settings (fixed values for a new one) and fixed values for the rest.
// A new project's id is nowMicros in decimal; an existing one (a discovered
// one too) keeps its id.
ProjectProfile buildEditedProject(const ProjectEditorForm& form, const std::optional<ProjectProfile>& project,
                                  std::int64_t nowMicros);

// Another project (different id) among others that already uses the tunnel
// profile name (compared trimmed and lower-cased): the refusal sentence, else
// none.  The window shows one project per profile name, so a second one
// could never be seen or removed there.
std::optional<std::string> tunnelProfileClash(const std::string& profileName, const std::string& projectId,
                                              const std::vector<ProjectProfile>& others);

// --- New MCP project -------------------------------------------------------

// The profile name a project name suggests: lower-cased, every run of
// characters other than a-z and 0-9 one "-", none at the ends, then "-mcp";
// empty when nothing is left.
std::string _suggestTunnelProfileName(std::string_view name);

// What the profile name field holds after the project name changed, given
// what it holds and what the dialog last filled in: a name the user typed
// (not blank, not the last suggestion) stays.  lastSuggested is updated
// unless the user's name stays.
std::string suggestedProfileNameAfterEdit(std::string_view projectName, const std::string& profileName,
                                          std::string& lastSuggested);

// The health port typed: an optional sign, then "0x" hexadecimal or
// decimal, read into 64 bits.  Text that is no integer, or does not fit 64
// bits, gives none; a value beyond int is saturated, so the profile service
// refuses it rather than get a port nobody typed.
std::optional<int> parseHealthPort(std::string_view text);

// The languages passed to provisioning: none for automatic detection, else
// the known ids of the selection in the picker's order (custom ids dropped).
std::optional<std::vector<std::string>> provisionLanguages(const std::optional<ProjectLanguageSet>& selection);

// The stages in declared order.
const std::vector<ProvisionStage>& provisionStagesInOrder();

// The progress panel's leading mark.
enum class ProvisionMark { spinner, failed, incomplete, complete, completeWithWarnings };

struct ProvisionSummary {
  std::string text;
  ProvisionMark mark;
  bool failed = false;
};

// The panel's summary line and mark over the latest report of each stage
// (a stage without one is pending).
ProvisionSummary provisionSummary(const std::vector<ProvisionProgress>& rows, bool busy);

// A step row's glyph name and its colour class.
struct ProvisionStepLook {
  const char* glyph;
  bool filled;
  const char* cssClass;
};
ProvisionStepLook provisionStepLook(ProvisionStageState state);
// Lines a stage message may take before it is cut.
int provisionMessageLines(ProvisionStageState state);

// --- Credential dialog -----------------------------------------------------

// The platforms offered, in order ("Other" last).
const std::vector<std::string>& credentialPlatforms();

// The platform to store: the trimmed name typed for "Other", else the chosen
// one; none when that is empty.
std::optional<std::string> credentialPlatform(const std::string& chosen, std::string_view otherName);

// Whether Save goes ahead: a platform, and alias and key not blank.
bool credentialFormComplete(const std::string& chosen, std::string_view otherName, std::string_view alias,
                            std::string_view key);

// --- Profile configuration dialog -----------------------------------------

struct ProfileConfigInitial {
  std::string profileName;
  std::string projectPath;
  std::string healthAddress;
  std::string command;
  std::string mcpServerUrl;
  bool urlMode = false;
  std::optional<std::string> credentialId;  // none selected
};

// The dialog's values when it opens: the project path falls back to the
// linked project's; the credential is the linked project's (none when it is
// gone), else the first of the list.
ProfileConfigInitial profileConfigInitial(const TunnelProfile& profile, const std::optional<ProjectProfile>& linked,
                                          const std::vector<RuntimeCredential>& credentials);

// --- Required tools --------------------------------------------------------

struct RequiredToolRow {
  std::string name;
  std::string version;  // the latest version, or "Latest stable"
};

// The tools of a status that are not installed, in the order uv, Serena,
// tunnel client.
std::vector<RequiredToolRow> requiredToolRows(const EnvironmentStatus& status);
// Whether any of the three is missing.
bool anyRequiredToolMissing(const EnvironmentStatus& status);

}  // namespace harbright
