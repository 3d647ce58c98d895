/*
 * Maps a section to its label key, its glyph name and a newly built page, through three switches
 * over the same enum. The two name lookups keep no state and hand out string literals, while
 * buildSectionPage allocates a widget for its caller to place in a container. Building is also the
 * point where pages meet dialogs: the functions that open them are passed in as page options.
 */
#include "features/shell/page_factory.h"

#include <string>

#include "app/guarded_slot.h"
#include "features/activity/activity_page.h"
#include "features/overview/overview_page.h"
#include "features/profiles/profiles_page.h"
#include "features/projects/projects_page.h"
#include "features/setup/setup_page.h"
#include "widgets/credential_dialog.h"
#include "widgets/desktop_components.h"
#include "widgets/new_mcp_project_dialog.h"
#include "widgets/output_dialog.h"
#include "widgets/profile_config_dialog.h"
#include "widgets/profile_yaml_dialog.h"

namespace harbright {

namespace {

// A section whose page is not built yet: its glyph and name on an empty
// state, re-texted with the language.
class PlaceholderPage : public Gtk::Box {
 public:
  PlaceholderPage(ShellSection section) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), _section(section) {
    set_name(std::string("hb-page-") + sectionLabelKey(section));
    _panel = Gtk::make_managed<EmptyPanel>(EmptyPanel::Fields{sectionGlyph(section), title(), ""});
    _panel->show();
    pack_start(*_panel, Gtk::PACK_EXPAND_WIDGET);
    _language = AppLocalizations::languageChanges().listen(guardedSlot([this](const AppLocalizations&) {
      _panel->update(EmptyPanel::Fields{sectionGlyph(_section), title(), ""});
    }));
  }
  ~PlaceholderPage() override { _language.cancel(); }

 private:
  std::string title() const { return l10n().t(sectionLabelKey(_section)); }

  ShellSection _section;
  EmptyPanel* _panel;
  Subscription _language;
};

}  // namespace

// The result is a key for l10n().t(), not text to show. With no default label, a compiler can warn
// when a new enumerator has no case; the return after the switch serves only a value outside the
// enum.
const char* sectionLabelKey(ShellSection section) {
  switch (section) {
    case ShellSection::overview:
      return "overview";
    case ShellSection::projects:
      return "projects";
    case ShellSection::profiles:
      return "profiles";
    case ShellSection::activity:
      return "activity";
    case ShellSection::setup:
      return "environment";
  }
  return "overview";
}

// A new section needs a case here, in sectionLabelKey and in buildSectionPage, and an entry in
// kShellSections. ManagerShell also indexes a five-element array of rail items by the enum's
// value.
const char* sectionGlyph(ShellSection section) {
  switch (section) {
    case ShellSection::overview:
      return "dashboard";
    case ShellSection::projects:
      return "folder";
    case ShellSection::profiles:
      return "hub";
    case ShellSection::activity:
      return "timeline";
    case ShellSection::setup:
      return "settings";
  }
  return "dashboard";
}

// Each call makes a new page. A managed widget is freed by the container it is added to, so the
// caller must add it. A value outside the enum gives null here, not the overview fallback of the
// two lookups.
Gtk::Widget* buildSectionPage(ShellSection section, UiContext& context) {
  switch (section) {
    case ShellSection::overview:
      return Gtk::make_managed<OverviewPage>(context);
    case ShellSection::projects:
      // The lambda spawns the dialog's task and returns nothing, so the page neither waits for the
      // dialog nor gets its result.
      return Gtk::make_managed<ProjectsPage>(
          context, ProjectsPage::Options{.newMcpProject = [](UiContext& ui) { spawn(showNewMcpProjectDialog(ui)); }});
    case ShellSection::profiles:
      // These functions are passed as they are, with no spawn on this side, unlike the projects
      // page's option.
      return Gtk::make_managed<ProfilesPage>(context, ProfilesPage::Options{
                                                          .newMcpProject = &showNewMcpProjectDialog,
                                                          .profileYaml = &showProfileYamlDialog,
                                                          .profileConfig = &showProfileConfigDialog,
                                                          .output = &showOutputDialog,
                                                      });
    case ShellSection::activity:
      return Gtk::make_managed<ActivityPage>(context);
    case ShellSection::setup:
      return Gtk::make_managed<SetupPage>(
          context, SetupPage::Options{.showCredentialDialog = [](UiContext& ui) { spawn(showCredentialDialog(ui)); }});
  }
  return nullptr;
}

}  // namespace harbright
