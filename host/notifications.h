#pragma once

#include <cstdint>
#include <string>

#include "host/host_result.h"
#include "host/plugin_registry.h"

namespace harbright::host {

// In-process desktop notifications (the desktop's notification service).
class Notifications : public Plugin {
 public:
  // Sets the facility up with the application name shown by the desktop.
  virtual void initialize(const std::string& appName, Reply<void> reply) = 0;
  // Shows one notification; the reply holds the desktop's id for it.
  virtual void show(const std::string& title, const std::string& body, Reply<uint32_t> reply) = 0;
  virtual void close(uint32_t id, Reply<void> reply) = 0;
};

}  // namespace harbright::host
