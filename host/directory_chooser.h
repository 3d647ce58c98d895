#pragma once

#include <optional>
#include <string>

#include "host/host_result.h"
#include "host/plugin_registry.h"

namespace harbright::host {

// The desktop's native folder chooser.
class DirectoryChooser : public Plugin {
 public:
  // Asks for one folder; the reply holds its path, or nullopt when the user
  // cancels.  initialDirectory empty: the chooser's own default.
  virtual void pickDirectory(const std::string& confirmButtonText, const std::string& initialDirectory,
                             Reply<std::optional<std::string>> reply) = 0;
};

}  // namespace harbright::host
