/*
 * Turns the folder chooser's callback reply into an awaited result, with AppError for a missing
 * chooser or a reported failure.
 */
#include "services/desktop/file_picker_service.h"

#include "core/errors.h"
#include "host/host_task.h"

namespace harbright {

Task<std::optional<std::string>> FilePickerService::pickDirectory() const {
  if (!_chooser) throw AppError("No folder chooser is available.");
  // The local copy keeps the chooser alive through the wait.
  auto chooser = _chooser;
  host::HostResult<std::optional<std::string>> picked = co_await host::ask<std::optional<std::string>>(
      [&](host::Reply<std::optional<std::string>> reply) {
        chooser->pickDirectory(kAcceptLabel, "", std::move(reply));
      });
  if (!picked.ok()) throw AppError(picked.error);
  co_return *picked.value;
}

}  // namespace harbright
