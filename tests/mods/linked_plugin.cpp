// A plugin that registers itself from a static initialiser, as the plugins
// built into the program do, in an object that nothing refers to: only
// carried into the program whole does it register at all.
#include "mods/plugin_registry.h"
#include "tests/mods/linked_plugin.h"

namespace {

const int s_registered = psx_mod_register_activation_plugin("test.linked", [] { ++g_linked_plugin_activations; });

} // namespace
