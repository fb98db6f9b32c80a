// config_dump: loads a game.toml the way the host does and prints the record it
// understood, one "member = value" line each (paths absolute, addresses in
// hexadecimal), so a person can check defaults, header auto-detection and path
// resolution, and the codegen configuration digest. A file that fails to load
// prints the loader's message instead.
// It prints the game configuration only; settings.toml is not read.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "config/codegen_digest.h"
#include "config/game_config.h"

namespace {

using CorvalithV4::GameConfig;

// Pads to eight digits, so addresses line up in the dump and a zero shows in full as 0x00000000;
// 0x8001abcd prints as 0x8001ABCD.
std::string hex(uint32_t v) { return fmt::format("0x{:08X}", v); }
// Adds the quotes and nothing else: characters inside the value are not escaped, and an empty
// string shows as a bare pair of quotes, which tells it apart from a missing value.
std::string text(const std::string& v) { return "\"" + v + "\""; }
// Converts explicitly, so the call picks the string overload above instead of coming back to this
// one.
std::string text(const std::filesystem::path& v) { return text(v.string()); }
// Booleans go through here because put would otherwise take a bool through its integer overload
// and print 1 or 0.
std::string flag(bool v) { return v ? "true" : "false"; }

// Builds one bracketed line in the order stored. An empty list gives [], and the values 0x10 and
// 0x20 give [0x00000010, 0x00000020].
std::string hex_list(const std::vector<uint32_t>& values)
{
    std::string out = "[";
    // The separator goes before each element except the first (i is 0), so no trailing comma has
    // to be removed.
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + hex(values[i]);
    return out + "]";
}

// Fixed-size arrays are copied into a vector so that the formatting stays in one place. The inner
// call resolves to the vector overload, since this template matches std::array only.
template <size_t N>
std::string hex_list(const std::array<uint32_t, N>& values)
{
    return hex_list(std::vector<uint32_t>(values.begin(), values.end()));
}

// The value is an argument, not part of the format string, so braces inside it, as in the patch
// and route lines, print unchanged.
void put(const char* name, const std::string& value) { fmt::print("{} = {}\n", name, value); }
// Takes the narrower integer members by widening: an unsigned 32-bit value keeps its sign and
// prints in decimal. Addresses must be passed through hex first, which selects the string
// overload.
void put(const char* name, int64_t value) { fmt::print("{} = {}\n", name, value); }
void section(const char* title) { fmt::print("\n[{}]\n", title); }

// Prints members whether or not they were set; where a has_ flag exists it gets a line of its own,
// so the reader can judge the value beside it.
void dump_game(const GameConfig& c)
{
    section("game");
    put("config_path", text(c.config_path));
    put("project_root", text(c.project_root));
    put("name", text(c.name));
    put("id", text(c.id));
    put("region", text(c.region));
    put("players", c.players);
    put("exe_path", text(c.exe_path));
    put("load_address", hex(c.load_address));
    put("entry_pc", hex(c.entry_pc));
    put("text_size", hex(c.text_size));
    put("stack_base", hex(c.stack_base));
    // One line per disc under the same name, in list order; with no discs the name does not appear
    // at all. Anything that parses the output must accept repeated names.
    for (const auto& disc : c.disc_paths) put("disc_path", text(disc));
    // Printed next to the checksum because a disc_crc of 0x00000000 alone would not show whether a
    // checksum is present.
    put("has_disc_crc", flag(c.has_disc_crc));
    put("disc_crc", hex(c.disc_crc));
    put("disc_sha1", text(c.disc_sha1));
    put("offer_vulkan", flag(c.offer_vulkan));

    section("netplay");
    put("netplay_require_cue", flag(c.netplay_require_cue));
    put("netplay_required_tracks", c.netplay_required_tracks);
    put("netplay_has_required_leadout_lba", flag(c.netplay_has_required_leadout_lba));
    put("netplay_required_leadout_lba", c.netplay_required_leadout_lba);
    put("netplay_required_disc_fp", text(c.netplay_required_disc_fp));
    put("netplay_local_viewport", text(c.netplay_local_viewport));
    put("netplay_local_viewport_aspect", text(c.netplay_local_viewport_aspect));
}

void dump_recompiler(const GameConfig& c)
{
    section("recompiler");
    put("seeds_path", text(c.seeds_path));
    put("bios_thunks_path", text(c.bios_thunks_path));
    put("bios_config_path", text(c.bios_config_path));
    put("out_dir", text(c.out_dir));
    put("strict", flag(c.strict));
    put("discovery", text(c.discovery));
    put("out_stem", text(c.out_stem));
    for (const auto& p : c.patches) {
        // Doubled braces are fmt's escape for literal ones, so the line reads { id = "a", address
        // = 0x80010000, ... }. The arguments must stay in the order of the labels, since the
        // placeholders are positional.
        put("patch", fmt::format("{{ id = {}, address = {}, expected = {}, replacement = {}, note = {} }}",
                                 text(p.id), hex(p.address), hex(p.expected), hex(p.replacement), text(p.note)));
    }
    put("data_shard_funcs", hex_list(c.data_shard_funcs));
    put("mod_function_entry_funcs", hex_list(c.mod_function_entry_funcs));
    put("hot_funcs", hex_list(c.hot_funcs));
    put("load_charge_batch", flag(c.load_charge_batch));
    put("load_charge_batch_funcs", hex_list(c.load_charge_batch_funcs));
}

// Unlike dump_game, most has_ flags here decide whether the line is printed: a missing debug_port
// line means has_debug_port is false, not that the port is zero. has_timing_table and
// has_pad_modes are the exceptions and are printed as values.
void dump_runtime(const CorvalithV4::RuntimeConfig& r)
{
    section("runtime");
    put("language", text(r.language));
    for (const auto& l : r.languages) put("languages", fmt::format("{{ code = {}, label = {} }}", text(l.code), text(l.label)));
    if (r.has_debug_port) put("debug_port", r.debug_port);
    if (r.has_window_title) put("window_title", text(r.window_title));
    if (r.has_controller) put("controller", text(r.controller));
    if (r.has_memcard_dir) put("memcard_dir", text(r.memcard_dir));
    if (r.has_disc_speed) put("disc_speed", text(r.disc_speed));
    if (r.has_instant_max_per_frame) put("instant_max_per_frame", r.instant_max_per_frame);
    for (const auto& route : r.warm_cd_routes) {
        // Declared inside the loop so that each route starts with an empty list. LBAs 150 and 200
        // become "150, 200", in decimal unlike the addresses; the brackets come from the format
        // below.
        std::string lbas;
        for (size_t i = 0; i < route.lbas.size(); ++i) lbas += (i ? ", " : "") + std::to_string(route.lbas[i]);
        put("warm_cd_route", fmt::format("{{ arm_lba = {}, lbas = [{}], instant_max_per_frame = {} }}", route.arm_lba,
                                         lbas, route.instant_max_per_frame));
    }
    put("fast_boot", flag(r.fast_boot));
    put("openbios", flag(r.openbios));
    put("bios_hle", flag(r.bios_hle));
    put("bios_hle_keep_intro", flag(r.bios_hle_keep_intro));
    put("hle_scheduler", flag(r.hle_scheduler));
    put("overlay_cache", flag(r.overlay_cache));
    put("overlay_capture_history", flag(r.overlay_capture_history));
    put("overlay_capture_persist_dir", text(r.overlay_capture_persist_dir));
    if (r.has_turbo_loads) put("turbo_loads", flag(r.turbo_loads));
    if (r.has_offer_turbo_loads) put("offer_turbo_loads", flag(r.offer_turbo_loads));
    put("turbo_audio_sink", flag(r.turbo_audio_sink));
    put("idle_skip", flag(r.idle_skip));
    put("overlay_autocompile_cmd", text(r.overlay_autocompile_cmd));
    put("overlay_autocompile_cmd_tcc", text(r.overlay_autocompile_cmd_tcc));
    put("overlay_backend", text(r.overlay_backend));
    put("overlay_native_block", hex_list(r.overlay_native_block));
    put("has_timing_table", flag(r.has_timing_table));
    put("timing_mode", text(r.timing_mode));
    put("extra_early", r.extra_early);
    put("extra_late", r.extra_late);

    section("video");
    put("supersampling", r.supersampling);
    put("window_width", r.window_width);
    put("antialiasing", flag(r.antialiasing));
    put("texture_filtering", r.texture_filtering);
    put("fmv_filter", r.fmv_filter);
    put("renderer", r.renderer);
    put("geometry_correction", flag(r.geometry_correction));
    put("perspective_texturing", flag(r.perspective_texturing));
    put("pgxp_cpu_mode", flag(r.pgxp_cpu_mode));
    // Formatted to a string first: passed directly, a fractional value would be converted to
    // int64_t and lose its fraction.
    put("pgxp_tolerance", fmt::format("{}", r.pgxp_tolerance));
    put("low_latency_input", flag(r.low_latency_input));
    put("vsync", r.vsync);
    put("frame_interpolation", flag(r.frame_interpolation));
    put("frame_interpolation_fps", r.frame_interpolation_fps);
    put("offer_frame_interpolation", flag(r.offer_frame_interpolation));
    put("crt_filter", r.crt_filter);
    put("auto_skip_fmv", flag(r.auto_skip_fmv));
    put("offer_skip_fmv", flag(r.offer_skip_fmv));
    put("fmv_skip_total_table", r.fmv_skip_total_table);
    put("fmv_skip_movie_id", r.fmv_skip_movie_id);
    put("fmv_skip_end_total", r.fmv_skip_end_total);
    put("fmv_skip_no_xa", flag(r.fmv_skip_no_xa));
    put("fmv_skip_no_xa_hold", r.fmv_skip_no_xa_hold);
    // Joins two members into one quoted value: 16 and 9 print as "16:9". The pair is shown as
    // stored, without reduction.
    put("aspect_ratio", fmt::format("\"{}:{}\"", r.aspect_num, r.aspect_den));

    section("audio");
    put("buffer_ms", r.buffer_ms);
    put("spu_hq", flag(r.spu_hq));

    section("controller");
    put("has_pad_modes", flag(r.has_pad_modes));
    put("p1_mode", r.p1_mode);
    put("p2_mode", r.p2_mode);
    put("p1_device", text(r.p1_device));
    put("p2_device", text(r.p2_device));
    put("lock_mode", flag(r.lock_mode));
    put("lock_device", flag(r.lock_device));
    if (r.has_deadzone) put("deadzone", r.deadzone);
    if (r.has_multitap_port) put("multitap_port", r.multitap_port);
    put("multitap_analog", flag(r.multitap_analog));
    put("legacy_pad_config", flag(r.legacy_pad_config));
    if (r.has_anti_deadzone) put("anti_deadzone", r.anti_deadzone);
}

// Also prints the vsync query settings before the widescreen ones, and ends with the digest, which
// is computed from the whole game configuration rather than from this section.
void dump_widescreen(const GameConfig& c)
{
    section("load_accel.vsync_query");
    put("vsync_query_func", hex(c.vsync_query_func));
    put("vsync_query_counter_addr", hex(c.vsync_query_counter_addr));
    put("vsync_query_gpustat_ptr_addr", hex(c.vsync_query_gpustat_ptr_addr));
    put("vsync_query_timer1_ptr_addr", hex(c.vsync_query_timer1_ptr_addr));
    put("vsync_query_timer1_cache_addr", hex(c.vsync_query_timer1_cache_addr));
    put("vsync_query_event_horizon_sites", hex_list(c.vsync_query_event_horizon_sites));
    put("vsync_query_event_horizon_extra_sites", hex_list(c.vsync_query_event_horizon_extra_sites));
    put("vsync_query_event_horizon_any", flag(c.vsync_query_event_horizon_any));

    section("widescreen");
    put("ws_offer", flag(c.ws_offer));
    put("ws_offer_ultrawide", flag(c.ws_offer_ultrawide));
    put("ws_adaptive_view", flag(c.ws_adaptive_view));
    put("ws_native_wide", flag(c.ws_native_wide));
    put("ws_sprite_tag_funcs", hex_list(c.ws_sprite_tag_funcs));
    put("ws_sprite_anchor_addr", hex(c.ws_sprite_anchor_addr));
    put("ws_gameplay_state_addr", hex(c.ws_gameplay_state_addr));
    put("ws_gameplay_state_values", hex_list(c.ws_gameplay_state_values));
    put("ws_nw_textured_edge_scale", c.ws_nw_textured_edge_scale);
    // For these four site lists only the number of entries is printed, so two configurations with
    // different sites but equal counts look the same in these lines.
    put("ws_signed_x_bound_sites", static_cast<int64_t>(c.ws_signed_x_bound_sites.size()));
    put("ws_cull_keep_sites", static_cast<int64_t>(c.ws_cull_keep_sites.size()));
    put("ws_cull_angle_sites", static_cast<int64_t>(c.ws_cull_angle_sites.size()));
    put("ws_aspect_cone_sites", static_cast<int64_t>(c.ws_aspect_cone_sites.size()));
    put("ws_aspect_cone_queue_capacities", hex_list(c.ws_aspect_cone_queue_capacities));
    put("ws_cull_screen_w_imms", hex_list(c.ws_cull_screen_w_imms));
    put("ws_cull_screen_h_imms", hex_list(c.ws_cull_screen_h_imms));
    put("ws_bg2d_layer_base", hex(c.ws_bg2d_layer_base));
    put("ws_bg2d_ring_base", hex(c.ws_bg2d_ring_base));
    put("ws_bg2d_map_size_addr", hex(c.ws_bg2d_map_size_addr));
    put("ws_bg2d_layer_stride_addr", hex(c.ws_bg2d_layer_stride_addr));
    put("ws_bg2d_ring_cols", c.ws_bg2d_ring_cols);
    put("ws_bg2d_layer_count", c.ws_bg2d_layer_count);
    put("ws_bg2d_layer_struct_stride", c.ws_bg2d_layer_struct_stride);
    put("ws_bg2d_packet_cap", c.ws_bg2d_packet_cap);

    // The digest names the overlay shard cache folder ("gc" and the digest).
    section("codegen");
    // Computed once and shown in two spellings of the same number: 0x0012ABCD is followed by
    // gc0012abcd. The folder part is lowercase and keeps its leading zeros.
    const uint32_t digest = CorvalithV4::overlay_codegen_config_hash(c);
    put("overlay_codegen_config_hash", fmt::format("{} (folder part gc{:08x})", hex(digest), digest));
}

} // namespace

// Exit status is 0 after a full dump, 1 when loading fails and 2 for wrong usage. Messages go to
// stderr, so redirected output holds only the dump.
int main(int argc, char** argv)
{
    // argv[0] counts too, so 2 means exactly one argument, the path.
    if (argc != 2) {
        std::fprintf(stderr, "usage: config_dump <path to game.toml>\n");
        return 2;
    }
    // Declared outside the try block because the dump calls after it still need the record.
    GameConfig config;
    try {
        // Loading finishes before the first line is printed, so a file that fails to load leaves
        // stdout empty instead of half a dump.
        config = CorvalithV4::load_game_config(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "config_dump: failed to load %s: %s\n", argv[1], e.what());
        return 1;
    }
    // The order of these calls is the order of the sections in the output.
    dump_game(config);
    dump_recompiler(config);
    dump_runtime(config.runtime);
    dump_widescreen(config);
    return 0;
}
