// The netplay start-up record: its defaults and the PSX_NET* environment
// overlay the host's start-up applies before the command line. Nothing here
// checks a value: the session start does, before any slot-indexed array sees
// one. The overlay reads the environment at every call.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/env_switch.h"
#include "state/state.h"

namespace {

constexpr char kDefaultBind[] = "0.0.0.0:7777";

void copy_endpoint(char (&field)[64], const char* text)
{
    std::snprintf(field, sizeof field, "%.63s", text);
}

void overlay_int(const char* name, int32_t* field)
{
    if (const char* text = psx_env_text(name)) *field = int32_t(std::strtol(text, nullptr, 10));
}

bool on_unless_zero(const char* name)
{
    const char* text = psx_env_text(name);
    return text && text[0] != '0';
}

bool is_one_of(const char* text, const char* a, const char* b)
{
    return std::strcmp(text, a) == 0 || std::strcmp(text, b) == 0;
}

} // namespace

extern "C" {

NetplayConfig netplay_config_defaults(void)
{
    NetplayConfig c{};
    c.slots = 2;
    c.input_player = -1;
    c.input_delay = 2;
    c.prediction = 4;
    c.session_id = 1;
    copy_endpoint(c.bind, kDefaultBind);
    return c;
}

void psx_netplay_apply_env(NetplayConfig* config)
{
    if (!config) return;
    // Only the switch turns netplay on; nothing here turns it off.
    if (on_unless_zero("PSX_NETPLAY")) config->enabled = 1;
    overlay_int("PSX_NET_SLOT", &config->slot);
    overlay_int("PSX_NET_SLOTS", &config->slots);
    overlay_int("PSX_NET_INPUT_PLAYER", &config->input_player);
    overlay_int("PSX_NET_DELAY", &config->input_delay);
    overlay_int("PSX_NET_PREDICTION", &config->prediction);
    if (const char* text = psx_env_text("PSX_NET_SESSION_ID"))
        config->session_id = uint32_t(std::strtoul(text, nullptr, 10));
    if (const char* text = psx_env_text("PSX_NET_BIND")) copy_endpoint(config->bind, text);
    if (const char* text = psx_env_text("PSX_NET_PEER")) copy_endpoint(config->peer, text);
    if (const char* text = psx_env_text("PSX_NET_TRANSPORT")) {
        if (is_one_of(text, "ice", "ICE")) config->transport = kNetplayTransportIce;
        if (is_one_of(text, "lan", "LAN")) config->transport = kNetplayTransportLan;
    }
    if (on_unless_zero("PSX_NET_FORCE_TURN")) config->force_turn = 1;
    if (const char* text = psx_env_text("PSX_NET_MODE")) {
        if (is_one_of(text, "rollback", "rb")) config->mode = 1;
        if (is_one_of(text, "delay", "delay-sync")) config->mode = 0;
    }
}

} // extern "C"
