/*
 * Builds a one-argument xdg-open command and starts it detached, without waiting on it.
 */
#include "services/processes/shell_service.h"

#include "core/process/process.h"

namespace harbright {

Task<void> ShellService::open(std::string target) const {
  startDetached(CommandSpec{"xdg-open", {std::move(target)}, std::nullopt, {}, {}});
  co_return;
}

}  // namespace harbright
