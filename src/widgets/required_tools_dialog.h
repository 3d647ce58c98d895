#pragma once

// The required-tools dialog: the missing tools and their installation.
// Modal on the window's DialogHost; neither the scrim nor Escape closes it.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/event_stream.h"
#include "core/async/task.h"
#include "core/async/timer.h"
#include "models/environment_status.h"
#include "widgets/manager_dialogs_logic.h"

namespace harbright {

// Shows nothing unless the controller's environment status is known and a
// required tool is missing.  Completes when the dialog has closed.
Task<void> showRequiredToolsDialog(UiContext& context);

// Its content, exposed for the tests that look at it.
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
