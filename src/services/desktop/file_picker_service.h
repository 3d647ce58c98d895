#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "host/directory_chooser.h"

namespace harbright {

// Asks the user for a project folder through the desktop's folder chooser.
class FilePickerService {
 public:
  static constexpr const char kAcceptLabel[] = "Select";

  // chooser may be null when the desktop has none.
  explicit FilePickerService(std::shared_ptr<host::DirectoryChooser> chooser) : _chooser(std::move(chooser)) {}

  // The chosen folder's path; nothing when the user cancels.
  Task<std::optional<std::string>> pickDirectory() const;

 private:
  std::shared_ptr<host::DirectoryChooser> _chooser;
};

}  // namespace harbright
