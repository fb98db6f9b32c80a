// Names of neighbours the setup host calls or fills that have no header of
// their own yet: a few runtime globals no area defines yet.
// Each is declared with the type its owner gives it; pending_links.cpp holds
// weak stand-ins, each marked with the area that replaces it, so the owner's
// definition wins at link time. When an owner's header lands, its block here
// becomes an include and its stand-ins go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/orbel_launcher.h"
#include "mods/mod_runtime.h"
#include "state/state.h"

// ---- runtime globals the start-up fills (execution core) ----
inline constexpr int kHorizonSiteMax = 48;
extern "C" {
extern const char* g_active_config_path;
extern uint32_t s_horizon_sites[kHorizonSiteMax];
extern int s_horizon_sites_n;
extern uint32_t s_extra_horizon_sites[kHorizonSiteMax];
extern int s_extra_horizon_sites_n;
}


// ---- the launcher's netplay bridge (net) ----
#include "net/lan/lan.h"
