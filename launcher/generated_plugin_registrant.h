#ifndef HARBRIGHT_LAUNCHER_GENERATED_PLUGIN_REGISTRANT_H_
#define HARBRIGHT_LAUNCHER_GENERATED_PLUGIN_REGISTRANT_H_

#include "host/plugin_registry.h"

// Registers every native plug-in with the view's registry.
void harbright_register_plugins(harbright::host::PluginRegistry* registry);

#endif  // HARBRIGHT_LAUNCHER_GENERATED_PLUGIN_REGISTRANT_H_
