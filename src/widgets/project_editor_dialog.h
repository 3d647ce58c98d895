#pragma once

// The manager's dialogs: the project editor with the language field and
// picker it shares with the new MCP project dialog, the new MCP project
// dialog with its provisioning progress, the runtime API key, profile YAML
// and profile configuration dialogs, the output dialog and the
// required-tools dialog.  Dialogs open on the window's DialogHost: modal,
// closed by the scrim and Escape (all but the required-tools one), acting on
// results only while still open.  Each show function completes when its
// dialog has closed.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "core/async/timer.h"
#include "core/async/task.h"
#include "models/project_profile.h"
#include "models/provision_progress.h"
#include "models/tunnel_profile.h"
#include "widgets/adjustment_animation.h"
#include "widgets/frame_scheduler.h"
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

// --- The dialogs the pages open ------------------------------------------

Task<void> showNewMcpProjectDialog(UiContext& context);
Task<void> showCredentialDialog(UiContext& context);
Task<void> showProfileYamlDialog(UiContext& context, TunnelProfile profile);
Task<void> showProfileConfigDialog(UiContext& context, TunnelProfile profile);
// The body is shown read-only and selectable; beyond 120,000 characters
// through the console's bounding step.
Task<void> showOutputDialog(UiContext& context, std::string body, std::string title);
// Shows nothing unless the controller's environment status is known and a
// required tool is missing.
Task<void> showRequiredToolsDialog(UiContext& context);

// --- Their contents, exposed for the tests that look at them --------------

// One stage of provisioning: a glyph by state, the stage's label (bold
// while running) and its message, cut after 4 lines (failed, warning) or 2.
class ProvisionStepRow : public Gtk::Box {
 public:
  explicit ProvisionStepRow(ProvisionProgress progress);
  void update(const ProvisionProgress& progress);
  const ProvisionProgress& progress() const { return _progress; }
  Gtk::Image& glyph() { return *_glyph; }
  Gtk::Label& label() { return *_label; }
  Gtk::Label& message() { return *_message; }

 private:
  void apply(bool force);
  ProvisionProgress _progress;
  Gtk::Image* _glyph;
  Gtk::Label* _label;
  Gtk::Label* _message;
  std::string _cssClass;
};

// The six stages in declared order under a summary line and its mark, then
// the error line.
class ProvisionProgressPanel : public Gtk::Box {
 public:
  ProvisionProgressPanel();
  // progress holds the latest report by stage; a stage without one is pending.
  void update(const std::vector<ProvisionProgress>& progress, bool busy, const std::optional<std::string>& error);
  Gtk::Label& summary() { return *_summary; }
  Gtk::Spinner& spinner() { return *_spinner; }
  Gtk::Image& mark() { return *_mark; }
  ProvisionStepRow& row(std::size_t index) { return *_rows.at(index); }
  Gtk::Label& errorLabel() { return *_error; }

 private:
  Gtk::Label* _summary;
  Gtk::Spinner* _spinner;
  Gtk::Image* _mark;
  std::string _markClass;
  std::vector<ProvisionStepRow*> _rows;
  Gtk::Label* _error;
};

class NewMcpProjectForm : public Gtk::Box {
 public:
  explicit NewMcpProjectForm(UiContext& context);
  ~NewMcpProjectForm() override;
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }

  bool running() const { return _running; }
  bool done() const { return _done; }
  const std::vector<ProvisionProgress>& progress() const { return _progress; }
  const OptionalLanguageSet& languages() const { return _languages; }
  // The frame scheduler the scroll to the end waits on (tests drive their own).
  void setFrameScheduler(FrameScheduler& frames) { _frames = &frames; }

  Gtk::Entry& nameEntry() { return *_name; }
  Gtk::Entry& folderEntry() { return *_folder; }
  Gtk::Button& folderButton() { return *_folderButton; }
  ProjectLanguageField& languageField() { return *_languageField; }
  Gtk::Entry& profileEntry() { return *_profile; }
  Gtk::Entry& tunnelIdEntry() { return *_tunnelId; }
  Gtk::Button& createTunnelButton() { return *_createTunnel; }
  Gtk::Entry& healthPortEntry() { return *_healthPort; }
  Gtk::ComboBoxText& credentialCombo() { return *_credential; }
  ProvisionProgressPanel& panel() { return *_panel; }
  Gtk::Box& successBox() { return *_success; }
  Gtk::Label& successProfile() { return *_successProfile; }
  Gtk::Label& successTunnelId() { return *_successTunnelId; }
  Gtk::Button& openAppsButton() { return *_openApps; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& mainButton() { return *_main; }
  Gtk::Label& mainLabel() { return *_mainLabel; }
  Gtk::Spinner& mainSpinner() { return *_mainSpinner; }
  Gtk::ScrolledWindow& scroller() { return *_scroller; }

 private:
  friend Task<void> validateAndConnect(std::shared_ptr<Dialog> dialog, NewMcpProjectForm* form);
  friend Task<void> pickProjectFolder(std::shared_ptr<Dialog> dialog, NewMcpProjectForm* form);

  void nameChanged();
  void edited();
  void setError(std::optional<std::string> error);
  void setProgress(const ProvisionProgress& progress);
  void sync();
  void scrollToEnd();
  std::optional<std::string> selectedCredentialId() const;

  UiContext& _context;
  std::weak_ptr<Dialog> _dialog;
  std::string _lastSuggested;
  OptionalLanguageSet _languages;
  std::optional<std::string> _error;
  bool _running = false;
  bool _done = false;
  bool _settingText = false;
  std::vector<ProvisionProgress> _progress;
  Gtk::Entry* _name;
  Gtk::Entry* _folder;
  Gtk::Button* _folderButton;
  ProjectLanguageField* _languageField;
  Gtk::Entry* _profile;
  Gtk::Entry* _tunnelId;
  Gtk::Button* _createTunnel;
  Gtk::Entry* _healthPort;
  Gtk::ComboBoxText* _credential;
  ProvisionProgressPanel* _panel;
  Gtk::Box* _success;
  Gtk::Label* _successProfile;
  Gtk::Label* _successTunnelId;
  Gtk::Button* _openApps;
  Gtk::Button* _cancel;
  Gtk::Button* _main;
  Gtk::Label* _mainLabel;
  Gtk::Spinner* _mainSpinner;
  Gtk::ScrolledWindow* _scroller;
  WidgetFrameScheduler _ownFrames;
  FrameScheduler* _frames;
  std::unique_ptr<AdjustmentAnimation> _scroll;
  LifeToken _life;
};

class CredentialForm : public Gtk::Box {
 public:
  explicit CredentialForm(UiContext& context);
  ~CredentialForm() override;
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  bool saving() const { return _saving; }

  Gtk::ComboBoxText& platformCombo() { return *_platform; }
  Gtk::Box& otherRow() { return *_otherRow; }
  Gtk::Entry& otherEntry() { return *_other; }
  Gtk::Entry& aliasEntry() { return *_alias; }
  Gtk::Entry& keyEntry() { return *_key; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& saveButton() { return *_save; }
  // Empties the key field (the dialog does it when it closes).
  void clearKey();

 private:
  friend Task<void> saveCredentialForm(std::shared_ptr<Dialog> dialog, CredentialForm* form);

  UiContext& _context;
  std::weak_ptr<Dialog> _dialog;
  bool _saving = false;
  Gtk::ComboBoxText* _platform;
  Gtk::Box* _otherRow;
  Gtk::Entry* _other;
  Gtk::Entry* _alias;
  Gtk::Entry* _key;
  Gtk::Button* _cancel;
  Gtk::Button* _save;
};

class ProfileYamlEditor : public Gtk::Box {
 public:
  ProfileYamlEditor(UiContext& context, TunnelProfile profile);
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  bool saving() const { return _saving; }
  bool readOnly() const { return _readOnly; }
  std::string text() const;

  Gtk::Label& title() { return *_title; }
  Gtk::TextView& textView() { return *_view; }
  Gtk::Button& openExternalButton() { return *_openExternal; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& saveButton() { return *_save; }

 private:
  friend Task<void> saveProfileYamlEditor(std::shared_ptr<Dialog> dialog, ProfileYamlEditor* editor);

  UiContext& _context;
  TunnelProfile _profile;
  std::weak_ptr<Dialog> _dialog;
  bool _saving = false;
  bool _readOnly = false;
  Gtk::Label* _title;
  Gtk::TextView* _view;
  Gtk::Button* _openExternal;
  Gtk::Button* _cancel;
  Gtk::Button* _save;
};

class ProfileConfigEditor : public Gtk::Box {
 public:
  ProfileConfigEditor(UiContext& context, TunnelProfile profile);
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  bool saving() const { return _saving; }
  bool urlMode() const { return _urlMode; }
  std::optional<std::string> selectedCredentialId() const;

  Gtk::Label& title() { return *_title; }
  Gtk::Entry& nameEntry() { return *_name; }
  Gtk::Entry& pathEntry() { return *_path; }
  Gtk::Button& folderButton() { return *_folder; }
  Gtk::Entry& healthEntry() { return *_health; }
  Gtk::Entry* urlEntry() { return _url; }
  Gtk::TextView* commandView() { return _command; }
  Gtk::ScrolledWindow* commandScroller() { return _commandScroller; }
  Gtk::ComboBoxText& credentialCombo() { return *_credential; }
  Gtk::CheckButton& restartCheck() { return *_restart; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& saveButton() { return *_save; }

 private:
  friend Task<void> saveProfileConfigEditor(std::shared_ptr<Dialog> dialog, ProfileConfigEditor* editor);
  friend Task<void> pickProfileFolder(std::shared_ptr<Dialog> dialog, ProfileConfigEditor* editor);

  UiContext& _context;
  TunnelProfile _profile;
  std::weak_ptr<Dialog> _dialog;
  bool _saving = false;
  bool _urlMode;
  Gtk::Label* _title;
  Gtk::Entry* _name;
  Gtk::Entry* _path;
  Gtk::Button* _folder;
  Gtk::Entry* _health;
  Gtk::Entry* _url = nullptr;
  Gtk::TextView* _command = nullptr;
  Gtk::ScrolledWindow* _commandScroller = nullptr;
  Gtk::ComboBoxText* _credential;
  Gtk::CheckButton* _restart;
  Gtk::Button* _cancel;
  Gtk::Button* _save;
};

class OutputView : public Gtk::Box {
 public:
  OutputView(UiContext& context, const std::string& body, const std::string& title);
  ~OutputView() override;
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  // Whether the whole text is in the view (a long one fills it after the
  // first frame, in idle turns).
  bool loaded() const;
  std::string shownText() const;
  Gtk::Label& title() { return *_title; }
  Gtk::TextView& textView() { return *_view; }
  Gtk::Button& closeButton() { return *_close; }

 private:
  std::weak_ptr<Dialog> _dialog;
  Gtk::Label* _title;
  Gtk::TextView* _view;
  Gtk::Button* _close;
  std::string _text;  // what is still to be added
  std::size_t _loaded = 0;
  sigc::connection _loading;
};

class RequiredToolsView : public Gtk::Box {
 public:
  RequiredToolsView(UiContext& context, EnvironmentStatus status);
  ~RequiredToolsView() override;
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  bool installing() const { return _installing; }
  const EnvironmentStatus& status() const { return _status; }
  // The names of the rows shown, in order.
  std::vector<std::string> rowNames() const;
  // The version lines of the rows shown, in order.
  std::vector<std::string> rowVersions() const;

  Gtk::Label& title() { return *_title; }
  Gtk::Label& errorLabel() { return *_errorLabel; }
  Gtk::ProgressBar& progressBar() { return *_progressBar; }
  Gtk::Label& statusLabel() { return *_statusLabel; }
  Gtk::Button& laterButton() { return *_later; }
  Gtk::Button& startButton() { return *_start; }
  Gtk::Label& startLabel() { return *_startLabel; }

 private:
  friend Task<void> installRequiredTools(std::shared_ptr<Dialog> dialog, RequiredToolsView* view);

  void setRows();
  void sync();

  UiContext& _context;
  EnvironmentStatus _status;
  std::weak_ptr<Dialog> _dialog;
  bool _installing = false;
  std::optional<std::string> _error;
  Gtk::Label* _title;
  Gtk::Box* _rows;
  std::vector<RequiredToolRow> _shownRows;
  Gtk::Label* _errorLabel;
  Gtk::ProgressBar* _progressBar;
  Gtk::Label* _statusLabel;
  Gtk::Button* _later;
  Gtk::Button* _start;
  Gtk::Label* _startLabel;
  Timer _pulse;
  Subscription _listening;
};

}  // namespace harbright
