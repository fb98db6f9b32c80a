// The plugins built into the program: fast loading, CD speed, precise
// geometry and bezel artwork. Each registers itself before main; when a
// launched plan names it, its activation reads its package's options (or
// its feature's resource) and hands the choice to the host through a global.
// They keep no state: every activation reads again and overwrites what it
// sets, and a refused value leaves the host's -1 in place. The precise
// geometry plugin's activation belongs to the GTE and PGXP code it switches
// on; here it is only registered. These objects reach every program whole,
// since nothing refers to a static registrar.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/startup.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_registry.h"
#include "mods/runtime_messages.h"
#include "runtime/gpu/pgxp.h"

extern "C" {
int g_mod_load_wall_multiplier = -1;
int g_mod_load_release_frames = -1;
int g_mod_disc_speed_divisor = -1;
int g_mod_disc_instant_rate = -1;
char g_bezel_path[1024] = {};
}

namespace {

constexpr uint64_t kMaxLoadMultiplier = 1024;
constexpr uint64_t kMaxDiscDivisor = 1024;
constexpr uint64_t kMaxInstantBudget = 256;
constexpr uint64_t kDefaultMultiplier = 4;
constexpr uint64_t kDefaultInstantBudget = 32;

constexpr const char kFastLoadingPackage[] = "psx.enhancement.fast-loading";
constexpr const char kFastLoadingFeature[] = "fast-loading";
constexpr const char kCdSpeedPackage[] = "psx.enhancement.cd-speed";
constexpr const char kCdSpeedFeature[] = "cd-speed";

// A flag option is on only for the exact text "true".
bool flag_option(const char* package, const char* feature, const char* option)
{
    char value[16];
    return psx_mod_option_value(package, feature, option, value, sizeof value) && std::strcmp(value, "true") == 0;
}

// A whole decimal number of at least 1 (leading blanks and a sign allowed),
// else the default. A number too large for 64 bits reads as the largest, so
// the caller's bound refuses it instead of taking its low bits.
uint64_t number_option(const char* package, const char* feature, const char* option, uint64_t fallback)
{
    char value[32];
    if (!psx_mod_option_value(package, feature, option, value, sizeof value)) return fallback;
    const char* text = value;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (*text < '0' || *text > '9') return fallback;
    uint64_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const uint64_t digit = uint64_t(*text - '0');
        number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    if (*text != '\0' || negative || number < 1) return fallback;
    return number;
}

unsigned shown(uint64_t number)
{
    return number > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(number);
}

void builtin_fast_loading_activate(void)
{
    uint64_t multiplier = 0;
    if (!flag_option(kFastLoadingPackage, kFastLoadingFeature, "uncapped")) {
        multiplier = number_option(kFastLoadingPackage, kFastLoadingFeature, "multiplier", kDefaultMultiplier);
        if (multiplier > kMaxLoadMultiplier) {
            std::fprintf(stderr, CorvalithV4::kLineLoadAccelRejected, shown(multiplier), 0u);
            return;
        }
    }
    g_mod_load_wall_multiplier = static_cast<int>(multiplier);
    g_mod_load_release_frames = 0;
}

void builtin_cd_speed_activate(void)
{
    if (flag_option(kCdSpeedPackage, kCdSpeedFeature, "instant")) {
        const uint64_t budget = number_option(kCdSpeedPackage, kCdSpeedFeature, "instant_budget", kDefaultInstantBudget);
        if (budget > kMaxInstantBudget) {
            std::fprintf(stderr, CorvalithV4::kLineDiscSpeedRejected, 0u, shown(budget));
            return;
        }
        g_mod_disc_speed_divisor = 0;
        g_mod_disc_instant_rate = static_cast<int>(budget);
        return;
    }
    const uint64_t divisor = number_option(kCdSpeedPackage, kCdSpeedFeature, "multiplier", kDefaultMultiplier);
    if (divisor > kMaxDiscDivisor) {
        std::fprintf(stderr, CorvalithV4::kLineDiscSpeedRejected, shown(divisor), 0u);
        return;
    }
    g_mod_disc_speed_divisor = static_cast<int>(divisor);
    g_mod_disc_instant_rate = -1;
}

void builtin_bezel_activate(void)
{
    char path[sizeof g_bezel_path];
    if (!psx_mod_current_resource_path("artwork", path, sizeof path)) {
        std::fputs(CorvalithV4::kLineBezelNoImage, stdout);
        std::fflush(stdout);
        return;
    }
    std::memcpy(g_bezel_path, path, sizeof g_bezel_path);
    g_video_renderer = 1; // the artwork is drawn by the OpenGL presenter
    std::printf(CorvalithV4::kLineBezelSelected, g_bezel_path);
    std::fflush(stdout);
}

} // namespace

extern "C" {

void psx_register_builtin_speed_plugins(void)
{
    psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}

void psx_register_builtin_pgxp_plugin(void)
{
    psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate);
}

void psx_register_builtin_bezel_plugin(void)
{
    psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate);
}

} // extern "C"

namespace {

// Registration before main, through the one registration every plugin uses.
[[maybe_unused]] const bool s_builtin_plugins_registered = [] {
    psx_register_builtin_speed_plugins();
    psx_register_builtin_pgxp_plugin();
    psx_register_builtin_bezel_plugin();
    return true;
}();

} // namespace
