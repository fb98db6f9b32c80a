// The plugin registry (see plugin_registry.h). Registration runs during static
// initialisation, before any thread exists, so the map takes no lock; the
// function-local static makes it exist before the first plugin's initialiser
// uses it, whatever order the objects were linked in.
#include "mods/plugin_registry.h"

#include "mods/mod_rules.h"

namespace CorvalithV4 {

std::map<std::string, RegisteredPlugin>& registered_plugins()
{
    static std::map<std::string, RegisteredPlugin> plugins;
    return plugins;
}

bool mod_register_activation_plugin(const std::string& id, ModPluginFunction activate)
{
    // Plugin ids follow the rule of every other id of the mod system.
    if (!valid_mod_id(id) || !activate) return false;
    RegisteredPlugin& entry = registered_plugins()[id];
    if (entry.activate) return false;
    entry.activate = activate;
    return true;
}

namespace {

void invoke(const std::string& id, ModPluginFunction RegisteredPlugin::*slot)
{
    const auto& plugins = registered_plugins();
    const auto it = plugins.find(id);
    if (it != plugins.end() && it->second.*slot) (it->second.*slot)();
}

} // namespace

void mod_invoke_activation_plugin(const std::string& id) { invoke(id, &RegisteredPlugin::activate); }

void mod_invoke_vblank_plugin(const std::string& id) { invoke(id, &RegisteredPlugin::vblank); }

} // namespace CorvalithV4

extern "C" int psx_mod_register_activation_plugin(const char* id, void (*activate)(void))
{
    if (!id) return 0;
    return CorvalithV4::mod_register_activation_plugin(id, activate) ? 1 : 0;
}
