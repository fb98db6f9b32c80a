// The plugin registry: plugins are code built into the program, known by id,
// never code from a package. A manifest's [[plugin]] entry only names an id,
// and the resolver accepts it only while a plugin of that id is registered.
// Built-in plugins register from static initialisers before main; their
// objects are linked into every program whole (mods/CMakeLists.txt), since a
// static archive would drop an object that nothing refers to. Entries are
// never removed, and nothing here stores a per-vblank function yet.
#pragma once

#include <map>
#include <string>

namespace CorvalithV4 {

using ModPluginFunction = void (*)();

struct RegisteredPlugin {
    ModPluginFunction activate = nullptr; // called once when a plan with the plugin launches
    ModPluginFunction vblank = nullptr;   // called at every vertical blank
};

// Plugin id -> its functions, ids in plain byte order. Created on first use.
std::map<std::string, RegisteredPlugin>& registered_plugins();

// Registers the activation function under id. Refused (false, no message) for
// an id that is not 1 to 96 bytes of a-z, 0-9, '-', '.' and '_' or that begins
// or ends with '.', for a null function, and for an id that already has an
// activation function: the first registration stays.
bool mod_register_activation_plugin(const std::string& id, ModPluginFunction activate);

// Calls the plugin's activation or per-vblank function when it has one;
// otherwise nothing happens.
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);

} // namespace CorvalithV4

extern "C" {

// The registration that plugins call from their static initialisers: 1
// registered, 0 refused (a null id included).
int psx_mod_register_activation_plugin(const char* id, void (*activate)(void));

} // extern "C"
