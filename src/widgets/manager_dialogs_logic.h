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

#include "models/project_profile.h"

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

}  // namespace harbright
