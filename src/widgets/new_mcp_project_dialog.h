#pragma once

// The new MCP project dialog: the project's fields, then the validation and
// connection run with its provisioning progress, then the success box.  It
// opens on the window's DialogHost, modal, closed by the scrim and Escape,
// acting on results only while still open.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "models/provision_progress.h"
#include "widgets/adjustment_animation.h"
#include "widgets/frame_scheduler.h"
#include "widgets/project_editor_dialog.h"

namespace harbright {

// Completes when the dialog has closed.
Task<void> showNewMcpProjectDialog(UiContext& context);

// Its content, exposed for the tests that look at it.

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

}  // namespace harbright
