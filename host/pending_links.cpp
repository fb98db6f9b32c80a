// Weak stand-ins for the neighbours of pending_links.h that are not built
// yet; each is marked with the area that replaces it and goes when that area
// lands (its strong definition wins at link time meanwhile). Each answers as
// the setup host needs when the neighbour has nothing to offer: a mod runtime
// that only checks its folder.
#include "host/pending_links.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mods.h"

extern "C" {

// ---- runtime globals the start-up fills ----
[[gnu::weak]] const char* g_active_config_path = nullptr;    // stand-in: execution core
[[gnu::weak]] uint32_t s_horizon_sites[kHorizonSiteMax];     // stand-in: execution core (vsync query)
[[gnu::weak]] int s_horizon_sites_n = 0;                     // stand-in: execution core (vsync query)
[[gnu::weak]] uint32_t s_extra_horizon_sites[kHorizonSiteMax]; // stand-in: execution core (vsync query)
[[gnu::weak]] int s_extra_horizon_sites_n = 0;               // stand-in: execution core (vsync query)

// ---- netplay start-up record ----

// The environment overlay of the netplay start-up record, as the session
// start will read it. Stand-in: netplay start-up record (state).
[[gnu::weak]] void psx_netplay_apply_env(NetplayConfig* config)
{
    if (!config) return;
    auto text = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    };
    auto number = [&](const char* name, int32_t* field) {
        if (const char* value = text(name)) *field = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    };
    auto endpoint = [&](const char* name, char* field) {
        if (const char* value = text(name)) std::snprintf(field, 64, "%.63s", value);
    };
    if (const char* value = text("PSX_NETPLAY"); value && value[0] != '0') config->enabled = 1;
    number("PSX_NET_SLOT", &config->slot);
    number("PSX_NET_SLOTS", &config->slots);
    number("PSX_NET_INPUT_PLAYER", &config->input_player);
    number("PSX_NET_DELAY", &config->input_delay);
    number("PSX_NET_PREDICTION", &config->prediction);
    if (const char* value = text("PSX_NET_SESSION_ID"))
        config->session_id = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    endpoint("PSX_NET_BIND", config->bind);
    endpoint("PSX_NET_PEER", config->peer);
    if (const char* value = text("PSX_NET_TRANSPORT")) {
        if (!std::strcmp(value, "ice") || !std::strcmp(value, "ICE")) config->transport = 1;
        if (!std::strcmp(value, "lan") || !std::strcmp(value, "LAN")) config->transport = 2;
    }
    if (const char* value = text("PSX_NET_FORCE_TURN"); value && value[0] != '0') config->force_turn = 1;
    if (const char* value = text("PSX_NET_MODE")) {
        if (!std::strcmp(value, "rollback") || !std::strcmp(value, "rb")) config->mode = 1;
        if (!std::strcmp(value, "delay") || !std::strcmp(value, "delay-sync")) config->mode = 0;
    }
}

} // extern "C"

namespace CorvalithV4 {

// Checks the mods folder as the mod runtime's initialisation does (the store
// scans and the selection file reads); no plan is ever resolved.
// Stand-in: mod runtime (mods).
[[gnu::weak]] bool mod_runtime_initialize(const std::filesystem::path& mods_folder, const std::string&, uint32_t,
                                          const std::filesystem::path&, std::string* error)
{
    ModPackageManager manager;
    manager.root = mods_folder;
    std::string text;
    if (manager.scan(&text) && manager.load_state(&text)) return true;
    if (error) *error = text;
    return false;
}

} // namespace CorvalithV4
