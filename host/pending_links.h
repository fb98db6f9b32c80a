// Names of neighbours the setup host calls or fills that have no header of
// their own yet: the overlay loader and capture writer, the mod runtime, the
// netplay start-up record and the launcher's netplay bridge, the game
// configuration's game options, controller rewrite, codegen digest and
// translation tables, and a few runtime globals no area defines yet. Each is declared with the type its
// owner gives it; pending_links.cpp holds weak stand-ins, each marked with the
// area that replaces it, so the owner's definition wins at link time. When an
// owner's header lands, its block here becomes an include and its stand-ins go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/orbel_launcher.h"

// ---- overlay loader and capture (execution core) ----
inline constexpr int kOverlayNativeBlockMax = 64;
extern "C" {
int overlay_capture_set_store(const char* path); // 0 when the path does not fit
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);
int preserve_writer_start(void);
void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_digest);
int overlay_backend_resolve(const char* configured, int toolchain_available);
int autocompile_toolchain_available(void);
extern char s_capture_path[768];
extern uint32_t s_native_block[kOverlayNativeBlockMax];
extern int s_native_block_n;
extern int g_psx_cps_mode;
}

// ---- runtime globals the start-up fills (execution core) ----
inline constexpr int kHorizonSiteMax = 48;
extern "C" {
extern const char* g_active_config_path;
extern uint32_t s_horizon_sites[kHorizonSiteMax];
extern int s_horizon_sites_n;
extern uint32_t s_extra_horizon_sites[kHorizonSiteMax];
extern int s_extra_horizon_sites_n;
}

// ---- mod runtime (mods) ----
namespace CorvalithV4 {
bool mod_runtime_initialize(const std::filesystem::path& mods_folder, const std::string& game_id,
                            uint32_t entry_address, const std::filesystem::path& exe_image, std::string* error);
} // namespace CorvalithV4
extern "C" void mod_runtime_on_savestate_loaded(void);

// ---- netplay start-up record (state) ----
struct NetplayConfig {
    int32_t enabled;
    int32_t slot;
    int32_t slots;
    int32_t players;
    uint32_t slot_mask;
    int32_t input_player;
    int32_t input_delay;
    int32_t prediction;
    int32_t force_input_relay;
    int32_t force_turn;
    int32_t transport;
    int32_t mode;
    uint32_t session_id;
    char bind[64];
    char peer[64];
};
extern "C" void psx_netplay_apply_env(NetplayConfig* config);
extern "C" void psx_netplay_on_rb_snap_loaded(void);

// ---- the launcher's netplay bridge (net) ----
extern "C" {
extern OrbelLauncherCNetplayCallbacks g_lnch_netplay_callbacks;
extern char g_lnch_session_bios[16];
extern OrbelLauncherCNetplayLaunch g_lnch_pending_direct_launch;
}
// What the online lobby decided for a launch it started.
struct LobbyLaunchParams {
    bool present = false;
    bool has_multitap_analog = false;
    bool multitap_analog = false;
    int aspect_num = 0;
    int aspect_den = 0;
    std::string language;
    std::string session_bios;
};
// False when the lobby started no launch.
bool netplay_bridge_lobby_launch(LobbyLaunchParams* out);

// ---- game configuration extras (config) ----
namespace CorvalithV4 {
struct GameConfig;
struct GameOption {
    std::string name;
    uint32_t addr = 0;
    int32_t size = 0;
    uint32_t init_store_pc = 0;
    bool has_range = false;
    int64_t min = 0;
    int64_t max = 0;
};
struct GameOptions {
    std::vector<GameOption> options;
};
GameOptions load_game_options(const std::filesystem::path& path);
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value);
uint32_t overlay_codegen_config_hash(const GameConfig& config);
} // namespace CorvalithV4
extern "C" {
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int32_t count);
void text_xlate_init(const char* project_root, const char* language);
void text_xlate_set_language(const char* language);
}
