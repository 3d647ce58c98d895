#pragma once

#include <string>

#include "host/host_result.h"
#include "host/plugin_registry.h"

namespace harbright::host {

// Opens a link in the desktop's default handler.
class LinkOpener : public Plugin {
 public:
  virtual void openLink(const std::string& url, Reply<void> reply) = 0;
};

}  // namespace harbright::host
