#pragma once

// The project editor dialog, with the language field and picker it shares
// with the new MCP project dialog.  Dialogs open on the window's DialogHost:
// modal, closed by the scrim and Escape, acting on results only while still
// open.  Each show function completes when its dialog has closed.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "models/project_profile.h"
#include "widgets/desktop_components.h"
#include "widgets/manager_dialogs_logic.h"

namespace harbright {

// A language selection as the dialogs hold it: none is automatic detection.
using OptionalLanguageSet = std::optional<ProjectLanguageSet>;

// Shows a selection as chips in an input frame; a press (when enabled) opens
// the picker, and a confirmed result reaches onChanged.  The frame is one
// button, named by its label for assistive technologies.
class ProjectLanguageField : public Gtk::Box {
 public:
  ProjectLanguageField(UiContext& context, OptionalLanguageSet selection, bool enabled,
                       std::function<void(OptionalLanguageSet)> onChanged);
  ~ProjectLanguageField() override;

  // Changes only what differs.
  void update(OptionalLanguageSet selection, bool enabled);
  const OptionalLanguageSet& selection() const { return _selection; }
  bool enabled() const { return _enabled; }

  Gtk::Button& frame() { return *_frame; }
  WrapRow& chips() { return *_chips; }
  // The texts the chips show, in order.
  std::vector<std::string> chipTexts() const;

 private:
  void setChips();
  void open();

  UiContext& _context;
  OptionalLanguageSet _selection;
  bool _enabled;
  std::function<void(OptionalLanguageSet)> _onChanged;
  Gtk::Button* _frame;
  Gtk::Label* _label;
  WrapRow* _chips;
  Gtk::Label* _detail;
  LifeToken _life;
};

// The picker: automatic detection, or known and custom ids.  Completes with
// the choice, or nothing when cancelled or closed by the scrim or Escape.
Task<std::optional<ProjectLanguageSelection>> _showProjectLanguagePicker(UiContext& context,
                                                                         OptionalLanguageSet selection);

struct ProjectEditorOptions {
  std::optional<std::string> initialPath{};
  std::optional<ProjectProfile> project{};  // none: a new project
  // The calling page: once it has ended, the editor is not opened.
  Lifetime caller{};
  // Called with the editor's dialog once it is open (tests and the page's
  // one-editor rule use it).
  std::function<void(std::shared_ptr<Dialog>)> onOpened{};
};

// Adds a managed project, or edits (or adopts) the given one.  Completes
// when the dialog has closed, or at once when it was not opened.
Task<void> showProjectEditorDialog(UiContext& context, ProjectEditorOptions options);

// The editor's content, exposed for the tests that look at it.
class ProjectEditor : public Gtk::Box {
 public:
  struct Initial {
    std::string name, path, tunnelProfile, tunnelExecutable;
    bool autoStart = true, autoRestart = true;
    std::optional<std::string> credentialId;
    OptionalLanguageSet languages;
    std::optional<std::string> error;
  };

  ProjectEditor(UiContext& context, std::optional<ProjectProfile> project, Initial initial);
  ~ProjectEditor() override;
  void attach(std::shared_ptr<Dialog> dialog);

  bool saving() const { return _saving; }
  const OptionalLanguageSet& languages() const { return _languages; }
  std::optional<std::string> selectedCredentialId() const;

  Gtk::Label& title() { return *_title; }
  Gtk::Entry& nameEntry() { return *_name; }
  Gtk::Entry& pathEntry() { return *_path; }
  Gtk::Button& folderButton() { return *_folder; }
  ProjectLanguageField* languageField() { return _languageField; }
  Gtk::Entry& tunnelProfileEntry() { return *_tunnelProfile; }
  Gtk::Entry& tunnelExecutableEntry() { return *_tunnelExecutable; }
  Gtk::ComboBoxText& credentialCombo() { return *_credential; }
  Gtk::Switch& autoStartSwitch() { return *_autoStart; }
  Gtk::Switch& autoRestartSwitch() { return *_autoRestart; }
  Gtk::Label& errorLabel() { return *_error; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& saveButton() { return *_save; }
  Gtk::Spinner& saveSpinner() { return *_spinner; }

 private:
  friend Task<void> saveProjectEditor(std::shared_ptr<Dialog> dialog, ProjectEditor* editor);
  friend Task<void> pickEditorFolder(std::shared_ptr<Dialog> dialog, ProjectEditor* editor);

  void setError(std::optional<std::string> error);
  void setSaving(bool saving);
  ProjectEditorForm form() const;

  UiContext& _context;
  std::optional<ProjectProfile> _project;
  std::weak_ptr<Dialog> _dialog;
  OptionalLanguageSet _languages;
  bool _saving = false;
  Gtk::Label* _title;
  Gtk::Entry* _name;
  Gtk::Entry* _path;
  Gtk::Button* _folder;
  ProjectLanguageField* _languageField = nullptr;
  Gtk::Entry* _tunnelProfile;
  Gtk::Entry* _tunnelExecutable;
  Gtk::ComboBoxText* _credential;
  Gtk::Switch* _autoStart;
  Gtk::Switch* _autoRestart;
  Gtk::Label* _error;
  Gtk::Button* _cancel;
  Gtk::Button* _save;
  Gtk::Label* _saveLabel;
  Gtk::Spinner* _spinner;
};

// The picker's content, exposed for the tests that look at it.
class ProjectLanguagePicker : public Gtk::Box {
 public:
  ProjectLanguagePicker(UiContext& context, OptionalLanguageSet selection);
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }

  bool autoDetect() const { return _autoDetect; }
  const ProjectLanguageSet& chosen() const { return _chosen; }

  Gtk::Switch& autoDetectSwitch() { return *_autoSwitch; }
  Gtk::CheckButton& check(std::size_t index) { return *_checks.at(index); }
  Gtk::Entry& customEntry() { return *_custom; }
  Gtk::Button& addButton() { return *_add; }
  WrapRow& customChips() { return *_customChips; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& applyButton() { return *_apply; }
  // The ids the custom chips show, in order.
  std::vector<std::string> customChipIds() const;

 private:
  void addTyped();
  void sync();

  UiContext& _context;
  std::weak_ptr<Dialog> _dialog;
  bool _autoDetect;
  ProjectLanguageSet _chosen;
  bool _syncing = false;
  Gtk::Switch* _autoSwitch;
  std::vector<Gtk::CheckButton*> _checks;
  Gtk::Entry* _custom;
  Gtk::Button* _add;
  WrapRow* _customChips;
  std::vector<std::string> _customShown;
  Gtk::Button* _cancel;
  Gtk::Button* _apply;
};

}  // namespace harbright
