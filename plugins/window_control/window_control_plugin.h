#pragma once

#include "host/plugin_registry.h"

// Registers the plug-in under its name with the view's registry.
__attribute__((visibility("default"))) void harbright_window_control_plugin_register_with_registrar(
    harbright::host::PluginRegistrar* registrar);
