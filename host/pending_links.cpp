// Weak stand-ins for the neighbours of pending_links.h that are not built
// yet; each is marked with the area that replaces it and goes when that area
// lands (its strong definition wins at link time meanwhile). Each answers as
// the setup host needs when the neighbour has nothing to offer.
#include "host/pending_links.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// ---- runtime globals the start-up fills ----
[[gnu::weak]] const char* g_active_config_path = nullptr;    // stand-in: execution core
[[gnu::weak]] uint32_t s_horizon_sites[kHorizonSiteMax];     // stand-in: execution core (vsync query)
[[gnu::weak]] int s_horizon_sites_n = 0;                     // stand-in: execution core (vsync query)
[[gnu::weak]] uint32_t s_extra_horizon_sites[kHorizonSiteMax]; // stand-in: execution core (vsync query)
[[gnu::weak]] int s_extra_horizon_sites_n = 0;               // stand-in: execution core (vsync query)

} // extern "C"

