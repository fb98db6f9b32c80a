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
