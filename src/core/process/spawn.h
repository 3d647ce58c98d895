#pragma once

// Starting a GSubprocess from a CommandSpec; shared by the process helpers.

#include <gio/gio.h>

#include "core/gio/gobject_ptr.h"
#include "core/process/process.h"

namespace harbright::process_detail {

// Throws AppError (a sentence carrying GLib's message) when the program
// cannot be started.
GObjectPtr<GSubprocess> spawn(const CommandSpec& spec, GSubprocessFlags flags, bool ownSession = false);

pid_t pidOf(GSubprocess* process);

// The exit code of a finished process; -1 when a signal ended it.
int exitCodeOf(GSubprocess* process);

}  // namespace harbright::process_detail
