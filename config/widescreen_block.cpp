// [load_accel.vsync_query] and the [widescreen] table of game.toml apart from
// its cull sites (widescreen_cull.cpp): the HUD sprite and native-wide keys,
// the signed x-bound sites, the 2-D background streamer, and the backdrop and
// dome site lists. Values are refused, never clamped; the host decides later
// which of them reach the runtime and how many.
#include "config/widescreen_block.h"

#include <initializer_list>
#include <set>
#include <stdexcept>

#include <fmt/core.h>

#include "config/toml_read.h"

namespace CorvalithV4 {

namespace {

// Throws the runtime_error with which this file refuses a value. The readers store into the record
// as they go, so whatever was read before the throw is already in it, and a caller that catches
// the error holds a partly filled record.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// KUSEG, KSEG0 and KSEG1 forms of one address differ only in the top three bits.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;
// The primary opcode sits in the top six bits of a MIPS instruction word, so it is compared after
// a shift by 26.
constexpr uint32_t kOpcodeLui = 0x0F;

// Pairs a TOML key with a pointer to the record's field, so one loop can read a whole group and a
// new boolean needs just another row.
struct Switch {
    const char* key;
    bool GameConfig::*member;
};

// Booleans read in the order given; an absent key keeps the record's default.
void read_switches(const toml::value& table, std::initializer_list<Switch> switches, GameConfig& config)
{
    for (const Switch& s : switches) {
        // The fallback is the field's own current value and not false, so a default of true
        // survives an absent key.
        config.*s.member = find_strict<bool>(table, s.key).value_or(config.*s.member);
    }
}

// Takes the five addresses all together or not at all. They are counted before being converted, so
// an incomplete set fails with the message about the set even when one of its values is malformed.
void read_vsync_query(const toml::value& q, GameConfig& config)
{
    struct Address {
        const char* key;
        uint32_t GameConfig::*member;
    };
    static constexpr Address kAddresses[] = {
        {"func", &GameConfig::vsync_query_func},
        {"counter_addr", &GameConfig::vsync_query_counter_addr},
        {"gpustat_ptr_addr", &GameConfig::vsync_query_gpustat_ptr_addr},
        {"timer1_ptr_addr", &GameConfig::vsync_query_timer1_ptr_addr},
        {"timer1_cache_addr", &GameConfig::vsync_query_timer1_cache_addr},
    };
    int present = 0;
    for (const Address& a : kAddresses) present += q.contains(a.key) ? 1 : 0;
    // The 5 is the number of rows in kAddresses and has to change with it. With three keys present
    // the block is refused, while 0 and 5 pass on to the lines below.
    if (present != 0 && present != 5) {
        fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, "
                         "and timer1_cache_addr must be set together",
                         config.config_path.string()));
    }
    // Without the addresses the block is absent: the other keys are not read,
    // so not even their types are checked.
    if (present == 0) return;
    for (const Address& a : kAddresses) {
        // The count above proved that the key exists, which is why the result is dereferenced
        // without a test. Moving this loop ahead of the count would break that.
        config.*a.member = *find_hex(q, a.key, std::string("load_accel.vsync_query.") + a.key);
    }
    config.vsync_query_event_horizon_sites =
        find_hex_list(q, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
    config.vsync_query_event_horizon_extra_sites =
        find_hex_list(q, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
    // Unlike read_switches, an absent key stores false here whatever the record held before.
    config.vsync_query_event_horizon_any = find_strict<bool>(q, "event_horizon_any").value_or(false);
}

// Tests which of two keys that belong together is present before converting
// either, so a lone key fails with the pairing message whatever it holds.
bool read_pair_presence(const toml::value& ws, const char* a, const char* b, const std::string& message)
{
    const bool has_a = ws.contains(a), has_b = ws.contains(b);
    // Unequal flags mean exactly one key is present. After this line both flags are the same, so
    // returning either one answers for the pair.
    if (has_a != has_b) fail(message);
    return has_a;
}

// Checks each entry completely before appending it, so sites keep the file's order. The sites are
// appended and the duplicate set lives for one call, so the record is expected to arrive with this
// list empty.
void read_signed_x_bounds(const toml::value& ws, const std::string& path_text, GameConfig& config)
{
    if (!ws.contains("signed_x_bound")) return;
    std::set<uint32_t> physical;
    // Both the lookup and as_array throw when the value is not an array, so a plain value under
    // this key is an error and not an empty list.
    for (const toml::value& entry : toml::find(ws, "signed_x_bound").as_array()) {
        WidescreenSignedBoundSite site;
        site.address = static_cast<uint32_t>(
            parse_hex(toml::find<std::string>(entry, "address"), "widescreen.signed_x_bound.address"));
        site.expected = static_cast<uint32_t>(
            parse_hex(toml::find<std::string>(entry, "expected"), "widescreen.signed_x_bound.expected"));
        if (!ws_is_lui(site.expected)) fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI", path_text));
        // Unlike the cull sites, a signed bound need not be word-aligned.
        if (!physical.insert(site.address & kPhysicalMask).second) {
            // The set holds masked addresses: 0x80012345 and 0xA0012345 both become 0x00012345, so
            // the second is refused as a duplicate. The message prints the address as the later
            // entry gave it.
            fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path_text, site.address));
        }
        // The site keeps its address unmasked, segment bits included; masking serves just the
        // duplicate test.
        config.ws_signed_x_bound_sites.push_back(site);
    }
}

// Pass 1: the keys of [widescreen] itself, in the table's order.
void read_widescreen_keys(const toml::value& ws, GameConfig& config)
{
    const std::string path_text = config.config_path.string();

    config.ws_sprite_tag_funcs = find_hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs");
    config.ws_sprite_anchor_addr = find_hex(ws, "sprite_anchor_addr", "widescreen.sprite_anchor_addr").value_or(0);
    // Zero stands for an absent anchor, so an anchor written as 0 is refused too once functions
    // are listed. An anchor without functions is accepted.
    if (!config.ws_sprite_tag_funcs.empty() && config.ws_sprite_anchor_addr == 0) {
        fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path_text));
    }
    read_switches(ws,
                  {{"hud_sprt_squash", &GameConfig::ws_hud_sprt_squash},
                   {"auto_ui_squash", &GameConfig::ws_auto_ui_squash},
                   {"full_2d", &GameConfig::ws_full_2d},
                   {"gte_game_mode", &GameConfig::ws_gte_game_mode},
                   {"precise_nclip", &GameConfig::ws_precise_nclip}},
                  config);

    if (read_pair_presence(ws, "gameplay_state_addr", "gameplay_state_values",
                           fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set "
                                       "together",
                                       path_text))) {
        config.ws_gameplay_state_addr = *find_hex(ws, "gameplay_state_addr", "widescreen.gameplay_state_addr");
        config.ws_gameplay_state_values =
            find_hex_list(ws, "gameplay_state_values", "widescreen.gameplay_state_values");
        // The pairing test sees just that the key exists, so an empty list gets past it and has to
        // be caught here.
        if (config.ws_gameplay_state_values.empty()) {
            fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", path_text));
        }
    }

    // The booleans are read in several groups, not one, to keep the table's order. That order
    // decides which error is reported when more than one key is bad.
    read_switches(ws, {{"native_wide", &GameConfig::ws_native_wide}, {"nw_hud_corners", &GameConfig::ws_nw_hud_corners}},
                  config);

    if (read_pair_presence(ws, "nw_left_hud_packet_lo", "nw_left_hud_packet_hi",
                           fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set "
                                       "together",
                                       path_text))) {
        config.ws_nw_left_hud_packet_lo = *find_hex(ws, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
        config.ws_nw_left_hud_packet_hi = *find_hex(ws, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
        // Equal ends count as empty, so lo must be strictly below hi. The two are compared without
        // kPhysicalMask, so the segment bits take part in the order.
        if (config.ws_nw_left_hud_packet_lo >= config.ws_nw_left_hud_packet_hi) {
            fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path_text));
        }
    }

    read_switches(ws,
                  {{"nw_backdrop", &GameConfig::ws_nw_backdrop},
                   {"clear_reveal", &GameConfig::ws_clear_reveal},
                   {"nw_flat_backdrop", &GameConfig::ws_nw_flat_backdrop},
                   {"nw_phase_backdrop", &GameConfig::ws_nw_phase_backdrop},
                   {"nw_textured_edges", &GameConfig::ws_nw_textured_edges}},
                  config);

    // An absent key skips the check and leaves the record's default in place.
    if (const auto scale = find_strict<int64_t>(ws, "nw_textured_edge_scale")) {
        const auto pct = static_cast<int32_t>(static_cast<uint32_t>(*scale));
        if (pct != 0 && (pct < 100 || pct > 400)) {
            fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path_text));
        }
        config.ws_nw_textured_edge_scale = pct;
    }
    read_switches(ws, {{"nw_full_mirror", &GameConfig::ws_nw_full_mirror}}, config);
    read_signed_x_bounds(ws, path_text, config);
    read_switches(ws,
                  {{"offer", &GameConfig::ws_offer},
                   {"offer_ultrawide", &GameConfig::ws_offer_ultrawide},
                   {"adaptive_view", &GameConfig::ws_adaptive_view}},
                  config);
}

// Pass 3: [widescreen.bg2d]. Its messages carry no file path.
void read_bg2d(const toml::value& bg, GameConfig& config)
{
    struct Word {
        const char* key;
        uint32_t GameConfig::*member;
    };
    // Addresses and counts have separate tables because the first go through find_hex and the
    // second are TOML integers with a range check.
    static constexpr Word kAddresses[] = {
        {"count_site", &GameConfig::ws_bg2d_count_site},
        {"startcol_site", &GameConfig::ws_bg2d_startcol_site},
        {"startx_site", &GameConfig::ws_bg2d_startx_site},
        {"stream_left_site", &GameConfig::ws_bg2d_stream_left_site},
        {"stream_right_site", &GameConfig::ws_bg2d_stream_right_site},
        {"bufbase_site", &GameConfig::ws_bg2d_bufbase_site},
        {"cap_site", &GameConfig::ws_bg2d_cap_site},
        {"layer_base", &GameConfig::ws_bg2d_layer_base},
        {"ring_base", &GameConfig::ws_bg2d_ring_base},
        {"map_size_addr", &GameConfig::ws_bg2d_map_size_addr},
        {"layer_stride_addr", &GameConfig::ws_bg2d_layer_stride_addr},
    };
    static constexpr Word kCounts[] = {
        {"ring_cols", &GameConfig::ws_bg2d_ring_cols},
        {"layer_count", &GameConfig::ws_bg2d_layer_count},
        {"layer_struct_stride", &GameConfig::ws_bg2d_layer_struct_stride},
        {"packet_cap", &GameConfig::ws_bg2d_packet_cap},
    };
    for (const Word& w : kAddresses) {
        // Each address is optional by itself and keeps the record's value when absent; unlike the
        // vsync_query block, no complete set is demanded here.
        if (const auto v = find_hex(bg, w.key, fmt::format("widescreen.bg2d.{}", w.key))) config.*w.member = *v;
    }
    for (const Word& w : kCounts) {
        const auto v = find_strict<int64_t>(bg, w.key);
        if (!v) continue;
        // The test runs on the 64-bit value, before the narrowing below could wrap it: 4294967295
        // is accepted, 0 and 4294967296 are refused.
        if (*v < 1 || *v > int64_t{0xFFFFFFFF}) {
            fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", w.key));
        }
        config.*w.member = static_cast<uint32_t>(*v);
    }
    // The ring index is masked with ring_cols - 1.
    if ((config.ws_bg2d_ring_cols & (config.ws_bg2d_ring_cols - 1)) != 0) {
        // A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, 48 & 47
        // is 32 and fails. The test reads the record after the loop, so it covers a default as
        // well. Zero would pass it, but the loop has already refused a zero from the file.
        fail("widescreen.bg2d.ring_cols must be a power of two");
    }
    if (const auto v = find_hex(bg, "init_func", "widescreen.bg2d.init_func")) config.ws_bg2d_init_func = *v;
}

} // namespace

// The shift is on an unsigned word, so just the six opcode bits remain: 0x3C028001 >> 26 is 0x0F
// whatever the register and immediate fields hold.
bool ws_is_lui(uint32_t word) { return (word >> 26) == kOpcodeLui; }

// Either table may be missing; the record then keeps its vsync_query defaults.
void read_load_accel_block(const toml::value& root, GameConfig& config)
{
    const toml::value* load_accel = find_table(root, "load_accel");
    if (!load_accel) return;
    if (const toml::value* q = find_table(*load_accel, "vsync_query")) read_vsync_query(*q, config);
}

// Runs the passes in a fixed order: the table's own keys, cull, bg2d, backdrop, dome. The first
// bad value ends the read, so this order also settles which error the user sees. Without
// [widescreen] the record is left untouched.
void read_widescreen_block(const toml::value& root, GameConfig& config)
{
    const toml::value* ws = find_table(root, "widescreen");
    if (!ws) return;
    read_widescreen_keys(*ws, config);
    if (const toml::value* cull = find_table(*ws, "cull")) read_widescreen_cull(*cull, config);
    if (const toml::value* bg = find_table(*ws, "bg2d")) read_bg2d(*bg, config);
    if (const toml::value* backdrop = find_table(*ws, "backdrop")) {
        // Both lists are assigned whenever the subtable exists, replacing what the record held;
        // without the subtable they stay as they were.
        config.ws_backdrop_x_sites = find_hex_list(*backdrop, "x_sites", "widescreen.backdrop.x_sites");
        config.ws_backdrop_unsquash_funcs =
            find_hex_list(*backdrop, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs");
    }
    if (const toml::value* dome = find_table(*ws, "dome")) {
        config.ws_dome_call_sites = find_hex_list(*dome, "call_sites", "widescreen.dome.call_sites");
    }
}

} // namespace CorvalithV4
